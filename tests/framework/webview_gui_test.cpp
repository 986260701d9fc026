// Real WebKitGTK windows under Xvfb: the app-local scheme with its policy, webview operations,
// child webviews, close interception, and what remote pages may not do with the scheme.

#include <arpa/inet.h>
#include <algorithm>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include "framework/app.hpp"
#include "framework/src/internal.hpp"
#include "gui_support.hpp"

namespace {

using framework::App;
using framework::LoadEvent;
using framework::Webview;
using framework::WindowOptions;
using nlohmann::json;

WindowOptions page(const std::string& url) {
  WindowOptions o;
  o.title = "test";
  o.width = 640;
  o.height = 480;
  o.webview.url = url;
  return o;
}

TEST(Webview, EmbeddedPageRunsUnderItsPolicy) {
  gui::run_app(gui::context(), [](App& app) {
    auto w = app.create_window("main", page("orvane-app://localhost/index.html"));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "ready"));
    EXPECT_EQ(*v.url(), "orvane-app://localhost/index.html");

    auto results = gui::eval(v, "window.fixtureResults");
    ASSERT_TRUE(results) << results.error();
    EXPECT_EQ((*results)["module"], "dep loaded");  // a module import of the same origin works
    EXPECT_EQ((*results)["color"], "rgb(1, 2, 3)");  // the style sheet applies
    EXPECT_EQ((*results)["secure"], true);            // the scheme is a secure context
    EXPECT_EQ((*results)["inline"], false);           // an inline script not in the policy did not run
    EXPECT_TRUE(gui::wait_for_value(v, "window.fixtureResults.fetched", true));  // fetch of its own origin
    gui::spin_for(0.3);
    EXPECT_EQ(*gui::eval(v, "window.onerrorRan === undefined"), true);  // nor an inline handler

    // The policy the engine enforced is the one the page server sent with the page.
    ASSERT_TRUE(gui::wait_for_value(v, "typeof window.violation", "object"));
    auto violation = *gui::eval(v, "window.violation");
    auto served = framework::serve_asset(framework::AssetProvider(test_fixtures::pages),
                                         "orvane-app://localhost/index.html", gui::base_csp);
    EXPECT_EQ(violation["policy"], *served.csp);
    EXPECT_EQ(violation["directive"].get<std::string>().rfind("script-src", 0), 0u) << violation;
  });
}

TEST(Webview, InlineScriptAndStyleRunByHashAndNonce) {
  gui::run_app(gui::context(), [](App& app) {
    auto w = app.create_window("overlay", page("orvane-app://localhost/overlay.html"));
    ASSERT_TRUE(w) << w.error();
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "inline ran"));
    EXPECT_EQ(*gui::eval(v, "getComputedStyle(document.getElementById('mark')).color"), "rgb(4, 5, 6)");
  });
}

std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Webview, InlineScriptChangedAfterHashingIsRefused) {
  // The hash was made for "document.title = 'one'"; the page holds another text.
  static const std::string html =
      "<!doctype html><html><head><title>start</title></head><body>"
      "<script>document.title = 'two'</script></body></html>";
  static const std::string stored = brotli(html);
  static const framework::HashSource hashes[] = {
      {framework::HashKind::script, "'sha256-wXzcbVwiUK8cuHmtp2bB8URgKSI5wU0WTLo/9WSWPv0='"}};
  static const framework::AssetEntry entries[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), html.size(), hashes, 1,
       true}};
  static const framework::AssetTable table{entries, 1, nullptr, 0};
  gui::run_app(gui::context(table), [](App& app) {
    auto w = app.create_window("main", page("orvane-app://localhost/"));
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    bool finished = false;
    v.on_page_load([&](const std::string&, LoadEvent e) { finished = finished || e == LoadEvent::finished; });
    ASSERT_TRUE(gui::spin_until([&] { return finished; }));
    gui::spin_for(0.3);
    EXPECT_EQ(*gui::eval(v, "document.title"), "start");
  });
}

// A loopback HTTP server for a remote page.
struct RemoteServer {
  SoupServer* server = nullptr;
  std::string base;
  std::string body;

  explicit RemoteServer(std::string page) : body(std::move(page)) {
    server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          auto* self = static_cast<RemoteServer*>(data);
          soup_server_message_set_status(msg, 200, nullptr);
          soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, self->body.data(), self->body.size());
        },
        this, nullptr);
    GError* error = nullptr;
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    GSList* uris = soup_server_get_uris(server);
    char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
    base = text;
    g_free(text);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~RemoteServer() { g_object_unref(server); }
};

