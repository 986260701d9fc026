#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/codec.hpp"

namespace platform::files {

std::string os_error(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

Status create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_private_dirs(path.parent_path()); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

Status make_private_dir(const std::filesystem::path& path) {
  if (auto made = create_private_dirs(path); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return std::unexpected(os_error(errno));
  return {};
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

unsigned creation_mask() {
  auto status = read("/proc/self/status");
  if (status) {
    constexpr std::string_view kField = "\nUmask:";
    if (auto at = status->find(kField); at != std::string::npos) {
      const char* first = status->data() + at + kField.size();
      const char* last = status->data() + status->size();
      while (first < last && (*first == '\t' || *first == ' ')) ++first;
      unsigned mask = 0;
      auto [end, error] = std::from_chars(first, last, mask, 8);
      if (error == std::errc() && end != first && mask <= 0777) return mask;
    }
  }
  return 077;
}

Result<std::filesystem::path> link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (followed == 40) return fail(os_error(ELOOP));
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return fail(os_error(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

Status atomic_write(const std::filesystem::path& given, std::string_view bytes, WriteOptions options) {
  std::filesystem::path path = given;
  if (options.through_link) {
    auto target = link_target(given);
    if (!target) return fail(target.error());
    path = std::move(*target);
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string beside = (dir / ("." + path.filename().string() + ".tmp-")).string();
  // Where the file system allows it the new content has no name while it is written and flushed,
  // so that a kill in the middle leaves nothing beside the file; it is named only to be renamed.
  std::string tmpl;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    tmpl = beside + "XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
  }

  auto abandon = [&](int error) {
    if (fd >= 0) ::close(fd);
    if (!tmpl.empty()) ::unlink(tmpl.c_str());
    return fail(os_error(error));
  };

  unsigned mode = 0;
  if (options.mode) {
    mode = *options.mode;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      mode = 0666 & ~creation_mask();
    }
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(errno);
  if (!write_all(fd, bytes)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (tmpl.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 0; tmpl.empty(); ++tries) {
      unsigned char random[4];
      if (tries == 8) return abandon(EEXIST);
      if (!codec::random_bytes(random, sizeof random)) return abandon(EIO);
      std::string name = beside + codec::hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        tmpl = std::move(name);
      } else if (errno != EEXIST) {
        return abandon(errno);
      }
    }
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable; a failure here does not undo the write.
  (void)sync_folder(dir);
  return ok();
}

bool is_write_leftover(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  if (name.empty() || !entry.starts_with(prefix)) return false;
  const std::string_view tail = entry.substr(prefix.size());
  auto all = [&](auto accepted) { return std::all_of(tail.begin(), tail.end(), accepted); };
  // mkostemp's six letters and digits, or the eight hex digits of a name given just before the rename.
  if (tail.size() == 6)
    return all([](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  return tail.size() == 8 && all([](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// Flushes the folder opened as `dfd`, then closes it.
Status sync_opened(int dfd) {
  if (dfd < 0) return fail(os_error(errno));
  const int synced = ::fsync(dfd);
  const int error = errno;
  ::close(dfd);
  if (synced != 0) return fail(os_error(error));
  return ok();
}

}  // namespace

Status sync_folder(const std::filesystem::path& dir) {
  return sync_opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Opened again for reading: a descriptor without access (O_PATH) cannot be flushed itself.
Status sync_folder(int dir) { return sync_opened(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

namespace {

// A path below something that is no folder cannot name a file either.
ReadFailure failure_of(int error) {
  return ReadFailure{error == ENOENT || error == ENOTDIR ? ReadError::not_found : ReadError::other, os_error(error)};
}

// The rest of the file (at most `limit` bytes); closes `fd`.
std::expected<std::string, ReadFailure> read_from(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(failure_of(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::expected<std::string, ReadFailure> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure_of(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadFailure{ReadError::other, os_error(EISDIR)});
  }
  return read_from(fd, static_cast<std::size_t>(-1));
}

std::expected<std::string, ReadFailure> read_stored(const std::filesystem::path& path, std::size_t limit) {
  // Not blocking: opening a FIFO for reading would wait for a writer. Links are followed; what
  // they lead to is checked below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(failure_of(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(failure_of(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const std::string why = S_ISDIR(st.st_mode) ? os_error(EISDIR) : "Not a regular file";
    return std::unexpected(ReadFailure{ReadError::other, why});
  }
  auto bytes = read_from(fd, limit);
  // A store keeps no other name (a hard link, a copy made with `cp -al`): through it, what can
  // reach that name would change the store. Read whole, it becomes a file of its own at once, by
  // rename, before anything is decided from it; the other name keeps what it held.
  if (bytes && st.st_nlink > 1 && bytes->size() < limit) {
    if (auto own = atomic_write(path, *bytes, {st.st_mode & 07777, true}); !own) {
      return std::unexpected(
          ReadFailure{ReadError::other, "it has another name, and it could not be made a file of its own: " + own.error()});
    }
  }
  return bytes;
}

}  // namespace platform::files
