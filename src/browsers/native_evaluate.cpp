// Evaluating in an in-app tab: one bounded evaluation, the robust evaluation of an agent's
// expression through a slot of the page script's gate, our own scripts in the tab's own world, and
// the operations built on them.

#include <filesystem>
#include <mutex>
#include <system_error>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "platform/codec.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "src/browsers/native_internal.hpp"

namespace orvane_desktop::native_browser {

extern const std::string_view PAGE_SCRIPT;
extern const std::string_view GATE_SCRIPT;

namespace {

using platform::async::Task;
using platform::Result;
using Sender = platform::async::OneShotSender<Result<std::string>>;

// The document's identity, asked of the tab's own world.
constexpr std::string_view kOrigin = "JSON.stringify(String(performance.timeOrigin))";

const std::string& world_name(World world) {
  static const std::string own(kScriptWorld), page;
  return world == World::own ? own : page;
}

// A settled answer {"ok", "value"}: the value, or the sentence of a script that failed.
Result<Json> settled(const Json& answer) {
  if (answer.is_object() && answer.contains("ok") && answer["ok"] == Json(true))
    return answer.contains("value") ? answer["value"] : Json();
  return platform::fail("The page could not complete this script.");
}

// The gate's slot of one evaluation, removed however the evaluation ends.
class EvaluationSlot {
 public:
  EvaluationSlot(framework::Webview view, std::string literal) : view_(std::move(view)), literal_(std::move(literal)) {}
  EvaluationSlot(const EvaluationSlot&) = delete;
  EvaluationSlot& operator=(const EvaluationSlot&) = delete;
  ~EvaluationSlot() {
    platform::main_thread::invoke([view = view_, literal = literal_]() mutable {
      if (!view.alive()) return;  // the page went with its slot
      view.evaluate("window.__orvaneNative && window.__orvaneNative.forget(" + literal + ")", [](Result<Json> done) {
        if (!done) platform::log::line("Could not remove a browser evaluation slot", done.error());
      });
    });
  }

 private:
  framework::Webview view_;
  std::string literal_;
};

Task<Result<Json>> poll_slot(framework::Webview view, std::string literal, Json origin, bool navigation_ok) {
  // The engine's own pages (a failed load) carry no page script, and no script of a page either.
  const std::string read =
      "window.__orvaneNative ? window.__orvaneNative.result(" + literal + ") : '{\"ok\":false}'";
  for (;;) {
    auto reading = evaluated(view, read, World::page);
    auto r = co_await std::move(reading);
    if (!r) co_return platform::fail(r.error());
    if (!r->is_null()) co_return settled(*r);
    auto checking = evaluated(view, std::string(kOrigin), World::own);
    auto now = co_await std::move(checking);
    if (!now) co_return platform::fail(now.error());
    if (*now != origin) {
      if (navigation_ok) co_return Json();
      co_return platform::fail("Execution context was destroyed");
    }
    auto pause = platform::async::sleep_for(std::chrono::milliseconds(25));
    co_await std::move(pause);
  }
}

Task<Result<std::shared_ptr<std::atomic<bool>>>> held_flag(framework::App& app, const std::string& id) {
  auto registry = state_of(app).registry.lock();
  if (!registry) co_return platform::fail(registry.error());
  auto tab = (*registry)->tabs.find(id);
  if (tab == (*registry)->tabs.end()) co_return platform::fail("This native tab is closed.");
  co_return tab->second.held;
}

}  // namespace

std::string_view page_script() { return PAGE_SCRIPT; }
std::string_view gate_script() { return GATE_SCRIPT; }

platform::Result<std::string> fresh_uuid(bool simple) {
  ORVANE_TRY(auto id, platform::codec::uuid_v4());
  std::string text = id.to_string();
  if (simple) std::erase(text, '-');
  return text;
}

NativeBrowsers& state_of(framework::App& app) {
  if (auto found = app.state<NativeBrowsers>()) return *found;
  app.manage(std::make_shared<NativeBrowsers>());
  return *app.state<NativeBrowsers>();
}

std::string capability_of(const std::string& id) { return "input-" + id; }

platform::Status close_tab_now(framework::App& app, const std::string& id) {
  platform::Status closed = platform::ok();
  if (auto view = app.webview(id)) closed = view->close();
  if (auto acl = app.acl()) acl->remove_capability(capability_of(id));
  if (auto cache = app.paths().cache_dir()) {
    auto folder = *cache / "native-browsers" / id;
    platform::runtime::post_blocking([folder] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (ec) platform::log::line("Could not remove a native browser's data", ec.message());
    });
  }
  return closed;
}

void close_tabs(framework::App& app, std::vector<std::string> ids, std::string label) {
  if (ids.empty()) return;
  framework::App* a = &app;
  platform::main_thread::invoke([a, ids = std::move(ids), label = std::move(label)] {
    for (const auto& id : ids) {
      if (auto closed = close_tab_now(*a, id); !closed) platform::log::line(label, closed.error());
    }
  });
}

