// Webviews: a WebKitWebView with its own user content manager, on the shared web context.

#include <nlohmann/json.hpp>

#include <cstdio>

#include "internal.hpp"

namespace framework {
namespace detail {

void add_window_setup(App& app, std::function<void(Window&)> setup) {
  app.impl().window_setups.push_back(std::move(setup));
}

std::string closed_window(const std::string& label) { return "The window " + label + " is closed."; }
std::string closed_webview(const std::string& label) { return "The webview " + label + " is closed."; }

WebKitWebView* native_view(const Webview& webview) { return webview.impl() ? webview.impl()->view : nullptr; }

void add_webview_setup(App& app, std::function<void(Webview&)> setup) {
  app.impl().webview_setups.push_back(std::move(setup));
}

namespace {

GdkRGBA to_gdk(Colour c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WebviewImpl*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No window is ever made by a page; the handler may load the address here instead.
    webkit_policy_decision_ignore(decision);
    auto decide = w->new_window;  // the handler may replace itself
    if (decide && decide(url)) webkit_web_view_load_uri(view, url.c_str());
    return TRUE;
  }
  if (w->navigation) {
    auto decide = w->navigation;
    if (!decide(url)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WebviewImpl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (w->error_page_next || !uri) {
      w->document_url.reset();
    } else {
      w->document_url = uri;
    }
    w->error_page_next = false;
    if (w->document_committed) {
      auto handler = w->document_committed;  // the handler may replace itself
      handler(w->document_url);
    }
    if (w->page_load && w->document_url) {
      auto handler = w->page_load;
      handler(*w->document_url, LoadEvent::committed);
    }
    return;
  }
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (!w->page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto handler = w->page_load;
  handler(uri ? uri : "", event == WEBKIT_LOAD_STARTED ? LoadEvent::started : LoadEvent::finished);
}

// Loads that another load replaced, or that the navigation filter refused, are no failures.
bool is_interruption(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// Runs before the engine's own handler, which puts an error page (its bare sentence, under the
// failed address) in place of the page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error, gpointer data) {
  auto* w = static_cast<WebviewImpl*>(data);
  if (is_interruption(error)) return FALSE;
  // A failure after the commit leaves a broken document; either way no page of that address.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) w->document_url.reset();
  if (w->load_failed) {
    auto handler = w->load_failed;  // the handler may replace itself
    const bool refused_to_show = error && (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR);
    if (handler(LoadFailure{uri ? uri : "", error && error->message ? error->message : "", !refused_to_show}))
      return TRUE;
  }
  w->error_page_next = true;
  return FALSE;
}

void on_view_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebviewImpl*>(data);
  w->view = nullptr;
  if (w->content) {
    g_object_unref(w->content);
    w->content = nullptr;
  }
}

// A page's create request for a new window: refused (decide-policy already answered it).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace
}  // namespace detail

using detail::closed_webview;

bool App::Impl::label_taken(const std::string& label) const {
  for (const auto& w : windows) {
    if (!w->window) continue;
    if (w->label == label) return true;
    for (const auto& c : w->children)
      if (c->view && c->label == label) return true;
  }
  return false;
}

platform::Result<std::shared_ptr<detail::WebviewImpl>> App::Impl::make_webview(const std::string& label,
                                                                               const std::string& window_label,
                                                                               const WebviewOptions& options,
                                                                               bool child) {
  if (!gtk) return platform::fail("The application is not running yet.");
  ORVANE_CHECK(ensure_web_context());
  auto w = std::make_shared<detail::WebviewImpl>();
  w->label = label;
  w->window_label = window_label;
  w->app = this;
  w->child = child;

  w->content = webkit_user_content_manager_new();
  auto add_script = [&](std::string_view source, bool all_frames, const std::string& world) {
    std::string text(source);
    const auto frames = all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    WebKitUserScript* s =
        world.empty() ? webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                               nullptr, nullptr)
                      : webkit_user_script_new_for_world(text.c_str(), frames,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                         nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, s);
    webkit_user_script_unref(s);
  };
  if (context->config.global_page_api)
    for (std::string_view s : context->page_api_scripts) add_script(s, false, {});
  for (const auto& s : options.user_scripts) add_script(s.source, s.all_frames, s.world);

  // A private session gets a context of its own: its data stay in memory, and the app scheme is
  // not registered there.
  WebKitWebContext* context_of_view = web_context;
  if (options.private_data_dir) {
    const char* dir = options.private_data_dir->c_str();
    auto* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "is-ephemeral", TRUE,
                                                          "base-data-directory", dir, "base-cache-directory", dir,
                                                          nullptr));
    context_of_view = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  WebKitWebView* related = nullptr;
  if (context_of_view == web_context) {
    for (const auto& name : options.share_process_with) {
      for (const auto& win : windows) {
        if (!win->window) continue;
        if (win->label == name && win->main && win->main->view) related = win->main->view;
        for (const auto& c : win->children)
          if (c->view && c->label == name) related = c->view;
        if (related) break;
      }
      if (related) break;
    }
  }
  // A related view takes its web context (the same one) and its web process from the other view;
  // its user content manager, and so its page bridge, stays its own.
  GtkWidget* view = GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                      "user-content-manager", w->content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_of_view,
                                                      "user-content-manager", w->content, nullptr));
  if (context_of_view != web_context) g_object_unref(context_of_view);  // the view holds it
  w->view = WEBKIT_WEB_VIEW(view);
  // The widget keeps its record alive until it is finalised, so signal handlers never dangle.
  g_object_set_data_full(G_OBJECT(view), "orvane-webview", new std::shared_ptr<detail::WebviewImpl>(w),
                         [](gpointer p) { delete static_cast<std::shared_ptr<detail::WebviewImpl>*>(p); });
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.background) {
    GdkRGBA rgba = detail::to_gdk(*options.background);
    webkit_web_view_set_background_color(w->view, &rgba);
  }
  detail::paint_parts_in_place(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(detail::on_decide_policy), w.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(detail::on_load_changed), w.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(detail::on_load_failed), w.get());
  g_signal_connect(view, "create", G_CALLBACK(detail::on_create), w.get());
  g_signal_connect(view, "destroy", G_CALLBACK(detail::on_view_destroy), w.get());

  w->developer_extras = options.developer_extras;
  detail::install_bridge(*w);
  Webview handle(w);
  for (auto& setup : webview_setups) setup(handle);
  return w;
}

