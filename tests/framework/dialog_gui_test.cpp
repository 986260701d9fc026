// Dialogs answered from the test, as a person would: by a button, or by closing the window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "support/gtk_test_helpers.hpp"
#include "framework/dialog.hpp"
#include "support/gio_test_helpers.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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

// The dialog's button with that label.
GtkWidget* button_labelled(GtkWindow* w, const std::string& label) {
  std::vector<GtkWidget*> all;
  collect(GTK_WIDGET(w), all);
  for (auto* x : all)
    if (GTK_IS_BUTTON(x) && gtk_button_get_label(GTK_BUTTON(x)) && label == gtk_button_get_label(GTK_BUTTON(x))) return x;
  return nullptr;
}

std::string xid(GtkWindow* w) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))));
}

// Whether the window asks the window manager to keep it above the others (_NET_WM_STATE_ABOVE).
bool asks_to_stay_above(GtkWindow* w) {
  Display* d = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(GTK_WIDGET(w)));
  Atom state = XInternAtom(d, "_NET_WM_STATE", False), above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w))), state, 0, 64, False,
                         XA_ATOM, &type, &format, &count, &left, &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == above;
    XFree(data);
  }
  return found;
}

// A key typed as a person types it: the X server delivers it to the focused dialog.
void type_key(GtkWindow* w, const char* key) {
  xdotool({"windowfocus", "--sync", xid(w)});
  pump_for(100);
  xdotool({"key", key});
}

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

// A dialog belongs to the application's ordinary window, so that the desktop shows it over that
// window (a Wayland compositor places a parentless one anywhere): not to a panel or a companion
// shown after it, nor to a window that is hidden.
TEST_F(Dialogs, ADialogOpensOverTheApplicationsWindow) {
  GtkApplication* app = gtk_application_new("app.mirevo.desktop.dialogtest", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
  g_application_set_default(G_APPLICATION(app));
  GtkWidget* console = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* hidden = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(panel), TRUE);
  for (GtkWidget* w : {console, hidden, panel}) gtk_application_add_window(app, GTK_WINDOW(w));
  gtk_widget_show(console);
  gtk_widget_show(panel);
  pump_for(100);

  bool closed = false;
  framework::show_message({"Chẩn đoán", "Đã lưu tại /tmp/x."}, [&] { closed = true; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(d), GTK_WINDOW(console));
  gtk_window_close(d);
  ASSERT_TRUE(pump_until([&] { return closed; }));

  for (GtkWidget* w : {console, hidden, panel}) gtk_widget_destroy(w);
  g_application_set_default(nullptr);
  g_object_unref(app);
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

// A question that grants something: the refusal is what Enter, Escape and closing answer; only the
// granting button grants. The labels stay as given.
TEST_F(Dialogs, AGrantingQuestionRefusesUnlessTheGrantingButtonIsPressed) {
  enum class Way { enter, escape, close, refuse_button, grant_button };
  struct Case {
    Way way;
    bool granted;
  } cases[] = {{Way::enter, false},  {Way::escape, false},       {Way::close, false},
               {Way::refuse_button, false}, {Way::grant_button, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.way));
    std::optional<bool> answer;
    framework::ask_to_grant({"Allow this command?", "Your agent wants to run, in /tmp:\n\nrm -rf x", framework::MessageKind::warning},
                            "Run", "Don't run", [&](bool run) { answer = run; });
    GtkWindow* d = open_dialog();
    ASSERT_NE(d, nullptr);
    pump_for(100);
    GtkWidget* refuse = button_labelled(d, "Don't run");
    GtkWidget* grant = button_labelled(d, "Run");
    ASSERT_NE(refuse, nullptr);
    ASSERT_NE(grant, nullptr);
    // What the dialog itself holds as its default and its focus.
    EXPECT_EQ(gtk_window_get_default_widget(d), refuse);
    EXPECT_EQ(gtk_dialog_get_response_for_widget(GTK_DIALOG(d), refuse), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(gtk_window_get_focus(d), refuse);
    EXPECT_FALSE(asks_to_stay_above(d));
    switch (c.way) {
      case Way::enter: type_key(d, "Return"); break;
      case Way::escape: type_key(d, "Escape"); break;
      case Way::close: gtk_window_close(d); break;
      case Way::refuse_button: gtk_button_clicked(GTK_BUTTON(refuse)); break;
      case Way::grant_button: gtk_button_clicked(GTK_BUTTON(grant)); break;
    }
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, c.granted);
    pump_for(100);
  }
}

TEST_F(Dialogs, AQuestionThatGrantsNothingKeepsItsFirstButtonAsDefault) {
  std::optional<bool> answer;
  framework::ask_confirmation({"Restart?", "x"}, "Restart", "Later", [&](bool ok) { answer = ok; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gtk_window_get_default_widget(d), button_labelled(d, "Restart"));
  EXPECT_TRUE(asks_to_stay_above(d));
  gtk_window_close(d);
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  EXPECT_FALSE(*answer);
}

// Choosing a folder grants it: Enter in the chooser cancels, it does not choose.
TEST_F(Dialogs, EnterInTheFolderChooserChoosesNothing) {
  fs::path dir = fs::path(getenv("HOME")) / "granted-by-enter";
  fs::create_directories(dir);
  std::optional<std::optional<std::string>> folder;
  framework::choose_folder("Choose the folder your agents may work in",
                           [&](std::optional<std::string> p) { folder = p; });
  GtkWindow* d = open_dialog();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), dir.c_str()));
  pump_for(300);
  EXPECT_EQ(gtk_dialog_get_response_for_widget(GTK_DIALOG(d), gtk_window_get_default_widget(d)), GTK_RESPONSE_CANCEL);
  // Enter in the location field asks the dialog for its default response.
  GtkWidget* focus = gtk_window_get_focus(d);
  type_key(d, "Return");
  pump_until([&] { return folder.has_value(); }, 1500);
  if (!folder) {
    // Enter went to the folder list, which opens a folder; it still chose nothing.
    std::cerr << "Enter went to " << (focus ? G_OBJECT_TYPE_NAME(focus) : "nothing") << '\n';
    gtk_window_close(d);
    ASSERT_TRUE(pump_until([&] { return folder.has_value(); }));
  }
  EXPECT_FALSE(*folder);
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
  framework::choose_save_path("mirevo-diagnostics.json", std::nullopt, [&](std::optional<std::string> p) { save = p; });
  d = open_dialog();
  ASSERT_NE(d, nullptr);
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(d));
  EXPECT_STREQ(name, "mirevo-diagnostics.json");
  g_free(name);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), dir.c_str());
  pump_for(300);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return save.has_value(); }));
  EXPECT_EQ(*save, (dir / "mirevo-diagnostics.json").string());

  save.reset();
  framework::choose_save_path("x.json", "Save", [&](std::optional<std::string> p) { save = p; });
  d = open_dialog();
  ASSERT_NE(d, nullptr);
  gtk_window_close(d);
  ASSERT_TRUE(pump_until([&] { return save.has_value(); }));
  EXPECT_FALSE(*save);
}

}  // namespace
