#include "src/local_work/local_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane_desktop::local_fs {

namespace {

std::unexpected<Error> denied(std::string_view text) {
  return std::unexpected(Error::denied(std::string(text)));
}

// Names without the "." ones, for comparing an absolute path with the folder.
std::vector<std::string> without_dots(std::vector<std::string> names) {
  std::erase(names, ".");
  return names;
}

bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

}  // namespace

IoResult<Handle> open(const std::filesystem::path& folder) {
  const std::string text = folder.native();
  if (!folder.is_absolute()) return denied(kAbsoluteRequired);
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(Error::os(errno));
  Handle current(root);
  for (const auto& name : names_of(text)) {
    if (name == ".") continue;
    if (!plain(name)) return denied(kOutside);
    int next = ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(Error::os(errno));
    current = Handle(next);
  }
  return current;
}

IoResult<std::filesystem::path> relative(const std::filesystem::path& folder,
                                         const std::filesystem::path& path) {
  std::vector<std::string> rest = names_of(path.native());
  if (path.is_absolute()) {
    if (!folder.is_absolute()) return denied(kOutside);
    const auto base = without_dots(names_of(folder.native()));
    auto asked = without_dots(std::move(rest));
    if (asked.size() < base.size() || !std::equal(base.begin(), base.end(), asked.begin())) {
      return denied(kOutside);
    }
    rest.assign(asked.begin() + static_cast<std::ptrdiff_t>(base.size()), asked.end());
  }
  std::vector<std::string> built;
  for (const auto& name : rest) {
    if (name == ".") continue;
    if (name == "..") {
      if (built.empty()) return denied(kOutside);
      built.pop_back();
      continue;
    }
    if (!plain(name)) return denied(kOutside);
    built.push_back(name);
  }
  if (built.empty()) return std::filesystem::path(".");
  std::string out;
  for (const auto& name : built) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return std::filesystem::path(std::move(out));
}

IoResult<Handle> open_without_links(int dir, const std::string& rel, int flags, mode_t mode) {
  if (rel.find('\0') != std::string::npos) return std::unexpected(Error::os(EINVAL));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Handle(static_cast<int>(fd));
    const int e = errno;
    // A rename elsewhere raced with the lookup; the kernel asks for another try.
    if ((e == EAGAIN && attempt < 16) || e == EINTR) continue;
    return std::unexpected(Error::os(e == EXDEV ? EACCES : e));
  }
}

IoResult<Handle> open_way(int dir, const std::vector<std::string>& names, int flags) {
  if (names.empty()) {
    Handle self(::openat(dir, ".", flags | O_CLOEXEC));
    if (!self) return std::unexpected(Error::os(errno));
    return self;
  }
  Handle here;
  int at = dir;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!plain(names[i])) return denied(kOutside);
    const int how = i + 1 == names.size() ? flags : O_PATH | O_DIRECTORY;
    Handle next(::openat(at, names[i].c_str(), how | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(Error::os(errno));
    here = std::move(next);
    at = here.get();
  }
  return here;
}

}  // namespace orvane_desktop::local_fs