TEST(Webview, RemotePagesCannotLoadOrOpenTheAppScheme) {
  RemoteServer remote(R"(<!doctype html><title>remote</title><body><script>
    window.probe = {};
    fetch('orvane-app://localhost/dep.js').then(r => r.text())
      .then(() => { probe.fetch = 'loaded'; }, () => { probe.fetch = 'blocked'; });
    const img = new Image();
    img.onload = () => { probe.img = 'loaded'; };
    img.onerror = () => { probe.img = 'blocked'; };
    img.src = 'orvane-app://localhost/icon.png';
  </script></body>)");
  gui::run_app(gui::context(), [&](App& app) {
    auto w = app.create_window("main", page(remote.base + "remote.html"));
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "!!(window.probe && probe.fetch && probe.img)", true));
    EXPECT_EQ(*gui::eval(v, "probe"), (json{{"fetch", "blocked"}, {"img", "blocked"}}));

    // A remote page that sends itself to the app scheme stays where it is.
    ASSERT_TRUE(gui::eval(v, "location.href = 'orvane-app://localhost/index.html'; 1"));
    gui::spin_for(1.0);
    EXPECT_EQ(v.url()->rfind(remote.base, 0), 0u) << *v.url();
    EXPECT_EQ(*gui::eval(v, "document.title"), "remote");
  });
}

TEST(Webview, NavigationNewWindowAndLoadHooks) {
  gui::run_app(gui::context(), [](App& app) {
    auto w = app.create_window("main", page(""));
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    std::vector<std::string> asked, new_windows;
    std::vector<std::pair<std::string, LoadEvent>> loads;
    v.on_navigation([&](const std::string& url) {
      asked.push_back(url);
      return url.find("refused") == std::string::npos;
    });
    v.on_new_window([&](const std::string& url) {
      new_windows.push_back(url);
      return false;
    });
    v.on_page_load([&](const std::string& url, LoadEvent e) { loads.emplace_back(url, e); });

    ASSERT_TRUE(v.navigate("orvane-app://localhost/click.html"));
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "click ready"));
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads.front(), std::pair(std::string("orvane-app://localhost/click.html"), LoadEvent::started));
    EXPECT_EQ(loads.back(), std::pair(std::string("orvane-app://localhost/click.html"), LoadEvent::finished));

    ASSERT_TRUE(v.navigate("orvane-app://localhost/refused.html"));
    gui::spin_for(0.5);
    EXPECT_EQ(*v.url(), "orvane-app://localhost/click.html");
    EXPECT_EQ(asked.back(), "orvane-app://localhost/refused.html");

    // A user click on a target=_blank link asks for a new window: none is made.
    ASSERT_TRUE(gui::eval(v, "const a = document.createElement('a'); a.href = 'orvane-app://localhost/other.html';"
                             "a.target = '_blank'; a.textContent = 'x'; document.body.append(a); a.click(); 1"));
    ASSERT_TRUE(gui::spin_until([&] { return !new_windows.empty(); }, 5));
    EXPECT_EQ(new_windows.front(), "orvane-app://localhost/other.html");
    EXPECT_EQ(app.windows().size(), 1u);
    EXPECT_EQ(*v.url(), "orvane-app://localhost/click.html");
  });
}

// A loopback port with nothing listening (connections are refused at once), or a listener that
// takes connections and never answers.
struct Port {
  int fd = -1;
  int number = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    number = ntohs(a.sin_port);
    if (listening) {
      ::listen(fd, 16);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(number) + path; }
};