Task<Result<Json>> evaluated(framework::Webview view, std::string script, World world) {
  auto channel = platform::async::oneshot<Result<std::string>>();
  struct Slot {
    std::mutex m;
    std::optional<Sender> tx;
  };
  auto slot = std::make_shared<Slot>();
  slot->tx.emplace(std::move(channel.first));
  // The reply callback alone owns the sending end: dropped unanswered, it closes the channel.
  auto asking = platform::async::on_main([view, script = std::move(script), slot = std::move(slot), world]() mutable {
    auto reply = [slot = std::move(slot)](Result<std::string> text) {
      std::optional<Sender> taken;
      {
        std::lock_guard lock(slot->m);
        if (slot->tx) {
          taken.emplace(std::move(*slot->tx));
          slot->tx.reset();
        }
      }
      if (taken) taken->send(std::move(text));
    };
    view.evaluate_text(script, std::move(reply), world_name(world));
  });
  co_await std::move(asking);

  auto receiving = channel.second.receive();
  auto got = co_await platform::async::with_timeout(std::chrono::seconds(5), std::move(receiving));
  if (!got) co_return platform::fail("The native browser did not answer.");
  if (!*got) co_return platform::fail("The native browser closed during evaluation.");
  auto& text = **got;
  if (!text) co_return platform::fail(text.error());
  if (text->size() > kReplyLimit) co_return platform::fail("The browser reply exceeded its size limit.");
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) co_return platform::fail("The native browser returned an invalid reply.");
  if (value.is_string()) {
    Json inner = Json::parse(value.get_ref<const std::string&>(), nullptr, false);
    if (inner.is_discarded()) co_return platform::fail("The native browser returned invalid data.");
    co_return inner;
  }
  co_return value;
}

Task<Result<Json>> evaluate_inner(framework::Webview view, std::string expression, bool navigation_ok) {
  auto first = evaluated(view, std::string(kOrigin), World::own);
  auto origin = co_await std::move(first);
  if (!origin) co_return platform::fail(origin.error());

  auto key = fresh_uuid(true);
  if (!key) co_return platform::fail(key.error());
  const std::string literal = Json("__orvane_result_" + *key).dump();
  EvaluationSlot slot(view, literal);

  // The expression stands on lines of its own, so a trailing line comment ends before ")".
  std::string wrapper = "window.__orvaneNative.evaluate(" + literal + ", () => (\n" + expression + "\n))";
  auto sending = platform::async::on_main([view, wrapper = std::move(wrapper)]() mutable -> platform::Status {
    ORVANE_TRY(auto address, view.url());
    (void)address;
    view.evaluate(wrapper, [](Result<Json>) {});
    return platform::ok();
  });
  auto sent = co_await std::move(sending);
  if (!sent) co_return platform::fail(sent.error());

  auto polling = poll_slot(view, literal, *origin, navigation_ok);
  auto settling = co_await platform::async::with_timeout(std::chrono::seconds(7), std::move(polling));
  if (!settling) co_return platform::fail("The native page timed out.");
  co_return std::move(*settling);
}

Task<Result<Json>> evaluate_own(framework::Webview view, std::string expression) {
  auto asking = evaluated(view,
                          "JSON.stringify((() => { try { return { ok: true, value: (\n" + expression +
                              "\n) }; } catch (_) { return { ok: false }; } })())",
                          World::own);
  auto answer = co_await std::move(asking);
  if (!answer) co_return platform::fail(answer.error());
  co_return settled(*answer);
}

Task<Result<Json>> perform_action(framework::App& app, std::string id, framework::Webview view,
                                  std::string expression, World world) {
  auto checking = is_held(app, id, view);
  auto held = co_await std::move(checking);
  if (!held) co_return platform::fail(held.error());
  if (*held) co_return platform::fail(std::string(kHeld));
  std::string action = "window.__orvaneNative.action(() => (\n" + expression + "\n))";
  if (world == World::own) {
    auto acting = evaluate_own(view, std::move(action));
    co_return co_await std::move(acting);
  }
  auto acting = evaluate_inner(view, std::move(action), true);
  co_return co_await std::move(acting);
}

Task<Result<bool>> is_held(framework::App& app, std::string id, framework::Webview view) {
  auto finding = held_flag(app, id);
  auto flag = co_await std::move(finding);
  if (!flag) co_return platform::fail(flag.error());
  auto reading = evaluate_own(view, "window.__orvaneNative.held");
  auto page_flag = co_await std::move(reading);
  if (!page_flag) co_return platform::fail(page_flag.error());
  if (*page_flag == Json(true)) (*flag)->store(true);
  co_return (*flag)->load();
}

Task<platform::Status> set_held(framework::App& app, std::string id, framework::Webview view, bool held) {
  auto finding = held_flag(app, id);
  auto flag = co_await std::move(finding);
  if (!flag) co_return platform::fail(flag.error());
  (*flag)->exchange(held);
  auto setting = evaluate_own(view, std::string("window.__orvaneNative.setHeld(") + (held ? "true" : "false") + ")");
  auto done = co_await std::move(setting);
  if (!done) co_return platform::fail(done.error());
  co_return platform::ok();
}

Task<platform::Status> navigate(framework::App& app, std::string id, std::string address) {
  auto url = platform::url::parse(address);
  if (!url) co_return platform::fail("Use an HTTP or HTTPS address.");
  {
    auto registry = state_of(app).registry.lock();
    if (!registry) co_return platform::fail(registry.error());
    auto tab = (*registry)->tabs.find(id);
    if (tab == (*registry)->tabs.end()) co_return platform::fail("This browser tab is closed.");
    if (!allowed(*url, tab->second.allowed_domains))
      co_return platform::fail("This address is outside the agent's allowed domains.");
  }
  framework::App* a = &app;
  auto loading = platform::async::on_main([a, id, href = url->href()]() -> platform::Status {
    auto view = a->webview(id);
    if (!view) return platform::fail("This native browser tab is closed.");
    return view->navigate(href);
  });
  co_return co_await std::move(loading);
}

Task<Result<framework::Webview>> page(framework::App& app, std::string id) {
  framework::App* a = &app;
  auto finding = platform::async::on_main([a, id]() -> Result<framework::Webview> {
    auto view = a->webview(id);
    if (!view) return platform::fail("This native browser tab is closed.");
    return *view;
  });
  co_return co_await std::move(finding);
}

}  // namespace orvane_desktop::native_browser
