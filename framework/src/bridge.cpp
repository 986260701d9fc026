// The page bridge: the message handler in the private world, judging, dispatch, answers and
// events.

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>

#include "bridge_scripts.hpp"
#include "framework/acl.hpp"
#include "internal.hpp"
#include "operations.hpp"

namespace framework {
namespace detail {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* handler_name = "orvane";

std::string not_allowed(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

// One pending answer: the engine's reply object, the document it belongs to.
struct Pending {
  std::weak_ptr<WebviewImpl> webview;
  std::uint64_t document = 0;
  json id;
  WebKitScriptMessageReply* reply = nullptr;
  std::atomic<bool> answered{false};

  ~Pending() {
    if (!reply) return;
    auto* r = reply;
    on_main([r] { webkit_script_message_reply_unref(r); });
  }
};

void send_answer(const std::shared_ptr<Pending>& p, const InvokeReply& answer) {
  auto w = p->webview.lock();
  if (!w || !w->view || w->document != p->document) return;  // the document is gone: nothing to answer
  ordered_json record = ordered_json::object();
  record["id"] = p->id;
  record["ok"] = answer.ok;
  record["value"] = answer.value;
  std::string text = record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  static JSCContext* ctx = jsc_context_new();  // only carries the text over to the page
  JSCValue* value = jsc_value_new_string(ctx, text.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
}

InvokeResponder responder_for(std::shared_ptr<Pending> p) {
  return [p](InvokeReply answer) {
    if (p->answered.exchange(true)) return;
    on_main([p, answer = std::move(answer)] { send_answer(p, answer); });
  };
}

std::string property_text(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* raw = static_cast<WebviewImpl*>(data);
  if (!raw->view) return FALSE;
  auto* holder = static_cast<std::shared_ptr<WebviewImpl>*>(g_object_get_data(G_OBJECT(raw->view), "orvane-webview"));
  if (!holder) return FALSE;
  std::shared_ptr<WebviewImpl> w = *holder;

  std::string url = property_text(message, "url");
  json call = json::parse(property_text(message, "call"), nullptr, false);
  if (call.is_discarded() || !call.is_object() || !call.contains("command") || !call["command"].is_string())
    return FALSE;

  auto p = std::make_shared<Pending>();
  p->webview = w;
  p->document = w->document;
  p->id = call.value("id", json());
  p->reply = webkit_script_message_reply_ref(reply);
  auto respond = responder_for(p);

  std::string command = call["command"].get<std::string>();
  json args = call.contains("args") ? call["args"] : json::object();
  App::Impl& app = *w->app;

  Caller caller{w->window_label, w->label, url};
  if (!app.acl) {
    respond(InvokeReply::failure(not_allowed(command)));
    return TRUE;
  }
  if (auto allowed = app.acl->judge(command, caller); !allowed) {
    respond(InvokeReply::failure(allowed.error()));
    return TRUE;
  }
  if (is_operation_key(command)) {
    respond(run_operation(app, *w, caller, command, args));
    return TRUE;
  }
  InvokeRequest request{command, std::move(args), InvokeCaller{w->window_label, w->label, !w->child, url}};
  auto handler = app.invoke;
  if (!handler || !handler(std::move(request), respond))
    respond(InvokeReply::failure("Command " + command + " not found"));
  return TRUE;
}

void on_commit(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WebviewImpl*>(data);
  ++w->document;
  w->listeners.clear();
}

}  // namespace

void install_bridge(WebviewImpl& w) {
  const bool page_api = w.app->context->config.global_page_api;
  if (page_api) {
    WebKitUserScript* api = webkit_user_script_new(page_api_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w.content, api);
    webkit_user_script_unref(api);
  }
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.content, relay);
  webkit_user_script_unref(relay);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.content, handler_name, bridge_world);
  g_signal_connect(w.content, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
                   G_CALLBACK(on_message), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_commit), &w);
}

void deliver_event(WebviewImpl& w, const std::string& event, const ordered_json& payload) {
  if (!w.view) return;
  ordered_json ids = ordered_json::array();
  for (const auto& [id, name] : w.listeners)
    if (name == event) ids.push_back(id);
  if (ids.empty()) return;
  ordered_json record = ordered_json::object();
  record["event"] = event;
  record["ids"] = std::move(ids);
  record["payload"] = payload;
  // The record is JSON, so as a string literal it is a safe script argument.
  std::string script =
      "window.__orvaneDeliver(" + json(record.dump(-1, ' ', false, ordered_json::error_handler_t::replace)).dump() + ")";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), bridge_world,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace detail

void App::set_acl(std::shared_ptr<Acl> acl) { impl_->acl = std::move(acl); }
std::shared_ptr<Acl> App::acl() const { return impl_->acl; }
void App::on_invoke(InvokeHandler handler) { impl_->invoke = std::move(handler); }

namespace {
// A payload that cannot be written as JSON (text that is not UTF-8) is refused before anything
// is sent, so the sender hears of it.
platform::Status writable(const std::string& event, const nlohmann::ordered_json& payload) {
  try {
    (void)payload.dump();
  } catch (const nlohmann::ordered_json::exception& e) {
    return platform::fail("The event " + event + " cannot be sent: " + e.what());
  }
  return {};
}
}  // namespace

platform::Status App::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  ORVANE_CHECK(writable(event, payload));
  Impl* app = impl_.get();
  on_main([app, event, payload] {
    for (const auto& win : app->windows) {
      if (!win->window) continue;
      if (win->main) detail::deliver_event(*win->main, event, payload);
      for (const auto& c : win->children) detail::deliver_event(*c, event, payload);
    }
  });
  return {};
}

platform::Status App::emit_to(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload) {
  auto target = webview(label);
  if (!target || !target->alive()) return platform::fail("There is no webview labelled " + label + ".");
  ORVANE_CHECK(writable(event, payload));
  auto impl = target->impl();
  on_main([impl, event, payload] { detail::deliver_event(*impl, event, payload); });
  return {};
}

}  // namespace framework
