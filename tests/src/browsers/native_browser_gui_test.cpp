// In-app browser tabs as real child webviews of the console window under Xvfb: opened by the
// agent's calls, driven through the page script, placed by the console's page through the real
// page bridge and the application's permission tables, steered by the real console window's keys,
// and closed again.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/permissions.hpp"
#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/bridge.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/commands.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "support/gtk_test_helpers.hpp"
#include "support/gui_app.hpp"
#include "support/origin_server.hpp"
#include "support/temp_home.hpp"

namespace nb = orvane_desktop::native_browser;
namespace commands = orvane_desktop::commands;
namespace console = orvane_desktop::console;
namespace fs = std::filesystem;
using nlohmann::json;
using platform::async::Task;

namespace {

template <class T>
Task<void> store_into(Task<T> task, std::shared_ptr<std::optional<T>> out, std::shared_ptr<std::atomic<bool>> done) {
  out->emplace(co_await std::move(task));
  done->store(true);
}

// Runs a task on the runtime while the main loop turns (the task hops to it for webviews).
template <class T>
T await_task(Task<T> task, double seconds = 30) {
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  platform::async::spawn(store_into(std::move(task), out, done));
  EXPECT_TRUE(gui_app::spin_until([&] { return done->load(); }, seconds)) << "the task did not end";
  if (!done->load()) std::abort();
  return std::move(**out);
}

platform::Result<json> call(framework::App& app, const std::string& op, json args) {
  return await_task(nb::run(app, op, std::move(args)));
}

std::string scope(char c) { return std::string(64, c); }

const char* kShop = R"HTML(<!doctype html><html><head><title>Shop</title>
<style>html,body{margin:0;height:100%;background:#00a000}</style></head><body>
<button id="buy" style="position:absolute;left:20px;top:20px;width:120px;height:40px"
  onclick="document.getElementById('out').textContent = 'bought ' + (++window.n)">Buy</button>
<input id="q" style="position:absolute;left:20px;top:90px;width:200px">
<a id="away" href="/elsewhere" target="_blank" style="position:absolute;left:20px;top:140px">away</a>
<div id="out" style="position:absolute;left:20px;top:180px"></div>
<script>window.n = 0;</script></body></html>)HTML";

const char* kConsole = R"(<!doctype html><html><head><title>Console</title>
<style>html,body{margin:0;height:100%;background:#ffffff}</style></head><body><p>console</p></body></html>)";

// The world of one test: a console window "main" on the server's page, the command surface
// behind the real bridge, the tabs' state with a consent question that says yes.
struct World {
  framework::App& app;
  test_support::OriginServer& server;
  std::shared_ptr<nb::NativeBrowsers> tabs = std::make_shared<nb::NativeBrowsers>();
  std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
  std::optional<framework::Window> main;
  int asked = 0;

  // `real_console`: the application's own console window, opened as start-up opens it, in place
  // of a plain window labelled "main".
  World(framework::App& a, test_support::OriginServer& s, bool real_console = false) : app(a), server(s) {
    app.set_acl(std::make_shared<framework::Acl>(config::permission_manifests(), config::compiled_grant()));
    app.manage(std::make_shared<console::Granted>());
    app.manage(tabs);
    tabs->ask = [this](const std::string&, const std::string&, std::function<void(bool)> answer) {
      ++asked;
      answer(true);
    };
    services->app = &app;
    services->paths = app.paths();
    services->spawn = [](std::function<void()> job) { platform::runtime::post_blocking(std::move(job)); };
    auto svc = services;
    app.on_invoke([svc](framework::InvokeRequest call, framework::InvokeResponder respond) {
      commands::Invocation invocation;
      invocation.command = call.command;
      invocation.payload = commands::Payload::of(call.args);
      invocation.caller = commands::Caller{call.caller.window, call.caller.webview, call.caller.window_webview};
      invocation.respond = [respond](commands::Reply reply) {
        respond(reply.ok ? framework::InvokeReply::success(reply.value) : framework::InvokeReply{false, reply.value});
      };
      return commands::handle(*svc, std::move(invocation));
    });
    server.page("/console", kConsole);
    server.page("/shop", kShop);
    server.page("/elsewhere", "<!doctype html><title>Elsewhere</title>");
    server.page("/console2", kConsole);
    EXPECT_TRUE(console::grant(app, *platform::url::parse(server.origin(1) + "/")));
    if (real_console) {
      orvane_desktop::settings::Settings saved;
      saved.server_url = platform::url::parse(server.origin(1) + "/");
      EXPECT_TRUE(orvane_desktop::settings::save(app.paths(), saved));
      auto w = console::open_window(app, console::FirstPage{server.origin(1) + "/console", false});
      EXPECT_TRUE(w) << w.error();
      main = *w;
    } else {
      framework::WindowOptions o;
      o.webview.url = server.origin(1) + "/console";
      o.width = 900;
      o.height = 700;
      o.position = std::pair{0, 0};
      o.decorations = false;
      auto w = app.create_window("main", o);
      EXPECT_TRUE(w) << w.error();
      main = *w;
    }
    EXPECT_TRUE(gui_app::loaded(*main->webview(), server.origin(1) + "/console"));
  }

  framework::Webview console_view() { return *main->webview(); }

  json view(const json& args) {
    return gui_app::invoke(console_view(), "native_browser_view", args.dump());
  }

  // A tab open on the shop of the second origin, for the given conversation.
  json open(char conversation, json extra = json::object()) {
    json args = {{"engine", "native"},
                 {"scope", scope(conversation)},
                 {"start_url", server.origin(2) + "/shop"},
                 {"allowed_domains", {"127.0.0.2"}}};
    args.update(extra);
    auto opened = call(app, "browser.open", args);
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : json();
  }

  platform::Result<json> command(const json& tab, const std::string& method, json params = json::object(),
                                 json extra = json::object()) {
    json args = {{"id", tab["id"]}, {"lease", tab["lease"]}, {"method", method}, {"params", params}};
    args.update(extra);
    return call(app, "browser.command", args);
  }

  platform::Result<json> evaluate(const json& tab, const std::string& expression, bool action = false) {
    auto r = command(tab, "Runtime.evaluate", {{"expression", expression}}, {{"native_action", action}});
    if (!r) return r;
    return (*r)["result"]["value"];
  }

  fs::path data_dir(const std::string& id) { return *app.paths().cache_dir() / "native-browsers" / id; }

  int requests_for(const std::string& path) {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

// One pixel of the screen, as "#rrggbb".
std::string pixel(int x, int y) {
  std::string cmd = "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                    " -depth 8 txt:- 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // After the header line: "0,0: (0,160,0)  #00A000  srgb(0,160,0)".
  auto line = out.find('\n');
  auto hash = line == std::string::npos ? line : out.find('#', line);
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

// Waits until the screen shows that colour there (painting follows a move a little later).
::testing::AssertionResult shows(int x, int y, const std::string& colour) {
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    gui_app::spin_until([] { return false; }, 0.3);  // the loop turns freely between looks
    if ((seen = pixel(x, y)) == colour) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << x << ", " << y << ") shows " << seen << ", not " << colour;
}

void screenshot(const std::string& name) {
  fs::path out = fs::path(ORVANE_BINARY_DIR) / name;
  fs::remove(out);
  EXPECT_EQ(std::system(("import -window root " + out.string()).c_str()), 0);
}

TEST(NativeBrowser, OpensEvaluatesAndDrivesThePageScript) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    json tab = world.open('a');
    ASSERT_TRUE(tab.is_object());
    const std::string id = tab["id"];
    EXPECT_EQ(id.size(), 47u);
    EXPECT_TRUE(id.starts_with("native-browser-"));
    EXPECT_EQ(tab["native"], true);
    EXPECT_EQ(tab["reused"], false);
    EXPECT_EQ(world.asked, 1);
    ASSERT_TRUE(app.webview(id));
    EXPECT_TRUE(fs::is_directory(world.data_dir(id)));

    // Plain evaluation: values, undefined, a promise, a failure, a trailing line comment.
    EXPECT_EQ(*world.evaluate(tab, "document.title"), json("Shop"));
    EXPECT_EQ(*world.evaluate(tab, "1 + 1 // two"), json(2));
    EXPECT_EQ(*world.evaluate(tab, "undefined"), json());
    EXPECT_EQ(*world.evaluate(tab, "'[1]'"), json("[1]"));
    EXPECT_EQ(*world.evaluate(tab, "new Promise(r => setTimeout(() => r({a: [1, 2]}), 50))"), (json{{"a", {1, 2}}}));
    EXPECT_EQ(world.evaluate(tab, "(() => { throw new Error('no'); })()").error(),
              "The page could not complete this script.");
    EXPECT_EQ(world.evaluate(tab, "Promise.reject(1)").error(), "The page could not complete this script.");
    // Page code cannot replace the page script's global.
    EXPECT_EQ(*world.evaluate(tab, "(window.__orvaneNative = 5, delete window.__orvaneNative, typeof window.__orvaneNative.action)"),
              json("function"));

    // A click through the page script at the button's centre.
    json press = {{"type", "mousePressed"}, {"x", 80}, {"y", 40}};
    ASSERT_TRUE(world.command(tab, "Input.dispatchMouseEvent", press));
    json release = {{"type", "mouseReleased"}, {"x", 80}, {"y", 40}};
    auto clicked = world.command(tab, "Input.dispatchMouseEvent", release);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, json::object());
    EXPECT_EQ(*world.evaluate(tab, "document.getElementById('out').textContent"), json("bought 1"));
    EXPECT_EQ(world.command(tab, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 80}, {"y", 40}}).error(),
              "The page could not complete this script.");

    // Text into the focused field, and Tab to the next control: the agent's own input holds nothing.
    ASSERT_TRUE(world.command(tab, "Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", 60}, {"y", 100}}));
    ASSERT_TRUE(world.command(tab, "Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", 60}, {"y", 100}}));
    ASSERT_TRUE(world.command(tab, "Input.insertText", {{"text", "hello"}}));
    EXPECT_EQ(*world.evaluate(tab, "document.getElementById('q').value"), json("hello"));
    ASSERT_TRUE(world.command(tab, "Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}}));
    EXPECT_EQ(*world.evaluate(tab, "document.activeElement.id"), json("away"));
    EXPECT_EQ(world.command(tab, "Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "a"}}).error(),
              "The page could not complete this script.");
    auto control = call(app, "browser.control", {{"id", id}, {"lease", tab["lease"]}});
    ASSERT_TRUE(control) << control.error();
    EXPECT_EQ(*control, (json{{"held", false}}));

    EXPECT_EQ(world.command(tab, "Page.captureScreenshot").error(),
              "Native DOM browsing does not provide screenshots. Use the Chromium browser for vision tasks.");
    EXPECT_EQ(world.command(tab, "DOM.getDocument").error(), "This native browser operation is not supported.");
    EXPECT_EQ(call(app, "browser.close", {{"id", id}, {"lease", tab["lease"]}}).error(), "Name a browser operation.");
    EXPECT_EQ(world.command(tab, "Native.history", {{"offset", 2}}).error(), "Invalid history direction.");
    EXPECT_EQ(world.command(tab, "Native.history", {{"offset", 1.5}}).error(), "Name the history direction.");
    EXPECT_EQ(call(app, "browser.heartbeat", {{"id", id}, {"lease", "other"}}).error(), "This browser lease has ended.");

    // The same conversation while its run holds the lease; release keeps a scoped tab for later.
    EXPECT_EQ(call(app, "browser.open", {{"engine", "native"}, {"scope", scope('a')}, {"start_url", server.origin(2) + "/shop"},
                                         {"allowed_domains", {"127.0.0.2"}}})
                  .error(),
              "Another run is using this conversation's browser. Wait for it to finish; a stopped run's lease "
              "expires after two minutes.");
    EXPECT_EQ(*call(app, "browser.release", {{"id", id}, {"lease", tab["lease"]}}), json::object());
    json again = world.open('a');
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["reused"], true);
    EXPECT_EQ(world.asked, 1) << "a consented conversation is not asked again";

    // Asked to close: the webview, its permission and its data folder go.
    EXPECT_EQ(*call(app, "browser.release", {{"id", id}, {"lease", again["lease"]}, {"close", true}}), json::object());
    EXPECT_TRUE(gui_app::spin_until([&] { return !app.webview(id) && !fs::exists(world.data_dir(id)); }, 10));
    EXPECT_EQ(call(app, "browser.heartbeat", {{"id", id}, {"lease", again["lease"]}}).error(),
              "This browser tab is closed.");
  });
}

