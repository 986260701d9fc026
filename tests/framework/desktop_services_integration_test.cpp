// Launch at login, the desktop entry and its link scheme, the URL opener and the launcher badge,
// in the private HOME and XDG folders of the test run.

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "framework/badge.hpp"
#include "framework/deep_link.hpp"
#include "framework/desktop_entry.hpp"
#include "framework/autostart.hpp"
#include "framework/opener.hpp"
#include "support/gio_test_helpers.hpp"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string self_exe() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = '\0';
  return buf;
}

// GKeyFile and GIO's own reading of an entry's Exec line gives back the program path.
std::string exec_program(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return {};
  gchar** argv = nullptr;
  g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr);
  std::string out = argv && argv[0] ? argv[0] : "";
  g_strfreev(argv);
  g_object_unref(info);
  return out;
}

TEST(LaunchAtLogin, TheAutostartEntryAppearsAndGoes) {
  fs::path entry = framework::autostart_entry_path();
  EXPECT_EQ(entry, fs::path(getenv("XDG_CONFIG_HOME")) / "autostart" / "app.mirevo.desktop.desktop");
  ASSERT_EQ(framework::launch_at_login_enabled(), platform::Result<bool>(false));

  ASSERT_TRUE(framework::enable_launch_at_login());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(framework::launch_at_login_enabled(), platform::Result<bool>(true));
  EXPECT_EQ(exec_program(entry), self_exe());

  ASSERT_TRUE(framework::disable_launch_at_login());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(framework::launch_at_login_enabled(), platform::Result<bool>(false));
  EXPECT_TRUE(framework::disable_launch_at_login());  // already gone

  // An entry the desktop's settings switched off does not count as on.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Mirevo\nExec=x\nHidden=true\n";
  EXPECT_EQ(framework::launch_at_login_enabled(), platform::Result<bool>(false));
  fs::remove(entry);
}

TEST(DesktopEntry, ExecQuotingSurvivesAwkwardPaths) {
  for (std::string path : {"/opt/mirevo/mirevo", "/home/a b/Mi$revo \"x\"/b\\in`s`", "/tmp/100%/run"}) {
    fs::path entry = fs::path(getenv("XDG_DATA_HOME")) / "quote-test.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Q\nExec=" << framework::desktop_exec_quote(path)
                         << "\n";
    // The key file's string reading, then the quoting (as the desktop reads Exec lines).
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, nullptr, &argv, nullptr)) << exec;
    std::string got = argv[0];
    // "%%" is the field code for "%".
    for (size_t i = 0; (i = got.find("%%", i)) != std::string::npos; ++i) got.replace(i, 2, "%");
    EXPECT_EQ(got, path);
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(kf);
  }
}

TEST(DeepLinks, TheInstalledEntryHandlesTheSchemeAndLaunchLinksAreFound) {
  fs::path bin_dir = fs::path(getenv("HOME")) / "my apps";
  fs::create_directories(bin_dir);
  fs::path bin = bin_dir / "mirevo";
  std::ofstream(bin) << "#!/bin/sh\n";
  fs::permissions(bin, fs::perms::owner_all);
  std::string cmd = std::string(ORVANE_SOURCE_DIR) + "/scripts/install-desktop-entry '" + bin.string() + "' >/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);

  fs::path entry = fs::path(getenv("XDG_DATA_HOME")) / "applications" / "app.mirevo.desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(slurp(entry).find("MimeType=x-scheme-handler/orvane;"), std::string::npos);
  // The entry names the application's own icon, installed at the icon theme's usual sizes, and
  // the windows' class is the entry's name.
  EXPECT_NE(slurp(entry).find("\nIcon=app.mirevo.desktop\n"), std::string::npos);
  EXPECT_NE(slurp(entry).find("\nStartupWMClass=app.mirevo.desktop\n"), std::string::npos);
  for (unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    fs::path icon = fs::path(getenv("XDG_DATA_HOME")) / "icons" / "hicolor" /
                    (std::to_string(size) + "x" + std::to_string(size)) / "apps" / "app.mirevo.desktop.png";
    std::string png = slurp(icon);
    ASSERT_GT(png.size(), 24u) << icon;
    auto be32 = [&](std::size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(png[at]) << 24 | static_cast<unsigned char>(png[at + 1]) << 16 |
                                   static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(png.substr(1, 3), "PNG") << icon;
    EXPECT_EQ(be32(16), size) << icon;
    EXPECT_EQ(be32(20), size) << icon;
  }
  EXPECT_EQ(exec_program(entry), bin.string());
  // GIO learns of the new entry through its own file monitor, which may not have fired yet.
  GAppInfo* handler = nullptr;
  pump_until([&] { return (handler = g_app_info_get_default_for_uri_scheme("orvane")) != nullptr; }, 15000);
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "app.mirevo.desktop.desktop");
  g_object_unref(handler);

  EXPECT_EQ(framework::deep_links_in({"--server", "https://a.example", "orvane://widget/chat", "ORVANE://widget/inbox",
                                       "orvane-app://localhost/x", "notalink"}),
            (std::vector<std::string>{"orvane://widget/chat", "ORVANE://widget/inbox"}));

  std::vector<std::vector<std::string>> delivered;
  framework::set_deep_link_handler([&](const std::vector<std::string>& l) { delivered.push_back(l); });
  framework::open_deep_links({"/tmp/file", "orvane://widget/quick-ask"});
  framework::open_deep_links({"https://a.example"});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::vector<std::string>{"orvane://widget/quick-ask"});
  framework::set_deep_link_handler(nullptr);
}

