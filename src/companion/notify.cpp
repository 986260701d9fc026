#include "src/companion/notify.hpp"

#include "framework/app.hpp"
#include "platform/text.hpp"
#include "src/shell/console.hpp"

#include <array>
#include <iostream>
#include <span>
#include <vector>

namespace orvane_desktop::notify {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 2> kKinds = {"inbox", "approval"};
constexpr std::array<std::string_view, 4> kInbox = {"kind", "title", "body", "path"};
constexpr std::array<std::string_view, 7> kApproval = {
    "kind", "title", "body", "path", "approval_id", "approve_label", "reject_label"};

}  // namespace

platform::Result<json::Value> read_notice(const json::Node& node) {
  // The tag first, wherever it stands.
  std::size_t kind = 0;
  if (node.value().is_array()) {
    if (node.value().empty()) return platform::fail(node.fault("missing field `kind`"));
    ORVANE_TRY(kind, node.element(0).unit_enum(kKinds));
  } else if (node.value().is_object()) {
    auto it = node.value().find("kind");
    if (it == node.value().end()) return platform::fail(node.fault("missing field `kind`"));
    ORVANE_TRY(kind, node.child("kind", *it).unit_enum(kKinds));
  } else {
    return platform::fail(node.type_fault("internally tagged enum Notice"));
  }
  std::span<const std::string_view> fields =
      kind == 0 ? std::span<const std::string_view>(kInbox) : std::span<const std::string_view>(kApproval);
  ORVANE_TRY(auto rec, node.record(fields, json::Unknown::skip, json::Positional::yes));
  json::Value out = json::Value::object();
  out["kind"] = std::string(kKinds[kind]);
  for (auto field : fields.subspan(1)) {
    ORVANE_TRY(auto n, rec.require(field));
    ORVANE_TRY(out[std::string(field)], n.string());
  }
  return out;
}

}  // namespace orvane_desktop::notify

// ---- showing and acting ----

namespace orvane_desktop::notify {

std::int32_t Delivered::remember(Target target) {
  const std::int32_t id = counter_.fetch_add(1) + 1;
  auto queue = queue_.lock();
  // A holder failed inside: the notification still shows, its actions do nothing.
  if (!queue) return id;
  if ((*queue)->size() >= kKept) (*queue)->pop_front();
  (*queue)->emplace_back(id, std::move(target));
  return id;
}

std::optional<Target> Delivered::find(std::int32_t id) {
  auto queue = queue_.lock();
  if (!queue) return std::nullopt;
  for (const auto& [kept, target] : **queue)
    if (kept == id) return target;
  return std::nullopt;
}

namespace {

std::string text_of(const json::Value& notice, const char* key) {
  auto it = notice.find(key);
  return it != notice.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string cut(const std::string& text) { return std::string(platform::text::cut_scalars(text, kTextLimit)); }

}  // namespace

Desk for_app(framework::App& app) {
  framework::App* a = &app;
  Desk desk;
  desk.present = [](framework::Notification n, std::function<void(platform::Status)> done) {
    framework::show_notification(std::move(n), std::move(done));
  };
  // A failure known only once the console page ran its navigation script is written as the
  // others are.
  desk.open_in_console_at = [a](const std::string& path) -> platform::Status {
    auto outcome = std::make_shared<std::optional<platform::Status>>();
    auto waiting = std::make_shared<bool>(true);
    console::open_in_console_at(*a, path, [outcome, waiting](platform::Status done) {
      if (*waiting) {
        *outcome = std::move(done);
      } else if (!done) {
        std::cerr << "notification: " << done.error() << '\n';
      }
    });
    *waiting = false;
    return *outcome ? **outcome : platform::ok();
  };
  desk.send_decision = [a](const json::Ordered& decision) {
    return a->emit_to(std::string(console::kMainLabel), "desktop:approval", decision);
  };
  return desk;
}

void show(const Desk& desk, Delivered& delivered, const json::Value& notice,
          std::function<void(platform::Status)> done) {
  const std::string path = text_of(notice, "path");
  if (!console::is_console_path(path)) {
    done(platform::fail(console::not_a_console_page(path)));
    return;
  }
  const bool approval = text_of(notice, "kind") == "approval";
  framework::Notification n;
  Target target{path, approval ? std::optional<std::string>(text_of(notice, "approval_id")) : std::nullopt};
  if (approval) {
    n.buttons.push_back({"approve", cut(text_of(notice, "approve_label")), false});
    n.buttons.push_back({"reject", cut(text_of(notice, "reject_label")), true});
  }
  n.id = delivered.remember(std::move(target));
  n.title = cut(text_of(notice, "title"));
  n.body = cut(text_of(notice, "body"));
  desk.present(std::move(n), std::move(done));
}

void tell(const Desk& desk, std::string_view title, std::string_view body) {
  framework::Notification n;
  n.title = cut(std::string(title));
  n.body = std::string(platform::text::cut_scalars(body, kToldLimit));
  desk.present(std::move(n), [](platform::Status shown) {
    if (!shown) std::cerr << "notification: " << shown.error() << '\n';
  });
}

void on_action(const Desk& desk, Delivered& delivered, const framework::NotificationAction& action) {
  auto target = delivered.find(action.id);
  if (!target) return;
  platform::Status outcome;
  if (action.action == "tap") {
    outcome = desk.open_in_console_at(target->path);
  } else if (target->approval_id && (action.action == "approve" || action.action == "reject")) {
    json::Ordered decision;
    decision["approval_id"] = *target->approval_id;
    decision["approved"] = action.action == "approve";
    outcome = desk.send_decision(decision);
  }
  if (!outcome) std::cerr << "notification: " << outcome.error() << '\n';
}

}  // namespace orvane_desktop::notify
