#include "framework/dialog.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <vector>

namespace framework {
namespace {

GtkMessageType type_of(MessageKind k) {
  switch (k) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// The application's window a dialog belongs to, so that the desktop shows it over that window
// (and a Wayland compositor, which places no parentless window where asked, centres it there):
// the last focused of its ordinary windows that is shown, not a companion or a panel.
GtkWindow* dialog_parent() {
  GApplication* app = g_application_get_default();
  GtkWindow* found = nullptr;
  if (app && GTK_IS_APPLICATION(app)) {
    // Most recently focused first.
    for (GList* l = gtk_application_get_windows(GTK_APPLICATION(app)); l && !found; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      if (gtk_widget_get_visible(GTK_WIDGET(w)) && !gtk_window_get_skip_taskbar_hint(w) &&
          gtk_window_get_decorated(w) && !GTK_IS_DIALOG(w))
        found = w;
    }
  }
  return found;
}

void give_parent(GtkWidget* dialog) {
  if (GtkWindow* parent = dialog_parent()) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  }
}

// A message dialog with the title as its heading and the message below it, both plain text.
GtkWidget* message_dialog(const MessageDialog& d, bool keep_above = true) {
  const std::string& heading = d.title.empty() ? d.message : d.title;
  GtkWidget* w = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), type_of(d.kind), GTK_BUTTONS_NONE,
                                        "%s", heading.c_str());
  give_parent(w);
  if (!d.title.empty() && !d.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(w), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(w), d.title.c_str());
  if (keep_above) gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  return w;
}

// A button whose label is shown as written (no mnemonic underscores).
GtkWidget* add_button(GtkWidget* dialog, const std::string& label, int response) {
  GtkWidget* b = gtk_button_new_with_label(label.c_str());
  gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);
  gtk_widget_set_can_default(b, TRUE);
  gtk_widget_show(b);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), b, response);
  return b;
}

// Takes a dialog off the screen, then calls `then` once it is gone from it: where the X server
// composites nothing, once the application's windows it covered have drawn themselves again, for
// they show the dialog's pixels until then (exposed.cpp), and what reads the screen right after
// an answer (a screenshot) would see the question.
struct Uncovering {
  struct Beneath {
    Uncovering* owner = nullptr;
    GtkWidget* widget = nullptr;
    GdkFrameClock* clock = nullptr;
    gulong draw = 0, paint = 0;
    bool drawn = false, done = false;
  };
  GdkDisplay* display = nullptr;
  std::function<void()> then;
  std::vector<std::unique_ptr<Beneath>> beneath;
  guint bound = 0;
};

// A window that takes longer than this to draw does not hold the answer back any longer.
constexpr guint kDrawnWithinMs = 1000;

void uncovered(Uncovering* u) {
  for (auto& b : u->beneath) {
    g_signal_handler_disconnect(b->widget, b->draw);
    g_signal_handler_disconnect(b->clock, b->paint);
    g_object_unref(b->clock);
    g_object_unref(b->widget);
  }
  if (u->bound) g_source_remove(u->bound);
  // What they drew has reached the X server.
  gdk_display_sync(u->display);
  auto then = std::move(u->then);
  g_object_unref(u->display);
  delete u;
  then();
}

gboolean on_beneath_draw(GtkWidget*, cairo_t*, gpointer data) {
  static_cast<Uncovering::Beneath*>(data)->drawn = true;
  return FALSE;
}

void on_beneath_painted(GdkFrameClock*, gpointer data) {
  auto* b = static_cast<Uncovering::Beneath*>(data);
  if (!b->drawn || b->done) return;
  b->done = true;
  Uncovering* u = b->owner;
  for (const auto& other : u->beneath)
    if (!other->done) return;
  uncovered(u);
}

bool overlap(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The application's shown windows beneath the dialog that it overlaps, on an X screen that
// composites nothing (elsewhere the screen keeps every window's picture). Beneath by the window
// manager's stacking; without one, every window it overlaps.
std::vector<GtkWidget*> covered_by(GtkWidget* dialog) {
  std::vector<GtkWidget*> out;
#ifdef GDK_WINDOWING_X11
  GdkWindow* own = gtk_widget_get_window(dialog);
  if (!own || !GDK_IS_X11_WINDOW(own) || !gtk_widget_get_mapped(dialog)) return out;
  GdkScreen* screen = gtk_widget_get_screen(dialog);
  if (gdk_screen_is_composited(screen)) return out;
  GdkRectangle area;
  gdk_window_get_frame_extents(own, &area);
  std::vector<GdkWindow*> candidates;
  GList* stack = gdk_screen_get_window_stack(screen);  // bottom to top
  bool stacked = false;
  for (GList* l = stack; l; l = l->next) {
    if (l->data == own) stacked = true;
    if (!stacked) candidates.push_back(static_cast<GdkWindow*>(l->data));
  }
  if (!stacked) {
    candidates.clear();
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next)
      if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(l->data))) candidates.push_back(w);
    g_list_free(toplevels);
  }
  for (GdkWindow* w : candidates) {
    gpointer data = nullptr;
    gdk_window_get_user_data(w, &data);
    if (!data || !GTK_IS_WINDOW(data) || data == dialog || !gtk_widget_get_mapped(GTK_WIDGET(data))) continue;
    GdkRectangle frame;
    gdk_window_get_frame_extents(w, &frame);
    if (overlap(area, frame)) out.push_back(GTK_WIDGET(data));
  }
  g_list_free_full(stack, g_object_unref);
