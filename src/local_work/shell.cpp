#include "src/local_work/shell.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/dialog.hpp"
#include "platform/async.hpp"
#include "platform/files.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"
#include "src/local_work/local_fs.hpp"
#include "src/local_work/grants.hpp"
#include "src/local_work/repositories.hpp"

namespace orvane_desktop::local_work {

using platform::async::Task;
using platform::process::Command;
using platform::process::Fd;
using platform::process::Stdio;

namespace {

std::string os_error(int error) { return platform::files::os_error(error); }

std::unexpected<Refusal> refuse(std::string code, std::string message) {
  return std::unexpected(Refusal::make(std::move(code), std::move(message)));
}

// A failure of the system's: the limit of open files named as that, else `message`.
std::unexpected<Refusal> refuse_failed(int error, std::string message) {
  if (auto refusal = open_files_refusal(error)) return std::unexpected(std::move(*refusal));
  return refuse("io", std::move(message));
}

// ---- the sandbox's arguments ----

constexpr const char* kSystemPaths[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
    "/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf", "/etc/ssl/certs", "/etc/pki"};

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// The system-call filter of the command, as a BPF program bubblewrap loads just before it runs
// the command ("--seccomp"), in an in-memory file positioned at its start.
//
// The network is shared with this computer, and with it every abstract unix socket of the
// session: an X server that lets local clients in without a cookie, a session bus. So no unix
// socket can be made inside (socket(AF_UNIX, ...) fails with EAFNOSUPPORT), except connected
// stream or packet pairs (socketpair), which reach nothing outside; a datagram pair could still
// send to any address and is refused too. io_uring is refused (ENOSYS) because its requests make
// sockets and connections that the filter never sees. System calls of another architecture (a
// 32-bit program) would pass around the rules and end the process. TCP and UDP are untouched.
std::expected<Fd, Refusal> socket_filter() {
  auto failed = [](int rc) {
    const int error = rc < 0 ? -rc : ENOMEM;
    return refuse_failed(error, "The sandbox filter could not be prepared: " + os_error(error));
  };
  std::unique_ptr<void, void (*)(scmp_filter_ctx)> ctx(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
  if (!ctx) return failed(-ENOMEM);
  const std::uint32_t refused = SCMP_ACT_ERRNO(EAFNOSUPPORT);
  const std::uint32_t missing = SCMP_ACT_ERRNO(ENOSYS);
  // Only the low 32 bits of an int argument count: the kernel ignores the rest.
  const scmp_datum_t low = 0xffffffffu, type_mask = 0xf;
  int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  if (rc == 0) {
    rc = seccomp_rule_add(ctx.get(), refused, SCMP_SYS(socket), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, low, AF_UNIX));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx.get(), refused, SCMP_SYS(socketpair), 1,
                          SCMP_A1(SCMP_CMP_MASKED_EQ, type_mask, SOCK_DGRAM));
  }
  for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), missing, call, 0);
  }
  if (rc != 0) return failed(rc);
  Fd file(::memfd_create(kSandboxFilterName, MFD_CLOEXEC));
  if (!file) return failed(-errno);
  if ((rc = seccomp_export_bpf(ctx.get(), file.get())) != 0) return failed(rc);
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return failed(-errno);
  return file;
}

// ---- the folder's repositories ----

// A place the sandbox binds over the folder by its own descriptor: read only, or held in place.
struct Bind {
  int fd;  // none (-1) for a hidden place
  std::string rel;
  bool read_only;
  bool hidden = false;
  bool file = false;  // hidden, and a file
};