// What a script would run in: the committed document, never a page still loading nor the engine's
// page for a failed load; and a failed load told to its handler, which may show something else.
TEST(Webview, TheDocumentShownAndFailedLoads) {
  gui::run_app(gui::context(), [](App& app) {
    Port refused(false), silent(true);
    auto w = app.create_window("main", page(""));
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    std::vector<framework::LoadFailure> failures;
    bool take_over = false;
    v.on_load_failed([&](const framework::LoadFailure& f) {
      failures.push_back(f);
      if (take_over) v.navigate("orvane-app://localhost/other.html");
      return take_over;
    });
    EXPECT_EQ(*v.document_url(), std::nullopt) << "nothing committed yet";

    ASSERT_TRUE(v.navigate("orvane-app://localhost/click.html"));
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "click ready"));
    EXPECT_EQ(*v.document_url(), "orvane-app://localhost/click.html");

    // A page that is still loading: the old document stays the one a script runs in.
    ASSERT_TRUE(v.navigate(silent.url("/slow")));
    gui::spin_for(0.3);
    EXPECT_EQ(*v.url(), silent.url("/slow"));
    EXPECT_EQ(*v.document_url(), "orvane-app://localhost/click.html");
    // Replaced by another load, it is no failure.
    ASSERT_TRUE(v.navigate("orvane-app://localhost/other.html"));
    ASSERT_TRUE(gui::spin_until([&] { return *v.document_url() == std::optional<std::string>("orvane-app://localhost/other.html"); }, 5));
    gui::spin_for(0.3);
    EXPECT_TRUE(failures.empty());

    // Refused: the engine shows its own page under the failed address, and no document of that
    // address is there.
    ASSERT_TRUE(v.navigate(refused.url("/dashboard")));
    ASSERT_TRUE(gui::spin_until([&] { return !failures.empty(); }, 10));
    EXPECT_EQ(failures[0].url, refused.url("/dashboard"));
    EXPECT_FALSE(failures[0].message.empty());
    EXPECT_TRUE(failures[0].unreachable);
    gui::spin_for(0.5);
    EXPECT_EQ(*v.url(), refused.url("/dashboard"));
    EXPECT_EQ(*v.document_url(), std::nullopt);

    // A handler that shows something else keeps the engine's page away.
    take_over = true;
    ASSERT_TRUE(v.navigate(refused.url("/chat")));
    ASSERT_TRUE(gui::spin_until([&] { return failures.size() == 2; }, 10));
    ASSERT_TRUE(gui::spin_until([&] { return *v.document_url() == std::optional<std::string>("orvane-app://localhost/other.html"); }, 5));
    EXPECT_EQ(*v.url(), "orvane-app://localhost/other.html");
  });
}

TEST(Webview, EvaluateAnswersJsonOrTheFailure) {
  gui::run_app(gui::context(), [](App& app) {
    auto w = app.create_window("main", page("orvane-app://localhost/click.html"));
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "click ready"));
    EXPECT_EQ(*gui::eval(v, "({a: 1, b: [true, 'x']})"), (json{{"a", 1}, {"b", {true, "x"}}}));
    EXPECT_EQ(*gui::eval(v, "undefined"), nullptr);
    auto thrown = gui::eval(v, "throw new Error('boom')");
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  });
}

TEST(Webview, UserScriptsRunAtDocumentStart) {
  gui::run_app(gui::context(), [](App& app) {
    WindowOptions o = page("orvane-app://localhost/click.html");
    o.webview.user_scripts.push_back({"window.__early = typeof window.clicks;", false, {}});
    auto w = app.create_window("main", o);
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "click ready"));
    EXPECT_EQ(*gui::eval(v, "window.__early"), "undefined");  // ran before the page's own module
  });
}

TEST(Webview, AScriptWorldOfItsOwnIsOutOfThePagesReach) {
  gui::run_app(gui::context(), [](App& app) {
    WindowOptions o = page("orvane-app://localhost/click.html");
    // The page's world, first: it replaces what a script would read the document with.
    o.webview.user_scripts.push_back({"JSON.stringify = () => '\"forged\"';"
                                      "Object.defineProperty(Document.prototype, 'title', { get: () => 'forged', set: "
                                      "Object.getOwnPropertyDescriptor(Document.prototype, 'title').set });",
                                      false, {}});
    o.webview.user_scripts.push_back({"window.__own = typeof window.clicks;", false, "test-own"});
    auto w = app.create_window("main", o);
    ASSERT_TRUE(w);
    Webview v = *w->webview();
    // The world shares the document, none of the page's globals either way.
    ASSERT_TRUE(gui::wait_for_value(v, "document.title", "click ready", 15, "test-own"));
    EXPECT_EQ(*gui::eval(v, "document.title"), "forged");
    EXPECT_EQ(*gui::eval(v, "JSON.stringify(1)"), "\"forged\"");
    EXPECT_EQ(*gui::eval(v, "JSON.stringify({a: [1]})", "test-own"), "{\"a\":[1]}");
    EXPECT_EQ(*gui::eval(v, "window.__own", "test-own"), "undefined") << "it ran at document start";
    EXPECT_EQ(*gui::eval(v, "typeof window.clicks"), "number");
    EXPECT_EQ(*gui::eval(v, "typeof window.clicks", "test-own"), "undefined");
    EXPECT_EQ(*gui::eval(v, "typeof window.__own"), "undefined");
    std::optional<platform::Result<std::string>> text;
    v.evaluate_text("document.querySelectorAll('*').length > 0", [&](platform::Result<std::string> r) { text = r; },
                    "test-own");
    ASSERT_TRUE(gui::spin_until([&] { return text.has_value(); }));
    EXPECT_EQ(**text, "true");
  });
}

