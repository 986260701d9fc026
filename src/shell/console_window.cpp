// The console window "main": creation with its size, title and colour rules, its three handlers,
// and the operations that bring it forward or send it to a console path.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <memory>
#include <system_error>
#include <thread>

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "framework/tray.hpp"
#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "shell_core/server_address.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/appearance.hpp"
#include "src/shell/console.hpp"
#include "src/shell/console_grants.hpp"
#include "src/shell/server_switch.hpp"
#include "src/shell/tray.hpp"
#include "src/browsers/native_browser.hpp"
#include "src/local_stack/local_instances.hpp"
#include "src/settings/settings.hpp"
#include "src/shell/webview_profile.hpp"

#include "framework/opener.hpp"

namespace orvane_desktop::console {

namespace {

framework::Colour colour(Rgba c) { return framework::Colour{c.r, c.g, c.b, c.a}; }

framework::Theme theme_for(std::string_view mode) {
  if (mode == "light") return framework::Theme::light;
  if (mode == "dark") return framework::Theme::dark;
  return framework::Theme::system;
}

std::string saved_mode(const settings::Settings& s) {
  return std::string(appearance::mode_name(s.appearance.mode));
}

settings::Settings fresh_settings(const framework::App& app) {
  return settings::load_or_quarantine(app.paths()).settings;
}

// Documents the console's webview committed, counted: a wait for a page of the server tells by
// it whether anything answered since the navigation began. `acted` counts the times the person
// acted on the first-run page over such a load: a wait that began before gives up without a word.
// Written on the main thread.
struct ConsoleDocuments {
  std::mutex mutex;
  std::condition_variable committed;
  std::uint64_t count = 0;
  std::uint64_t acted = 0;
};

std::shared_ptr<ConsoleDocuments> documents(framework::App& app) {
  if (auto existing = app.state<ConsoleDocuments>()) return existing;
  app.manage(std::make_shared<ConsoleDocuments>());
  return app.state<ConsoleDocuments>();
}

std::uint64_t documents_now(framework::App& app) {
  auto docs = documents(app);
  std::lock_guard lock(docs->mutex);
  return docs->count;
}

std::uint64_t acted_now(framework::App& app) {
  auto docs = documents(app);
  std::lock_guard lock(docs->mutex);
  return docs->acted;
}

// A load of a page of the server: its first try gets the answer bound and, when that passes, one
// request waits for a late answer; a load that follows an answer of the server gets the longer
// bound and nothing after it.
enum class Try { first, answered };

// Watches the console's load of a page of the server, begun when `since` documents had been
// committed (main thread); below.
void await_answer(framework::App& app, const Url& server, const Url& page, std::uint64_t since, Try attempt = Try::first);
// Sends the console to a page of the server and watches its load.
void show_answered(framework::App& app, const Url& server, const Url& page, Try attempt);

// Hands an address to the desktop's browser; `failed` gets the sentence when that fails.
void open_externally(const std::string& url, std::function<void(const std::string&)> failed) {
  framework::open_url(url, [failed = std::move(failed)](platform::Status done) {
    if (!done) failed(done.error());
  });
}

void on_navigation(framework::App& app, const std::string& address, bool& allow) {
  allow = true;
  auto page = platform::url::parse(address);
  if (!page) return;
  auto proof = app.state<shell_core::SignInProof>();
  auto pending = app.state<shell_core::PendingSignIn>();
  if (!proof || !pending) return;
  auto s = fresh_settings(app);
  auto verdict = filter_navigation(s.server_url, *page, *proof, *pending);
  allow = verdict.allow;
  for (const auto& line : verdict.lines) platform::log::plain(line);
  if (verdict.open_in_browser) {
    open_externally(verdict.open_in_browser->href(), [](const std::string& error) {
      platform::log::line("Could not open the sign-in in your browser", error);
    });
  }
}

// A page's request for a new window: pages of the saved server (and the app's own pages) load in
// the console itself; web addresses elsewhere open in the desktop's browser; nothing else opens.
bool on_new_window(framework::App& app, const std::string& address) {
  auto page = platform::url::parse(address);
  if (!page) return false;
  if (is_embedded_page(*page)) return true;
  auto s = fresh_settings(app);
  if (s.server_url && same_origin(*page, *s.server_url)) return true;
  if (page->scheme() == "http" || page->scheme() == "https") {
    open_externally(page->href(), [](const std::string& error) { platform::log::line("open link", error); });
  }
  return false;
}

// A page of the saved server in the console: its pages get their commands when that has not
// happened in this run (before the page's scripts run), and the companions start once that first
// page finished loading, so that their windows do not compete with it. The companion follows the
// console onto the console surface when it is on but not shown (it stays hidden while the console
// shows the first-run or readiness pages).
void follow_server_page(framework::App& app, const settings::Settings& s, const Url& page, framework::LoadEvent event) {
  if (!s.server_url || !same_origin(page, *s.server_url)) return;
  auto hooks = shell();
  auto granted = app.state<Granted>();
  auto awaited = app.state<CompanionsAwaited>();
  const std::string origin = s.server_url->origin();
  if (granted && !is_granted(*granted, *s.server_url)) {
    // Asked again in one step with the grant: a switch may have saved another server meanwhile.
    auto acl = app.acl();
    if (!acl) {
      platform::log::line("console", std::string(kNoPermissionTables));
      return;
    }
    auto given = grant_for_page(*acl, *granted, app.paths(), page);
    if (!given) {
      platform::log::line("console", given.error());
      return;
    }
    if (*given == PageGrant::not_saved || *given == PageGrant::unproven) return;
    if (!awaited) {
      if (hooks.start_companions) hooks.start_companions(*s.server_url, s);
      return;
    }
    std::lock_guard lock(awaited->mutex);
    awaited->origins.insert(origin);
  }
  if (awaited) {
    bool start = false;
    {
      std::lock_guard lock(awaited->mutex);
      start = event == framework::LoadEvent::finished && awaited->origins.erase(origin) > 0;
    }
    if (start) {
      if (hooks.start_companions) hooks.start_companions(*s.server_url, s);
      return;
    }
  }
  if (page_surface(page) != Surface::console || !s.glimmet.enabled || !hooks.glimmet_sync) return;
  auto companion = app.window("glimmet");
  if (companion) {
    auto visible = companion->is_visible();
    if (!visible || *visible) return;
  }
  if (auto synced = hooks.glimmet_sync(s); !synced) platform::log::line("glimmet", synced.error());
}

// A page of the saved server that does not load: the first-run page takes its place with the
// reachability sentence, as at a start without the server, so the person can try again (and the
// console, no longer on a broken page, can be sent anywhere). Other addresses keep the engine's
// page.
bool on_load_failed(framework::App& app, const framework::LoadFailure& failure) {
  auto page = platform::url::parse(failure.url);
  auto s = fresh_settings(app);
  if (!failure.unreachable || !page || !s.server_url || !same_origin(*page, *s.server_url)) return false;
  auto window = app.window(kMainLabel);
  if (!window) return false;
  auto view = window->webview();
  if (!view) return false;
  if (auto notice = app.state<StartupNotice>())
    notice->replace_for_next(unreachable_sentence(shell_core::without_credentials(s.server_url->href())),
                             documents_now(app));
  if (auto shown = view->navigate(connect_page()); !shown) {
    platform::log::line("console", shown.error());
    return false;
  }
  return true;
}

void on_page_load(framework::App& app, framework::Window window, const std::string& address,
                  framework::LoadEvent event) {
  auto page = platform::url::parse(address);
  if (event == framework::LoadEvent::committed) {
    if (page) hold_local_workspace(app, *page);
    return;
  }
  auto s = fresh_settings(app);
  std::string title = page ? title_for(*page, s.server_url) : std::string(kTitle);
  if (auto set = window.set_title(title); !set) platform::log::line("title", set.error());
  // Before the page's own scripts run (started), and after a redirect brought it here (finished).
  if (page) follow_server_page(app, s, *page, event);
  if (event != framework::LoadEvent::started) return;
  // No tab stays over a page that no longer holds its mount.
  native_browser::hide_all(app);
  if (page && page_surface(*page) == Surface::setup) {
    if (auto companion = app.window("glimmet")) {
      if (auto hidden = companion->hide(); !hidden) {
        platform::log::line("hide glimmet during setup", hidden.error());
      }
    }
  }
  if (auto dressed = dress(window, saved_mode(s)); !dressed) {
    platform::log::line("appearance", dressed.error());
  }
}

// Without a tray on the desktop a hidden console would leave a process that nothing on the screen
// shows: closing quits instead. The first time, a dialog says why before the application ends.
void quit_without_tray(framework::App& app, framework::Window window) {
  std::optional<std::filesystem::path> told;
  if (auto cache = app.paths().cache_dir()) told = *cache / tray::kNoTrayToldFile;
  std::error_code ec;
  if (told && std::filesystem::exists(*told, ec)) {
    app.exit(0);
    return;
  }
  // Noted first: the application ends soon after the answer.
  if (told) {
    if (auto noted = platform::files::atomic_write(*told, ""); !noted) platform::log::line("close", noted.error());
  }
  if (auto hidden = window.hide(); !hidden) platform::log::line("close", hidden.error());
  framework::App* a = &app;
  framework::show_message({tray::kNoTrayTitle, tray::kNoTrayMessage, framework::MessageKind::info}, [a] { a->exit(0); });
}

// The menu's Back, Forward and Reload in their natural keys: this platform gives the
// application no menu of its own to hold them.
struct HistoryKey {
  const char* key;
  const char* action;
};
constexpr HistoryKey kHistoryKeys[] = {
    {"Alt+Left", "back"}, {"Alt+Right", "forward"}, {"F5", "reload"}, {"Ctrl+R", "reload"}};

void take_history_keys(framework::App& app, framework::Window& window) {
  std::vector<framework::Accelerator> keys;
  for (const auto& k : kHistoryKeys) {
    auto parsed = framework::parse_accelerator(k.key);
    if (!parsed) {
      platform::log::line("console keys", parsed.error());
      return;
    }
    keys.push_back(std::move(*parsed));
  }
  window.on_keys(std::move(keys), [&app](std::size_t which) { history_action(app, kHistoryKeys[which].action); });
}

// `asking`: a close request's question to the desktop is still out; later requests wait for it.
framework::CloseAction on_close(framework::App& app, framework::Window window, const std::shared_ptr<bool>& asking) {
  auto s = fresh_settings(app);
  if (!s.window.keep_running) {
    app.exit(0);
    return framework::CloseAction::close;
  }
  if (*asking) return framework::CloseAction::keep_open;
  *asking = true;
  // The window stays until the desktop said whether a tray shows the application.
  framework::App* a = &app;
  framework::Tray::find_host([a, window, asking](bool shown) mutable {
    *asking = false;
    if (!shown) return quit_without_tray(*a, window);
    if (auto hidden = window.hide(); !hidden) platform::log::line("close", hidden.error());
  });
  return framework::CloseAction::keep_open;
}

}  // namespace

void history_action(framework::App& app, std::string_view action) {
  auto on_tab = native_browser::handle_menu(app, action);
  if (!on_tab) {
    platform::log::plain(on_tab.error());
    return;
  }
  if (*on_tab) return;
  auto window = app.window(kMainLabel);
  if (!window) {
    if (auto shown = bring_console(app); !shown) platform::log::plain(shown.error());
    return;
  }
  auto view = window->webview();
  if (!view) {
    platform::log::plain(view.error());
    return;
  }
  const char* script = action == "back" ? "history.back()" : action == "forward" ? "history.forward()" : "location.reload()";
  const std::uint64_t since = documents_now(app);
  view->evaluate(script, [](const platform::Result<platform::json::Value>& done) {
    if (!done) platform::log::plain(done.error());
  });
  // A reload of a page of the server waits for its answer as a first load does.
  if (action != "reload") return;
  auto s = fresh_settings(app);
  auto shown = view->url();
  auto page = shown ? platform::url::parse(*shown) : std::nullopt;
  if (s.server_url && page && same_origin(*page, *s.server_url)) await_answer(app, *s.server_url, *page, since);
}

std::string first_page_address(const FirstPage& page) {
  if (!page.embedded) return page.page;
  return std::string(kEmbeddedScheme) + "://" + std::string(kEmbeddedHost) + "/" + page.page;
}

platform::Result<framework::Window> open_window(framework::App& app, const FirstPage& page) {
  const settings::Settings current = fresh_settings(app);
  const std::string mode = saved_mode(current);
  const std::string& version = app.context().config.version;
  ORVANE_TRY(auto options, webview_profile::window(app, kMainLabel, first_page_address(page)));
  options.title = std::string(kTitle);
  options.webview.user_scripts.push_back({appearance::shell_script(version, kMainLabel), false, {}});
  options.width = static_cast<int>(kDefaultSize.width);
  options.height = static_cast<int>(kDefaultSize.height);
  options.min_width = static_cast<int>(kMinimumSize.width);
  options.min_height = static_cast<int>(kMinimumSize.height);
  options.theme = theme_for(mode);
  options.background = colour(creation_colour(mode));
  options.webview.background = options.background;

  // Until the window-state service has saved a state, the window takes its size from the screen.
  if (auto config = app.paths().config_dir()) {
    std::error_code ec;
    bool saved = std::filesystem::exists(*config / ".window-state.json", ec) && !ec;
    if (!saved) {
      ORVANE_TRY(auto monitor, app.primary_monitor());
      if (monitor) {
        auto size = first_size(monitor->width, monitor->height, monitor->scale);
        options.width = static_cast<int>(size.width);
        options.height = static_cast<int>(size.height);
      }
    }
  }

  const std::uint64_t since = documents_now(app);
  ORVANE_TRY(auto window, app.create_window(std::string(kMainLabel), std::move(options)));
  ORVANE_TRY(auto view, window.webview());
  view.on_document([docs = documents(app)](const std::optional<std::string>&) {
    {
      std::lock_guard lock(docs->mutex);
      ++docs->count;
    }
    docs->committed.notify_all();
  });
  view.on_navigation([&app](const std::string& url) {
    bool allow = true;
    on_navigation(app, url, allow);
    return allow;
  });
  view.on_new_window([&app](const std::string& url) { return on_new_window(app, url); });
  view.on_page_load([&app, window](const std::string& url, framework::LoadEvent event) {
    on_page_load(app, window, url, event);
  });
  view.on_load_failed([&app](const framework::LoadFailure& failure) { return on_load_failed(app, failure); });

  if (auto theme = window.theme()) {
    auto c = colour(colour_for(mode, *theme == framework::Theme::dark));
    ORVANE_CHECK(window.set_background(c));
    ORVANE_CHECK(view.set_background(c));
  }
  window.on_close_requested([&app, window, asking = std::make_shared<bool>(false)] { return on_close(app, window, asking); });
  take_history_keys(app, window);
  if (!page.embedded) {
    auto address = platform::url::parse(page.page);
    if (current.server_url && address && same_origin(*address, *current.server_url))
      await_answer(app, *current.server_url, *address, since);
  }
  return window;
}

// How long the console waits for a page of the server to answer (its first bytes) before the
// first-run page takes its place: a server that accepts connections and never answers would
// otherwise leave the window blank until the engine gives up, well over a minute later.
constexpr auto kAnswerBound = std::chrono::seconds(15);

std::chrono::milliseconds answer_bound() {
  // The end-to-end tests shorten the wait; nothing else sets it.
  if (const char* v = std::getenv("ORVANE_TEST_ANSWER_BOUND_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kAnswerBound;
}

namespace {

// How long the server may still answer after all; its answer brings the page back.
constexpr auto kLateAnswer = std::chrono::minutes(5);

void show_page(framework::App& app, const std::string& address) {
  auto window = app.window(kMainLabel);
  if (!window) return;
  auto view = window->webview();
  if (!view) return;
  if (auto shown = view->navigate(address); !shown) platform::log::line("console", shown.error());
}

bool saved_server_is(framework::App& app, const Url& server) {
  auto s = fresh_settings(app);
  return s.server_url && s.server_url->href() == server.href();
}

// The console is still on its way to a page of the server: nothing committed since the wait
// began, and the engine's page address is that server's.
bool unanswered(framework::App& app, const Url& server, std::uint64_t since) {
  if (documents_now(app) != since) return false;
  auto window = app.window(kMainLabel);
  if (!window) return false;
  auto view = window->webview();
  if (!view) return false;
  auto shown = view->url();
  auto page = shown ? platform::url::parse(*shown) : std::nullopt;
  return page && same_origin(*page, server);
}

// The first-run page as the first page or the reason page shows it, with no query (the
// tray's update view has one).
bool plain_first_run_page(const std::string& address) {
  auto page = platform::url::parse(address);
  return page && is_embedded_page(*page) && page->pathname() == "/" + std::string(kFirstRunPage) &&
         !page->query() && !page->fragment();
}

// The page marks itself from the person's first input on, and once it started work of its own
// (a resume, a preparation, the update view): from then on the page is the person's.
constexpr const char* kTouchedScript = "document.documentElement.hasAttribute('data-touched')";

// Runs `bring` when the console still shows the first-run page for `server` as it started: the
// saved server unchanged, the plain first-run page (or none yet), and nothing done on it.
// Otherwise nothing happens: a late answer never takes the page from the person.
void when_untouched(framework::App& app, const Url& server, std::function<void()> bring) {
  auto window = app.window(kMainLabel);
  if (!window) return;
  auto view = window->webview();
  if (!view) return;
  auto shown = view->url();
  if (!shown) return;
  // The window was made empty, for the answer to choose its page.
  if (shown->empty()) return bring();
  if (!saved_server_is(app, server) || !plain_first_run_page(*shown)) return;
  auto document = view->document_url();
  if (!document) return;
  // Nothing committed yet: no script of the page has run.
  if (!*document) return bring();
  if (!plain_first_run_page(**document)) return;
  const std::uint64_t asked = documents_now(app);
  framework::App* a = &app;
  view->evaluate_text(kTouchedScript, [a, server, asked, bring = std::move(bring)](platform::Result<std::string> touched) {
    // Asked of the document that is still shown, for the server that is still saved.
    if (!touched || *touched != "false" || documents_now(*a) != asked || !saved_server_is(*a, server)) return;
    bring();
  });
}

// After the bound: the first-run page with the reason, as at a start without the server, while
// (after a first try) one request waits for the server's answer. An answer brings the page back,
// while the first-run page is as it started; the load that follows is not cut off by the same
// bound. The person acting on the first-run page ends the watch.
platform::async::Task<void> watch_answer(framework::App* app, Url server, Url page, std::uint64_t since,
                                         std::uint64_t acted, Try attempt) {
  const auto bound = attempt == Try::first ? answer_bound() : std::chrono::milliseconds(kAnsweredLoadBound);
  co_await platform::async::sleep_for(bound);
  auto give_up = platform::async::on_main([app, server, since, acted] {
    if (acted_now(*app) != acted || !unanswered(*app, server, since) || !saved_server_is(*app, server)) return false;
    if (auto notice = app->state<StartupNotice>())
      notice->replace_for_next(unanswered_sentence(shell_core::without_credentials(server.href())), documents_now(*app));
    show_page(*app, connect_page());
    return true;
  });
  if (!co_await std::move(give_up) || attempt != Try::first) co_return;
  platform::http::Request request;
  request.url = page;
  request.timeout = kLateAnswer;
  auto opened = platform::http::open(std::move(request), kLateAnswer);
  auto answer = co_await std::move(opened);
  if (!answer) co_return;
  auto back = platform::async::on_main([app, server, page, acted] {
    if (acted_now(*app) != acted) return;
    when_untouched(*app, server, [app, server, page] { show_answered(*app, server, page, Try::answered); });
  });
  co_await std::move(back);
}

void await_answer(framework::App& app, const Url& server, const Url& page, std::uint64_t since, Try attempt) {
  platform::async::spawn(watch_answer(&app, server, page, since, acted_now(app), attempt));
}

void show_answered(framework::App& app, const Url& server, const Url& page, Try attempt) {
  const std::uint64_t since = documents_now(app);
  show_page(app, page.href());
  await_answer(app, server, page, since, attempt);
}

struct FirstProbe {
  Url server;
  std::optional<std::string> settings_notice;
  std::optional<std::string> unsaved;
  std::mutex mutex;
  std::optional<platform::Status> answer;  // set by the probe's thread
  bool settled = false;                    // main thread: the answer was acted on
};

// The probe's answer, on the main thread: the notice the first-run page waits for, and the
// dashboard in its place when the server answers and the page is still as it started.
void probe_answered(framework::App& app, FirstProbe& probe, const platform::Status& reached) {
  if (std::exchange(probe.settled, true)) return;
  Start start = start_for(probe.server, reached);
  if (auto notice = app.state<StartupNotice>())
    notice->replace(startup_notice_for(start, probe.settings_notice, probe.unsaved));
  if (probe.unsaved && !start.page.embedded) show_unsaved(*probe.unsaved);
  if (start.page.embedded) {
    // The window was made empty, for the answer to choose its page.
    auto window = app.window(kMainLabel);
    if (!window) return;
    auto view = window->webview();
    if (!view) return;
    if (auto shown = view->url(); shown && shown->empty()) show_page(app, first_page_address(start.page));
    return;
  }
  auto page = platform::url::parse(start.page.page);
  if (!page) return;
  framework::App* a = &app;
  // The probe only saw a connection taken: the page's load is a first try.
  when_untouched(app, probe.server, [a, server = probe.server, page = *page] { show_answered(*a, server, page, Try::first); });
}

}  // namespace

void show_unsaved(const std::string& sentence) {
  framework::show_message({std::string(kUnsavedTitle), sentence, framework::MessageKind::warning});
}

platform::Result<framework::Window> open_window_probing(framework::App& app, const Url& server,
                                                        std::optional<std::string> settings_notice,
                                                        std::optional<std::string> unsaved) {
  if (auto notice = app.state<StartupNotice>()) notice->set_pending();
  auto probe = std::make_shared<FirstProbe>();
  probe->server = server;
  probe->settings_notice = std::move(settings_notice);
  probe->unsaved = std::move(unsaved);
  framework::App* a = &app;
  // The probe runs while the window is made: a server close by has answered by then.
  try {
    std::thread([a, probe] {
      platform::Status reached = reachable(probe->server);
      {
        std::lock_guard lock(probe->mutex);
        probe->answer = reached;
      }
      platform::main_thread::post([a, probe, reached] { probe_answered(*a, *probe, reached); });
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::line("reachability probe", std::string("could not start a thread: ") + e.what());
    std::abort();
  }
  ORVANE_TRY(auto window, open_window(app, FirstPage{std::string(), false}));
  std::optional<platform::Status> answer;
  {
    std::lock_guard lock(probe->mutex);
    answer = probe->answer;
  }
  if (answer) {
    probe_answered(app, *probe, *answer);
  } else {
    // Not answered yet: the first-run page at once, whose notice waits for the answer; a server
    // that answers replaces it with its dashboard.
    show_page(app, first_page_address(FirstPage{std::string(kFirstRunPage), true}));
  }
  return window;
}

platform::Result<bool> navigate_answered(framework::App& app, std::string_view window, const Url& page,
                                         const Overtaken& overtaken) {
  struct Begun {
    platform::Status navigated;
    std::uint64_t since = 0;
    std::uint64_t acted = 0;
    bool console = false;
    bool stayed = false;
  };
  auto begun = platform::main_thread::call([&app, &overtaken, label = std::string(window), href = page.href()]() -> Begun {
    // Asked here, where the person's acts arrive: none falls between the answer and the start of
    // the navigation.
    if (overtaken && overtaken()) return {platform::ok(), 0, 0, false, true};
    auto target = app.window(label);
    if (!target) return {platform::fail("The window " + label + " is closed.")};
    auto view = target->webview();
    if (!view) return {platform::fail(view.error())};
    const std::uint64_t since = documents_now(app);
    return {view->navigate(href), since, acted_now(app), label == kMainLabel};
  });
  if (begun.stayed) return false;
  if (!begun.navigated) return platform::fail(begun.navigated.error());
  if (!begun.console) return true;
  auto docs = documents(app);
  {
    // The callers come once the server answered: its page may be slow, and is not cut off by the
    // answer bound. The person acting on the first-run page ends the wait at once.
    std::unique_lock lock(docs->mutex);
    docs->committed.wait_for(lock, kAnsweredLoadBound,
                             [&] { return docs->count != begun.since || docs->acted != begun.acted; });
    if (docs->count != begun.since) return true;
    if (docs->acted != begun.acted) return false;
  }
  platform::Status given_up = platform::main_thread::call([&app, &page, since = begun.since]() -> platform::Status {
    if (!unanswered(app, page, since)) return {};
    auto view = app.window(kMainLabel)->webview();
    if (view) {
      if (auto stopped = view->stop(); !stopped) platform::log::line("console", stopped.error());
    }
    auto s = fresh_settings(app);
    std::string address = s.server_url && same_origin(*s.server_url, page) ? s.server_url->href() : page.origin() + "/";
    return platform::fail(unanswered_sentence(shell_core::without_credentials(address)));
  });
  if (!given_up) return platform::fail(given_up.error());
  return true;
}

void first_run_page_acted_on(framework::App& app, std::string_view window) {
  if (window != kMainLabel) return;
  auto main = app.window(kMainLabel);
  if (!main) return;
  auto view = main->webview();
  if (!view) return;
  auto document = view->document_url();
  auto shown = view->url();
  if (!document || !*document || !shown) return;
  auto page = platform::url::parse(**document);
  if (!page || !is_embedded_page(*page)) return;
  // A load under way leaves the document behind: the engine's address is already the next page's.
  if (*shown != **document) {
    if (auto stopped = view->stop(); !stopped) platform::log::line("console", stopped.error());
    // The load's start showed the companion for the server's page, which now does not come.
    if (auto companion = app.window("glimmet")) {
      if (auto hidden = companion->hide(); !hidden) platform::log::line("hide glimmet during setup", hidden.error());
    }
  }
  auto docs = documents(app);
  {
    std::lock_guard lock(docs->mutex);
    ++docs->acted;
  }
  docs->committed.notify_all();
}

void tell_server_saved(framework::App& app, std::string_view window, const Url& server) {
  platform::main_thread::post([&app, label = std::string(window), address = server.href()] {
    if (auto told = app.emit_to(label, std::string(kServerSavedEvent), platform::json::Value(address)); !told)
      platform::log::line("console", told.error());
  });
}

platform::Status raise(framework::Window& window) {
  ORVANE_CHECK(window.show());
  return window.focus();
}

platform::Status dress(framework::Window& window, std::string_view mode) {
  ORVANE_CHECK(window.set_theme(theme_for(mode)));
  ORVANE_TRY(auto theme, window.theme());
  auto c = colour(colour_for(mode, theme == framework::Theme::dark));
  ORVANE_CHECK(window.set_background(c));
  ORVANE_TRY(auto view, window.webview());
  return view.set_background(c);
}

void follow_desktop_theme(framework::App& app) {
  app.on_desktop_theme_changed([&app] {
    auto window = app.window(kMainLabel);
    if (!window) return;
    const std::string mode = saved_mode(fresh_settings(app));
    if (mode != "system") return;
    if (auto dressed = dress(*window, mode); !dressed) platform::log::line("appearance", dressed.error());
  });
}

SavedInstanceQuery saved_instance(const framework::Paths& paths, const settings::Settings& s) {
  return [paths, server = s.server_url]() -> platform::Result<std::optional<SavedInstance>> {
    ORVANE_TRY(auto registered, local_instances::load(paths));
    auto instance = local_instances::select(registered, server);
    if (!instance) return std::optional<SavedInstance>{};
    return std::optional<SavedInstance>(SavedInstance{instance->installed});
  };
}

namespace {

// The saved server is a local workspace that this run has not proven the person's yet.
bool unproven_local(framework::App& app, const settings::Settings& s) {
  if (s.deployment != settings::Deployment::Local || !s.server_url) return false;
  auto granted = app.state<Granted>();
  return !granted || !is_granted(*granted, *s.server_url);
}

// The console on the first page that start-up would choose: for a saved local workspace the
// first-run page, which resumes it (and proves it the person's) or says why it does not.
platform::Status show_first_page(framework::App& app, const settings::Settings& s) {
  auto start = first_page(s, saved_instance(app.paths(), s));
  if (auto notice = app.state<StartupNotice>()) notice->replace_for_next(start.notice, documents_now(app));
  auto window = app.window(kMainLabel);
  if (!window) {
    ORVANE_TRY(auto opened, open_window(app, start.page));
    (void)opened;
    return platform::ok();
  }
  ORVANE_TRY(auto view, window->webview());
  ORVANE_CHECK(view.navigate(first_page_address(start.page)));
  return raise(*window);
}

}  // namespace

std::uint64_t documents_committed(framework::App& app) { return documents_now(app); }

void hold_local_workspace(framework::App& app, const Url& page) {
  auto acl = app.acl();
  auto granted = app.state<Granted>();
  if (!acl || !granted) return;
  auto held = hold_local_grant(*acl, *granted, app.paths(), page);
  if (held) return;
  platform::log::line("console", held.error());
  // Out of the engine's load signal: this navigation replaces the document that committed.
  platform::main_thread::post([&app] {
    if (!app.window(kMainLabel)) return;
    if (auto shown = show_first_page(app, fresh_settings(app)); !shown) platform::log::line("console", shown.error());
  });
}

platform::Status bring_console(framework::App& app) {
  if (auto window = app.window(kMainLabel)) return raise(*window);
  return show_first_page(app, fresh_settings(app));
}

void open_in_console_at(framework::App& app, std::string_view path, Done done) {
  auto s = fresh_settings(app);
  // Its pages would have no commands: it opens as a resume does, on its dashboard.
  if (unproven_local(app, s)) return done(show_first_page(app, s));
  auto window = app.window(kMainLabel);
  std::optional<std::optional<Url>> window_page;
  std::optional<framework::Webview> view;
  if (window) {
    if (auto v = window->webview()) view = *v;
    // The document the script would run in: none while a page is still loading, or while the
    // engine's page for a failed load stands in for it.
    std::optional<Url> shown;
    if (view) {
      if (auto document = view->document_url(); document && *document) shown = platform::url::parse(**document);
    }
    window_page = shown;
  }
  auto route = route_console(s.server_url, path, window_page);
  if (!route) return done(platform::fail(route.error()));
  switch (route->kind) {
    case ConsoleRoute::Kind::script: {
      if (!view) return done(platform::fail(window->webview().error()));
      // Raised, and answered, once the page ran the script: its failure is the answer.
      view->evaluate(route->script, [window = *window, done](platform::Result<platform::json::Value> ran) mutable {
        if (!ran) return done(platform::fail(ran.error()));
        done(raise(window));
      });
      return;
    }
    case ConsoleRoute::Kind::navigate: {
      if (!view) return done(platform::fail(window->webview().error()));
      const std::uint64_t since = documents_now(app);
      if (auto navigated = view->navigate(route->target.href()); !navigated) return done(navigated);
      await_answer(app, *s.server_url, route->target, since);
      return done(raise(*window));
    }
    case ConsoleRoute::Kind::open_window: {
      if (auto answered = reachable(*s.server_url); !answered) return done(answered);
      auto opened = open_window(app, FirstPage{route->target.href(), false});
      if (!opened) return done(platform::fail(opened.error()));
      return done(platform::ok());
    }
  }
  done(platform::ok());
}

void open_chat(framework::App& app, Done done) {
  auto path = new_chat_path();
  if (!path) return done(platform::fail(path.error()));
  open_in_console_at(app, *path, std::move(done));
}

void start_in_chat(framework::App& app, std::string_view mode, Done done) {
  open_in_console_at(app, "/chat", [&app, mode = std::string(mode), done](platform::Status opened) {
    if (!opened) return done(opened);
    done(app.emit_to(std::string(kMainLabel), "desktop:start", platform::json::Value(mode)));
  });
}

}  // namespace orvane_desktop::console
