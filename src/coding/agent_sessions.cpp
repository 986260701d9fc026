// The agent sessions: the "agent." operations, the adapter processes and their closing.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/async.hpp"
#include "platform/codec.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"
#include "src/coding/agent_session.hpp"
#include "src/coding/coding_runtime.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/own_folders.hpp"
#include "src/settings/settings.hpp"

namespace orvane_desktop::agent_session {

namespace fs = std::filesystem;
namespace async = platform::async;
namespace process = platform::process;
namespace json = platform::json;
using async::Task;
using Json = nlohmann::json;

namespace {

// ---- one session ----

struct Output {
  std::mutex m;
  Lines lines;
  async::Notify changed;

  template <class F>
  void with(F change) {
    {
      std::lock_guard lock(m);
      change(lines);
    }
    changed.notify_all();
  }
};

using Stdin = async::AsyncMutex<std::optional<process::Pipe>>;

struct Session {
  std::optional<async::OneShotSender<async::Unit>> close_signal;
  // The adapter's waiter: it ends once the adapter was reaped and its streams were read out.
  std::optional<async::TaskHandle> ended;
  std::optional<ResumeKey> resume_key;
  std::optional<std::string> opened_by;
  std::optional<fs::path> root;
  std::shared_ptr<Output> output;
  std::shared_ptr<Stdin> stdin_pipe;
};

void signal_close(Session& session) {
  if (session.close_signal) {
    session.close_signal->send(async::Unit{});
    session.close_signal.reset();
  }
}

// ---- the adapter's streams ----

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kStderrRead = 4096;

Task<void> read_stdout(process::Pipe pipe, std::shared_ptr<Output> output) {
  std::vector<char> buffer(kReadBuffer);
  std::size_t have = 0, at = 0;
  std::string line;
  while (true) {
    line.clear();
    bool ended = false, newline = false;
    while (true) {
      if (at == have) {
        auto read = co_await pipe.read_some(std::span<char>(buffer.data(), buffer.size()));
        if (!read || *read == 0) {
          ended = true;
          break;
        }
        have = *read;
        at = 0;
      }
      const char* start = buffer.data() + at;
      const std::size_t room = kLineLimit + 1 - line.size();
      const std::size_t look = std::min(have - at, room);
      if (const void* feed = std::memchr(start, '\n', look)) {
        const std::size_t n = static_cast<const char*>(feed) - start + 1;
        line.append(start, n);
        at += n;
        newline = true;
        break;
      }
      line.append(start, look);
      at += look;
      if (line.size() > kLineLimit) break;
    }
    if (ended && line.empty()) co_return;
    if (newline) line.pop_back();
    if (line.size() > kLineLimit) {
      // The rest of the output cannot be framed any more: told, then no longer read.
      output->with([](Lines& l) {
        l.push(output_error_line("line_too_long",
                                 "The agent wrote a line longer than 4 MiB; the rest of its output is not relayed."));
      });
      co_return;
    }
    if (!platform::text::valid_utf8(line)) {
      output->with([](Lines& l) {
        l.push(output_error_line("not_utf8", "The agent wrote a line that is not UTF-8 text; it was left out."));
      });
    } else {
      output->with([&line](Lines& l) { l.push(std::move(line)); });
    }
    if (ended) co_return;
  }
}

Task<void> read_stderr(process::Pipe pipe, std::shared_ptr<Output> output) {
  char chunk[kStderrRead];
  while (true) {
    auto read = co_await pipe.read_some(std::span<char>(chunk, sizeof chunk));
    if (!read || *read == 0) co_return;
    output->with([&](Lines& l) { l.append_stderr(std::string_view(chunk, *read)); });
  }
}

Task<void> wait_close(async::OneShotReceiver<async::Unit>& close) { (void)co_await close.receive(); }

Task<void> wait_exit(local_work::CommandTree& tree, std::optional<platform::Result<process::ExitStatus>>& into) {
  into = co_await tree.wait();
}

Task<void> streams_ended(const async::TaskHandle& out, const async::TaskHandle& err) {
  co_await out.stopped();
  co_await err.stopped();
}

Task<void> waiter(local_work::CommandTree tree, async::OneShotReceiver<async::Unit> close, async::TaskHandle out,
                  async::TaskHandle err, std::shared_ptr<Output> output) {
  std::optional<platform::Result<process::ExitStatus>> status;
  auto racing = async::first_of(wait_close(close), wait_exit(tree, status));
  bool closed = co_await std::move(racing) == 0 || !status;
  if (closed) {
    (void)tree.kill();
    auto waiting = tree.wait();
    status = co_await std::move(waiting);
  } else {
    // Ended by itself: its output is read to the end, unless the session is closed first.
    auto reading = async::first_of(wait_close(close), streams_ended(out, err));
    closed = co_await std::move(reading) == 0;
  }
  // Closed: nobody reads the output any more, and a program the adapter left behind holding its
  // streams must not keep the close waiting.
  if (closed) {
    out.abort();
    err.abort();
  }
  co_await streams_ended(out, err);
  int exit = -1;
  if (*status && (*status)->code) exit = *(*status)->code;
  output->with([exit](Lines& l) { l.exit = exit; });
}

std::expected<Session, Refusal> spawn(const fs::path& program, std::vector<std::string> args, const fs::path& cwd,
                                      std::optional<std::string> path) {
  ignore_broken_pipes();
  process::Command command;
  command.program = program.native();
  command.args = std::move(args);
  command.cwd = cwd.native();
  command.remove_env("CLAUDE_CODE_EXECUTABLE");
  command.remove_env("CODEX_PATH");
  if (path) command.set_env("PATH", *path);
  command.in = command.out = command.err = process::Stdio::pipe;
  auto tree = local_work::spawn_tree(std::move(command));
  if (!tree) return std::unexpected(tree.error());
  auto in = tree->take_stdin();
  auto out = tree->take_stdout();
  auto err = tree->take_stderr();
  if (!in || !out || !err) return std::unexpected(Refusal::make("io", "The command could not start: no pipes."));
  auto output = std::make_shared<Output>();
  auto out_task = async::spawn_task(read_stdout(std::move(*out), output));
  auto err_task = async::spawn_task(read_stderr(std::move(*err), output));
  auto [sender, receiver] = async::oneshot<async::Unit>();
  auto ended = async::spawn_task(waiter(std::move(*tree), std::move(receiver), out_task, err_task, output));
  Session session;
  session.close_signal.emplace(std::move(sender));
  session.ended.emplace(std::move(ended));
  session.output = std::move(output);
  session.stdin_pipe = std::make_shared<Stdin>(std::move(in));
  return session;
}

Refusal refusal(std::string code, std::string message) { return Refusal::make(std::move(code), std::move(message)); }
Outcome refuse(std::string code, std::string message) { return std::unexpected(refusal(std::move(code), std::move(message))); }
Refusal bad(const std::string& error) { return refusal("denied", "The request was not understood: " + error); }

template <class F>
Task<std::invoke_result_t<F&>> off_thread(F fn) {
  auto job = async::blocking(std::move(fn));
  co_return co_await std::move(job);
}

}  // namespace

// ---- the registry ----

struct Sessions::Impl {
  mutable std::mutex m;
  std::map<std::string, Session> map;
  std::atomic<std::size_t> reserved{0};
  async::AsyncMutex<> confirming;

