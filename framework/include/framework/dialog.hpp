#pragma once
// Native dialogs that do not block: each shows at once and calls `done` on the main thread
// when it is answered. Closing a dialog counts as declining. Every text is shown as plain text,
// never as markup. All calls belong on the main thread.
//
// A message dialog's `done` runs once the dialog is off the screen: on an X screen that
// composites nothing, once the application's windows it covered have drawn themselves again (a
// second at most), so that a picture of the screen taken on the answer shows no question.

#include <functional>
#include <optional>
#include <string>

namespace framework {

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
};

// One button that closes it.
void show_message(MessageDialog dialog, std::function<void()> done = {});

// Two buttons; `done(true)` for the first, false for the second or a closed dialog. The first
// is the default response: only for questions that grant nothing.
void ask_confirmation(MessageDialog dialog, std::string ok_label, std::string cancel_label,
                      std::function<void(bool)> done);

// A question that grants something (a folder, the whole computer, the screen, a service, a
// command run outside the sandbox, a routine, a coding session, a link). `done(true)` only when
// the granting button is pressed. The refusal is the default response and holds the focus, so
// Enter, Escape and closing all answer false; the dialog is an ordinary window, not kept above
// the others.
void ask_to_grant(MessageDialog dialog, std::string grant_label, std::string refuse_label,
                  std::function<void(bool)> done);

// The chosen folder's path, or none. Choosing a folder grants it, so Enter does not choose:
// cancelling is the default response.
void choose_folder(std::string title, std::function<void(std::optional<std::string>)> done);

// The path to save to, or none. A location that is not a local file counts as none.
void choose_save_path(std::string suggested_name, std::optional<std::string> title,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace framework
