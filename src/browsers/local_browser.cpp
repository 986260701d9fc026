#include "src/browsers/local_browser.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/confined_dir.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/sync.hpp"
#include "src/browsers/devtools.hpp"

namespace orvane_desktop::local_browser {

using platform::async::Task;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kAllowed = {
    "Runtime.evaluate",
    "Input.dispatchMouseEvent",
    "Input.dispatchKeyEvent",
    "Input.insertText",
    "Page.navigate",
    "Page.getNavigationHistory",
    "Page.navigateToHistoryEntry",
    "Page.reload",
    "Page.addScriptToEvaluateOnNewDocument",
    "Page.captureScreenshot",
    "Emulation.setDeviceMetricsOverride",
    "Emulation.setTimezoneOverride",
    "Emulation.setUserAgentOverride",
    "Emulation.setLocaleOverride",
};

constexpr std::array<std::string_view, 6> kCandidates = {
    "chromium", "chromium-browser", "google-chrome", "microsoft-edge", "microsoft-edge-stable", "brave-browser",
};

constexpr std::string_view kNativePrefix = "native-browser-";
constexpr std::string_view kUnknown = "Unknown local browser operation.";
constexpr std::string_view kStopped = "The browser stopped before it was ready.";
constexpr std::string_view kNotReady = "The local browser did not become ready in time.";
constexpr int kReadyAttempts = 100;
constexpr auto kReadyPause = 100ms;
constexpr auto kAskLimit = 10s;      // each readiness question, the first answer included
constexpr auto kConnectLimit = 5s;   // denying downloads and attaching to the page
// The browser's descriptor that holds its profile's lock (3 and 4 are its pipe).
constexpr int kLockDescriptor = 5;

// Held from a profile's making until its lock is taken, and while the removal of unused profiles
// tries a lock: a profile that is being made is never taken for one left behind.
std::mutex profiles_made;

std::string system_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return platform::files::os_error(ec.value());
  return ec.message();
}