const std::string& Webview::label() const { return impl_->label; }
const std::string& Webview::window_label() const { return impl_->window_label; }
bool Webview::alive() const { return impl_ && impl_->view; }
bool Webview::is_child() const { return impl_->child; }

platform::Status Webview::navigate(const std::string& url) {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  webkit_web_view_load_uri(impl_->view, url.c_str());
  return {};
}

platform::Status Webview::reload() {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  webkit_web_view_reload(impl_->view);
  return {};
}

platform::Status Webview::stop() {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  webkit_web_view_stop_loading(impl_->view);
  return {};
}

platform::Result<std::string> Webview::url() const {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return std::string(uri ? uri : "");
}

platform::Result<std::optional<std::string>> Webview::document_url() const {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  return impl_->document_url;
}

namespace {
struct Evaluation {
  std::function<void(platform::Result<nlohmann::json>)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> job(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error && error->message ? error->message : "The script could not be run.";
    if (error) g_error_free(error);
    job->done(platform::fail(message));
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
      if (out.is_discarded()) out = nullptr;
    }
  }
  g_object_unref(value);
  job->done(std::move(out));
}
}  // namespace

namespace {
struct TextEvaluation {
  std::function<void(platform::Result<std::string>)> done;
};

void on_evaluated_text(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<TextEvaluation> job(static_cast<TextEvaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    // A webview torn down under the script answers nothing.
    const bool gone = !gtk_widget_get_parent(GTK_WIDGET(source)) || gtk_widget_in_destruction(GTK_WIDGET(source));
    std::string message = error && error->message ? error->message : "The script could not be run.";
    if (error) g_error_free(error);
    if (gone) return;
    job->done(platform::fail(message));
    return;
  }
  std::string out = "null";
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  job->done(std::move(out));
}
}  // namespace

namespace {
const char* world_name(const std::string& world) { return world.empty() ? nullptr : world.c_str(); }
}  // namespace

void Webview::evaluate_text(const std::string& script, std::function<void(platform::Result<std::string>)> done,
                            const std::string& world) {
  if (!alive()) return;  // gone: nothing will answer
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      world_name(world), nullptr, nullptr, on_evaluated_text,
                                      new TextEvaluation{std::move(done)});
}

void Webview::evaluate(const std::string& script, std::function<void(platform::Result<nlohmann::json>)> done,
                       const std::string& world) {
  if (!alive()) {
    std::string label = impl_->label;
    on_main([done = std::move(done), label] { done(platform::fail(closed_webview(label))); });
    return;
  }
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      world_name(world), nullptr, nullptr, on_evaluated,
                                      new Evaluation{std::move(done)});
}

platform::Status Webview::set_background(Colour colour) {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  GdkRGBA rgba = detail::to_gdk(colour);
  webkit_web_view_set_background_color(impl_->view, &rgba);
  return {};
}

void Webview::on_navigation(std::function<bool(const std::string&)> decide) { impl_->navigation = std::move(decide); }
void Webview::on_new_window(std::function<bool(const std::string&)> decide) { impl_->new_window = std::move(decide); }
void Webview::on_page_load(std::function<void(const std::string&, LoadEvent)> handler) {
  impl_->page_load = std::move(handler);
}
void Webview::on_document(std::function<void(const std::optional<std::string>&)> handler) {
  impl_->document_committed = std::move(handler);
}
void Webview::on_load_failed(std::function<bool(const LoadFailure&)> handler) {
  impl_->load_failed = std::move(handler);
}

platform::Status Webview::set_bounds(Bounds bounds) {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  if (!impl_->child) return platform::fail("The webview " + impl_->label + " fills its window and cannot be moved.");
  impl_->bounds = bounds;
  gtk_widget_queue_resize(GTK_WIDGET(impl_->view));
  return {};
}

platform::Status Webview::show() {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  gtk_widget_show(GTK_WIDGET(impl_->view));
  return {};
}

platform::Status Webview::hide() {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  gtk_widget_hide(GTK_WIDGET(impl_->view));
  return {};
}

platform::Status Webview::close() {
  if (!alive()) return platform::fail(closed_webview(impl_->label));
  if (!impl_->child) return platform::fail("The webview " + impl_->label + " closes with its window.");
  if (auto window = impl_->window.lock()) {
    auto& kids = window->children;
    std::erase_if(kids, [&](const auto& c) { return c.get() == impl_.get(); });
  }
  gtk_widget_destroy(GTK_WIDGET(impl_->view));
  return {};
}

}  // namespace framework