// The repositories' places, each opened beneath the folder without following a link: the sandbox
// binds what was found, whatever stands at those paths by the time it is built.
std::expected<std::vector<std::pair<Fd, RepositoryPlace>>, Refusal> repository_binds(int dir, const std::string& folder,
                                                                                    const RepositoryLimits& limits) {
  auto found = find_repositories(dir, folder, limits);
  if (!found) return std::unexpected(command_refusal(found.error(), limits));
  if (!found->missing.empty()) {
    UnheldRepositories unheld{Unheld::git_place, {}, {}, {}, found->missing.front().place};
    for (auto it = found->missing.begin() + 1; it != found->missing.end(); ++it) unheld.more.push_back(it->place.place);
    return std::unexpected(command_refusal(unheld, limits));
  }
  if (found->commands_unheld) return std::unexpected(command_refusal(*found->commands_unheld, limits));
  // Each descriptor is held here until the sandbox starts: at most half of what may be open.
  std::size_t most = limits.binds;
  struct rlimit open_files {};
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY) {
    most = std::min<std::size_t>(most, open_files.rlim_cur / 2);
  }
  if (found->places.size() > most) return refuse("denied", std::string(kTooManyRepositories));
  std::vector<std::pair<Fd, RepositoryPlace>> binds;
  for (auto& place : found->places) {
    if (place.hidden) {
      binds.emplace_back(Fd(), std::move(place));
      continue;
    }
    const int flags = O_PATH | O_NOFOLLOW | (place.read_only ? 0 : O_DIRECTORY);
    auto fd = local_fs::open_without_links(dir, place.rel.empty() ? "." : place.rel, flags);
    if (!fd) {
      return refuse_failed(fd.error().code,
                           "The repositories in the folder could not be read: " + place.rel + ": " + fd.error().text);
    }
    binds.emplace_back(std::move(*fd), std::move(place));
  }
  return binds;
}

std::vector<std::string> sandbox_args(const Bubblewrap& bwrap, int folder_fd, int filter_fd, const std::string& folder,
                                      const std::vector<Bind>& binds, const Variables& vars) {
  std::vector<std::string> a = {"--unshare-pid"};
  // No user namespace can be made inside, and with it no capabilities over a namespace of its own
  // (bubblewrap refuses this without one of the sandbox's own).
  if (bwrap.disables_userns) a.insert(a.end(), {"--unshare-user", "--disable-userns"});
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc"});
  // Run by root, the command owns the kernel's settings there (core_pattern runs a program as
  // root outside): they are read only inside.
  if (exists("/proc/sys")) a.insert(a.end(), {"--ro-bind", "/proc/sys", "/proc/sys"});
  a.insert(a.end(), {"--tmpfs", "/tmp", "--die-with-parent",
                     // No capabilities inside: run by root, bubblewrap would keep them all, and
                     // with them the means to remount or reach around the sandbox. Without root
                     // it has none to drop.
                     "--cap-drop", "ALL", "--seccomp", std::to_string(filter_fd)});
  for (const char* p : kSystemPaths) {
    if (!exists(p)) continue;
    a.insert(a.end(), {"--ro-bind", p, p});
  }
  // The folder's own bytes: a name changed on the way would be a new place, which bubblewrap would
  // make in the person's folder.
  a.insert(a.end(), {"--bind-fd", std::to_string(folder_fd), folder});
  // In the order given, parents first: a folder held in place before what is bound inside it.
  for (const auto& bind : binds) {
    std::string at = folder;
    if (!bind.rel.empty()) at += (at.ends_with('/') ? "" : "/") + bind.rel;
    // The application's own folder: an empty one in its place, which the command cannot fill; one
    // of its files: an empty one.
    if (bind.hidden && bind.file) {
      a.insert(a.end(), {"--ro-bind", "/dev/null", at});
      continue;
    }
    if (bind.hidden) {
      a.insert(a.end(), {"--tmpfs", at, "--remount-ro", at});
      continue;
    }
    a.insert(a.end(), {bind.read_only ? "--ro-bind-fd" : "--bind-fd", std::to_string(bind.fd), at});
  }
  a.insert(a.end(), {"--chdir", folder});
  for (const auto& [name, value] : vars) a.insert(a.end(), {"--setenv", name, value});
  return a;
}

// The arguments, each followed by a NUL byte, in an in-memory file positioned at its start.
std::expected<Fd, Refusal> argument_file(const std::vector<std::string>& args) {
  Fd file(::memfd_create(kSandboxArgsName, MFD_CLOEXEC));
  if (!file) {
    const int error = errno;
    return refuse_failed(error, "The sandbox arguments could not be retained: " + os_error(error));
  }
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return refuse("denied", "Sandbox arguments cannot contain NUL bytes.");
    std::string bytes = arg;
    bytes.push_back('\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return refuse("io", "The sandbox arguments could not be written: " + os_error(errno));
      done += static_cast<std::size_t>(n);
    }
  }
  if (::lseek(file.get(), 0, SEEK_SET) < 0) {
    return refuse("io", "The sandbox arguments could not be read: " + os_error(errno));
  }
  return file;
}

}  // namespace

