#include "src/shell/connect.hpp"

#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/app.hpp"
#include "platform/async.hpp"
#include "platform/http.hpp"
#include "src/device/device.hpp"
#include "src/settings/settings.hpp"
#include "shell_core/managed.hpp"
#include "shell_core/server_address.hpp"
#include "shell_core/sign_in.hpp"

namespace orvane_desktop::console {

Authority authority_for(const commands::Services& services, const Shell& hooks) {
  if (hooks.authority) return hooks.authority();
  if (services.app) return authority_of(*services.app);
  Authority a;
  a.paths = services.paths;
  a.device = services.device.get();
  a.proof = services.sign_in_proof.get();
  return a;
}

namespace {

// The probe on the blocking pool; the task waits for it without holding any lock.
platform::Status probe(commands::Services& services, Url server) {
  // The job alone holds the promise: a job that never runs breaks it instead of hanging.
  auto done = std::make_shared<std::promise<platform::Status>>();
  auto result = done->get_future();
  auto job = [done = std::move(done), server = std::move(server)] {
    try {
      done->set_value(reachable(server));
    } catch (const std::exception& e) {
      done->set_value(platform::fail(std::string("The reachability check failed: ") + e.what()));
    } catch (...) {
      done->set_value(platform::fail("The reachability check failed."));
    }
  };
  if (services.blocking) {
    services.blocking(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  try {
    return result.get();
  } catch (const std::exception& e) {
    return platform::fail(std::string("The reachability check did not finish: ") + e.what());
  }
}

// One Connect of a window, from the moment its page asked until it ended; a later one, or the
// person acting on the page, drops it.
struct Attempt {
  platform::async::StopSignal dropped;
};

std::mutex attempts_mutex;
std::map<std::string, std::shared_ptr<Attempt>, std::less<>>& attempts() {
  static auto* registered = new std::map<std::string, std::shared_ptr<Attempt>, std::less<>>;
  return *registered;
}

}  // namespace

// The window's Connect for as long as it lives; an earlier one of the window is dropped.
class ConnectAttempt {
 public:
  explicit ConnectAttempt(std::string_view window) : window_(window), attempt_(std::make_shared<Attempt>()) {
    std::shared_ptr<Attempt> earlier;
    {
      std::lock_guard lock(attempts_mutex);
      earlier = std::exchange(attempts()[window_], attempt_);
    }
    if (earlier) earlier->dropped.stop();
  }
  ~ConnectAttempt() {
    std::lock_guard lock(attempts_mutex);
    auto at = attempts().find(window_);
    if (at != attempts().end() && at->second == attempt_) attempts().erase(at);
  }
  ConnectAttempt(const ConnectAttempt&) = delete;
  ConnectAttempt& operator=(const ConnectAttempt&) = delete;
  bool dropped() const { return attempt_->dropped.stopped(); }
  const platform::async::StopSignal& signal() const { return attempt_->dropped; }

 private:
  std::string window_;
  std::shared_ptr<Attempt> attempt_;
};

namespace {

// The head of the server's answer for the page, or whatever ends the exchange before it (a
// refusal, a broken handshake): either way the server is not silent.
platform::async::Task<void> request_head(Url page, std::chrono::milliseconds limit) {
  platform::http::Request request;
  request.url = std::move(page);
  request.timeout = limit;
  auto opened = platform::http::open(std::move(request), limit);
  (void)co_await std::move(opened);
}

platform::async::Task<void> hear_from(Url page, std::chrono::milliseconds bound, std::shared_ptr<bool> silent) {
  // The exchange's own limits lie past the bound: the bound alone decides that it was silent.
  auto head = request_head(std::move(page), bound + std::chrono::seconds(5));
  *silent = !co_await platform::async::with_timeout(bound, std::move(head));
}

enum class Heard { answered, silent, dropped };

// Asks the server for the page the console is to open, off the main thread, while the connection
// page stays the person's: the engine stops painting a page once a navigation from it is under
// way, so the console navigates only once the server has answered.
Heard ask_for_page(const Url& page, const ConnectAttempt& attempt) {
  auto silent = std::make_shared<bool>(false);
  auto heard = hear_from(page, answer_bound(), silent);
  auto dropping = attempt.signal().wait();
  const std::size_t first = platform::async::block_on(platform::async::first_of(std::move(heard), std::move(dropping)));
  if (first == 1 || attempt.dropped()) return Heard::dropped;
  return *silent ? Heard::silent : Heard::answered;
}

}  // namespace

void drop_connect(std::string_view window) {
  std::shared_ptr<Attempt> pending;
  {
    std::lock_guard lock(attempts_mutex);
    auto at = attempts().find(window);
    if (at == attempts().end()) return;
    pending = std::move(at->second);
    attempts().erase(at);
  }
  pending->dropped.stop();
}

namespace {

platform::Status connect(commands::Services& services, std::string_view window, std::string_view typed,
                         const ConnectAttempt& attempt) {
  ORVANE_TRY(auto target, connection_target(typed));
  ORVANE_CHECK(probe(services, target.server));
  if (attempt.dropped()) return platform::fail(std::string(kConnectDropped));
  auto hooks = shell();
  auto authority = authority_for(services, hooks);
  // A server the administrator's policy refuses is not asked for a page either (the switch asks
  // the policy again under its lock).
  ORVANE_CHECK(shell_core::managed::check(authority.managed, target.server));
  const auto language = settings::load_or_quarantine(authority.paths).settings.onboarding_language;
  ORVANE_TRY(auto page, arrival_page(target.server, target.setup_path, language));
  switch (ask_for_page(page, attempt)) {
    case Heard::dropped:
      return platform::fail(std::string(kConnectDropped));
    case Heard::silent:
      return platform::fail(unanswered_sentence(shell_core::without_credentials(target.server.href())));
    case Heard::answered:
      break;
  }
  // The person may still act on the page while the switch waits and withdraws: the switch asks.
  Overtaken dropped = [&attempt] { return attempt.dropped(); };
  return arrive(authority, hooks, window, target.server, target.setup_path, settings::Deployment::Server, dropped);
}

}  // namespace

commands::Arrived connect_arrived(commands::Services&, const commands::Caller& caller) {
  return std::make_shared<const ConnectAttempt>(caller.window);
}

commands::Reply connect_command(commands::Call& call) {
  // Run without its arrival (a caller of its own): the attempt counts from here.
  commands::Arrived arrived = call.arrived ? call.arrived : connect_arrived(call.services, call.caller);
  const ConnectAttempt& attempt = *arrived;
  auto done = connect(call.services, call.caller.window, call.args.text("url"), attempt);
  return done ? commands::Reply::success() : commands::Reply::failure(done.error());
}

commands::Reply acted_on_page_command(commands::Call& call) {
  drop_connect(call.caller.window);
  auto hooks = shell();
  if (hooks.acted_on_page) hooks.acted_on_page(call.caller.window);
  return commands::Reply::success();
}

}  // namespace orvane_desktop::console