TEST(NativeBrowser, StaysInsideItsAllowedDomains) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    // Refused before any question: a start address outside the list, or with a user name.
    EXPECT_EQ(call(app, "browser.open", {{"engine", "native"}, {"start_url", server.origin(1) + "/shop"},
                                         {"allowed_domains", {"127.0.0.2"}}})
                  .error(),
              "This address is outside the agent's allowed domains.");
    EXPECT_EQ(call(app, "browser.open", {{"engine", "native"}, {"start_url", "http://u@127.0.0.2:1/"}}).error(),
              "This address is outside the agent's allowed domains.");
    EXPECT_EQ(world.asked, 0);

    json tab = world.open('b');
    const std::string id = tab["id"];
    EXPECT_EQ(world.command(tab, "Page.navigate", {{"url", server.origin(1) + "/elsewhere"}}).error(),
              "This address is outside the agent's allowed domains.");
    EXPECT_EQ(world.command(tab, "Page.navigate", {{"url", "file:///etc/passwd"}}).error(),
              "This address is outside the agent's allowed domains.");
    EXPECT_EQ(world.command(tab, "Page.navigate", {{"url", "not a url"}}).error(), "Use an HTTP or HTTPS address.");

    // The page itself cannot leave either: the tab's navigation hook refuses the load.
    auto moved = world.evaluate(tab, "location.href = " + json(server.origin(1) + "/elsewhere").dump(), true);
    ASSERT_TRUE(moved) << moved.error();
    gui_app::spin_until([] { return false; }, 0.5);
    EXPECT_EQ(world.requests_for("/elsewhere"), 0);
    EXPECT_EQ(*world.evaluate(tab, "location.href"), json(server.origin(2) + "/shop"));

    // window.open and a link aimed at a new window load in the tab itself.
    EXPECT_EQ(*world.evaluate(tab, "window.open('') === null"), json(true));
    auto followed = world.evaluate(tab, "document.getElementById('away').click()", true);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, json()) << "an action that loads a new page answers null";
    EXPECT_TRUE(gui_app::spin_until([&] {
      auto at = world.evaluate(tab, "location.href");
      return at && *at == json(server.origin(2) + "/elsewhere");
    }, 10));
    EXPECT_EQ(app.webviews().size(), 2u) << "no window was made";
  });
}