TEST(Webview, WindowsAndChildWebviewsByLabel) {
  gui::run_app(gui::context(), [](App& app) {
    auto main = app.create_window("main", page("orvane-app://localhost/click.html"));
    ASSERT_TRUE(main);
    EXPECT_FALSE(app.create_window("main", page("")));  // labels are unique

    framework::WebviewOptions tab;
    tab.url = "orvane-app://localhost/click.html";
    auto child = main->add_child_webview("tab-1", tab, {10, 20, 300, 200});
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->is_child());
    EXPECT_EQ(child->window_label(), "main");
    EXPECT_FALSE(main->add_child_webview("main", tab, {0, 0, 10, 10}));

    ASSERT_TRUE(gui::wait_for_value(*child, "document.title", "click ready"));
    ASSERT_TRUE(gui::wait_for_value(*child, "[innerWidth, innerHeight]", json{300, 200}));
    ASSERT_TRUE(child->set_bounds({0, 0, 250, 150}));
    ASSERT_TRUE(gui::wait_for_value(*child, "[innerWidth, innerHeight]", json{250, 150}));

    std::vector<std::string> labels;
    for (auto& v : app.webviews()) labels.push_back(v.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "tab-1"}));
    ASSERT_TRUE(app.webview("tab-1"));
    ASSERT_TRUE(app.window("main"));
    EXPECT_FALSE(app.window("tab-1"));

    ASSERT_TRUE(child->close());
    EXPECT_FALSE(app.webview("tab-1"));
    EXPECT_FALSE(child->navigate("orvane-app://localhost/"));
    EXPECT_EQ(child->url().error(), "The webview tab-1 is closed.");

    auto other = app.create_window("second", page(""));
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->hide());
    EXPECT_EQ(*other->is_visible(), false);
    ASSERT_TRUE(other->focus());
    EXPECT_EQ(*other->is_visible(), true);
    ASSERT_TRUE(other->set_title("Changed"));
    EXPECT_EQ(*other->title(), "Changed");
    ASSERT_TRUE(other->destroy());
    EXPECT_FALSE(other->alive());
    EXPECT_EQ(other->show().error(), "The window second is closed.");
    EXPECT_EQ(app.windows().size(), 1u);
  });
}

// A window the user cannot resize is made at its size, even one smaller than a webview's natural
// size, and follows every size it is given later, smaller ones too.
TEST(Webview, AWindowTheUserCannotResizeTakesEverySizeItIsGiven) {
  gui::run_app(gui::context(), [](App& app) {
    WindowOptions o = page("orvane-app://localhost/click.html");
    o.width = 150;
    o.height = 64;
    o.title = "fixed under test";
    o.resizable = false;
    o.decorations = false;
    auto w = app.create_window("fixed", o);
    ASSERT_TRUE(w) << w.error();
    auto view = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(view, "document.title", "click ready"));
    EXPECT_TRUE(gui::wait_for_value(view, "[innerWidth, innerHeight]", json{150, 64}))
        << *gui::eval(view, "[innerWidth, innerHeight]");
    for (auto [width, height] : {std::pair{270, 313}, std::pair{150, 174}, std::pair{680, 560}}) {
      ASSERT_TRUE(w->set_size(width, height));
      EXPECT_TRUE(gui::wait_for_value(view, "[innerWidth, innerHeight]", json{width, height}))
          << width << "x" << height << ": " << *gui::eval(view, "[innerWidth, innerHeight]");
      EXPECT_EQ(*w->inner_size(), (std::pair{width, height}));
    }
    // The desktop is told that the user cannot resize it: its least and largest sizes are one.
    std::string hints;
    if (FILE* p = ::popen("xprop -name 'fixed under test' WM_NORMAL_HINTS", "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, p)) hints += buffer;
      ::pclose(p);
    }
    EXPECT_NE(hints.find("minimum size: 680 by 560"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 680 by 560"), std::string::npos) << hints;
    EXPECT_FALSE(framework::detail::user_resizable(*w->impl()));
  });
}

// Keys reach the window's handler before its page; a key the handler takes never reaches the page.
TEST(Webview, TheWindowsKeyHandlerComesBeforeThePage) {
  gui::run_app(gui::context(), [](App& app) {
    WindowOptions o = page("orvane-app://localhost/click.html");
    o.title = "keys under test";
    auto w = app.create_window("keys", o);
    ASSERT_TRUE(w);
    auto view = *w->webview();
    ASSERT_TRUE(gui::wait_for_value(view, "document.title", "click ready"));
    ASSERT_TRUE(gui::eval(view, "window.keys = []; addEventListener('keydown', e => keys.push(e.key)); 1"));
    std::vector<std::string> told;
    w->on_key_pressed([&](const std::string& key) {
      told.push_back(key);
      return key == "Escape";
    });
    GtkWidget* native = GTK_WIDGET(w->impl()->window);
    ASSERT_TRUE(gui::spin_until([&] { return gtk_widget_get_mapped(native); }, 5));
    // Typed as the X server delivers keys, with the main loop running meanwhile.
    std::string command = "xdotool search --name '^keys under test$' windowfocus --sync key Escape shift+a";
    gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), command.data(), nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
    bool typed = false;
    g_child_watch_add(pid, [](GPid p, gint, gpointer done) { *static_cast<bool*>(done) = true; g_spawn_close_pid(p); }, &typed);
    ASSERT_TRUE(gui::spin_until([&] { return typed; }, 10));
    ASSERT_TRUE(gui::wait_for_value(view, "keys.includes('A')", true, 5)) << *gui::eval(view, "keys");
    EXPECT_EQ(*gui::eval(view, "keys.includes('Escape')"), false) << "the handler took it";
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "Escape");
    EXPECT_NE(std::find(told.begin(), told.end(), "a"), told.end()) << testing::PrintToString(told);
    EXPECT_NE(std::find(told.begin(), told.end(), "Shift_L"), told.end()) << "modifiers are keys too";
  });
}