// ---- the call's arguments ----

std::optional<std::string> command_line(const nlohmann::json& args) {
  auto it = args.find("command");
  if (it == args.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return std::nullopt;
  std::string line;
  bool first = true;
  for (const auto& word : *it) {
    if (!word.is_string()) continue;
    if (!first) line += ' ';
    line += shell_quote(word.get<std::string>());
    first = false;
  }
  return line;
}

double timeout_seconds(const nlohmann::json& args) {
  auto it = args.find("timeout");
  if (it == args.end() || !it->is_number()) return kDefaultTimeout;
  return it->get<double>();
}

Variables variables(const nlohmann::json& args) {
  Variables vars;
  auto it = args.find("env");
  if (it == args.end() || !it->is_object()) return vars;
  for (const auto& [name, value] : it->items()) {
    if (value.is_string()) vars.emplace_back(name, value.get<std::string>());
  }
  return vars;
}

namespace {

// `text` escaped and bounded, with a visible mark where it was cut.
std::string bounded(std::string_view text, std::size_t max) {
  auto shown = platform::text::escape_for_display(text, max);
  if (shown.cut > 0) shown.text += "… [" + std::to_string(shown.cut) + " more characters not shown]";
  return shown.text;
}

}  // namespace

std::string shown_command(const std::string& command_line, const Variables& vars) {
  std::string shown;
  std::size_t count = 0;
  for (const auto& [name, value] : vars) {
    if (count++ == kShownVariables) {
      shown += "[" + std::to_string(vars.size() - kShownVariables) + " more variables not shown] ";
      break;
    }
    shown += bounded(name + "=" + shell_quote(value), kShownVariableLength) + " ";
  }
  return shown + bounded(command_line, kShownCommandLength);
}

std::string question_message(const std::string& folder, const std::string& shown) {
  return "Your agent wants to run, in " + bounded(folder, kShownFolderLength) + ":\n\n" + shown;
}

// ---- the question ----

Task<bool> allowed(std::string folder, std::string shown) {
  auto [sender, receiver] = platform::async::oneshot<bool>();
  auto answer = std::make_shared<platform::async::OneShotSender<bool>>(std::move(sender));
  framework::MessageDialog dialog{"Allow this command?", question_message(folder, shown),
                                  framework::MessageKind::warning};
  std::function<void()> show = [dialog = std::move(dialog), answer] {
    framework::ask_to_grant(dialog, "Run", "Don't run", [answer](bool run) { answer->send(run); });
  };
  framework::on_main(std::move(show));
  auto receiving = receiver.receive();
  auto run = co_await std::move(receiving);
  co_return run.value_or(false);
}

// ---- preparing the child ----

std::expected<int, Refusal> inherit_descriptor(Command& command, Fd fd) {
  auto number = command.inherit(std::move(fd));
  if (!number) {
    if (auto refusal = open_files_refusal(number.error())) return std::unexpected(std::move(*refusal));
    return refuse("io", "The sandbox descriptor could not be retained: " + number.error());
  }
  return *number;
}

std::expected<Command, Refusal> sandboxed(const std::string& folder, Mode mode, const std::string& command_line,
                                          const Variables& vars, const std::optional<Bubblewrap>& bwrap,
                                          const RepositoryLimits& limits) {
  Command command;
  if (mode == Mode::FullAccess) {
    command.program = kSandboxShell;
    command.args = {"-c", command_line};
    command.cwd = folder;
    for (const auto& [name, value] : vars) command.set_env(name, value);
    return command;
  }
  if (!bwrap) {
    return refuse("denied",
                  "Writing in a folder needs bubblewrap with --bind-fd support on Linux; upgrade it, or use full "
                  "access.");
  }
  command.program = bwrap->program.native();
  command.cwd = "/";
  auto handle = local_fs::open(folder);
  if (!handle) {
    if (auto refusal = open_files_refusal(handle.error().code)) return std::unexpected(std::move(*refusal));
    return refuse("denied", "The approved folder could not be opened: " + handle.error().text);
  }
  auto repository = repository_binds(handle->get(), folder, limits);
  if (!repository) return std::unexpected(repository.error());
  auto folder_fd = inherit_descriptor(command, std::move(*handle));
  if (!folder_fd) return std::unexpected(folder_fd.error());
  auto filter = socket_filter();
  if (!filter) return std::unexpected(filter.error());
  auto filter_fd = inherit_descriptor(command, std::move(*filter));
  if (!filter_fd) return std::unexpected(filter_fd.error());
  std::vector<Bind> binds;
  for (auto& [fd, place] : *repository) {
    if (place.hidden) {
      binds.push_back(Bind{-1, std::move(place.rel), false, true, place.file});
      continue;
    }
    auto number = inherit_descriptor(command, std::move(fd));
    if (!number) return std::unexpected(number.error());
    binds.push_back(Bind{*number, std::move(place.rel), place.read_only});
  }
  auto file = argument_file(sandbox_args(*bwrap, *folder_fd, *filter_fd, folder, binds, vars));
  if (!file) return std::unexpected(file.error());
  auto args_fd = inherit_descriptor(command, std::move(*file));
  if (!args_fd) return std::unexpected(args_fd.error());
  command.args = {"--args", std::to_string(*args_fd), "--", kSandboxShell, "-c", command_line};
  // In a mount namespace of its own with private mounts, where that can be had: the sandbox then
  // keeps the grant's mounts as they were when it started, whatever is mounted there meanwhile.
  if (!bwrap->private_mounts.empty()) {
    command.args.insert(command.args.begin(), command.program);
    command.args.insert(command.args.begin(), bwrap->private_mounts.begin() + 1, bwrap->private_mounts.end());
    command.program = bwrap->private_mounts.front();
  }
  command.clear_env = true;
  command.set_env("PATH", kSandboxPath);
  command.set_env("HOME", folder);
  command.set_env("TMPDIR", "/tmp");
  return command;
}

// ---- the runner ----

Task<std::expected<nlohmann::json, Refusal>> shell(std::string folder, Mode mode, nlohmann::json args,
                                                   bool pre_approved, Ask ask) {
  if (mode == Mode::ReadOnly) co_return refuse("read_only", "Commands do not run in a read-only folder.");
  auto line = command_line(args);
  if (!line) co_return refuse("denied", "No command was named.");
  auto vars = variables(args);
  if (mode == Mode::FullAccess && !pre_approved) {
    auto asking = ask(folder, shown_command(*line, vars));
    bool run = co_await std::move(asking);
    if (!run) co_return refuse("denied", "You did not allow that command.");
  }
  const double seconds = timeout_seconds(args);

  // The probe and the folder's opening block: they run on the blocking pool.
  auto preparing = platform::async::blocking(
      [folder, mode, line = *line, vars]() -> std::expected<Command, Refusal> {
        std::optional<Bubblewrap> bwrap;
        if (mode != Mode::FullAccess) {
          auto probed = probe_bwrap();
          if (!probed) {
            if (auto refusal = open_files_refusal(probed.error())) return std::unexpected(std::move(*refusal));
          }
          bwrap = probed.value_or(std::nullopt);
        }
        return sandboxed(folder, mode, line, vars, bwrap);
      });
  auto command = co_await std::move(preparing);
  if (!command) co_return std::unexpected(command.error());
  command->in = Stdio::null;
  command->out = Stdio::pipe;
  command->err = Stdio::pipe;

  auto tree = spawn_tree(std::move(*command));
  if (!tree) co_return std::unexpected(tree.error());
  auto running = run_command(*tree, seconds);
  auto result = co_await std::move(running);
  // `tree` goes out of scope here (or as a cancelled task unwinds) and takes its group with it.
  co_return result;
}

Task<std::expected<nlohmann::json, Refusal>> shell(std::string folder, Mode mode, nlohmann::json args,
                                                   bool pre_approved) {
  return shell(std::move(folder), mode, std::move(args), pre_approved, Ask(allowed));
}

}  // namespace orvane_desktop::local_work