// The page target's id in a Target.getTargets answer; nothing while the browser names none.
std::optional<std::string> page_target(const json& answer) {
  auto targets = answer.find("targetInfos");
  if (targets == answer.end() || !targets->is_array()) return std::nullopt;
  for (const auto& target : *targets) {
    if (!target.is_object()) continue;
    auto type = target.find("type");
    if (type == target.end() || !type->is_string() || *type != "page") continue;
    auto id = target.find("targetId");
    if (id == target.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

// Makes the profile folder with its lock file, locked.
platform::Result<platform::process::Fd> make_profile(const fs::path& profile) {
  std::lock_guard made(profiles_made);
  // Private: the browsing data are this account's alone.
  if (::mkdir(profile.c_str(), 0700) != 0) return platform::fail(platform::files::os_error(errno));
  const fs::path lock_file = profile / kProfileLock;
  platform::process::Fd lock(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::unlink(lock_file.c_str());
    ::rmdir(profile.c_str());
    return platform::fail(platform::files::os_error(error));
  }
  return lock;
}

// The lock of the profile folder `dir` (opened beneath the browsers' folder), taken: the folder is
// ours and no browser uses it. Nothing when it is not ours or is in use.
std::optional<platform::process::Fd> unused_profile_lock(int dir) {
  std::lock_guard made(profiles_made);
  // Not a link, not a device or a pipe that could hold the open.
  const std::string name(kProfileLock);
  platform::process::Fd lock(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

// What became of a profile folder that was to be removed.
enum class Removed { removed, in_use, not_ours, failed };

// Removes the profile folder `name` of the browsers' folder open as `folder`, the one way every
// profile goes (after a close as at start): only when it is ours (made by this account, holding
// our lock file) and no browser holds its lock; by handle, judged, links not followed and on its
// own file system. The sentence of a removal that failed goes to `why`.
Removed remove_profile_at(int folder, const std::string& name, std::string& why) {
  platform::process::Fd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) {
    why = platform::files::os_error(errno);
    return Removed::failed;
  }
  if (st.st_uid != ::geteuid()) {
    why = platform::files::os_error(EPERM);
    return Removed::not_ours;
  }
  auto lock = unused_profile_lock(dir.get());
  if (!lock) return Removed::in_use;
  // Held by its lock while it goes.
  auto removed = platform::confined_dir::remove_at(folder, name, platform::confined_dir::Removal{.judged = st});
  if (removed && !*removed) return Removed::removed;
  why = removed ? platform::files::os_error(EBUSY) : removed.error().text;
  return Removed::failed;
}

// Removes the profile of a browser that has ended. Its last helpers may still be going down,
// holding its lock or filling it again, so it is tried again a few times, `pause` apart.
Task<platform::Status> remove_profile(fs::path profile, int attempts, std::chrono::milliseconds pause) {
  const fs::path browsers = profile.parent_path();
  const std::string name = profile.filename().native();
  std::string why = "it is still in use";
  for (int attempt = 1;; ++attempt) {
    platform::process::Fd folder(::open(browsers.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) co_return platform::fail(platform::files::os_error(errno));
    const Removed removed = remove_profile_at(folder.get(), name, why);
    if (removed == Removed::removed) co_return platform::ok();
    if (removed == Removed::not_ours || attempt == attempts) co_return platform::fail(why);
    co_await platform::async::sleep_for(pause);
  }
}

// Removes the profile after a drop, while the killed browser lets go of it.
Task<void> remove_later(fs::path profile) {
  auto removing = remove_profile(std::move(profile), 20, 100ms);
  if (auto removed = co_await std::move(removing); !removed) {
    platform::log::plain("Could not remove a temporary local browser profile after stopping Chromium.");
  }
}

using Map = std::map<std::string, std::unique_ptr<Browser>>;

// The in-app tabs' failure is handed back, not thrown here: the local browsers are taken and
// closed all the same.
Map take_all(Browsers& browsers, std::exception_ptr& tabs_failed) {
  if (browsers.native.close_all) {
    try {
      browsers.native.close_all();
    } catch (...) {
      tabs_failed = std::current_exception();
    }
  }
  Map taken;
  std::lock_guard lock(browsers.mutex);
  ++browsers.generation;
  taken.swap(browsers.browsers);
  return taken;
}

Task<void> close_taken(Map taken) {
  for (auto& [id, browser] : taken) {
    auto closing = browser->close();
    auto closed = co_await std::move(closing);
    if (!closed) platform::log::line("Could not remove a local browser profile", closed.error());
    browser.reset();
  }
}

bool for_native(const json& args) {
  if (auto engine = args.find("engine"); engine != args.end() && engine->is_string() && *engine == "native") return true;
  auto id = args.find("id");
  return id != args.end() && id->is_string() && id->get_ref<const std::string&>().starts_with(kNativePrefix);
}

Task<platform::Result<json>> open(std::shared_ptr<Browsers> browsers) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(browsers->mutex);
    generation = browsers->generation;
  }
  auto starting = start(browsers->launch);
  auto started = co_await std::move(starting);
  if (!started) co_return platform::fail(started.error());
  bool registered = false;
  {
    std::lock_guard lock(browsers->mutex);
    if (browsers->generation == generation) {
      browsers->browsers.emplace(started->id, std::move(started->browser));
      registered = true;
    }
  }
  if (registered) co_return json{{"id", started->id}};
  // Every browser was closed while this one started (the device went away): it must not stay.
  auto closing = started->browser->close();
  auto closed = co_await std::move(closing);
  if (!closed) co_return platform::fail(closed.error());
  co_return platform::fail("The device disconnected while opening the browser.");
}

Task<platform::Result<json>> close_one(std::shared_ptr<Browsers> browsers, std::string id) {
  std::unique_ptr<Browser> taken;
  {
    std::lock_guard lock(browsers->mutex);
    if (auto it = browsers->browsers.find(id); it != browsers->browsers.end()) {
      taken = std::move(it->second);
      browsers->browsers.erase(it);
    }
  }
  if (!taken) co_return json::object();
  auto closing = taken->close();
  auto closed = co_await std::move(closing);
  if (!closed) co_return platform::fail(closed.error());
  co_return json::object();
}

Task<platform::Result<json>> command(std::shared_ptr<Browsers> browsers, const std::string& id, const json& args) {
  auto method = args.find("method");
  if (method == args.end() || !method->is_string()) co_return platform::fail("Name a browser operation.");
  const std::string name = method->get<std::string>();
  if (!allowed(name)) co_return platform::fail("This browser operation is not allowed.");
  std::shared_ptr<CdpConnection> connection;
  {
    std::lock_guard lock(browsers->mutex);
    auto it = browsers->browsers.find(id);
    if (it == browsers->browsers.end()) co_return platform::fail("This browse has ended.");
    if (!it->second->connection) co_return platform::fail("The local browser has no connection.");
    connection = it->second->connection;
  }
  json params = args.contains("params") ? args["params"] : json::object();
  auto exchange = connection->command(name, std::move(params));
  auto answered = co_await platform::async::with_timeout(browsers->command_limit, std::move(exchange));
  if (!answered) co_return platform::fail("The local browser timed out.");
  co_return std::move(*answered);
}

}  // namespace

bool allowed(std::string_view method) {
  for (auto name : kAllowed)
    if (name == method) return true;
  return false;
}

platform::Result<std::string> executable(std::string_view search_path) {
  for (const auto& dir : platform::process::search_path(search_path)) {
    for (auto name : kCandidates) {
      std::string path = dir + "/" + std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) return path;
    }
  }
  return platform::fail("Install Chrome, Chromium, Edge or Brave to browse on this computer.");
}

Task<bool> ask_person() {
  auto [sender, receiver] = platform::async::oneshot<bool>();
  auto answer = std::make_shared<platform::async::OneShotSender<bool>>(std::move(sender));
  framework::MessageDialog dialog{
      "Browse on this computer?",
      "Allow your agent to open and control a local browser window? It uses a separate temporary profile, can "
      "reach websites and local network apps, and closes when the browse ends. Your personal browser tabs and "
      "saved passwords are not shared.",
      framework::MessageKind::warning};
  std::function<void()> show = [dialog = std::move(dialog), answer] {
    framework::ask_to_grant(dialog, "Open browser", "Cancel", [answer](bool open) { answer->send(open); });
  };
  framework::on_main(std::move(show));
  auto receiving = receiver.receive();
  auto agreed = co_await std::move(receiving);
  co_return agreed.value_or(false);
}

// ---- Browser ----

Browser::Browser(platform::process::Child c, fs::path p, platform::process::Fd l)
    : child(std::move(c)), profile(std::move(p)), lock(std::move(l)) {}

Browser::~Browser() {
  // The leader is not reaped before `child` goes, so the group it leads is still its own.
  (void)child.kill();
  lock = platform::process::Fd();
  platform::async::spawn(remove_later(profile));
}

Task<platform::Status> Browser::close() {
  if (connection) {
    auto asking = connection->quit();
    (void)co_await platform::async::with_timeout(2s, std::move(asking));
  }
  auto waiting = child.wait();
  auto exited = co_await platform::async::with_timeout(3s, std::move(waiting));
  if (exited && *exited) {
    // Helpers the browser left behind share its group.
    (void)child.kill();
  } else {
    if (auto killed = child.kill(); !killed) co_return killed;
    auto reaping = child.wait();
    auto ended = co_await std::move(reaping);
    if (!ended) co_return platform::fail(ended.error());
  }
  connection.reset();
  lock = platform::process::Fd();
  auto removing = remove_profile(profile, 10, 50ms);
  co_return co_await std::move(removing);
}

// ---- the launch ----

Task<platform::Result<Started>> start(const Launcher& launcher) {
  std::string search_path;
  if (launcher.search_path) {
    search_path = *launcher.search_path;
  } else if (const char* path = std::getenv("PATH")) {
    search_path = path;
  }
  auto program = executable(search_path);
  if (!program) co_return platform::fail(program.error());

  bool agreed = false;
  if (launcher.ask) {
    auto asking = launcher.ask();
    agreed = co_await std::move(asking);
  } else {
    auto asking = ask_person();
    agreed = co_await std::move(asking);
  }
  if (!agreed) co_return platform::fail("Local browsing was cancelled.");

  auto uuid = platform::codec::uuid_v4();
  if (!uuid) co_return platform::fail(uuid.error());
  const std::string id = uuid->to_string();
  auto cache = launcher.paths.cache_dir();
  if (!cache) co_return platform::fail(cache.error());
  const fs::path folder = *cache / "browsers";
  const fs::path profile = folder / id;
  platform::process::Fd lock;
  {
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) co_return platform::fail(system_error_text(ec));
    if (made) ::chmod(folder.c_str(), 0700);
    auto locked = make_profile(profile);
    if (!locked) co_return platform::fail(locked.error());
    lock = std::move(*locked);
  }

  // The browser's ends of two pipes become its descriptors 3 (commands in) and 4 (answers out),
  // and the profile's lock its descriptor 5, so the profile counts as in use as long as the
  // browser lives, ours or not; it gets no other descriptor and opens no debugging socket.
  platform::process::Command cmd;
  cmd.program = *program;
  cmd.args = {"--remote-debugging-pipe",
              "--no-first-run",
              "--no-default-browser-check",
              "--user-data-dir=" + profile.string(),
              "about:blank"};
  cmd.in = cmd.out = cmd.err = platform::process::Stdio::null;
  platform::process::Fd commands_out, answers_in;
  auto piped = [&]() -> platform::Status {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return platform::fail(platform::files::os_error(errno));
    platform::process::Fd commands_in(commands[0]);
    commands_out = platform::process::Fd(commands[1]);
    if (::pipe2(answers, O_CLOEXEC) != 0) return platform::fail(platform::files::os_error(errno));
    answers_in = platform::process::Fd(answers[0]);
    platform::process::Fd answers_out(answers[1]);
    ORVANE_CHECK(cmd.inherit_as(std::move(commands_in), 3));
    ORVANE_CHECK(cmd.inherit_as(std::move(answers_out), 4));
    platform::process::Fd shared_lock(::fcntl(lock.get(), F_DUPFD_CLOEXEC, 0));
    if (!shared_lock) return platform::fail(platform::files::os_error(errno));
    return cmd.inherit_as(std::move(shared_lock), kLockDescriptor);
  }();
  // Its own group, so closing reaches the helpers it starts too.
  auto child = piped ? platform::process::Child::start(std::move(cmd), platform::process::Group::own)
                     : platform::Result<platform::process::Child>(platform::fail(piped.error()));
  if (!child) {
    lock = platform::process::Fd();
    auto removing = remove_profile(profile, 1, 0ms);
    if (auto removed = co_await std::move(removing); !removed) {
      platform::log::line("Could not remove a local browser profile", removed.error());
    }
    co_return platform::fail("Could not open the local browser: " + child.error());
  }
  auto browser = std::make_unique<Browser>(std::move(*child), profile, std::move(lock));
  browser->connection = CdpConnection::over(platform::process::Pipe::adopt(std::move(commands_out)),
                                            platform::process::Pipe::adopt(std::move(answers_in)));
  auto& connection = *browser->connection;

  // From here a failure closes the half-started browser before it answers.
  auto stopped_or = [&](std::string otherwise) -> Task<std::string> {
    // The pipe ends while the browser exits, a moment before its exit can be seen.
    auto waiting = browser->child.wait();
    auto exited = co_await platform::async::with_timeout(1s, std::move(waiting));
    if (exited && *exited) co_return std::string(kStopped);
    co_return otherwise;
  };
  // Ready with its first answer on the pipe; then asked again until it names its page.
  auto ready = [&]() -> Task<platform::Result<std::string>> {
    for (int attempt = 1; attempt <= kReadyAttempts; ++attempt) {
      auto exited = browser->child.try_wait();
      if (!exited) co_return platform::fail(exited.error());
      if (*exited) co_return platform::fail(std::string(kStopped));
      auto asking = connection.browser_command("Target.getTargets", json::object());
      auto answer = co_await platform::async::with_timeout(kAskLimit, std::move(asking));
      if (!answer) co_return platform::fail(std::string(kNotReady));
      if (!*answer) {
        auto why = stopped_or(answer->error());
        co_return platform::fail(co_await std::move(why));
      }
      if (auto target = page_target(**answer)) co_return *target;
      co_await platform::async::sleep_for(kReadyPause);
    }
    co_return platform::fail(std::string(kNotReady));
  };
  // Downloads are denied before the page is reachable at all: the browse writes nothing outside
  // its profile. Then the page session, which the agent's commands go to.
  auto connect = [&](std::string target) -> Task<platform::Status> {
    auto denying = connection.browser_command("Browser.setDownloadBehavior", json{{"behavior", "deny"}});
    auto denied = co_await std::move(denying);
    if (!denied) co_return platform::fail("The local browser did not turn off downloads.");
    auto attaching =
        connection.browser_command("Target.attachToTarget", json{{"targetId", std::move(target)}, {"flatten", true}});
    auto attached = co_await std::move(attaching);
    if (!attached) co_return platform::fail(attached.error());
    auto session = attached->find("sessionId");
    if (session == attached->end() || !session->is_string()) {
      co_return platform::fail("The browser returned an invalid answer.");
    }
    connection.attach(session->get<std::string>());
    co_return platform::ok();
  };

  platform::Status outcome;
  auto polling = ready();
  auto target = co_await std::move(polling);
  if (!target) {
    outcome = platform::fail(target.error());
  } else {
    auto connecting = platform::async::with_timeout(kConnectLimit, connect(std::move(*target)));
    auto connected = co_await std::move(connecting);
    outcome = connected ? std::move(*connected) : platform::fail("The local browser did not accept a connection.");
  }
  if (!outcome) {
    auto closing = browser->close();
    if (auto closed = co_await std::move(closing); !closed) {
      platform::log::line("Could not clean up a browser that failed to start", closed.error());
    }
    co_return platform::fail(outcome.error());
  }
  co_return Started{id, std::move(browser)};
}