TEST(Opener, TheDesktopsHandlerReceivesTheLink) {
  // A handler for a scheme of the test's own records the link it was given.
  fs::path record = fs::path(getenv("HOME")) / "opened.txt";
  fs::path script = fs::path(getenv("HOME")) / "record-link";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << ".tmp' && mv '" << record.string()
                        << ".tmp' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::path apps = fs::path(getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "opener-test.desktop") << "[Desktop Entry]\nType=Application\nName=T\nExec=" << script.string()
                                              << " %u\nMimeType=x-scheme-handler/opener-test;\n";
  std::ofstream(fs::path(getenv("XDG_CONFIG_HOME")) / "mimeapps.list", std::ios::app)
      << "\n[Default Applications]\nx-scheme-handler/opener-test=opener-test.desktop\n";

  // GIO notices a handler written after its first look through a file monitor, on the main loop;
  // on a loaded machine that can come after the first try.
  std::optional<platform::Status> result;
  for (int attempt = 0; attempt < 50; ++attempt) {
    result.reset();
    framework::open_url("opener-test://host/path?q=1", [&](platform::Status s) { result = s; });
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
    if (*result) break;
    pump_until([] { return false; }, 100);
  }
  ASSERT_TRUE(*result) << result->error();
  ASSERT_TRUE(pump_until([&] { return fs::exists(record); }));
  EXPECT_EQ(slurp(record), "opener-test://host/path?q=1");

  result.reset();
  framework::open_url("no scheme here", [&](platform::Status s) { result = s; });
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "Cannot open no scheme here: it is not a link.");

  result.reset();
  framework::open_url("nothing-handles-this://x", [&](platform::Status s) { result = s; });
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().rfind("Cannot open nothing-handles-this://x: ", 0), 0u) << result->error();
}

TEST(Badge, TheLauncherEntryHearsTheCount) {
  struct Seen {
    std::string uri;
    gint64 count = -1;
    bool visible = false;
    int n = 0;
  } seen;
  guint sub = g_dbus_connection_signal_subscribe(
      session_bus(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer d) {
        auto* s = static_cast<Seen*>(d);
        const char* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", &uri, &props);
        s->uri = uri;
        gboolean visible = FALSE;
        g_variant_lookup(props, "count", "x", &s->count);
        g_variant_lookup(props, "count-visible", "b", &visible);
        s->visible = visible;
        g_variant_unref(props);
        s->n++;
      },
      &seen, nullptr);
  ASSERT_TRUE(framework::set_launcher_badge(5));
  ASSERT_TRUE(pump_until([&] { return seen.n == 1; }));
  EXPECT_EQ(seen.uri, "application://app.mirevo.desktop.desktop");
  EXPECT_EQ(seen.count, 5);
  EXPECT_TRUE(seen.visible);
  ASSERT_TRUE(framework::set_launcher_badge(std::nullopt));
  ASSERT_TRUE(pump_until([&] { return seen.n == 2; }));
  EXPECT_FALSE(seen.visible);
  ASSERT_TRUE(framework::set_launcher_badge(0));
  ASSERT_TRUE(pump_until([&] { return seen.n == 3; }));
  EXPECT_FALSE(seen.visible);
  g_dbus_connection_signal_unsubscribe(session_bus(), sub);
}

}  // namespace