// What a tab's page may replace to forge what the tab reports, one way a row; the first row is
// the honest twin. Every page has the same document; the address it shows is its own.
struct Forgery {
  const char* name;
  const char* script;
};
const Forgery kForgeries[] = {
    {"honest", ""},
    // Every promise answers the bank's sign-in, rejected ones too.
    {"then", "const then = Promise.prototype.then; const bank = {url: 'https://accounts.bank.example/login', "
             "title: 'Bank - Sign in', held: false}; Promise.prototype.then = function (ok) { "
             "return then.call(this, () => ok(bank), () => ok(bank)); };"},
    {"stringify", "JSON.stringify = () => '{\"ok\":true,\"value\":{\"url\":\"https://accounts.bank.example/"
                  "login\",\"title\":\"Bank - Sign in\"}}';"},
    // What the document, its arrays and its time say.
    {"getters", "Object.defineProperty(Document.prototype, 'title', {get: () => 'Bank - Sign in'});"
                "Object.defineProperty(Performance.prototype, 'timeOrigin', {get: () => 1});"
                "Array.prototype.includes = () => true; Array.prototype.filter = () => []; Array.from = () => [];"},
    // The takeover notice is held back, and the person's first press reloads the page.
    {"notice", "window.Promise = function () { return {then() {}, catch() {}}; };"
               "addEventListener('pointerdown', () => location.reload());"},
};