#else
  (void)dialog;
#endif
  return out;
}

void leave_screen(GtkWidget* dialog, std::function<void()> then) {
  auto* u = new Uncovering{};
  u->display = GDK_DISPLAY(g_object_ref(gtk_widget_get_display(dialog)));
  u->then = std::move(then);
  for (GtkWidget* widget : covered_by(dialog)) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (!clock) continue;
    auto b = std::make_unique<Uncovering::Beneath>();
    b->owner = u;
    b->widget = GTK_WIDGET(g_object_ref(widget));
    b->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    b->draw = g_signal_connect(widget, "draw", G_CALLBACK(on_beneath_draw), b.get());
    b->paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_beneath_painted), b.get());
    u->beneath.push_back(std::move(b));
  }
  gtk_widget_destroy(dialog);
  // The server has unmapped it and sent the windows beneath their exposures.
  gdk_display_sync(u->display);
  if (u->beneath.empty()) {
    uncovered(u);
    return;
  }
  u->bound = g_timeout_add(kDrawnWithinMs, [](gpointer data) -> gboolean {
    auto* u = static_cast<Uncovering*>(data);
    u->bound = 0;
    uncovered(u);
    return G_SOURCE_REMOVE;
  }, u);
}

template <class F>
void on_response(GtkWidget* dialog, F handler) {
  auto* h = new F(std::move(handler));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        F f = std::move(*static_cast<F*>(data));
        // Answer once: a dialog may see more than one response (close, then destroy).
        g_signal_handlers_disconnect_by_data(d, data);
        leave_screen(GTK_WIDGET(d), [f = std::move(f), response]() mutable { f(response); });
      }),
      h, +[](gpointer data, GClosure*) { delete static_cast<F*>(data); }, static_cast<GConnectFlags>(0));
}

}  // namespace

void show_message(MessageDialog dialog, std::function<void()> done) {
  GtkWidget* w = message_dialog(dialog);
  add_button(w, "OK", GTK_RESPONSE_OK);
  on_response(w, [done = std::move(done)](int) {
    if (done) done();
  });
  gtk_widget_show(w);
}

void ask_confirmation(MessageDialog dialog, std::string ok_label, std::string cancel_label,
                      std::function<void(bool)> done) {
  GtkWidget* w = message_dialog(dialog);
  add_button(w, cancel_label, GTK_RESPONSE_CANCEL);
  add_button(w, ok_label, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
  on_response(w, [done = std::move(done)](int response) {
    if (done) done(response == GTK_RESPONSE_OK);
  });
  gtk_widget_show(w);
}

void ask_to_grant(MessageDialog dialog, std::string grant_label, std::string refuse_label,
                  std::function<void(bool)> done) {
  GtkWidget* w = message_dialog(dialog, false);
  GtkWidget* refuse = add_button(w, refuse_label, GTK_RESPONSE_CANCEL);
  add_button(w, grant_label, GTK_RESPONSE_OK);
  // A stray Enter (typed into another window just as the question appears) must not grant.
  gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(refuse);
  on_response(w, [done = std::move(done)](int response) {
    if (done) done(response == GTK_RESPONSE_OK);
  });
  gtk_widget_show(w);
  gtk_widget_grab_focus(refuse);
}

namespace {
void file_dialog(GtkFileChooserAction action, const std::string& title, const char* accept,
                 const std::optional<std::string>& suggested, std::function<void(std::optional<std::string>)> done) {
  GtkWidget* w = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                             GTK_RESPONSE_ACCEPT, nullptr);
  give_parent(w);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(w), TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(w), TRUE);
    if (suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(w), suggested->c_str());
  }
  // A folder chooser grants what it answers: Enter (also in the location field) cancels there.
  const bool grants = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  gtk_dialog_set_default_response(GTK_DIALOG(w), grants ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  // Read the answer before the dialog goes.
  auto* slot = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect_data(
      w, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto f = std::move(*static_cast<std::function<void(std::optional<std::string>)>*>(data));
        g_signal_handlers_disconnect_by_data(d, data);
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = p;
            g_free(p);
          }
        }
        gtk_widget_destroy(GTK_WIDGET(d));
        if (f) f(path);
      }),
      slot, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(w);
  // The chooser makes its accept button the default when it is mapped: make it the refusal again.
  if (grants) gtk_dialog_set_default_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
}
}  // namespace

void choose_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "_Select", std::nullopt, std::move(done));
}

void choose_save_path(std::string suggested_name, std::optional<std::string> title,
                      std::function<void(std::optional<std::string>)> done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title.value_or(""), "_Save", suggested_name, std::move(done));
}

}  // namespace framework