// ---- profiles left behind ----

void remove_unused_profiles(const framework::Paths& paths) {
  namespace confined = platform::confined_dir;
  auto cache = paths.cache_dir();
  if (!cache) return;
  platform::process::Fd folder(::open((*cache / "browsers").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // None made yet, or something else than our folder stands there.
  if (!folder) return;
  auto listing = confined::list_opened(platform::process::Fd(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) {
    platform::log::line("Could not look for browser profiles left behind", listing.error().text);
    return;
  }
  for (const auto& entry : listing->entries) {
    auto id = platform::codec::parse_uuid(entry.name);
    if (!id || id->to_string() != entry.name) continue;
    std::string why;
    if (remove_profile_at(folder.get(), entry.name, why) == Removed::failed) {
      platform::log::line("Could not remove a browser profile left behind", why);
    }
  }
}

// ---- the operations ----

Task<platform::Result<json>> run(std::shared_ptr<Browsers> browsers, std::string op, json args) {
  if (!args.is_object()) args = json::object();
  if (for_native(args)) {
    if (!browsers->native.run) co_return platform::fail(std::string(kNativeUnavailable));
    auto serving = browsers->native.run(std::move(op), std::move(args));
    co_return co_await std::move(serving);
  }
  if (op == "browser.open") {
    auto opening = open(browsers);
    co_return co_await std::move(opening);
  }
  auto id = args.find("id");
  if (id == args.end() || !id->is_string()) co_return platform::fail("Name this browse's window.");
  const std::string name = id->get<std::string>();
  if (op == "browser.close") {
    auto closing = close_one(browsers, name);
    co_return co_await std::move(closing);
  }
  if (op == "browser.command") {
    auto commanding = command(browsers, name, args);
    co_return co_await std::move(commanding);
  }
  co_return platform::fail(std::string(kUnknown));
}

Task<void> close_all(Browsers& browsers) {
  std::exception_ptr tabs_failed;
  auto closing = close_taken(take_all(browsers, tabs_failed));
  co_await std::move(closing);
  if (tabs_failed) std::rethrow_exception(tabs_failed);
}

void close_all_now(Browsers& browsers) {
  std::exception_ptr tabs_failed;
  platform::async::spawn(close_taken(take_all(browsers, tabs_failed)));
  if (tabs_failed) platform::log::plain("Could not close the in-app tabs");
}

}  // namespace orvane_desktop::local_browser