TEST(Webview, CloseRequestCanBeKept) {
  gui::run_app(gui::context(), [](App& app) {
    auto w = app.create_window("main", page(""));
    ASSERT_TRUE(w);
    int asked = 0;
    framework::CloseAction answer = framework::CloseAction::keep_open;
    w->on_close_requested([&] {
      ++asked;
      if (answer == framework::CloseAction::keep_open) (void)w->hide();
      return answer;
    });
    auto* native = GTK_WINDOW(gtk_widget_get_toplevel(
        GTK_WIDGET(g_list_nth_data(gtk_application_get_windows(GTK_APPLICATION(g_application_get_default())), 0))));
    gtk_window_close(native);
    ASSERT_TRUE(gui::spin_until([&] { return asked == 1; }, 5));
    EXPECT_TRUE(w->alive());
    EXPECT_EQ(*w->is_visible(), false);

    answer = framework::CloseAction::close;
    gtk_window_close(native);
    ASSERT_TRUE(gui::spin_until([&] { return !w->alive(); }, 5));
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(app.window("main"));
  });
}

TEST(Webview, PrimaryMonitorAndTheme) {
  gui::run_app(gui::context(), [](App& app) {
    auto m = app.primary_monitor();
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->width, 1920);  // tests/support/session-run's screen
    EXPECT_EQ((*m)->height, 1080);
    EXPECT_EQ((*m)->scale, 1.0);

    WindowOptions o = page("");
    o.theme = framework::Theme::dark;
    o.background = framework::Colour{30, 31, 33, 255};
    o.webview.background = framework::Colour{30, 31, 33, 255};
    auto w = app.create_window("main", o);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w->theme(), framework::Theme::dark);
    ASSERT_TRUE(w->set_theme(framework::Theme::light));
    EXPECT_EQ(*w->theme(), framework::Theme::light);
    EXPECT_TRUE(w->set_background({247, 247, 248, 255}));
  });
}

}  // namespace

namespace {

TEST(Webview, WindowsShowTheContextsDefaultIcon) {
  static unsigned char pixels[2 * 2 * 4] = {255, 90, 0, 255, 255, 90, 0, 255, 0, 0, 0, 0, 250, 249, 247, 255};
  framework::Context c = *gui::context();
  c.default_window_icon = framework::Icon{2, 2, pixels, sizeof pixels};
  gui::run_app(std::make_shared<const framework::Context>(c), [](App& app) {
    auto w = app.create_window("main", page(""));
    ASSERT_TRUE(w);
    GdkPixbuf* icon = gtk_window_get_icon(w->impl()->window);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 2);
    EXPECT_EQ(gdk_pixbuf_get_pixels(icon), pixels);  // referred to in place, not copied
  });
}

}  // namespace
