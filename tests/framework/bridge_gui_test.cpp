// The page bridge in real webviews under Xvfb: judging by window, webview and the calling
// document's origin, answers and refusals as pages see them, run-time grants, frames, navigation
// races, child webviews, and events.

#include <thread>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "gui_support.hpp"
#include "support/origin_server.hpp"

namespace {

using framework::App;
using framework::Webview;
using framework::WindowOptions;
using nlohmann::json;

const std::string local_page = "orvane-app://localhost/click.html";

// The test's own commands: echo gives its arguments back, fail fails, later answers from a thread,
// record notes who called; "nope" is granted but unknown to the handler.
const std::vector<std::string_view> test_keys = {"echo", "fail", "later", "nope", "record", "x"};

std::shared_ptr<framework::Acl> make_acl() {
  framework::Manifests manifests = framework::framework_manifests();
  manifests[std::string(framework::app_manifest_name)] = framework::manifest_of(test_keys);
  framework::Grant grant;
  framework::GrantEntry main_local{true, std::nullopt, {"main"}, {}};
  for (const char* key : {"echo", "fail", "later", "nope", "record", "event:listen", "event:unlisten"})
    grant.allowed[key].push_back(main_local);
  return std::make_shared<framework::Acl>(std::move(manifests), std::move(grant));
}

struct Harness {
  std::vector<framework::InvokeRequest> recorded;

  void install(App& app) {
    app.set_acl(make_acl());
    app.on_invoke([this](framework::InvokeRequest call, framework::InvokeResponder respond) {
      if (call.command == "echo") {
        respond(framework::InvokeReply::success(call.args));
      } else if (call.command == "fail") {
        respond(framework::InvokeReply::failure("The test command failed."));
      } else if (call.command == "later") {
        std::thread([respond] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          respond(framework::InvokeReply::success("from a thread"));
        }).detach();
      } else if (call.command == "record") {
        recorded.push_back(call);
        respond(framework::InvokeReply::success());
      } else {
        return false;
      }
      return true;
    });
  }
};

WindowOptions window_at(const std::string& url) {
  WindowOptions o;
  o.title = "bridge";
  o.width = 400;
  o.height = 300;
  o.webview.url = url;
  return o;
}

bool loaded(Webview v, const std::string& url) {
  return gui::wait_for_value(v, "document.readyState === 'complete' && location.href", url);
}

// Runs `expression` (a promise) in the page; gives {"ok": value} or {"err": String(reason)}.
json settle(Webview v, const std::string& expression) {
  auto started = gui::eval(v, "window.__settled = undefined; Promise.resolve().then(() => " + expression +
                                  ").then(v => { window.__settled = {ok: v === undefined ? null : v}; },"
                                  " e => { window.__settled = {err: String(e)}; }); null");
  if (!started) return {{"eval", started.error()}};
  json out;
  gui::spin_until([&] {
    auto r = gui::eval(v, "window.__settled === undefined ? null : window.__settled");
    if (r && !r->is_null()) out = *r;
    return !out.is_null();
  });
  return out;
}

json invoke(Webview v, const std::string& command, const std::string& args = "{}") {
  return settle(v, "window.__ORVANE__.invoke(" + json(command).dump() + ", " + args + ")");
}