  // Takes out the sessions `pick` names, then closes them outside the lock; gives their waiters.
  template <class Pick>
  std::vector<async::TaskHandle> close_where(Pick pick) {
    std::vector<Session> taken;
    {
      std::lock_guard lock(m);
      for (auto it = map.begin(); it != map.end();) {
        if (pick(it->second)) {
          taken.push_back(std::move(it->second));
          it = map.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::vector<async::TaskHandle> ending;
    for (auto& session : taken) {
      signal_close(session);
      if (session.ended) ending.push_back(*session.ended);
    }
    return ending;
  }
};

Sessions::Sessions() : impl(std::make_shared<Impl>()) {}
Sessions::~Sessions() = default;

std::size_t Sessions::count() const {
  std::lock_guard lock(impl->m);
  return impl->map.size();
}
std::size_t Sessions::reserved() const { return impl->reserved.load(); }

namespace {

Task<void> all_ended(std::vector<async::TaskHandle> ending) {
  for (const auto& waiter : ending) {
    auto stopping = waiter.stopped();
    co_await std::move(stopping);
  }
}

}  // namespace

Task<void> close_all(Sessions& sessions) {
  // Signalled now, whether or not the caller awaits the end.
  return all_ended(sessions.impl->close_where([](const Session&) { return true; }));
}

void close_for_folder(Sessions& sessions, const fs::path& folder) {
  (void)sessions.impl->close_where([&](const Session& s) { return s.root && local_work::within(folder, *s.root); });
}

void remove_opened_by(Sessions& sessions, const std::string& call_id) {
  (void)sessions.impl->close_where([&](const Session& s) { return s.opened_by && *s.opened_by == call_id; });
}

namespace {

using Impl = Sessions::Impl;

// A place among the eight, given back exactly once.
struct Place {
  Impl* impl = nullptr;
  explicit Place(Impl* i) : impl(i) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  void give_back() {
    if (impl) impl->reserved.fetch_sub(1);
    impl = nullptr;
  }
  ~Place() { give_back(); }
};

std::expected<void, Refusal> reserve(Impl& impl) {
  std::lock_guard lock(impl.m);
  if (impl.map.size() + impl.reserved.load() >= kMaxSessions) return std::unexpected(refusal("denied", std::string(kTooMany)));
  impl.reserved.fetch_add(1);
  return {};
}

struct OpenArgs {
  AgentId agent = AgentId::ClaudeCode;
  std::string root;
  std::optional<std::string> resume_key;
  bool fresh_session = false;
};

std::expected<OpenArgs, Refusal> read_open(const Json& args) {
  auto parsed = [&]() -> platform::Result<OpenArgs> {
    json::Node node(args);
    ORVANE_TRY(auto rec, node.record({"agent", "root", "resume_key", "fresh_session"}, json::Unknown::skip,
                                     json::Positional::no));
    OpenArgs out;
    ORVANE_TRY(auto agent, rec.require("agent"));
    ORVANE_TRY(out.agent, read_agent(agent));
    ORVANE_TRY(auto root, rec.require("root"));
    ORVANE_TRY(out.root, root.string());
    if (auto key = rec.get("resume_key")) {
      ORVANE_TRY(out.resume_key, key->optional_string());
    }
    if (auto fresh = rec.get("fresh_session")) {
      ORVANE_TRY(out.fresh_session, fresh->boolean());
    }
    return out;
  }();
  if (!parsed) return std::unexpected(bad(parsed.error()));
  return *parsed;
}

std::expected<std::string, Refusal> read_id(const Json& args) {
  json::Node node(args);
  auto rec = node.record({"id"}, json::Unknown::skip, json::Positional::no);
  if (!rec) return std::unexpected(bad(rec.error()));
  auto id = rec->require("id");
  if (!id) return std::unexpected(bad(id.error()));
  auto text = id->string();
  if (!text) return std::unexpected(bad(text.error()));
  return *text;
}

// The folder the call may run an agent in: the whole-computer consent it names, else a folder
// granted with full access that holds the root. File work: on the blocking pool.
Task<std::expected<fs::path, Refusal>> authorized_root(const framework::Paths& paths, const Hooks& hooks,
                                                       const Json& args, std::string root) {
  auto checking = off_thread([paths, check = hooks.computer_check, args, root]() -> std::expected<fs::path, Refusal> {
    // Never in Mirevo's own folders, whatever authority the call has.
    auto own = [](const std::string& folder) -> std::optional<Refusal> {
      if (auto refused = local_work::own_folder_grant_refusal(folder)) return refusal("denied", *refused);
      return std::nullopt;
    };
    if (args.contains("computer_grant")) {
      platform::Status consent = check ? check(args) : platform::Status(platform::fail("Whole-computer access is unavailable."));
      if (!consent) return std::unexpected(refusal("denied", consent.error()));
      if (auto refused = own(root)) return std::unexpected(std::move(*refused));
      return fs::path(root);
    }
    auto folder = local_work::granted_folder_within(paths, root, local_work::Mode::FullAccess);
    if (!folder) return std::unexpected(folder.error());
    if (auto refused = own(*folder)) return std::unexpected(std::move(*refused));
    return fs::path(*folder);
  });
  co_return co_await std::move(checking);
}

// The native question; Enter, Escape and closing answer no.
Task<bool> native_ask(std::string title, std::string message) {
  auto [sender, receiver] = async::oneshot<bool>();
  auto answer = std::make_shared<async::OneShotSender<bool>>(std::move(sender));
  framework::MessageDialog dialog{std::move(title), std::move(message), framework::MessageKind::warning};
  std::function<void()> show = [dialog = std::move(dialog), answer] {
    framework::ask_to_grant(dialog, std::string(kAllowLabel), std::string(kRefuseLabel),
                            [answer](bool allowed) { answer->send(allowed); });
  };
  framework::on_main(std::move(show));
  auto receiving = receiver.receive();
  auto allowed = co_await std::move(receiving);
  co_return allowed.value_or(false);
}

bool hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Task<settings::Settings> current_settings(const framework::Paths& paths) {
  auto reading = off_thread([paths] { return settings::current(paths); });
  co_return co_await std::move(reading);
}

Task<Outcome> open(framework::Paths paths, std::shared_ptr<Impl> impl, Hooks hooks, Json args, std::string call_id) {
  auto open_args = read_open(args);
  if (!open_args) co_return std::unexpected(open_args.error());
  const AgentId agent = open_args->agent;
  auto authorizing = authorized_root(paths, hooks, args, open_args->root);
  auto authorized = co_await std::move(authorizing);
  if (!authorized) co_return std::unexpected(authorized.error());
  const fs::path root = *authorized;
  const std::string root_text = platform::text::lossy_utf8(root.native());

  if (auto reserved = reserve(*impl); !reserved) co_return std::unexpected(reserved.error());
  Place place(impl.get());

  std::string connection;
  {
    auto locking = impl->confirming.lock();
    auto confirming = co_await std::move(locking);
    auto loading = off_thread([paths] { return settings::load_or_quarantine(paths).settings; });
    settings::Settings s0 = co_await std::move(loading);
    connection = s0.connection_revision;
    Consent consent = make_consent(root, connection, agent);
    const bool known = std::find(s0.coding_consents.begin(), s0.coding_consents.end(), consent) != s0.coding_consents.end();
    if (!known) {
      auto ask = hooks.ask ? hooks.ask : std::function<Task<bool>(std::string, std::string)>(native_ask);
      auto asking = ask(consent_title(agent), consent_message(agent, root_text));
      const bool allowed = co_await std::move(asking);
      if (!allowed) co_return refuse("denied", std::string(kNotAllowed));
      auto again = authorized_root(paths, hooks, args, root_text);
      auto still = co_await std::move(again);
      if (!still) co_return std::unexpected(still.error());
      auto recording = off_thread([paths, consent] {
        return settings::update(paths, [&consent](settings::Settings& s) { return record_consent(s, consent); });
      });
      auto recorded = co_await std::move(recording);
      if (!recorded) co_return refuse("io", recorded.error());
      if (!recorded->value) co_return refuse("denied", std::string(kConnectionChanged));
    }
  }

  auto preparing = coding_runtime::prepare(paths);
  auto runtime = co_await std::move(preparing);
  if (!runtime) co_return refuse("io", runtime.error());

  auto reading1 = current_settings(paths);
  settings::Settings s1 = co_await std::move(reading1);
  std::optional<ResumeKey> key;
  if (open_args->resume_key && hex64(*open_args->resume_key))
    key = ResumeKey{*open_args->resume_key, root_text, s1.connection_revision, agent};
  std::optional<std::string> remembered;
  if (key && !open_args->fresh_session) {
    for (const auto& r : s1.coding_sessions)
      if (r.key == *key) {
        remembered = r.session_id;
        break;
      }
  }
  auto reading2 = current_settings(paths);
  settings::Settings s2 = co_await std::move(reading2);
  if (s2.connection_revision != connection) co_return refuse("denied", std::string(kConnectionChanged));
  auto last = authorized_root(paths, hooks, args, root_text);
  auto last_check = co_await std::move(last);
  if (!last_check) co_return std::unexpected(last_check.error());

  auto started = spawn(runtime->node, {platform::text::lossy_utf8(runtime->adapter(agent).native())}, runtime->root,
                       path_with(runtime->node));
  if (!started) co_return std::unexpected(started.error());
  started->root = root;
  started->resume_key = key;
  started->opened_by = call_id;
  auto uuid = platform::codec::uuid_v4();
  if (!uuid) co_return refuse("io", uuid.error());
  std::string id = uuid->to_string();
  std::erase(id, '-');
  {
    std::lock_guard lock(impl->m);
    impl->map.emplace(id, std::move(*started));
    place.give_back();
  }
  co_return Json{{"id", id}, {"session_id", remembered ? Json(*remembered) : Json()}};
}

std::expected<std::string, Refusal> one_message(const Json& value) {
  if (!value.is_object()) return std::unexpected(refusal("denied", "An agent message is a JSON object."));
  std::string text;
  try {
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(refusal("denied", e.what()));
  }
  if (text.size() > kMessageLimit) return std::unexpected(refusal("denied", "That message is too large for an agent."));
  return text;
}

Task<void> write_line(Stdin::Guard input, std::string line, async::OneShotSender<platform::Status> done) {
  auto writing = (*input)->write_all(line);
  auto written = co_await std::move(writing);
  input.unlock();
  done.send(std::move(written));
}

Task<Outcome> send(std::shared_ptr<Impl> impl, Json args) {
  auto id = read_id(args);
  if (!id) co_return std::unexpected(id.error());
  const Json message = args.contains("message") ? args["message"] : Json();
  auto text = one_message(message);
  if (!text) co_return std::unexpected(text.error());
  std::shared_ptr<Stdin> in;
  std::optional<fs::path> root;
  {
    std::lock_guard lock(impl->m);
    auto it = impl->map.find(*id);
    if (it == impl->map.end()) co_return refuse("not_found", std::string(kNotRunning));
    in = it->second.stdin_pipe;
    root = it->second.root;
  }
  if (root) {
    if (auto allowed = check_message(message, *root); !allowed) co_return std::unexpected(allowed.error());
  }
  // The write may wait on a full pipe: only this session's writers wait with it.
  auto locking = in->lock();
  auto guard = co_await std::move(locking);
  if (!*guard) co_return refuse("io", "The agent is not listening: its input is closed.");
  text->push_back('\n');
  // Once begun, the line is finished by a task of its own, which holds the input until it is: a
  // call cancelled meanwhile must not leave half a line there for the next message to be glued
  // to. Only the adapter's end (a closing kills it) stops that write.
  auto [done, result] = async::oneshot<platform::Status>();
  async::spawn(write_line(std::move(guard), std::move(*text), std::move(done)));
  auto receiving = result.receive();
  auto written = co_await std::move(receiving);
  if (!written) co_return refuse("io", "The agent is not listening: the write was stopped.");
  if (!*written) co_return refuse("io", "The agent is not listening: " + written->error());
  co_return Json::object();
}

std::uint64_t non_negative(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

Task<Outcome> poll(std::shared_ptr<Impl> impl, Json args) {
  auto id = read_id(args);
  if (!id) co_return std::unexpected(id.error());
  const std::uint64_t cursor = non_negative(args, "cursor");
  const std::uint64_t wait_ms = std::min(non_negative(args, "wait_ms"), kPollWaitLimitMs);
  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(impl->m);
    auto it = impl->map.find(*id);
    if (it == impl->map.end()) co_return refuse("not_found", std::string(kNotRunning));
    output = it->second.output;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  Lines::Since since;
  Json exit, tail;
  while (true) {
    const auto ticket = output->changed.ticket();
    {
      std::lock_guard lock(output->m);
      auto got = output->lines.since(cursor);
      if (!got) co_return refuse("io", got.error());
      since = std::move(*got);
      if (since.next >= output->lines.end() && output->lines.exit) {
        exit = *output->lines.exit;
        tail = platform::text::lossy_utf8(output->lines.stderr_tail);
      }
    }
    if (!since.lines.empty() || !exit.is_null()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto waiting = async::with_timeout(deadline - now, output->changed.wait(ticket));
    (void)co_await std::move(waiting);
  }
  co_return Json{{"lines", since.lines}, {"cursor", since.next}, {"exit", exit}, {"stderr", tail}};
}

bool valid_session_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

Task<Outcome> remember_running(framework::Paths paths, std::shared_ptr<Impl> impl, Json args) {
  std::string id;
  if (auto it = args.find("id"); it != args.end() && it->is_string()) id = it->get<std::string>();
  const Json session_id = args.contains("session_id") ? args["session_id"] : Json();
  if (!valid_session_id(session_id)) co_return refuse("denied", "That session identifier is not valid.");
  std::optional<ResumeKey> key;
  {
    std::lock_guard lock(impl->m);
    auto it = impl->map.find(id);
    if (it == impl->map.end()) co_return refuse("not_found", std::string(kNotRunning));
    key = it->second.resume_key;
  }
  if (!key) co_return Json::object();
  // The settings store is file work: never under the sessions lock, never on a worker.
  auto storing = off_thread([paths, key = *key, sid = session_id.get<std::string>()] {
    return settings::update(paths, [&](settings::Settings& s) { remember(s.coding_sessions, key, sid); });
  });
  auto stored = co_await std::move(storing);
  if (!stored) co_return refuse("io", stored.error());
  co_return Json::object();
}

Outcome close_one(Impl& impl, const Json& args) {
  auto id = read_id(args);
  if (!id) return std::unexpected(id.error());
  std::optional<Session> taken;
  {
    std::lock_guard lock(impl.m);
    auto it = impl.map.find(*id);
    if (it != impl.map.end()) {
      taken.emplace(std::move(it->second));
      impl.map.erase(it);
    }
  }
  if (taken) signal_close(*taken);
  return Json::object();
}

}  // namespace

Task<Outcome> run(framework::Paths paths, std::shared_ptr<Sessions> sessions, Hooks hooks, std::string op, Json args,
                  std::string call_id) {
  if (!args.is_object()) args = Json::object();
  std::shared_ptr<Impl> impl = sessions->impl;
  if (op == "agent.open") {
    auto opening = open(std::move(paths), impl, std::move(hooks), std::move(args), std::move(call_id));
    co_return co_await std::move(opening);
  }
  if (op == "agent.send") {
    auto sending = send(impl, std::move(args));
    co_return co_await std::move(sending);
  }
  if (op == "agent.poll") {
    auto polling = poll(impl, std::move(args));
    co_return co_await std::move(polling);
  }
  if (op == "agent.remember") {
    auto remembering = remember_running(std::move(paths), impl, std::move(args));
    co_return co_await std::move(remembering);
  }
  if (op == "agent.close") co_return close_one(*impl, args);
  co_return refuse("denied", "This app does not do " + op + ".");
}

}  // namespace orvane_desktop::agent_session
