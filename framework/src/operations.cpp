// Framework operations behind the page bridge: events, windows, webviews, application facts,
// paths, deep links and the URL opener.

#include "operations.hpp"

#include <filesystem>
#include <regex>

#include "framework/acl.hpp"

namespace framework::detail {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* unusable =
    "Pages cannot use menus, trays, images or resources of the framework in this application.";

InvokeReply ok(json v = nullptr) { return InvokeReply::success(std::move(v)); }
InvokeReply fail(std::string s) { return InvokeReply::failure(std::move(s)); }

std::string operation_name(const std::string& key) { return key.substr(key.find(':') + 1); }

// A string argument by key, or the command surface's sentence for a missing or mistyped one.
platform::Result<std::string> text_arg(const json& args, const char* key, const std::string& command) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null())
    return platform::fail("command " + command + " missing required key " + key);
  if (!args[key].is_string())
    return platform::fail("invalid args `" + std::string(key) + "` for command `" + command +
                          "`: invalid type: " + std::string(args[key].type_name()) + ", expected a string");
  return args[key].get<std::string>();
}

bool valid_event_name(const std::string& name) {
  static const std::regex pattern("^[A-Za-z0-9_:/-]+$");
  return std::regex_match(name, pattern);
}

InvokeReply events(App::Impl& app, WebviewImpl& caller, const std::string& op, const json& args) {
  if (op == "listen") {
    auto name = text_arg(args, "event", op);
    if (!name) return fail(name.error());
    if (!valid_event_name(*name))
      return fail("Event names may hold only letters, digits and the characters - / : _.");
    std::uint64_t id = app.next_listener++;
    caller.listeners.emplace_back(id, *name);
    return ok(id);
  }
  if (op == "unlisten") {
    std::uint64_t id = 0;
    json v = args.is_object() ? args.value("id", args.value("eventId", json())) : json();
    if (!v.is_number_unsigned()) return fail("command unlisten missing required key id");
    id = v.get<std::uint64_t>();
    std::erase_if(caller.listeners, [&](const auto& l) { return l.first == id; });
    return ok();
  }
  auto name = text_arg(args, "event", op);
  if (!name) return fail(name.error());
  if (!valid_event_name(*name)) return fail("Event names may hold only letters, digits and the characters - / : _.");
  json payload = args.value("payload", json());
  if (op == "emit") {
    app.owner->emit(*name, payload);
    return ok();
  }
  // emit_to: the target is a label, or a record holding one.
  json target = args.value("target", json());
  if (target.is_object()) target = target.value("label", json());
  if (!target.is_string()) return fail("command emit_to missing required key target");
  auto sent = app.owner->emit_to(target.get<std::string>(), *name, payload);
  if (!sent) return fail(sent.error());
  return ok();
}

json size_record(std::pair<int, int> s) { return {{"width", s.first}, {"height", s.second}}; }
json point_record(int x, int y) { return {{"x", x}, {"y", y}}; }

json monitor_record(const Monitor& m) {
  return {{"name", nullptr},
          {"size", {{"width", m.width}, {"height", m.height}}},
          {"position", {{"x", 0}, {"y", 0}}},
          {"scaleFactor", m.scale}};
}

// A window or webview operation may name its target by label; a page acts on its own window (or
// webview) only, unless its grant names the other one.
platform::Status may_act_on(App::Impl& app, const Caller& who, const std::string& key, const std::string& own,
                            const std::string& target) {
  if (target == own) return {};
  if (!app.acl) return platform::fail("Command " + key + " not allowed by ACL on " + target);
  return app.acl->judge_target(key, who, target);
}

