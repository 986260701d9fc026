// The shortcut views' reasons on a real Wayland desktop (headless sway, with its Xwayland): the
// application as a Wayland client can take no shortcut, and the view says that they are not
// available; on the session's X server the grab is taken, yet the desktop gives X11 keys only to
// a focused X11 window, and the view says that the shortcut works only inside Mirevo's windows.
// Each case runs in a child process of its own, since GTK opens one display per process.

#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/runtime.hpp"
#include "src/companion/shortcuts.hpp"
#include "support/desktop_session.hpp"

using namespace orvane_desktop;

namespace {

// The quick-ask view's problem ("null" for none) as the child saw it under `backend`.
std::string problem_under(const char* backend, const std::string& x_display) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("GDK_BACKEND", backend, 1);
    if (!x_display.empty()) {
      ::setenv("DISPLAY", x_display.c_str(), 1);
      // sway's Xwayland takes clients of sway's own user alone, and sway runs as nobody under root.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    }
    std::string out;
    if (!gtk_init_check(nullptr, nullptr)) {
      out = std::string("GTK cannot open the ") + backend + " display";
    } else {
      platform::main_thread::adopt_current();
      auto env = std::make_shared<shortcuts::Env>();
      env->bindings = std::make_shared<shortcuts::Bindings>();
      env->service = shortcuts::desktop_service();
      // Answered once the session bus has said whether a portal offers shortcuts.
      bool answered = false;
      shortcuts::register_shortcut(env, settings::Action::QuickAsk, "Alt+Space",
                                   [&](platform::Status) { answered = true; });
      while (!answered) g_main_context_iteration(nullptr, TRUE);
      settings::Shortcuts held;
      held.quick_ask = "Alt+Space";
      auto views = shortcuts::views(held, *env->bindings);
      const auto& problem = views[static_cast<std::size_t>(settings::Action::QuickAsk)]["problem"];
      out = problem.is_null() ? "null" : problem.get<std::string>();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST(WaylandShortcuts, TheViewsSayWhatTheDesktopAllows) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_sway(true);
  if (!why.empty()) GTEST_SKIP() << "no headless sway with Xwayland here: " << why;
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(problem_under("wayland", ""),
            "Alt+Space is not available: this Wayland desktop lets no application take a shortcut of its own "
            "(shortcuts work in an X11 session).");
  // Xwayland opens its socket before it takes clients.
  std::string on_x11;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    on_x11 = problem_under("x11", desktop.x_display());
  } while (on_x11 == "GTK cannot open the x11 display" && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(100)), true));
  EXPECT_EQ(on_x11,
            "Alt+Space works only inside Mirevo's windows: this Wayland desktop gives Mirevo the keys only while one "
            "of its windows has the focus.");
}

}  // namespace
