// The application object: managed state, the main-thread hop, exit status, and a failing set-up.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "framework/app.hpp"
#include "gui_support.hpp"
#include "platform/runtime.hpp"

namespace {

using framework::App;

struct Counter {
  int value = 0;
};
struct Other {
  std::string name;
};

TEST(App, ManagedStateIsRegisteredOnceAndFetchedByType) {
  App app(gui::context());
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));  // the first one stays
  EXPECT_EQ(app.state<Counter>()->value, 1);
  EXPECT_EQ(app.state<Other>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Other>(Other{"x"})));

  // Fetched from other threads as well.
  std::atomic<int> seen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { seen += app.state<Counter>() == first ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, 4);
}

TEST(App, MainThreadHopFromAWorkerAndFromTheMainThread) {
  gui::run_app(gui::context(), [](App&) {
    EXPECT_TRUE(framework::is_main_thread());
    bool ran_inline = false;
    framework::on_main([&] { ran_inline = true; });
    EXPECT_TRUE(ran_inline);  // no deadlock and no delay on the main thread itself

    std::atomic<bool> on_main_thread{false}, done{false};
    std::thread worker([&] {
      EXPECT_FALSE(framework::is_main_thread());
      framework::on_main([&] {
        on_main_thread = framework::is_main_thread();
        done = true;
      });
    });
    worker.join();
    ASSERT_TRUE(gui::spin_until([&] { return done.load(); }, 5));
    EXPECT_TRUE(on_main_thread);
  });
}

TEST(App, RunReturnsTheExitStatusAndLaunchArguments) {
  App app(gui::context());
  std::vector<std::string> args;
  app.on_ready([&](App& a) -> platform::Status {
    args = a.launch().args;
    std::thread([&a] { a.exit(7); }).detach();  // exit is safe from any thread
    return {};
  });
  char p[] = "prog", x[] = "--server", y[] = "https://a.test";
  char* argv[] = {p, x, y, nullptr};
  EXPECT_EQ(app.run(3, argv), 7);
  EXPECT_EQ(args, (std::vector<std::string>{"--server", "https://a.test"}));
  EXPECT_EQ(app.paths().config_dir()->filename(), app.context().config.identifier);
}

// The shells match windows to the desktop entry named by the identifier: by the Wayland app id,
// which GTK takes from the program name, and by WM_CLASS, whose halves are the name and class.
TEST(App, TheWindowsAreNamedByTheIdentifier) {
  gui::run_app(gui::context(), [](App& app) {
    const std::string& id = app.context().config.identifier;
    EXPECT_EQ(std::string(g_get_prgname()), id);
    EXPECT_EQ(std::string(gdk_get_program_class()), id);
  });
}

TEST(App, NoWindowUntilCodeMakesOne) {
  gui::run_app(gui::context(), [](App& app) {
    EXPECT_TRUE(app.windows().empty());
    EXPECT_TRUE(app.webviews().empty());
  });
}

[[noreturn]] void run_failing_setup() {
  App app(gui::context());
  app.on_ready([](App&) -> platform::Status { return platform::fail("The tray could not be made."); });
  char p[] = "prog";
  char* argv[] = {p, nullptr};
  std::exit(app.run(1, argv));
}

TEST(AppDeathTest, AFailingSetUpEndsStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_failing_setup(), testing::ExitedWithCode(1), "Failed to setup app: The tray could not be made.");
}

// The failure hook (the crash log's, in the application) hears of a set-up that fails or throws.
[[noreturn]] void run_hooked_setup(bool throws) {
  platform::runtime::set_failure_hook([](std::exception_ptr failure, std::string_view label, std::source_location where) {
    std::string what;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::fprintf(stderr, "hooked %s; %s; %s\n", std::string(label).c_str(), what.c_str(), where.file_name());
  });
  App app(gui::context());
  app.on_ready([throws](App&) -> platform::Status {
    if (throws) throw std::runtime_error("set-up threw");
    return platform::fail("The tray could not be made.");
  });
  char p[] = "prog";
  char* argv[] = {p, nullptr};
  std::exit(app.run(1, argv));
}

TEST(AppDeathTest, AFailedOrThrowingSetUpReachesTheFailureHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_hooked_setup(false), testing::ExitedWithCode(1),
              "hooked Failed to setup app; The tray could not be made\\.; .*framework/src/app\\.cpp");
  EXPECT_EXIT(run_hooked_setup(true), testing::ExitedWithCode(1),
              "hooked Failed to setup app; set-up threw; .*framework/src/app\\.cpp");
}

}  // namespace