InvokeReply windows(App::Impl& app, WebviewImpl& caller, const Caller& who, const std::string& op, const json& args) {
  App& a = *app.owner;
  if (op == "list") {
    json out = json::array();
    for (const auto& w : a.windows()) out.push_back(w.label());
    return ok(out);
  }
  if (op == "primary_monitor" || op == "current_monitor" || op == "monitor_from_point" || op == "available_monitors") {
    auto m = a.primary_monitor();
    if (!m) return fail(m.error());
    json one = *m ? monitor_record(**m) : json();
    if (op == "available_monitors") return ok(one.is_null() ? json::array() : json::array({one}));
    return ok(one);
  }
  if (op == "cursor_position") {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("There is no pointer on this display.");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return ok(point_record(x, y));
  }
  if (op == "activity_name" || op == "scene_identifier") return fail("This is not available on Linux.");

  std::string label = caller.window_label;
  if (args.is_object() && args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();
  if (auto allowed = may_act_on(app, who, "window:" + op, caller.window_label, label); !allowed)
    return fail(allowed.error());
  auto win = a.window(label);
  if (!win || !win->alive()) return fail(closed_window(label));
  GtkWindow* gw = win->impl()->window;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
  GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);

  auto result = [](auto r, auto make) -> InvokeReply {
    if (!r) return fail(r.error());
    return ok(make(*r));
  };
  if (op == "title") return result(win->title(), [](const std::string& t) { return json(t); });
  if (op == "is_visible") return result(win->is_visible(), [](bool b) { return json(b); });
  if (op == "is_focused") return result(win->is_focused(), [](bool b) { return json(b); });
  if (op == "scale_factor") return result(win->scale_factor(), [](double d) { return json(d); });
  if (op == "theme")
    return result(win->theme(), [](Theme t) { return json(t == Theme::dark ? "dark" : "light"); });
  if (op == "inner_size" || op == "outer_size") {
    auto scale = win->scale_factor();
    if (op == "outer_size" && gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      int s = scale ? static_cast<int>(*scale) : 1;
      return ok(size_record({frame.width * s, frame.height * s}));
    }
    return result(win->inner_size(), [&](std::pair<int, int> s) {
      double f = scale ? *scale : 1.0;
      return size_record({static_cast<int>(s.first * f), static_cast<int>(s.second * f)});
    });
  }
  if (op == "inner_position" || op == "outer_position") {
    // In physical pixels, as the page's own coordinates are.
    if (op == "outer_position") return result(win->outer_position(), [](std::pair<int, int> p) { return point_record(p.first, p.second); });
    auto scale = win->scale_factor();
    return result(win->position(), [&](std::pair<int, int> p) {
      double f = scale ? *scale : 1.0;
      return point_record(static_cast<int>(p.first * f), static_cast<int>(p.second * f));
    });
  }
  if (op == "is_always_on_top") return result(win->is_always_on_top(), [](bool b) { return json(b); });
  if (op == "is_maximized") return ok(bool(state & GDK_WINDOW_STATE_MAXIMIZED));
  if (op == "is_minimized") return ok(bool(state & GDK_WINDOW_STATE_ICONIFIED));
  if (op == "is_fullscreen") return ok(bool(state & GDK_WINDOW_STATE_FULLSCREEN));
  if (op == "is_decorated") return ok(bool(gtk_window_get_decorated(gw)));
  if (op == "is_resizable" || op == "is_maximizable") return ok(user_resizable(*win->impl()));
  if (op == "is_closable") return ok(bool(gtk_window_get_deletable(gw)));
  if (op == "is_minimizable" || op == "is_enabled") return ok(true);
  if (op == "start_dragging") {
    // A layer surface is moved by its margins; the compositor moves any other window.
    if (win->impl()->layer) {
      (void)layer_begin_drag(*win->impl());
      return ok();
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
    return ok();
  }
  if (op == "internal_toggle_maximize") {
    if (!user_resizable(*win->impl())) return ok();
    if (gtk_window_is_maximized(gw))
      gtk_window_unmaximize(gw);
    else
      gtk_window_maximize(gw);
    return ok();
  }
  if (op == "set_position") {
    // { "value": { "type": "Logical" | "Physical", "x", "y" } }, or x and y at the top.
    json v = args.is_object() && args.contains("value") ? args["value"] : args;
    if (v.is_object() && v.size() == 1 && (v.contains("Logical") || v.contains("Physical"))) {
      bool physical = v.contains("Physical");
      v = v.begin().value();
      if (physical) v["type"] = "Physical";
    }
    if (!v.is_object() || !v.contains("x") || !v.contains("y") || !v["x"].is_number() || !v["y"].is_number())
      return fail("command set_position missing required key value");
    double x = v["x"].get<double>(), y = v["y"].get<double>();
    if (v.value("type", "Logical") == "Physical") {
      double f = win->scale_factor().value_or(1.0);
      x /= f;
      y /= f;
    }
    auto moved = win->set_position(static_cast<int>(x), static_cast<int>(y));
    if (!moved) return fail(moved.error());
    return ok();
  }
  return fail("Command window:" + op + " not found");
}

InvokeReply webviews(App::Impl& app, WebviewImpl& caller, const Caller& who, const std::string& op, const json& args) {
  App& a = *app.owner;
  if (op == "list") {
    json out = json::array();
    for (const auto& v : a.webviews()) out.push_back({{"label", v.label()}, {"windowLabel", v.window_label()}});
    return ok(out);
  }
  std::string label = caller.label;
  if (args.is_object() && args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();
  if (auto allowed = may_act_on(app, who, "webview:" + op, caller.label, label); !allowed) return fail(allowed.error());
  auto view = a.webview(label);
  if (!view || !view->alive()) return fail(closed_webview(label));
  auto impl = view->impl();
  GtkWidget* widget = GTK_WIDGET(impl->view);
  double scale = gtk_widget_get_scale_factor(widget);
  if (op == "position") {
    if (impl->child) return ok(point_record(int(impl->bounds.x * scale), int(impl->bounds.y * scale)));
    return ok(point_record(0, 0));
  }
  if (op == "size") {
    if (impl->child) return ok(size_record({int(impl->bounds.width * scale), int(impl->bounds.height * scale)}));
    return ok(size_record({int(gtk_widget_get_allocated_width(widget) * scale),
                           int(gtk_widget_get_allocated_height(widget) * scale)}));
  }
  if (op == "toggle_devtools") {
    if (!impl->developer_extras) return fail("The developer tools are not enabled for this webview.");
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl->view);
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return ok();
  }
  return fail("Command webview:" + op + " not found");
}

InvokeReply application(App::Impl& app, const std::string& op) {
  const Context& c = *app.context;
  if (op == "name") return ok(c.config.product_name);
  if (op == "version") return ok(c.config.version);
  if (op == "identifier") return ok(c.config.identifier);
  if (op == "framework_version") return ok(c.config.version);  // the framework ships inside the application
  if (op == "bundle_type") return ok(nullptr);
  if (op == "supports_multiple_windows") return ok(true);
  if (op == "register_listener" || op == "remove_listener") return ok();
  return fail("Command app:" + op + " not found");
}

// The base directories a page may name, by their names.
platform::Result<fs::path> base_directory(App::Impl& app, const json& v) {
  std::string name;
  if (v.is_string()) name = v.get<std::string>();
  if (name == "AppConfig") return app.paths.config_dir();
  if (name == "AppData") return app.paths.data_dir();
  if (name == "AppLocalData") return app.paths.local_data_dir();
  if (name == "AppCache") return app.paths.cache_dir();
  const char* home = g_get_home_dir();
  if (name == "Home" && home) return fs::path(home);
  if (name == "Temp") return fs::path(g_get_tmp_dir());
  if (name == "Config") return fs::path(g_get_user_config_dir());
  if (name == "Data" || name == "LocalData") return fs::path(g_get_user_data_dir());
  if (name == "Cache") return fs::path(g_get_user_cache_dir());
  struct Special { const char* name; GUserDirectory dir; };
  static const Special specials[] = {{"Desktop", G_USER_DIRECTORY_DESKTOP},   {"Document", G_USER_DIRECTORY_DOCUMENTS},
                                     {"Download", G_USER_DIRECTORY_DOWNLOAD}, {"Audio", G_USER_DIRECTORY_MUSIC},
                                     {"Picture", G_USER_DIRECTORY_PICTURES},  {"Video", G_USER_DIRECTORY_VIDEOS},
                                     {"Public", G_USER_DIRECTORY_PUBLIC_SHARE}, {"Template", G_USER_DIRECTORY_TEMPLATES}};
  for (const auto& s : specials)
    if (name == s.name) {
      const char* dir = g_get_user_special_dir(s.dir);
      if (!dir) break;
      return fs::path(dir);
    }
  return platform::fail("The directory " + (name.empty() ? std::string("given") : name) + " is not known here.");
}

InvokeReply paths(App::Impl& app, const std::string& op, const json& args) {
  if (op == "resolve_directory") {
    auto base = base_directory(app, args.value("directory", json()));
    if (!base) return fail(base.error());
    fs::path p = *base;
    if (args.contains("path") && args["path"].is_string()) p /= args["path"].get<std::string>();
    return ok(p.lexically_normal().string());
  }
  if (op == "join" || op == "resolve") {
    json parts = args.value("paths", json());
    if (!parts.is_array()) return fail("command " + op + " missing required key paths");
    fs::path p = op == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : parts) {
      if (!part.is_string()) return fail("invalid args `paths` for command `" + op + "`: expected strings");
      p /= part.get<std::string>();
    }
    std::string out = p.lexically_normal().string();
    return ok(out.empty() ? "." : out);
  }
  auto path = text_arg(args, "path", op);
  if (!path) return fail(path.error());
  fs::path p(*path);
  if (op == "normalize") {
    std::string out = p.lexically_normal().string();
    return ok(out.empty() ? "." : out);
  }
  if (op == "dirname") return ok(p.parent_path().string());
  if (op == "extname") {
    std::string ext = p.extension().string();
    if (ext.empty()) return fail("The path " + *path + " has no extension.");
    return ok(ext.substr(1));
  }
  if (op == "basename") {
    std::string base = p.filename().string();
    if (args.contains("ext") && args["ext"].is_string()) {
      std::string ext = args["ext"].get<std::string>();
      if (base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    }
    return ok(base);
  }
  if (op == "is_absolute") return ok(p.is_absolute());
  return fail("Command path:" + op + " not found");
}

InvokeReply deep_link(App::Impl& app) {
  json links = json::array();
  for (const auto& arg : app.launch.args)
    for (const auto& scheme : app.context->config.deep_link_schemes)
      if (arg.rfind(scheme + ":", 0) == 0) links.push_back(arg);
  return ok(links.empty() ? json() : links);
}

}  // namespace

InvokeReply run_operation(App::Impl& app, WebviewImpl& caller, const Caller& who, const std::string& key,
                          const nlohmann::json& args) {
  std::string area = key.substr(0, key.find(':'));
  std::string op = operation_name(key);
  if (area == "event") return events(app, caller, op, args);
  if (area == "window") return windows(app, caller, who, op, args);
  if (area == "webview") return webviews(app, caller, who, op, args);
  if (area == "app") return application(app, op);
  if (area == "path") return paths(app, op, args);
  if (area == "deeplink") return deep_link(app);
  // The opener has no scope of addresses, so it opens none.
  if (area == "opener") return fail("Opening this address is not allowed: the URL opener has no scope.");
  if (area == "menu" || area == "tray" || area == "image" || area == "resources") return fail(unusable);
  return fail("Command " + key + " not found");
}

}  // namespace framework::detail
