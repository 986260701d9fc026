#pragma once
// Locking and unlocking the test session's own keyring (gnome-keyring, started unlocked with the
// password "pw" by session-run), as a person's login keyring is locked and unlocked.

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/own_mounts.hpp"

namespace test_support {

// Locks every collection; reading an item then needs a prompt, which cannot show in tests.
inline bool lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (error) g_error_free(error);
  return locked > 0;
}

// Unlocks the login collection with its password, without a prompt: gnome-keyring's own
// interface, over a plain session opened on the same connection.
inline bool unlock_keyring(const std::string& password = "pw") {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!opened) {
    g_object_unref(bus);
    return false;
  }
  const char* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GError* error = nullptr;
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  const bool ok = done != nullptr;
  if (done) g_variant_unref(done);
  if (error) g_error_free(error);
  if (output) g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  return ok;
}

// Counts the calls of one method of the session's Secret Service that its clients make, by
// monitoring the session bus.
class CallCounter {
 public:
  CallCounter(const char* interface, const char* member) : member_(member) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus_) return;
    filter_ = g_dbus_connection_add_filter(bus_, &CallCounter::heard, this, nullptr);
    const std::string rule =
        std::string("type='method_call',interface='") + interface + "',member='" + member + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* done = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                                 g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                 5000, nullptr, nullptr);
    watching_ = done != nullptr;
    if (done) g_variant_unref(done);
  }
  ~CallCounter() {
    if (!bus_) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  CallCounter(const CallCounter&) = delete;
  CallCounter& operator=(const CallCounter&) = delete;

  bool watching() const { return watching_; }
  int count() const {
    std::lock_guard lock(m_);
    return count_;
  }
  // Waits until at least `n` calls were made.
  bool wait_for(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  static GDBusMessage* heard(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto* self = static_cast<CallCounter*>(data);
    if (g_strcmp0(g_dbus_message_get_member(message), self->member_.c_str()) == 0) {
      std::lock_guard lock(self->m_);
      ++self->count_;
      self->cv_.notify_all();
    }
    // A monitor must never answer what it overhears.
    g_object_unref(message);
    return nullptr;
  }

  std::string member_;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  bool watching_ = false;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

// The unlock prompts that clients run (each a dialog the person would have to answer).
class PromptCounter : public CallCounter {
 public:
  PromptCounter() : CallCounter("org.freedesktop.Secret.Prompt", "Prompt") {}
};

// Whether a program owns `name` on the session bus now.
inline bool name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return owned;
}

// Polls `done` until it holds, the limit only an outer bound for a loaded machine.
template <class F>
bool keyring_eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A gnome-keyring of the test's own, for a session bus that starts none by itself (session-run
// with ORVANE_TEST_KEYRING=none), so a test can have the store late, empty, or without any
// collection. Its keyrings live in `data`; it is stopped, by its own process id, when dropped.
class KeyringDaemon {
 public:
  enum class Start {
    login,           // a login collection, unlocked with "pw", as a login manager leaves it
    no_collections,  // no collection and no default alias, as in a session started without one
  };

  KeyringDaemon(const std::filesystem::path& data, Start start) : start_(start) {
    std::filesystem::create_directories(data);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      if (start == Start::login) {
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
                 nullptr);
      } else {
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", nullptr);
      }
      ::_exit(127);
    }
    ::close(in[0]);
    if (start == Start::login) (void)!::write(in[1], "pw", 2);
    ::close(in[1]);
  }
  ~KeyringDaemon() { stop(); }
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Waits until the Secret Service answers on the bus (and, started with a login collection,
  // that collection is there).
  bool answering() const {
    if (pid_ <= 0) return false;
    const bool login = start_ == Start::login;
    return keyring_eventually([login] { return name_owned("org.freedesktop.secrets") && (!login || has_default()); });
  }

  // Whether the store names a default collection now.
  static bool has_default() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    bool named = false;
    if (answer) {
      const char* path = nullptr;
      g_variant_get(answer, "(&o)", &path);
      named = path && std::string(path) != "/";
      g_variant_unref(answer);
    }
    g_object_unref(bus);
    return named;
  }

  // Stops it and waits until its name has left the bus; libsecret's cached connection to it goes
  // too, so the next call reaches whichever keyring runs then.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    keyring_eventually([] { return !name_owned("org.freedesktop.secrets"); });
    secret_service_disconnect();
  }

 private:
  Start start_;
  pid_t pid_ = -1;
};

// A KeyringDaemon (login collection) whose keyrings live on a small disk of their own, which the
// test fills to make every write of the store fail, as on a full home. For a test in its own
// mount namespace (support/own_mounts.hpp).
class KeyringOnSmallDisk {
 public:
  KeyringOnSmallDisk() {
    char pattern[] = "/tmp/orvane-keyrings.XXXXXX";
    data_ = ::mkdtemp(pattern);
    disk_.emplace(data_, 256 * 1024);
    if (disk_->mounted()) keyring_.emplace(data_, KeyringDaemon::Start::login);
  }
  ~KeyringOnSmallDisk() {
    keyring_.reset();
    disk_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }
  KeyringOnSmallDisk(const KeyringOnSmallDisk&) = delete;
  KeyringOnSmallDisk& operator=(const KeyringOnSmallDisk&) = delete;

  // Whether the store answers (its disk mounted, the keyring up).
  bool answering() const { return keyring_ && keyring_->answering(); }
  SmallDisk& disk() { return *disk_; }

 private:
  std::filesystem::path data_;
  std::optional<SmallDisk> disk_;
  std::optional<KeyringDaemon> keyring_;
};

// The keyring's own prompt (gcr's prompter window), answered as the person would.
enum class PromptAnswer {
  password,      // "pw", then Enter: the login collection's password
  new_password,  // "pw" twice, then Enter: the new collection's password
  dismiss,       // Escape
};

inline std::string xdotool(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("xdotool " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Waits for the prompt window to show and answers it; false when none showed.
inline bool answer_prompt(PromptAnswer answer, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string window;
  if (!keyring_eventually(
          [&] {
            window = xdotool("search --onlyvisible --class gcr-prompter");
            if (auto nl = window.find('\n'); nl != std::string::npos) window.resize(nl);
            return !window.empty();
          },
          limit))
    return false;
  xdotool("windowfocus --sync " + window);
  if (answer == PromptAnswer::dismiss) {
    xdotool("key Escape");
    return true;
  }
  xdotool("type pw");
  if (answer == PromptAnswer::new_password) {
    xdotool("key Tab");
    xdotool("type pw");
  }
  xdotool("key Return");
  return true;
}

}  // namespace test_support
