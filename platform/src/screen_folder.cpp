// The folder where GNOME Shell's screenshot lies for the moment it is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "screen_desktop.hpp"

namespace platform::screen::desktop {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string not_private(const std::string& folder, const std::string& why) {
  return "the folder " + folder + ", where the screenshot would lie for a moment, is not private to you (" + why +
         "); have it removed, or start Mirevo in a session that sets XDG_RUNTIME_DIR to your own runtime folder";
}

}  // namespace

Result<std::string> private_folder(const char* runtime_dir) {
  // /tmp is everyone's: a name of this user's own there, so that another's folder cannot stand in.
  const bool runtime = runtime_dir && *runtime_dir;
  const std::string base = runtime ? runtime_dir : "/tmp";
  const std::string name = runtime ? "app.mirevo.desktop" : "app.mirevo.desktop-" + std::to_string(::geteuid());
  const std::string folder = base + "/" + name;
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return fail("the folder " + base + " cannot be opened: " + std::strerror(errno));
  if (::mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("the folder " + folder + " for screenshots cannot be made: " + std::strerror(errno));
  }
  // Judged by what was opened, never by the name again.
  Fd opened(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private(folder, "it is a link or no folder"));
    return fail("the folder " + folder + " for screenshots cannot be opened: " + std::strerror(errno));
  }
  struct stat seen {};
  if (::fstat(opened.fd, &seen) != 0) {
    return fail("the folder " + folder + " for screenshots cannot be read: " + std::strerror(errno));
  }
  if (!S_ISDIR(seen.st_mode)) return fail(not_private(folder, "it is no folder"));
  if (seen.st_uid != ::geteuid()) return fail(not_private(folder, "another user owns it"));
  if ((seen.st_mode & 07777) != 0700 && ::fchmod(opened.fd, 0700) != 0) {
    return fail(not_private(folder, std::string("others may enter it, and it cannot be closed to them: ") +
                                        std::strerror(errno)));
  }
  return folder;
}

}  // namespace platform::screen::desktop
