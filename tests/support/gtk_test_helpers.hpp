#pragma once
// Helpers for tests that drive real GTK windows under Xvfb.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "support/gio_test_helpers.hpp"

namespace test_support {

// Runs xdotool to its end while the main loop keeps serving (grabs, windows).
inline void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  bool done = false;
  ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr,
                            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                            nullptr, &pid, nullptr));
  g_child_watch_add(pid, [](GPid p, gint, gpointer d) { *static_cast<bool*>(d) = true; g_spawn_close_pid(p); }, &done);
  ASSERT_TRUE(pump_until([&] { return done; }));
}

// The dialog shown now, once one is (null when none comes within the pump's time).
inline GtkWindow* open_dialog() {
  GtkWindow* found = nullptr;
  pump_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

}  // namespace test_support
