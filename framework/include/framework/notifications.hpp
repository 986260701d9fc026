#pragma once
// Desktop notifications over the session bus (org.freedesktop.Notifications). Each
// notification carries the application's own id; action and close reports are given back with
// that id. Reports are accepted only from the current owner of the notification server's name.
// All calls belong on the main thread; handlers run there.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace framework {

struct NotificationButton {
  std::string id;
  std::string label;
  bool destructive = false;  // the desktop protocol has no such mark; kept for callers' records
};

struct Notification {
  std::int32_t id = 0;  // the application's id, handed back in reports
  std::string title;
  std::string body;     // plain text: shown as written, never as markup
  std::vector<NotificationButton> buttons;
};

struct NotificationAction {
  std::int32_t id = 0;
  std::string action;  // "tap" for a click on the notification itself, else a button's id
};

// Shows the notification; `done` gets nothing or the failure sentence.
void show_notification(Notification notification, std::function<void(platform::Status)> done);

void set_notification_action_handler(std::function<void(const NotificationAction&)> handler);
void set_notification_closed_handler(std::function<void(std::int32_t id)> handler);

}  // namespace framework
