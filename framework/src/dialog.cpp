#include "framework/dialog.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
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

// Takes a dialog off the screen, then calls `then` once it is gone from it. Where the X server
// composites nothing, a window it covered shows the dialog's pixels until it draws itself again
// (ours, exposed.cpp, as another program's), and what reads the screen right after an answer (a
// screenshot) would see the question: `then` waits until the application's windows beneath have
// drawn a frame and the dialog's own pixels are gone from where it stood, whoever draws there.
struct Uncovering {
  struct Beneath {
    Uncovering* owner = nullptr;
    GtkWidget* widget = nullptr;
    GdkFrameClock* clock = nullptr;
    gulong draw = 0, paint = 0;
    bool drawn = false, done = false;
  };
  // What the screen showed where the dialog stood, just before it went.
  struct Ink {
    GdkScreen* screen = nullptr;
    GdkRectangle area{};                 // in the root window
    std::vector<std::uint32_t> shown;    // 0xRRGGBB, row by row at the screen's scale
    std::vector<std::size_t> at;         // where the dialog's own pixels are: not its background
  };
  GdkDisplay* display = nullptr;
  std::function<void()> then;
  std::vector<std::unique_ptr<Beneath>> beneath;
  std::unique_ptr<Ink> ink;  // none once gone, or where nothing keeps it
  guint bound = 0, look = 0;
};

// A window that takes longer than this to draw does not hold the answer back any longer.
constexpr guint kDrawnWithinMs = 1000;
// How often the screen is read again where the dialog stood, about once a frame.
constexpr guint kLookEveryMs = 16;

void uncovered(Uncovering* u) {
  for (auto& b : u->beneath) {
    g_signal_handler_disconnect(b->widget, b->draw);
    g_signal_handler_disconnect(b->clock, b->paint);
    g_object_unref(b->clock);
    g_object_unref(b->widget);
  }
  if (u->bound) g_source_remove(u->bound);
  if (u->look) g_source_remove(u->look);
  // What they drew has reached the X server.
  gdk_display_sync(u->display);
  auto then = std::move(u->then);
  g_object_unref(u->display);
  delete u;
  then();
}

void uncovered_once_all_gone(Uncovering* u) {
  if (u->ink) return;
  for (const auto& b : u->beneath)
    if (!b->done) return;
  uncovered(u);
}

gboolean on_beneath_draw(GtkWidget*, cairo_t*, gpointer data) {
  static_cast<Uncovering::Beneath*>(data)->drawn = true;
  return FALSE;
}

void on_beneath_painted(GdkFrameClock*, gpointer data) {
  auto* b = static_cast<Uncovering::Beneath*>(data);
  if (!b->drawn || b->done) return;
  b->done = true;
  uncovered_once_all_gone(b->owner);
}