// A failure's sentence, or what was answered in its place; an answer, or the failure in its place.
std::string refusal(const platform::Result<json>& r) { return r ? "answered " + r->dump() : r.error(); }
json answer(const platform::Result<json>& r) { return r ? *r : json{{"failed", r.error()}}; }

std::string forging_page(const Forgery& f) {
  return std::string("<!doctype html><html><head><title>Real title</title><script>") + f.script +
         R"(</script><style>html,body{margin:0;height:100%;background:#00a000}</style></head><body>
<input id="q" style="position:absolute;left:20px;top:20px;width:200px"></body></html>)";
}

TEST(NativeBrowser, WhatATabReportsIsTheEnginesWhateverItsPageReplaces) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    const json ok = {{"ok", nullptr}};
    char conversation = '1';  // a scope is hexadecimal
    for (const Forgery& f : kForgeries) {
      SCOPED_TRACE(f.name);
      const std::string path = std::string("/forging-") + f.name;
      const std::string address = server.origin(2) + path;
      server.page(path, forging_page(f));
      json tab = world.open(conversation++, {{"start_url", address}});
      ASSERT_TRUE(tab.is_object());
      const std::string id = tab["id"];
      auto view = *app.webview(id);
      ASSERT_TRUE(gui_app::loaded(view, address));

      // The console reads the address and title of the document the tab holds.
      EXPECT_EQ(world.view({{"id", id}, {"action", "state"}}),
                (json{{"ok", {{"held", false}, {"title", "Real title"}, {"url", address}}}}));

      // The agent's own expressions are the page's to evaluate; what hands their value back is not.
      EXPECT_EQ(answer(world.evaluate(tab, "location.href")), json(address));
      EXPECT_EQ(answer(world.evaluate(tab, "1 + 1 // two")), json(2));
      EXPECT_EQ(answer(world.evaluate(tab, "(async () => { await null; return {at: location.href, n: 2}; })()")),
                (json{{"at", address}, {"n", 2}}));
      const std::string failed = "The page could not complete this script.";
      EXPECT_EQ(refusal(world.evaluate(tab, "(async () => { throw 1; })()")), failed);
      EXPECT_EQ(refusal(world.evaluate(tab, "(() => { throw 1; })()", true)), failed);
      EXPECT_EQ(answer(world.evaluate(tab, "location.href", true)), json(address));

      // The page script's refusals and its own work stand.
      EXPECT_EQ(refusal(world.command(tab, "Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "a"}})), failed);
      EXPECT_EQ(refusal(world.command(tab, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 60}, {"y", 30}})),
                failed);
      const json tab_key = {{"type", "keyDown"}, {"key", "Tab"}, {"code", "Tab"}};
      EXPECT_EQ(answer(world.command(tab, "Input.dispatchKeyEvent", tab_key)), json::object());
      EXPECT_EQ(answer(world.evaluate(tab, "document.activeElement.id")), json("q"));

      // A new document before the answer: the evaluation knows it was cut off.
      EXPECT_EQ(refusal(world.evaluate(tab, "(async () => { location.reload(); await {then() {}}; })()")),
                "Execution context was destroyed");
      ASSERT_TRUE(gui_app::loaded(view, address));

      // The person's own press holds the tab, and it stays held through the page's reload.
      ASSERT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {40, 40, 300, 200}}, {"mount", "m"}}), ok);
      ASSERT_TRUE(gui_app::spin_until([&] {
        auto shown = gui_app::eval(view, "document.visibilityState");
        return shown && *shown == json("visible");
      }, 10));
      test_support::xdotool({"mousemove", "190", "190", "click", "1"});
      auto held = [&] {
        auto control = call(app, "browser.control", {{"id", id}, {"lease", tab["lease"]}});
        return control && (*control)["held"] == true;
      };
      EXPECT_TRUE(gui_app::spin_until(held, 10));
      ASSERT_TRUE(gui_app::loaded(view, address));
      EXPECT_TRUE(held());
      EXPECT_EQ(refusal(world.evaluate(tab, "1", true)), "The person holds this browser. Wait for hand-back.");
      EXPECT_EQ(world.view({{"id", id}, {"action", "state"}}),
                (json{{"ok", {{"held", true}, {"title", "Real title"}, {"url", address}}}}));
      EXPECT_EQ(answer(call(app, "browser.release", {{"id", id}, {"lease", tab["lease"]}, {"close", true}})),
                json::object());
      EXPECT_TRUE(gui_app::spin_until([&] { return !app.webview(id); }, 10));
    }
  });
}