TEST(Bridge, LocalPageInMainGetsAnswersAndRefusals) {
  Harness h;
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    auto w = app.create_window("main", window_at(local_page));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(loaded(v, local_page));

    struct Case {
      std::string command, args;
      json want;
    };
    const Case cases[] = {
        {"echo", R"({"a": [1, "two"], "b": null})", {{"ok", {{"a", {1, "two"}}, {"b", nullptr}}}}},
        {"x", "{}", {{"err", "Command x not allowed by ACL"}}},
        {"fail", "{}", {{"err", "The test command failed."}}},
        {"later", "{}", {{"ok", "from a thread"}}},
        {"nope", "{}", {{"err", "Command nope not found"}}},
        {"window:title", "{}", {{"err", "Command window:title not allowed by ACL"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(v, c.command, c.args), c.want) << c.command;

    ASSERT_EQ(invoke(v, "record"), json({{"ok", nullptr}}));
    ASSERT_EQ(h.recorded.size(), 1u);
    EXPECT_EQ(h.recorded[0].caller.window, "main");
    EXPECT_EQ(h.recorded[0].caller.webview, "main");
    EXPECT_TRUE(h.recorded[0].caller.window_webview);
    EXPECT_EQ(h.recorded[0].caller.url, local_page);
  });
}

TEST(Bridge, RemotePageNeedsACapabilityForItsOrigin) {
  Harness h;
  test_support::OriginServer server;
  server.page("/page", "<!doctype html><title>remote</title><p>remote</p>");
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    const std::string first = server.origin(1) + "/page", second = server.origin(2) + "/page";
    auto w = app.create_window("main", window_at(first));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(loaded(v, first));
    EXPECT_EQ(invoke(v, "echo"), json({{"err", "Command echo not allowed by ACL"}}));

    framework::Capability cap;
    cap.identifier = "server-one";
    cap.remote = {server.origin(1) + "/*"};
    cap.windows = {"main"};
    cap.permissions = {"allow-echo"};
    ASSERT_TRUE(app.acl()->add_capability(cap));
    EXPECT_EQ(invoke(v, "echo", "{\"n\": 1}"), json({{"ok", {{"n", 1}}}}));

    ASSERT_TRUE(v.navigate(second));
    ASSERT_TRUE(loaded(v, second));
    EXPECT_EQ(invoke(v, "echo"), json({{"err", "Command echo not allowed by ACL"}}));  // another origin

    ASSERT_TRUE(v.navigate(first));
    ASSERT_TRUE(loaded(v, first));
    EXPECT_TRUE(app.acl()->remove_capability("server-one"));
    EXPECT_EQ(invoke(v, "echo"), json({{"err", "Command echo not allowed by ACL"}}));
  });
}

TEST(Bridge, CrossOriginFrameCannotCallAsTheTopPage) {
  Harness h;
  test_support::OriginServer server;
  // The frame tries every way up: its own global, the parent's global, the top page's events,
  // and a message in the relay's own format.
  server.page("/frame", R"(<!doctype html><script>
    const tried = { own: typeof window.__ORVANE__ };
    try { parent.__ORVANE__.invoke('record', {}); tried.parent = 'called'; } catch (e) { tried.parent = e.name; }
    try {
      parent.dispatchEvent(new CustomEvent('orvane-bridge:call',
        { detail: JSON.stringify({ id: 1, command: 'record', args: {} }) }));
      tried.event = 'sent';
    } catch (e) { tried.event = e.name; }
    parent.postMessage({ url: parent.location ? 'x' : 'x', call: JSON.stringify({ id: 2, command: 'record', args: {} }) }, '*');
    parent.postMessage({ done: tried }, '*');
  </script>)");
  server.page("/top", "<!doctype html><script>window.addEventListener('message', e => {"
                      " if (e.data && e.data.done) window.frameTried = e.data.done; });</script>"
                      "<iframe src='" + server.origin(2) + "/frame'></iframe>");
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    framework::Capability cap{"server-one", {server.origin(1) + "/*"}, false, {"main"}, {}, {"allow-record"}};
    ASSERT_TRUE(app.acl()->add_capability(cap));
    const std::string top = server.origin(1) + "/top";
    auto w = app.create_window("main", window_at(top));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "window.frameTried ? true : false", true));
    auto tried = *gui::eval(v, "window.frameTried");
    EXPECT_EQ(tried["own"], "undefined");
    EXPECT_EQ(tried["parent"], "SecurityError");
    EXPECT_EQ(tried["event"], "SecurityError");
    gui::spin_for(0.3);
    EXPECT_TRUE(h.recorded.empty());
    // The top page itself is allowed.
    EXPECT_EQ(invoke(v, "record"), json({{"ok", nullptr}}));
    ASSERT_EQ(h.recorded.size(), 1u);
    EXPECT_EQ(h.recorded[0].caller.url, top);
  });
}

