#include "src/shell/tray.hpp"

#include <utility>

namespace orvane_desktop::tray {

Entry item(std::string id, std::string label, bool enabled, std::optional<std::string> accelerator) {
  Entry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  e.accelerator = std::move(accelerator);
  return e;
}

Entry check(std::string id, std::string label, bool checked, bool enabled,
            std::optional<std::string> accelerator) {
  Entry e = item(std::move(id), std::move(label), enabled, std::move(accelerator));
  e.kind = Kind::Check;
  e.checked = checked;
  return e;
}

Entry submenu(std::string label, std::vector<Entry> children) {
  Entry e;
  e.kind = Kind::Submenu;
  e.label = std::move(label);
  e.children = std::move(children);
  return e;
}

Entry separator() {
  Entry e;
  e.kind = Kind::Separator;
  return e;
}

Entry quit(std::string label) {
  Entry e;
  e.kind = Kind::Quit;
  e.label = std::move(label);
  return e;
}

Accelerators accelerators_from_views(const platform::json::Ordered& views) {
  Accelerators out;
  if (!views.is_array()) return out;
  for (const auto& view : views) {
    if (!view.is_object()) continue;
    auto action = view.find("action");
    auto accelerator = view.find("accelerator");
    auto problem = view.find("problem");
    if (action == view.end() || !action->is_string()) continue;
    if (accelerator == view.end() || !accelerator->is_string()) continue;
    if (problem != view.end() && !problem->is_null()) continue;
    const std::string& name = action->get_ref<const std::string&>();
    std::string key = accelerator->get<std::string>();
    if (name == "open_console") out.open_console = key;
    else if (name == "quick_ask") out.quick_ask = key;
    else if (name == "screenshot_chat") out.screenshot_chat = key;
  }
  return out;
}

std::vector<Entry> tray_menu(const MenuFacts& facts) {
  const Accelerators& keys = facts.accelerators;
  std::vector<Entry> menu;
  menu.push_back(item(kOpenConsole, "Mở Mirevo", true, keys.open_console));
  menu.push_back(item(kNewChat, "Cuộc trò chuyện mới", true, "CmdOrCtrl+N"));
  if (!facts.pinned_agents.empty()) {
    std::vector<Entry> agents;
    for (const auto& agent : facts.pinned_agents) agents.push_back(item(kPinnedPrefix + agent.id, agent.name));
    menu.push_back(submenu("Trò chuyện mới với", std::move(agents)));
  }
  menu.push_back(item(kQuickAsk, "Hỏi nhanh", true, keys.quick_ask));
  menu.push_back(item(kScreenshotChat, "Chụp màn hình vào cuộc trò chuyện mới", true, keys.screenshot_chat));
  menu.push_back(separator());

  Entry glimmet = facts.glimmet_menu;
  glimmet.enabled = true;
  menu.push_back(std::move(glimmet));
  Entry activity = facts.activity_menu;
  activity.enabled = true;
  menu.push_back(std::move(activity));
  menu.push_back(submenu("Mirevo trên máy này",
                         {item(kLocalStart, "Bật", facts.local_selected),
                          item(kLocalStop, "Tắt", facts.local_selected),
                          item(kLocalUpdate, "Cập nhật không gian làm việc cục bộ…",
                               facts.local_installed && facts.local_updates)}));
  menu.push_back(separator());

  menu.push_back(item(kSettings, "Cài đặt…", true, "CmdOrCtrl+,"));
  menu.push_back(item(kChangeServer, "Đổi máy chủ…", !facts.server_locked));
  menu.push_back(item(kCheckUpdates, "Kiểm tra bản cập nhật…"));
  menu.push_back(item(kExportDiagnostics, "Xuất báo cáo chẩn đoán…"));
  menu.push_back(separator());
  menu.push_back(quit("Thoát Mirevo"));
  return menu;
}

const Entry* find(const std::vector<Entry>& menu, std::string_view id) {
  for (const auto& entry : menu) {
    if (!entry.id.empty() && entry.id == id) return &entry;
    if (const Entry* inner = find(entry.children, id)) return inner;
  }
  return nullptr;
}

std::string Tooltip::badge(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mutex_);
  last_ = count ? std::string(kIdleTooltip) + " (" + std::to_string(*count) + ")" : kIdleTooltip;
  return shown();
}

std::string Tooltip::working(bool working) {
  std::lock_guard lock(mutex_);
  last_ = working ? kWorkingTooltip : kIdleTooltip;
  return shown();
}

std::string Tooltip::link_waiting(bool waiting) {
  std::lock_guard lock(mutex_);
  waiting_ = waiting;
  return shown();
}

std::string Tooltip::text() const {
  std::lock_guard lock(mutex_);
  return shown();
}

std::string Tooltip::shown() const {
  if (!waiting_) return last_;
  if (last_ == kIdleTooltip) return kLinkWaitingTooltip;
  return last_ + (last_ == kWorkingTooltip ? "; " : " - ") + kLinkWaitingNote;
}

namespace {

MenuAction act(Command command, bool prints_failure, std::string argument = {}, double size = 0) {
  return MenuAction{command, std::move(argument), size, prints_failure};
}

bool starts_with(std::string_view id, std::string_view prefix) { return id.substr(0, prefix.size()) == prefix; }

}  // namespace

MenuAction dispatch(std::string_view id, const std::function<bool(std::string_view)>& is_cast_member) {
  if (id == kOpenConsole) return act(Command::BringConsole, true);
  if (id == kNewChat) return act(Command::OpenChat, true);
  if (id == kQuickAsk) return act(Command::ToggleQuickAsk, true);
  if (id == kScreenshotChat) return act(Command::ScreenshotToChat, false);
  if (id == kSettings) return act(Command::OpenConsoleAt, true, "/settings/profile");
  if (id == kChangeServer) return act(Command::ChangeServer, true);
  if (id == kLocalStart) return act(Command::LocalStart, false);
  if (id == kLocalStop) return act(Command::LocalStop, false);
  if (id == kLocalUpdate) return act(Command::ShowLocalUpdates, true);
  if (id == kCheckUpdates) return act(Command::CheckUpdates, false);
  if (id == kExportDiagnostics) return act(Command::ExportDiagnostics, false);
  if (id == "show-glimmet") return act(Command::ToggleGlimmet, true);
  if (id == "glimmet-size-small") return act(Command::GlimmetSize, true, {}, 0.75);
  if (id == "glimmet-size-medium") return act(Command::GlimmetSize, true, {}, 1.0);
  if (id == "glimmet-size-large") return act(Command::GlimmetSize, true, {}, 1.35);
  if (id == "customize-glimmet") return act(Command::OpenConsoleAt, true, "/settings/desktop/glimmet");

  if (starts_with(id, kActivityPrefix)) return act(Command::Activity, false, std::string(id));
  if (starts_with(id, kCastPrefix)) {
    std::string_view member = id.substr(std::string_view(kCastPrefix).size());
    if (is_cast_member && is_cast_member(member)) return act(Command::GlimmetCast, true, std::string(member));
    return {};
  }
  if (starts_with(id, kPinnedPrefix)) {
    // Copied unchanged: the menu made this id from the pinned agent's own id.
    std::string agent(id.substr(std::string_view(kPinnedPrefix).size()));
    return act(Command::OpenConsoleAt, true, "/chat?with=" + agent);
  }
  return {};
}

std::string menu_failure_label(std::string_view id) { return "menu action " + std::string(id) + " failed"; }

std::string menu_failure(std::string_view id, std::string_view message) {
  return menu_failure_label(id) + ": " + std::string(message);
}

}  // namespace orvane_desktop::tray