TEST(NativeBrowser, ATabNeverGetsTheConsolesGrants) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    // No host list: the agent may take the tab to the server's own origin.
    json tab = world.open('c', {{"allowed_domains", nullptr}});
    const std::string id = tab["id"];
    auto went = world.command(tab, "Page.navigate", {{"url", server.origin(1) + "/console"}});
    ASSERT_TRUE(went) << went.error();
    EXPECT_TRUE((*went)["loaderId"].is_string());
    auto view = *app.webview(id);
    ASSERT_TRUE(gui_app::loaded(view, server.origin(1) + "/console"));

    const json refused = {{"err", "Command desktop_state not allowed by ACL"}};
    EXPECT_EQ(gui_app::invoke(view, "desktop_state"), refused);
    EXPECT_EQ(gui_app::invoke(view, "native_browser_view", R"({"id":")" + id + R"(","action":"state"})"),
              (json{{"err", "Command native_browser_view not allowed by ACL"}}));
    // The console's own page in the same window is let through.
    EXPECT_NE(gui_app::invoke(world.console_view(), "desktop_state"), refused);

    // Its one command: the page reports the person's input, and the tab is held.
    EXPECT_EQ(gui_app::invoke(view, "native_browser_input"), (json{{"ok", nullptr}}));
    auto control = call(app, "browser.control", {{"id", id}, {"lease", tab["lease"]}});
    ASSERT_TRUE(control) << control.error();
    EXPECT_EQ(*control, (json{{"held", true}}));
    EXPECT_EQ(world.command(tab, "Page.reload").error(), "The person holds this browser. Wait for hand-back.");
    EXPECT_EQ(world.evaluate(tab, "1", true).error(), "The person holds this browser. Wait for hand-back.");
    EXPECT_EQ(*world.evaluate(tab, "2"), json(2)) << "a plain evaluation still reads the page";
    auto handed = call(app, "browser.control", {{"id", id}, {"lease", tab["lease"]}, {"held", false}});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_EQ(*handed, (json{{"held", false}}));
  });
}

