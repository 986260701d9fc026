#include "src/shell/diagnostics.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "config/build_settings.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace orvane_desktop::diagnostics {

namespace {

// ---- What the handlers use: prepared at install time, fixed-size, no allocation ----

constexpr std::size_t kPathMax = 4096;
constexpr std::size_t kLineMax = 1024;

struct HookState {
  char dir[kPathMax];
  char file[kPathMax];
  char cut[kPathMax];      // the cut tail is written here, then renamed over the log
  char prefix[96];         // "] v0.2.0 panic at "
  std::size_t prefix_len;
};

HookState g_state;
std::atomic<bool> g_installed{false};
// Set once a fatal line is written: the SIGABRT that follows std::terminate adds none.
std::atomic<bool> g_fatal_logged{false};
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
std::terminate_handler g_previous_terminate = nullptr;

char g_chunk[65536];
char g_tail[kCrashLogKeep];
alignas(16) char g_alt_stack[64 * 1024];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signal_location(int sig) {
  switch (sig) {
    case SIGSEGV: return "signal SIGSEGV";
    case SIGBUS: return "signal SIGBUS";
    case SIGFPE: return "signal SIGFPE";
    case SIGILL: return "signal SIGILL";
    case SIGABRT: return "signal SIGABRT";
    default: return "signal";
  }
}

bool copy_into(char* out, std::size_t cap, std::string_view text) {
  if (text.size() + 1 > cap) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

std::size_t format_unsigned(char* out, std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to len bytes; fewer only at the end of the file. -1 on failure.
ssize_t read_full(int fd, char* data, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, data + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// UTF-8 checked piece by piece, for a file read in chunks.
struct Utf8Check {
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  bool bad = false;

  void feed(const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && !bad; ++i) {
      unsigned char b = p[i];
      if (need == 0) {
        if (b < 0x80) continue;
        lo = 0x80;
        hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else bad = true;
      } else {
        if (b < lo || b > hi) bad = true;
        --need;
        lo = 0x80;
        hi = 0xBF;
      }
    }
  }
  bool valid() const { return !bad && need == 0; }
};

// Steps 2 and 3 of tail on the last `bound` bytes of a longer text.
std::string_view window_tail(std::string_view window) {
  std::size_t start = 0;
  while (start < window.size() && (static_cast<unsigned char>(window[start]) & 0xC0) == 0x80) ++start;
  window.remove_prefix(start);
  std::size_t lf = window.find('\n');
  if (lf != std::string_view::npos) return window.substr(lf + 1);
  return window;
}

bool make_dirs(const char* dir) {
  char partial[kPathMax];
  std::size_t len = std::strlen(dir);
  for (std::size_t i = 1; i <= len; ++i) {
    if (i == len || dir[i] == '/') {
      std::memcpy(partial, dir, i);
      partial[i] = '\0';
      // Private, as the application's other folders (the log may tell where it crashed).
      if (::mkdir(partial, 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// A log over the limit becomes its tail; an unreadable or non-UTF-8 one becomes empty. False
// when the shorter file could not be put in place.
bool cut_if_large() {
  struct stat st;
  if (::stat(g_state.file, &st) != 0 || st.st_size <= static_cast<off_t>(kCrashLogLimit)) return true;

  std::string_view keep;
  int in = ::open(g_state.file, O_RDONLY | O_CLOEXEC);
  if (in >= 0) {
    Utf8Check check;
    std::size_t total = 0;
    bool failed = false;
    for (;;) {
      ssize_t n = read_full(in, g_chunk, sizeof g_chunk);
      if (n < 0) {
        failed = true;
        break;
      }
      check.feed(reinterpret_cast<const unsigned char*>(g_chunk), static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < sizeof g_chunk) break;
    }
    if (!failed && check.valid()) {
      if (total <= kCrashLogKeep) {
        // Shrunk since the stat: keep what is there.
        ::close(in);
        return true;
      }
      if (::lseek(in, static_cast<off_t>(total - kCrashLogKeep), SEEK_SET) >= 0) {
        ssize_t n = read_full(in, g_tail, kCrashLogKeep);
        if (n == static_cast<ssize_t>(kCrashLogKeep)) keep = window_tail({g_tail, kCrashLogKeep});
      }
    }
    ::close(in);
  }

  int out = ::open(g_state.cut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return false;
  bool written = write_all(out, keep.data(), keep.size());
  if (::close(out) != 0) written = false;
  if (!written || ::rename(g_state.cut, g_state.file) != 0) {
    ::unlink(g_state.cut);
    return false;
  }
  return true;
}

// One line for a crash at `location`. Async-signal-safe: only system calls on prepared buffers.
void append_line(const char* location) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  int saved_errno = errno;
  // Another thread may be writing its line; wait a little for it, never forever.
  bool locked = false;
  for (int i = 0; i < 2000 && !locked; ++i) {
    locked = !g_busy.test_and_set(std::memory_order_acquire);
    if (!locked) {
      struct timespec pause = {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (!locked) {
    errno = saved_errno;
    return;
  }

  struct timespec now = {0, 0};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char line[kLineMax];
  std::size_t len = 0;
  line[len++] = '[';
  len += format_unsigned(line + len, now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0);
  std::memcpy(line + len, g_state.prefix, g_state.prefix_len);
  len += g_state.prefix_len;
  std::size_t loc_len = std::strlen(location);
  if (loc_len > kLineMax - len - 1) loc_len = kLineMax - len - 1;
  std::memcpy(line + len, location, loc_len);
  len += loc_len;
  line[len++] = '\n';

  if (make_dirs(g_state.dir) && cut_if_large()) {
    int fd = ::open(g_state.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      write_all(fd, line, len);
      ::close(fd);
    }
  }
  g_busy.clear(std::memory_order_release);
  errno = saved_errno;
}

[[noreturn]] void on_terminate() {
  if (!g_fatal_logged.exchange(true)) append_line("std::terminate");
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_signal(int sig) {
  if (!g_fatal_logged.exchange(true)) append_line(signal_location(sig));
  // SA_RESETHAND has put the default action back and SA_NODEFER lets it act at once.
  ::raise(sig);
}

}  // namespace

// ---- Crash log ----

std::string crash_line(std::int64_t secs, std::string_view location) {
  std::string line = "[" + std::to_string(secs < 0 ? 0 : secs) + "] v" + config::build::version +
                     " panic at ";
  line += location;
  return line;
}

std::string_view tail_view(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return text;
  return window_tail(text.substr(text.size() - bound));
}

std::string tail(std::string_view text, std::size_t bound) { return std::string(tail_view(text, bound)); }

void install_panic_hook(const framework::Paths& paths) {
  auto dir = paths.data_dir();
  if (!dir) return;
  std::string dir_text = dir->string();
  while (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  std::string prefix = std::string("] v") + config::build::version + " panic at ";

  g_installed.store(false, std::memory_order_release);
  if (!copy_into(g_state.dir, kPathMax, dir_text) ||
      !copy_into(g_state.file, kPathMax, dir_text + "/" + kCrashLogName) ||
      !copy_into(g_state.cut, kPathMax, dir_text + "/" + kCrashLogName + ".cut") ||
      !copy_into(g_state.prefix, sizeof g_state.prefix, prefix)) {
    return;
  }
  g_state.prefix_len = prefix.size();
  g_installed.store(true, std::memory_order_release);

  std::terminate_handler current = std::get_terminate();
  if (current != &on_terminate) {
    g_previous_terminate = current;
    std::set_terminate(&on_terminate);
  }

  // A stack overflow on this thread still gets its line.
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);

  struct sigaction action{};
  action.sa_handler = &on_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);

  platform::runtime::set_failure_hook(
      [](std::exception_ptr failure, std::string_view label, std::source_location where) {
        task_panicked(std::move(failure), label, where);
      });
}

std::string_view source_path(std::string_view file) {
  // This file's own path, less its place in the tree, is the tree's root.
  static const std::string_view root = [] {
    std::string_view self = std::source_location::current().file_name();
    constexpr std::string_view below = "src/shell/diagnostics.cpp";
    return self.ends_with(below) ? self.substr(0, self.size() - below.size()) : std::string_view();
  }();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

void task_panicked(std::exception_ptr failure, std::source_location where) {
  task_panicked(std::move(failure), "a task failed", where);
}

void task_panicked(std::exception_ptr failure, std::string_view label, std::source_location where) {
  std::string location = std::string(source_path(where.file_name())) + ":" + std::to_string(where.line());
  append_line(location.c_str());
  std::string what = "unknown exception";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  platform::log::line(label, what);
}

// ---- Report ----

std::string origin_of(const platform::url::Url& url) { return url.origin(); }

std::optional<std::string> read_crash_log(const framework::Paths& paths) {
  auto dir = paths.data_dir();
  if (!dir) return std::nullopt;
  auto text = platform::files::read(*dir / kCrashLogName);
  if (!text || !platform::text::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

namespace {

using platform::json::Value;

const char* arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Value agent_summary(const Value& agent) {
  auto field = [&](const char* key, auto check) -> Value {
    if (agent.is_object()) {
      auto it = agent.find(key);
      if (it != agent.end() && check(*it)) return *it;
    }
    return nullptr;
  };
  Value out = Value::object();
  Value installed = field("installed", [](const Value& v) { return v.is_boolean(); });
  out["installed"] = installed.is_null() ? Value(false) : installed;
  Value name = field("name", [](const Value& v) { return v.is_string(); });
  out["name"] = name.is_null() ? Value("") : name;
  out["signed_in"] = field("signed_in", [](const Value& v) { return v.is_boolean(); });
  out["version"] = field("version", [](const Value& v) { return v.is_string(); });
  return out;
}

constexpr const char* kPermissionKeys[] = {"accessibility", "connection_revision", "microphone",
                                           "notifications", "screen_capture"};

}  // namespace

Value report(const ReportInputs& inputs) {
  Value app = Value::object();
  app["arch"] = arch_name();
  app["name"] = "Mirevo";
  app["os"] = "linux";
  app[kFrameworkKey] = inputs.framework_version;
  app["version"] = config::build::version;

  Value agents;
  if (inputs.coding_agents) {
    agents = Value::array();
    for (const auto& agent : *inputs.coding_agents) agents.push_back(agent_summary(agent));
  } else {
    agents = Value{{"error", kAgentsUnchecked}};
  }

  Value permissions = Value::object();
  if (inputs.permissions) {
    for (const char* key : kPermissionKeys) {
      if (inputs.permissions->is_object()) {
        auto it = inputs.permissions->find(key);
        if (it != inputs.permissions->end()) permissions[key] = *it;
      }
    }
  } else {
    permissions["error"] = inputs.permissions.error();
  }

  Value failure = nullptr;
  if (inputs.last_local_runtime_failure) {
    const auto& f = *inputs.last_local_runtime_failure;
    failure = Value::object();
    failure["action"] = f.action;
    failure["category"] = f.category;
    failure["exit_code"] = f.exit_code ? Value(*f.exit_code) : Value(nullptr);
  }

  Value out = Value::object();
  out["app"] = std::move(app);
  out["coding_agents"] = std::move(agents);
  out["last_crashes"] = inputs.crash_log ? Value(tail(*inputs.crash_log, kReportCrashTail)) : Value(nullptr);
  out["last_local_runtime_failure"] = std::move(failure);
  out["note"] = kNote;
  out["permissions"] = std::move(permissions);
  out["server"] = inputs.server_url ? Value(origin_of(*inputs.server_url)) : Value(nullptr);
  return out;
}

std::string serialise(const Value& report) {
  try {
    return report.dump(2);
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::filesystem::path> chosen_path(std::string_view location) {
  if (location.empty()) return std::nullopt;
  if (location.front() == '/') return std::filesystem::path(std::string(location));
  auto url = platform::url::parse(location);
  if (!url || url->scheme() != "file") return std::nullopt;
  std::string host = url->hostname();
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path = platform::url::percent_decode(url->pathname());
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

std::optional<Notice> save_report(const std::string& text, const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  auto path = chosen_path(*location);
  if (!path) return std::nullopt;
  auto written = platform::files::atomic_write(*path, text);
  if (!written) return Notice{kExportTitle, "Could not save the diagnostics: " + written.error()};
  return Notice{kExportTitle, "Đã lưu tại " + path->string() + ". Không có gì được gửi đi đâu cả."};
}

std::optional<Notice> export_report(const std::string& text, const SaveChooser& choose) {
  if (!choose) return std::nullopt;
  return save_report(text, choose(kExportName));
}

}  // namespace orvane_desktop::diagnostics
