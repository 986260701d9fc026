// The question before an unsandboxed command, answered in the real dialog as a person would.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gtk_test_helpers.hpp"
#include "platform/async.hpp"
#include "platform/runtime.hpp"
#include "src/local_work/shell.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;
namespace async = platform::async;
namespace fs = std::filesystem;
namespace lw = orvane_desktop::local_work;
using nlohmann::json;
using Outcome = std::expected<json, lw::Refusal>;

namespace {


void collect(GtkWidget* w, std::vector<std::string>& labels) {
  if (GTK_IS_LABEL(w) && gtk_widget_get_visible(w)) labels.push_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collect(GTK_WIDGET(l->data), labels);
    g_list_free(kids);
  }
}

// One call of the runner on the runtime; its outcome lands here.
struct Call {
  std::mutex m;
  std::optional<Outcome> outcome;
  std::optional<Outcome> take() {
    std::lock_guard lock(m);
    return outcome;
  }
};

async::TaskHandle start(std::shared_ptr<Call> call, std::string folder, std::string command) {
  return async::spawn_task([](std::shared_ptr<Call> call, std::string folder, std::string command) -> async::Task<void> {
    auto running = lw::shell(folder, lw::Mode::FullAccess, json{{"command", command}, {"env", {{"A", "1 2"}}}}, false);
    auto outcome = co_await std::move(running);
    std::lock_guard lock(call->m);
    call->outcome = std::move(outcome);
  }(std::move(call), std::move(folder), std::move(command)));
}

class Question : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::main_thread::adopt_current();
  }
  void SetUp() override {
    char pattern[] = "/var/tmp/orvane-question.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  fs::path work;
};

TEST_F(Question, RunRunsTheCommandShownAsPlainText) {
  auto call = std::make_shared<Call>();
  auto task = start(call, work.string(), "touch made; echo '<b>x</b>'");
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Allow this command?");
  GtkMessageType type = GTK_MESSAGE_OTHER;
  g_object_get(d, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  std::vector<std::string> labels;
  collect(GTK_WIDGET(d), labels);
  auto has = [&](const std::string& s) { return std::find(labels.begin(), labels.end(), s) != labels.end(); };
  EXPECT_TRUE(has("Your agent wants to run, in " + work.string() + ":\n\nA='1 2' touch made; echo '<b>x</b>'"));
  EXPECT_TRUE(has("Run"));
  EXPECT_TRUE(has("Don't run"));
  EXPECT_FALSE(call->take()) << "the command waits for the answer";
  EXPECT_FALSE(fs::exists(work / "made"));

  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return call->take().has_value(); }));
  auto outcome = *call->take();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ((*outcome)["exit_code"], 0);
  EXPECT_TRUE(fs::exists(work / "made"));
}

TEST_F(Question, DontRunOrClosingRefuses) {
  for (bool close_window : {false, true}) {
    auto call = std::make_shared<Call>();
    auto task = start(call, work.string(), "touch made");
    GtkWindow* d = open_dialog();
    ASSERT_NE(d, nullptr);
    if (close_window) {
      gtk_window_close(d);
    } else {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    }
    ASSERT_TRUE(pump_until([&] { return call->take().has_value(); }));
    auto outcome = *call->take();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), lw::Refusal::make("denied", "You did not allow that command."));
  }
  EXPECT_FALSE(fs::exists(work / "made"));
}

TEST_F(Question, AnAnswerAfterTheCallWasCancelledRunsNothing) {
  auto call = std::make_shared<Call>();
  auto task = start(call, work.string(), "touch made");
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  task.abort();
  bool stopped = false;
  async::spawn([](async::TaskHandle task, bool& stopped) -> async::Task<void> {
    co_await task.stopped();
    platform::main_thread::post([&stopped] { stopped = true; });
  }(task, stopped));
  ASSERT_TRUE(pump_until([&] { return stopped; }));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  pump_for(200);
  EXPECT_FALSE(call->take());
  EXPECT_FALSE(fs::exists(work / "made"));
}

}  // namespace
