// One instance of the application per session bus and per set of folders: the bus name, taken
// again when a first instance that did not answer is gone, and a lock on the configuration folder
// itself, which no killed process can leave held.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "internal.hpp"
#include "platform/codec.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace framework::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How long a launch keeps trying to reach the first instance or to take its place: a first
// instance that hangs gets this long to answer or to end.
constexpr auto kRegistering = std::chrono::minutes(2);
// After a failed attempt, the next one comes when the name's owner changes, or after this.
constexpr auto kRetryAfter = std::chrono::seconds(5);
// How long a launch waits for an instance that has given up the name to finish ending.
constexpr auto kEnding = std::chrono::seconds(5);

struct OwnerWatch {
  bool changed = false;
  bool released = false;  // the bus has let go of the subscription
};

// Waits until the owner of `name` changes (a dead owner's name is released), or `limit` passes.
// At once when the name has no owner.
void wait_for_owner_change(GDBusConnection* bus, const char* name, Clock::duration limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  OwnerWatch watch;
  const guint id = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", name,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<OwnerWatch*>(data)->changed = true;
      },
      &watch, [](gpointer data) { static_cast<OwnerWatch*>(data)->released = true; });
  // Asked after subscribing, so that a change in between is not missed.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owner) {
    g_variant_unref(owner);
    bool timed_out = false;
    const guint ms = static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(
        timer, [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!watch.changed && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // `watch` is the subscription's until the bus says it has let go of it, in this context.
  g_dbus_connection_signal_unsubscribe(bus, id);
  while (!watch.released) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace

GtkApplication* register_single_instance(const char* id, GApplicationFlags flags) {
  const auto deadline = Clock::now() + kRegistering;
  for (;;) {
    GtkApplication* gtk = gtk_application_new(id, flags);
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(gtk), nullptr, &error)) return gtk;
    g_object_unref(gtk);
    platform::log::line("single instance", error ? error->message : "the registration failed");
    if (error) g_error_free(error);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const auto left = deadline - Clock::now();
    if (!bus || g_dbus_connection_is_closed(bus) || !id || left <= Clock::duration::zero()) {
      // Without a session bus one instance cannot be ensured over it, but the application still
      // runs; the instance lock keeps a second one off the same folders.
      if (bus) g_object_unref(bus);
      return gtk_application_new(id, static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    }
    // The first instance did not answer: it hangs, or it ended while it was asked. Once it is
    // gone, its name is free to take.
    wait_for_owner_change(bus, id, std::min<Clock::duration>(left, kRetryAfter));
    g_object_unref(bus);
  }
}

namespace {

// A lock taken, or why not: held by another (EWOULDBLOCK), or the system's error.
struct Taken {
  int fd = -1;
  int error = 0;
};

// An exclusive lock on what `path` opens with `flags`, without waiting.
Taken lock(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return {-1, errno};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd, 0};
  const int error = errno;
  if (error == EWOULDBLOCK) return {fd, error};
  ::close(fd);
  return {-1, error};
}

// As before the configuration folder held it: in the runtime folder, or the cache folder where
// that is missing, by the configuration folder's path.
Taken lock_beside(const Paths& paths, const std::filesystem::path& config, std::filesystem::path& file) {
  std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / paths.identifier();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    folder = std::filesystem::path(g_get_user_cache_dir()) / paths.identifier();
    if (auto made = platform::files::create_private_dirs(folder); !made) return {-1, EACCES};
  }
  file = folder / ("instance-" + platform::codec::sha256_hex(config.string()).substr(0, 16) + ".lock");
  return lock(file, O_RDWR | O_CREAT | O_NOFOLLOW);
}

}  // namespace

platform::Result<int> hold_instance_lock(const Paths& paths, const std::string& product) {
  ORVANE_TRY(auto config, paths.config_dir());
  // The lock is held in the folders it protects, by what they are: the configuration folder
  // itself, whatever the environment says of runtime or cache folders. Made first, as the
  // application makes it, so that every launch on it locks the same folder.
  if (auto made = platform::files::create_private_dirs(config); !made)
    return platform::fail("Cannot create the folder " + config.string() + ": " + made.error());
  // A link in its place leads to the folder that is locked.
  std::filesystem::path place = config;
  Taken taken = lock(config, O_RDONLY | O_DIRECTORY);
  if (taken.fd < 0 && taken.error != EWOULDBLOCK) {
    // A file system that locks no folders (NFS locks only what is open for writing): a file of
    // ours in it.
    place = config / ".instance.lock";
    taken = lock(place, O_RDWR | O_CREAT | O_NOFOLLOW);
  }
  if (taken.fd < 0 && taken.error != EWOULDBLOCK) {
    // Nothing in it can be locked (a folder that is read-only there as well, or a file system
    // without locks): the lock as it was before, kept to this computer's sessions.
    const int error = taken.error;
    taken = lock_beside(paths, config, place);
    platform::log::line("single instance", "cannot lock " + config.string() + " (" +
                                               platform::files::os_error(error) + "); the lock is " + place.string());
    if (taken.fd < 0 && taken.error != EWOULDBLOCK)
      return platform::fail("Cannot lock " + place.string() + ": " + platform::files::os_error(taken.error));
  }
  const int fd = taken.fd;
  if (taken.error == 0) return fd;
  // Held: by an instance that has just given up its name and is ending, or by one that cannot be
  // reached. The lock is released with the last descriptor of its holder, however that ends.
  auto result_of = std::make_shared<std::promise<bool>>();
  auto result = result_of->get_future();
  std::thread([fd, result_of] {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    result_of->set_value(rc == 0);
  }).detach();
  if (result.wait_for(kEnding) == std::future_status::ready && result.get()) return fd;
  // The waiting thread keeps the descriptor; the launch ends.
  return platform::fail(product + " is already running for these folders (it holds " + place.string() +
                        ") and does not answer. Close it, then start " + product + " again.");
}

}  // namespace framework::detail