bool overlap(const GdkRectangle& a, const GdkRectangle& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Whether the dialog stands on an X screen that composites nothing (elsewhere the screen keeps
// every window's picture).
bool on_bare_x_screen(GtkWidget* dialog) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* own = gtk_widget_get_window(dialog);
  return own && GDK_IS_X11_WINDOW(own) && gtk_widget_get_mapped(dialog) &&
         !gdk_screen_is_composited(gtk_widget_get_screen(dialog));
#else
  (void)dialog;
  return false;
#endif
}

// The desktop's windows stacked beneath the dialog and above it, by the window manager's
// stacking (bottom to top); without one, none is known to be above it.
struct Stacked {
  std::vector<GdkWindow*> beneath, above;
  bool known = false;      // the window manager stacks the dialog
  GList* stack = nullptr;  // holds them
  Stacked() = default;
  Stacked(const Stacked&) = delete;
  Stacked& operator=(const Stacked&) = delete;
  ~Stacked() { g_list_free_full(stack, g_object_unref); }
};

void stacked_around(GtkWidget* dialog, Stacked& out) {
  GdkWindow* own = gtk_widget_get_window(dialog);
  out.stack = gdk_screen_get_window_stack(gtk_widget_get_screen(dialog));
  bool passed = false;
  for (GList* l = out.stack; l; l = l->next) {
    auto* w = static_cast<GdkWindow*>(l->data);
    if (w == own) {
      passed = true;
      continue;
    }
    (passed ? out.above : out.beneath).push_back(w);
  }
  out.known = passed;
  if (!passed) {
    out.above.clear();
    out.beneath.clear();
  }
}

// The application's shown windows beneath the dialog that it overlaps: beneath by the window
// manager's stacking; without one, every one it overlaps.
std::vector<GtkWidget*> covered_by(GtkWidget* dialog, const Stacked& stacked) {
  std::vector<GtkWidget*> out;
  GdkWindow* own = gtk_widget_get_window(dialog);
  GdkRectangle area;
  gdk_window_get_frame_extents(own, &area);
  std::vector<GdkWindow*> candidates = stacked.beneath;
  if (!stacked.known) {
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
  return out;
}

// What the screen shows over an area of the root window, 0xRRGGBB row by row at the screen's
// scale (`scale` set to it); empty when it cannot be read.
std::vector<std::uint32_t> screen_pixels(GdkScreen* screen, const GdkRectangle& area, int* scale = nullptr) {
  std::vector<std::uint32_t> out;
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(gdk_screen_get_root_window(screen), area.x, area.y, area.width, area.height);
  if (!shot) return out;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  if (gdk_pixbuf_get_bits_per_sample(shot) == 8 && channels >= 3) {
    out.reserve(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
        out.push_back(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
      }
  }
  if (scale) *scale = area.width > 0 ? std::max(1, w / area.width) : 1;
  g_object_unref(shot);
  return out;
}

// The dialog as the screen shows it, where no window above it stands; none where it cannot be
// read or shows nothing of its own.
std::unique_ptr<Uncovering::Ink> ink_of(GtkWidget* dialog, const Stacked& stacked) {
  auto ink = std::make_unique<Uncovering::Ink>();
  ink->screen = gtk_widget_get_screen(dialog);
  GdkRectangle frame;
  gdk_window_get_frame_extents(gtk_widget_get_window(dialog), &frame);
  const GdkRectangle screen{0, 0, gdk_window_get_width(gdk_screen_get_root_window(ink->screen)),
                            gdk_window_get_height(gdk_screen_get_root_window(ink->screen))};
  if (!gdk_rectangle_intersect(&frame, &screen, &ink->area)) return nullptr;
  int scale = 1;
  ink->shown = screen_pixels(ink->screen, ink->area, &scale);
  const int w = ink->area.width * scale, h = ink->area.height * scale;
  if (ink->shown.size() != static_cast<std::size_t>(w) * h) return nullptr;
  // Its background is the colour it shows most.
  std::unordered_map<std::uint32_t, std::size_t> seen;
  std::uint32_t background = 0;
  std::size_t most = 0;
  for (std::uint32_t p : ink->shown)
    if (++seen[p] > most) most = seen[p], background = p;
  std::vector<GdkRectangle> over;
  for (GdkWindow* w : stacked.above) {
    if (!gdk_window_is_visible(w)) continue;
    GdkRectangle r;
    gdk_window_get_frame_extents(w, &r);
    if (overlap(r, ink->area)) over.push_back(r);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      if (ink->shown[i] == background) continue;
      const int rx = ink->area.x + x / scale, ry = ink->area.y + y / scale;
      bool hidden = false;
      for (const auto& r : over) hidden = hidden || (rx >= r.x && rx < r.x + r.width && ry >= r.y && ry < r.y + r.height);
      if (!hidden) ink->at.push_back(i);
    }
  if (ink->at.empty()) return nullptr;
  return ink;
}

// Whether the dialog's pixels still stand where it stood: more than a few of them (what is
// beneath may share a pixel here and there). One that cannot be read again holds nothing back.
bool still_shown(const Uncovering::Ink& ink) {
  const auto now = screen_pixels(ink.screen, ink.area);
  if (now.size() != ink.shown.size()) return false;
  std::size_t standing = 0;
  for (std::size_t i : ink.at) standing += now[i] == ink.shown[i];
  return standing * 20 > ink.at.size();
}

gboolean look_again(gpointer data) {
  auto* u = static_cast<Uncovering*>(data);
  if (still_shown(*u->ink)) return G_SOURCE_CONTINUE;
  u->look = 0;  // this source is going
  u->ink.reset();
  uncovered_once_all_gone(u);
  return G_SOURCE_REMOVE;
}

void leave_screen(GtkWidget* dialog, bool drawn, std::function<void()> then) {
  auto* u = new Uncovering{};
  u->display = GDK_DISPLAY(g_object_ref(gtk_widget_get_display(dialog)));
  u->then = std::move(then);
  if (on_bare_x_screen(dialog)) {
    Stacked stacked;
    stacked_around(dialog, stacked);
    // A dialog answered before it was ever drawn left nothing of its own on the screen.
    if (drawn) u->ink = ink_of(dialog, stacked);
    for (GtkWidget* widget : covered_by(dialog, stacked)) {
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
  }
  gtk_widget_destroy(dialog);
  // The server has unmapped it and sent the windows beneath their exposures; where it fills
  // them with their background (the root window's), the dialog is gone already.
  gdk_display_sync(u->display);
  if (u->ink && !still_shown(*u->ink)) u->ink.reset();
  if (u->beneath.empty() && !u->ink) {
    uncovered(u);
    return;
  }
  if (u->ink) u->look = g_timeout_add(kLookEveryMs, look_again, u);
  u->bound = g_timeout_add(kDrawnWithinMs, [](gpointer data) -> gboolean {
    auto* u = static_cast<Uncovering*>(data);
    u->bound = 0;
    uncovered(u);
    return G_SOURCE_REMOVE;
  }, u);
}

constexpr const char* kDrawnKey = "orvane-dialog-drawn";

template <class F>
void on_response(GtkWidget* dialog, F handler) {
  g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget* d, cairo_t*, gpointer) -> gboolean {
    g_object_set_data(G_OBJECT(d), kDrawnKey, GINT_TO_POINTER(1));
    return FALSE;
  }), nullptr);
  auto* h = new F(std::move(handler));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        F f = std::move(*static_cast<F*>(data));
        // Answer once: a dialog may see more than one response (close, then destroy).
        g_signal_handlers_disconnect_by_data(d, data);
        const bool drawn = g_object_get_data(G_OBJECT(d), kDrawnKey) != nullptr;
        leave_screen(GTK_WIDGET(d), drawn, [f = std::move(f), response]() mutable { f(response); });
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
