#pragma once
// Desktop notifications: the notice record pages send, and the delivered-notification state.

#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "framework/notifications.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace framework {
class App;
}

namespace orvane_desktop::notify {

// What a shown notification leads to: a console page, or an approval (its page and id).
struct Target {
  std::string path;
  std::optional<std::string> approval_id;  // none for an inbox notice; any text, "" too, for an approval
  bool operator==(const Target&) const = default;
};

// Registered once at start, empty: the targets of the last 100 notifications, oldest first.
class Delivered {
 public:
  static constexpr std::size_t kKept = 100;
  // A fresh id (ids wrap around); the target is kept unless the queue's lock is unusable.
  std::int32_t remember(Target target);
  std::optional<Target> find(std::int32_t id);

 private:
  std::atomic<std::int32_t> counter_{0};
  platform::Guarded<std::deque<std::pair<std::int32_t, Target>>> queue_;
};

// What showing and acting need of the application; `for_app` fills it.
struct Desk {
  std::function<void(framework::Notification, std::function<void(platform::Status)> done)> present;
  std::function<platform::Status(const std::string& path)> open_in_console_at;
  // "desktop:approval" to the console window.
  std::function<platform::Status(const platform::json::Ordered& decision)> send_decision;
};
Desk for_app(framework::App& app);

// Shows a notice as read by read_notice; `done` gets the outcome once (from the main loop when
// the desktop's notification server answers).
void show(const Desk& desk, Delivered& delivered, const platform::json::Value& notice,
          std::function<void(platform::Status)> done);
// Shows a notice that leads nowhere (what the application tells of itself): a title cut to
// kTextLimit and a sentence cut to kToldLimit (it may name paths in full). On the main thread; a
// failure is printed as "notification: {error}".
void tell(const Desk& desk, std::string_view title, std::string_view body);
// An action report of the notification service: a click opens the page, a button sends the
// decision. Failures are printed as "notification: {error}".
void on_action(const Desk& desk, Delivered& delivered, const framework::NotificationAction& action);

inline constexpr std::size_t kTextLimit = 500;
inline constexpr std::size_t kToldLimit = 2000;

// A Notice tagged on "kind": "inbox" {title, body, path} or "approval" {title, body, path,
// approval_id, approve_label, reject_label}; every field a required text, other keys skipped;
// also the positional form [kind, fields…]. Gives the notice as an object with "kind" first.
platform::Result<platform::json::Value> read_notice(const platform::json::Node& node);

}  // namespace orvane_desktop::notify
