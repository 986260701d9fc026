#pragma once
// Runs script in pages of the real application from a test. The driver page, served by an
// OriginServer, asks its own origin for work ("/__next") every 100 ms, runs each piece as the
// body of an async function with `invoke(name, args)` calling a page command, and posts the
// outcome back ("/__report"). Work is queued per origin, so a piece meant for one server's page
// never runs in a page of the other. The server answers on the GLib main loop: every wait here
// runs the default main context.

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "support/origin_server.hpp"

namespace test_support {

// Runs the default main context until `done()` or the time is up; gives done()'s last answer.
inline bool run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
  return true;
}

class PageDriver {
 public:
  // A settled piece of work: the resolved value as JSON text, or the rejection as given.
  struct Outcome {
    bool ok = false;
    std::string value;
  };

  explicit PageDriver(OriginServer& server) : server_(server) {
    server_.handle("/__next", [this](const OriginServer::Request& r) { return next(r); });
    server_.handle("/__report", [this](const OriginServer::Request& r) { return report(r); });
  }
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // Serves the driver page at `path` on both origins.
  void serve(const std::string& path) { server_.page(path, page()); }

  // Queues `body` for the page of origin `which` (1 or 2); its id.
  int send(int which, const std::string& body) {
    int id = ++last_id_;
    queues_[host(which)].push_back({id, body});
    return id;
  }
  // The outcome of piece `id`, once it arrived within `limit`.
  std::optional<Outcome> wait(int id, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    run_loop_until([&] { return outcomes_.count(id) > 0; }, limit);
    auto it = outcomes_.find(id);
    if (it == outcomes_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Outcome> run(int which, const std::string& body,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait(send(which, body), limit);
  }
  // Whether piece `id` was taken by a page.
  bool taken(int id) const { return id <= last_taken_; }

  // "127.0.0.{which}:P", the Host of that origin's requests.
  std::string host(int which) const { return server_.origin(which).substr(std::string("http://").size()); }

  // A mark in the server's request log, for `wait_page`.
  std::size_t mark() const { return server_.requests().size(); }
  // Waits until a driver page at `path` of origin `which` asks for work (it loaded and runs),
  // counting only requests after `since`.
  bool wait_page(int which, const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(60),
                 std::size_t since = 0) {
    const std::string wanted_host = host(which), wanted = "page=" + escaped(path);
    std::size_t seen = since;
    return run_loop_until([&] {
      const auto& all = server_.requests();
      for (; seen < all.size(); ++seen) {
        const auto& r = all[seen];
        if (r.path == "/__next" && r.host == wanted_host && r.query == wanted) return true;
      }
      return false;
    }, limit);
  }

 private:
  struct Job {
    int id;
    std::string code;
  };

  // The page path as encodeURIComponent writes it (the paths used here need "/" only).
  static std::string escaped(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }

  OriginServer::Answer next(const OriginServer::Request& r) {
    auto& queue = queues_[r.host];
    if (queue.empty()) return {204, "text/plain", ""};
    Job job = queue.front();
    queue.pop_front();
    last_taken_ = std::max(last_taken_, job.id);
    platform::json::Value out = platform::json::Value::object();
    out["id"] = job.id;
    out["code"] = job.code;
    return {200, "application/json", platform::json::dump(out)};
  }

  OriginServer::Answer report(const OriginServer::Request& r) {
    auto parsed = platform::json::parse_value(r.body);
    if (!parsed || !(*parsed)["id"].is_number_integer()) return {400, "text/plain", "not an outcome"};
    const auto& value = (*parsed)["value"];
    Outcome outcome;
    outcome.ok = (*parsed)["ok"] == true;
    outcome.value = !outcome.ok && value.is_string() ? value.get<std::string>() : platform::json::dump(value);
    outcomes_[(*parsed)["id"].get<int>()] = std::move(outcome);
    return {204, "text/plain", ""};
  }

  static std::string page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>Driver</title></head>
<body><p>driver</p><script>
(async () => {
  const invoke = (name, args) => window.__ORVANE__.invoke(name, args === undefined ? {} : args);
  const page = encodeURIComponent(location.pathname);
  for (;;) {
    let job = null;
    try {
      const answer = await fetch('/__next?page=' + page, { cache: 'no-store' });
      if (answer.status === 200) job = await answer.json();
    } catch (e) {}
    if (!job) { await new Promise((done) => setTimeout(done, 100)); continue; }
    let outcome;
    try {
      const piece = new Function('invoke', 'return (async () => {\n' + job.code + '\n})();');
      const value = await piece(invoke);
      outcome = { id: job.id, ok: true, value: value === undefined ? null : value };
    } catch (failure) {
      outcome = { id: job.id, ok: false, value: typeof failure === 'string' ? failure : 'thrown: ' + String(failure) };
    }
    await fetch('/__report', { method: 'POST', body: JSON.stringify(outcome) }).catch(() => {});
  }
})();
</script></body></html>)";
  }

  OriginServer& server_;
  std::map<std::string, std::deque<Job>> queues_;
  std::map<int, Outcome> outcomes_;
  int last_id_ = 0;
  int last_taken_ = 0;
};

}  // namespace test_support
