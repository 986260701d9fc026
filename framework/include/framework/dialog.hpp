#pragma once
// Native dialogs that do not block: each shows at once and calls `done` on the main thread
// when it is answered. Closing a dialog counts as declining. Every text is shown as plain text,
// never as markup. All calls belong on the main thread.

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

// Two buttons; `done(true)` for the first, false for the second or a closed dialog.
void ask_confirmation(MessageDialog dialog, std::string ok_label, std::string cancel_label,
                      std::function<void(bool)> done);

// The chosen folder's path, or none.
void choose_folder(std::string title, std::function<void(std::optional<std::string>)> done);

// The path to save to, or none. A location that is not a local file counts as none.
void choose_save_path(std::string suggested_name, std::optional<std::string> title,
                      std::function<void(std::optional<std::string>)> done);

}  // namespace framework
