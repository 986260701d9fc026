#include "framework/autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "framework/desktop_entry.hpp"
#include "platform/files.hpp"

namespace framework {

std::filesystem::path autostart_entry_path() {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / std::string(kDesktopFileName);
}

platform::Result<bool> launch_at_login_enabled() {
  auto path = autostart_entry_path();
  GKeyFile* kf = g_key_file_new();
  GError* err = nullptr;
  bool loaded = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &err);
  if (!loaded) {
    bool missing = err && err->domain == G_FILE_ERROR && err->code == G_FILE_ERROR_NOENT;
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_key_file_free(kf);
    if (missing) return false;
    return platform::fail("Cannot read the autostart entry " + path.string() + ": " + msg + ".");
  }
  bool hidden = g_key_file_get_boolean(kf, "Desktop Entry", "Hidden", nullptr);
  bool enabled = true;
  if (g_key_file_has_key(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr))
    enabled = g_key_file_get_boolean(kf, "Desktop Entry", "X-GNOME-Autostart-enabled", nullptr);
  g_key_file_free(kf);
  return !hidden && enabled;
}

platform::Status enable_launch_at_login() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return platform::fail("Cannot find the running program: " + platform::files::os_error(errno) + ".");
  exe[n] = '\0';
  auto path = autostart_entry_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return platform::fail("Cannot create " + path.parent_path().string() + ": " + ec.message() + ".");
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Mirevo\n"
      "Exec=" + desktop_exec_quote(exe) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  auto written = platform::files::atomic_write(path, entry);
  if (!written) return platform::fail("Cannot write the autostart entry " + path.string() + ": " + written.error() + ".");
  return {};
}

platform::Status disable_launch_at_login() {
  auto path = autostart_entry_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return platform::fail("Cannot remove the autostart entry " + path.string() + ": " +
                          platform::files::os_error(errno) + ".");
  return {};
}

}  // namespace framework