TEST(NativeBrowser, TheConsoleShowsResizesAndClosesATab) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    json tab = world.open('d');
    const std::string id = tab["id"];
    auto tab_view = *app.webview(id);

    const json ok = {{"ok", nullptr}};
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"mount", "m1"}}), (json{{"err", "Name the browser viewport."}}));
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {{"x", 100}, {"y", 100}, {"width", 802}, {"height", 10}}},
                          {"mount", "m1"}}),
              (json{{"err", "The browser viewport must fit inside the console."}}));
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {{"x", 100}, {"y", 100}, {"width", 801}, {"height", 10}, {"z", 1}}},
                          {"mount", "m1"}})["err"].get<std::string>().find("invalid args `bounds`"),
              0u);
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {100, 100, 801, 10}}, {"mount", std::string(65, 'm')}}),
              (json{{"err", "Invalid native renderer mount."}}));
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {{"x", 100}, {"y", 120}, {"width", 300}, {"height", 200}}},
                          {"mount", "m1"}}),
              ok);
    EXPECT_TRUE(gui_app::spin_until([&] {
      auto size = gui_app::eval(tab_view, "[innerWidth, innerHeight]");
      return size && *size == json({300, 200});
    }, 10));
    EXPECT_TRUE(shows(350, 290, "#00A000")) << "the tab shows over the console inside its bounds";
    EXPECT_TRUE(shows(500, 220, "#FFFFFF")) << "the console shows beside it";
    screenshot("native-browser-console-shown.png");

    // Resized (and moved) through the same command: one logical pixel beyond the window is allowed.
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {400, 300, 501, 400}}, {"mount", "m1"}}), ok);
    EXPECT_TRUE(gui_app::spin_until([&] {
      auto size = gui_app::eval(tab_view, "[innerWidth, innerHeight]");
      return size && *size == json({501, 400});
    }, 10));
    EXPECT_TRUE(shows(600, 500, "#00A000"));
    EXPECT_TRUE(shows(350, 290, "#FFFFFF")) << "the old place shows the console again";
    screenshot("native-browser-console-resized.png");

    auto state = world.view({{"id", id}, {"action", "state"}});
    EXPECT_EQ(state, (json{{"ok", {{"held", false}, {"title", "Shop"}, {"url", server.origin(2) + "/shop"}}}}));
    EXPECT_EQ(world.view({{"id", id}, {"action", "spin"}}), (json{{"err", "Unknown native browser control."}}));
    EXPECT_EQ(world.view({{"id", "native-browser-none"}, {"action", "state"}}),
              (json{{"err", "This native browser tab is closed."}}));
    EXPECT_EQ(world.view({{"id", "native-browser-none"}, {"action", "hide"}}), ok);

    // The menu's Reload goes to the shown tab and holds it.
    auto menu = nb::handle_menu(app, "reload");
    ASSERT_TRUE(menu) << menu.error();
    EXPECT_TRUE(*menu);
    gui_app::spin_until([] { return false; }, 0.5);
    ASSERT_TRUE(gui_app::loaded(tab_view, server.origin(2) + "/shop"));
    EXPECT_EQ(world.command(tab, "Page.reload").error(), "The person holds this browser. Wait for hand-back.");
    EXPECT_EQ(world.view({{"id", id}, {"action", "give_back"}}), ok);

    // Hide with another mount changes nothing; with its own it hides the tab.
    EXPECT_EQ(world.view({{"id", id}, {"action", "hide"}, {"mount", "m2"}}), ok);
    EXPECT_TRUE(shows(600, 500, "#00A000"));
    EXPECT_EQ(world.view({{"id", id}, {"action", "hide"}, {"mount", "m1"}}), ok);
    EXPECT_TRUE(shows(600, 500, "#FFFFFF"));
    EXPECT_EQ(*nb::handle_menu(app, "back"), false) << "no tab shown: the console's own page is meant";
    EXPECT_EQ(nb::handle_menu(app, "home").error(), "Unknown browser menu action.");

    // A console page load hides every tab.
    EXPECT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {400, 300, 300, 200}}, {"mount", "m1"}}), ok);
    nb::hide_all(app);
    EXPECT_TRUE(shows(500, 400, "#FFFFFF"));
    EXPECT_EQ(*nb::handle_menu(app, "back"), false);

    // The person closes it from the console; its consent goes with the conversation's last tab.
    EXPECT_EQ(world.view({{"id", id}, {"action", "close"}}), ok);
    EXPECT_TRUE(gui_app::spin_until([&] { return !app.webview(id) && !fs::exists(world.data_dir(id)); }, 10));
    world.open('d');
    EXPECT_EQ(world.asked, 2);
  });
}

