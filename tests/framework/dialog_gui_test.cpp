// Dialogs answered from the test, as a person would: by a button, or by closing the window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

#include "support/gtk_test_helpers.hpp"
#include "framework/dialog.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {


void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collect(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

std::vector<std::string> label_texts(GtkWindow* w, bool* any_markup) {
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(w), all);
  std::vector<std::string> out;
  for (auto* x : all)
    if (GTK_IS_LABEL(x) && gtk_widget_get_visible(x)) {
      out.push_back(gtk_label_get_text(GTK_LABEL(x)));
      if (gtk_label_get_use_markup(GTK_LABEL(x)) || gtk_label_get_use_underline(GTK_LABEL(x))) *any_markup = true;
    }
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gtk_init(nullptr, nullptr); }
};

TEST_F(Dialogs, ConfirmationShowsPlainTextAndCustomButtons) {
  std::optional<bool> answer;
  framework::ask_confirmation({"Allow whole-computer access?", "Agent <b>Bob</b> & co wants _all_ files"},
                              "Allow for this_agent", "Cancel", [&](bool ok) { answer = ok; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Allow whole-computer access?");
  bool markup = false;
  auto texts = label_texts(d, &markup);
  EXPECT_FALSE(markup);
  EXPECT_TRUE(has(texts, "Allow whole-computer access?"));
  EXPECT_TRUE(has(texts, "Agent <b>Bob</b> & co wants _all_ files"));
  EXPECT_TRUE(has(texts, "Allow for this_agent"));
  EXPECT_TRUE(has(texts, "Cancel"));
  EXPECT_FALSE(answer);  // not blocking: nothing answered yet
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
}

TEST_F(Dialogs, ClosingOrCancellingDeclines) {
  for (bool close_window : {true, false}) {
    std::optional<bool> answer;
    framework::ask_confirmation({"Connect?", "x"}, "Connect", "Cancel", [&](bool ok) { answer = ok; });
    GtkWindow* d = open_dialog();
    ASSERT_NE(d, nullptr);
    if (close_window)
      gtk_window_close(d);
    else
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
  }
  bool closed = false;
  framework::show_message({"Chẩn đoán", "Đã lưu tại /tmp/x."}, [&] { closed = true; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  gtk_window_close(d);
  ASSERT_TRUE(pump_until([&] { return closed; }));
}

TEST_F(Dialogs, FolderAndSaveChoosersAnswerPaths) {
  fs::path dir = fs::path(getenv("HOME")) / "projects";
  fs::create_directories(dir / "inner");

  std::optional<std::optional<std::string>> folder;
  framework::choose_folder("Choose the folder for this routine", [&](std::optional<std::string> p) { folder = p; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(gtk_window_get_title(d), "Choose the folder for this routine");
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), (dir / "inner").c_str()));
  pump_for(300);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return folder.has_value(); }));
  EXPECT_EQ(*folder, (dir / "inner").string());

  std::optional<std::optional<std::string>> save;
  framework::choose_save_path("orvane-diagnostics.json", std::nullopt, [&](std::optional<std::string> p) { save = p; });
  d = open_dialog();
  ASSERT_NE(d, nullptr);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
  EXPECT_STREQ(name, "orvane-diagnostics.json");
  g_free(name);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir.c_str());
  pump_for(300);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return save.has_value(); }));
  EXPECT_EQ(*save, (dir / "orvane-diagnostics.json").string());

  save.reset();
  framework::choose_save_path("x.json", "Save", [&](std::optional<std::string> p) { save = p; });
  d = open_dialog();
  ASSERT_NE(d, nullptr);
  gtk_window_close(d);
  ASSERT_TRUE(pump_until([&] { return save.has_value(); }));
  EXPECT_FALSE(*save);
}

}  // namespace
