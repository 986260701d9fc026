// Plays the application for the process tests that kill it: starts one command through the
// process layer, prints "started CHILD SELF THREAD" (the child's process id, its own and the id of
// the thread that started the child) and then keeps the child until it is killed, until SIGUSR1
// asks it to end as an application quits (exit, the child not dropped), or for two minutes at
// most.
//
//   process_holder own|none [thread] -- PROGRAM [ARG…]
//
// With "thread" the command is started on a thread of its own that has ended by the time the
// line is printed.

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace proc = platform::process;

int main(int argc, char** argv) {
  int at = 1;
  if (at >= argc) return 2;
  const proc::Group group = std::strcmp(argv[at++], "own") == 0 ? proc::Group::own : proc::Group::none;
  const bool on_thread = at < argc && std::strcmp(argv[at], "thread") == 0;
  if (on_thread) ++at;
  if (at >= argc || std::strcmp(argv[at++], "--") != 0 || at >= argc) return 2;
  proc::Command command;
  command.program = argv[at++];
  for (; at < argc; ++at) command.args.emplace_back(argv[at]);
  command.in = command.out = proc::Stdio::null;

  std::optional<platform::Result<proc::Child>> child;
  long thread = ::syscall(SYS_gettid);
  auto start = [&] {
    thread = ::syscall(SYS_gettid);
    child = proc::Child::start(std::move(command), group);
  };
  if (on_thread) {
    std::thread(start).join();
  } else {
    start();
  }
  if (!*child) {
    std::printf("failed %s\n", (*child).error().c_str());
    return 1;
  }
  static volatile std::sig_atomic_t quit = 0;
  std::signal(SIGUSR1, [](int) { quit = 1; });
  std::printf("started %d %d %ld\n", (**child).pid(), static_cast<int>(::getpid()), thread);
  std::fflush(stdout);
  ::alarm(120);
  while (!quit) ::pause();
  std::exit(0);
}