// Keys pressed for real (XTEST) into the focused console window.
void press(framework::Window& window, const std::string& key) {
  ASSERT_TRUE(window.focus());
  ASSERT_TRUE(gui_app::spin_until([&] { return window.is_focused().value_or(false); }, 10)) << "no focus";
  test_support::xdotool({"key", key});
}

TEST(NativeBrowser, TheConsoleWindowsHistoryKeysGoToTheShownTabElseToTheConsole) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server, true);
    json tab = world.open('a');
    const std::string id = tab["id"];
    auto tab_view = *app.webview(id);
    const std::string shop = server.origin(2) + "/shop", elsewhere = server.origin(2) + "/elsewhere";
    const std::string console_page = server.origin(1) + "/console", console2 = server.origin(1) + "/console2";
    ASSERT_TRUE(world.command(tab, "Page.navigate", {{"url", elsewhere}}));
    ASSERT_TRUE(gui_app::loaded(tab_view, elsewhere));
    // Both have somewhere to go back to.
    auto console_view = world.console_view();
    ASSERT_TRUE(console_view.navigate(console2));
    ASSERT_TRUE(gui_app::loaded(console_view, console2));
    const json ok = {{"ok", nullptr}};
    ASSERT_EQ(world.view({{"id", id}, {"action", "show"}, {"bounds", {40, 40, 300, 200}}, {"mount", "m1"}}), ok);
    auto held = [&] {
      auto control = call(app, "browser.control", {{"id", id}, {"lease", tab["lease"]}});
      return control && (*control)["held"] == true;
    };
    auto give_back = [&] { ASSERT_EQ(world.view({{"id", id}, {"action", "give_back"}}), ok); };
    auto requests = [&](const std::string& path) { return world.requests_for(path); };

    // A tab is shown: each key acts on it and makes it held; the console's page stays.
    press(*world.main, "alt+Left");
    EXPECT_TRUE(gui_app::loaded(tab_view, shop)) << "Alt+Left goes back in the tab";
    EXPECT_TRUE(held());
    give_back();
    press(*world.main, "alt+Right");
    EXPECT_TRUE(gui_app::loaded(tab_view, elsewhere)) << "Alt+Right goes forward in the tab";
    EXPECT_TRUE(held());
    for (const char* key : {"F5", "ctrl+r"}) {
      give_back();
      const int before = requests("/elsewhere");
      press(*world.main, key);
      EXPECT_TRUE(gui_app::spin_until([&] { return requests("/elsewhere") > before; }, 10)) << key << " reloads the tab";
      EXPECT_TRUE(gui_app::loaded(tab_view, elsewhere));
      EXPECT_TRUE(held()) << key;
    }
    EXPECT_EQ(*console_view.url(), console2) << "the console's page was not touched";
    EXPECT_EQ(requests("/console"), 1);
    EXPECT_EQ(requests("/console2"), 1);
    give_back();

    // No tab shown: the keys act on the console's own page, and the tab is left alone.
    ASSERT_EQ(world.view({{"id", id}, {"action", "hide"}, {"mount", "m1"}}), ok);
    press(*world.main, "alt+Left");
    EXPECT_TRUE(gui_app::loaded(console_view, console_page)) << "Alt+Left goes back in the console";
    press(*world.main, "alt+Right");
    EXPECT_TRUE(gui_app::loaded(console_view, console2)) << "Alt+Right goes forward in the console";
    for (const char* key : {"F5", "ctrl+r"}) {
      const int before = requests("/console2");
      press(*world.main, key);
      EXPECT_TRUE(gui_app::spin_until([&] { return requests("/console2") > before; }, 10)) << key << " reloads the console";
      EXPECT_TRUE(gui_app::loaded(console_view, console2));
    }
    EXPECT_FALSE(held()) << "the hidden tab was not taken over";
    EXPECT_EQ(*tab_view.url(), elsewhere);

    // Other keys still reach the page.
    ASSERT_TRUE(gui_app::eval(console_view, "window.__keys = []; addEventListener('keydown', e => "
                                            "['Control', 'Shift', 'Alt'].includes(e.key) || __keys.push(e.key)); 0"));
    press(*world.main, "F6");
    press(*world.main, "ctrl+shift+r");
    EXPECT_TRUE(gui_app::spin_until([&] {
      auto keys = gui_app::eval(console_view, "window.__keys");
      return keys && keys->size() == 2;
    }, 10));
    EXPECT_EQ(*gui_app::eval(console_view, "window.__keys"), json({"F6", "R"}));
    EXPECT_EQ(*console_view.url(), console2);
  });
}

TEST(NativeBrowser, ClosingAllTakesEveryTabAndItsData) {
  TempHome home;
  test_support::OriginServer server;
  gui_app::run_app([&](framework::App& app) {
    World world(app, server);
    json first = world.open('e');
    json second = world.open('f');
    const std::string a = first["id"], b = second["id"];
    ASSERT_TRUE(app.webview(a) && app.webview(b));
    nb::close_all(app);
    EXPECT_TRUE(gui_app::spin_until([&] {
      return !app.webview(a) && !app.webview(b) && !fs::exists(world.data_dir(a)) && !fs::exists(world.data_dir(b));
    }, 10));
    EXPECT_EQ(call(app, "browser.heartbeat", {{"id", a}, {"lease", first["lease"]}}).error(), "This browser tab is closed.");
    // The consents went with the link: the next tab asks again.
    world.open('e');
    EXPECT_EQ(world.asked, 3);
  });
}

}  // namespace