TEST(Bridge, PageThatPostsAndNavigatesIsNotJudgedAsTheNewPage) {
  Harness h;
  test_support::OriginServer server;
  const std::string landing = server.origin(1) + "/landing";
  server.page("/landing", "<!doctype html><title>landing</title>");
  server.page("/leave", "<!doctype html><script>"
                        "const post = () => window.__ORVANE__.invoke('record', {from: 'leaving'}).catch(() => {});"
                        "post(); location.href = '" + landing + "';"
                        "post(); for (let i = 1; i < 50; i++) setTimeout(post, i * 2);"
                        "window.addEventListener('pagehide', post);</script>");
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    // Only the landing page's origin may record.
    framework::Capability cap{"server-one", {server.origin(1) + "/*"}, false, {"main"}, {}, {"allow-record"}};
    ASSERT_TRUE(app.acl()->add_capability(cap));
    auto w = app.create_window("main", window_at(server.origin(2) + "/leave"));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(loaded(v, landing));
    gui::spin_for(0.3);
    EXPECT_TRUE(h.recorded.empty());
    EXPECT_EQ(invoke(v, "record", "{\"from\": \"landing\"}"), json({{"ok", nullptr}}));
    ASSERT_EQ(h.recorded.size(), 1u);
    EXPECT_EQ(h.recorded[0].args["from"], "landing");
  });
}

TEST(Bridge, ChildWebviewOfMainGetsNoneOfMainsGrants) {
  Harness h;
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    auto w = app.create_window("main", window_at(local_page));
    ASSERT_TRUE(w) << w.error();
    framework::WebviewOptions tab;
    tab.url = local_page;
    auto child = w->add_child_webview("tab", tab, {0, 0, 200, 150});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(loaded(*child, local_page));
    ASSERT_TRUE(loaded(*w->webview(), local_page));
    EXPECT_EQ(invoke(*child, "echo"), json({{"err", "Command echo not allowed by ACL"}}));
    EXPECT_EQ(invoke(*child, "event:listen", "{\"event\": \"e\"}"),
              json({{"err", "Command event:listen not allowed by ACL"}}));
    EXPECT_EQ(invoke(*w->webview(), "echo"), json({{"ok", json::object()}}));
  });
}

TEST(Bridge, EventsReachListenersUntilUnlistenAndReload) {
  Harness h;
  gui::run_app(gui::context(), [&](App& app) {
    h.install(app);
    auto w = app.create_window("main", window_at(local_page));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(loaded(v, local_page));
    // Every delivery the page receives, listened for or not.
    ASSERT_TRUE(gui::eval(v, "window.got = []; window.raw = 0;"
                             "window.addEventListener('orvane-bridge:event', () => window.raw++); null"));
    json id = settle(v, "window.__ORVANE__.listen('ping', e => window.got.push(e))");
    ASSERT_TRUE(id.contains("ok")) << id;

    app.emit("ping", {{"n", 1}});
    ASSERT_TRUE(app.emit_to("main", "ping", {{"n", 2}}));
    app.emit("other", 3);
    json want = json::array({{{"event", "ping"}, {"id", id["ok"]}, {"payload", {{"n", 1}}}},
                             {{"event", "ping"}, {"id", id["ok"]}, {"payload", {{"n", 2}}}}});
    EXPECT_TRUE(gui::wait_for_value(v, "window.got", want)) << *gui::eval(v, "window.got");
    EXPECT_FALSE(app.emit_to("nobody", "ping", 1));

    EXPECT_EQ(settle(v, "window.__ORVANE__.unlisten(" + id["ok"].dump() + ")"), json({{"ok", nullptr}}));
    app.emit("ping", {{"n", 3}});
    gui::spin_for(0.3);
    EXPECT_EQ(*gui::eval(v, "window.raw"), 2);  // nothing was sent after unlisten

    json again = settle(v, "window.__ORVANE__.listen('ping', e => 0)");
    ASSERT_TRUE(again.contains("ok"));
    ASSERT_TRUE(v.reload());
    ASSERT_TRUE(gui::wait_for_value(v, "window.raw === undefined && document.readyState", "complete"));
    ASSERT_TRUE(gui::eval(v, "window.raw = 0; window.addEventListener('orvane-bridge:event', () => window.raw++); null"));
    app.emit("ping", {{"n", 4}});
    gui::spin_for(0.3);
    EXPECT_EQ(*gui::eval(v, "window.raw"), 0);  // the reload dropped the old page's subscription
  });
}

}  // namespace
