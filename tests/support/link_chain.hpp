#pragma once
// Links that lead elsewhere than a check of a path's text would find.
//
// LinkChain: a short path whose links resolve through more names than a path may hold (PATH_MAX): `count`
// folders of 240-byte names nested beneath a folder, entered by two links (each naming half of
// them, "s1" in the folder and "s2" in the middle one), and a link "x" in the deepest that climbs
// back up and on to a target. "s1/s2/x" then leads to the target, which no check that works out
// the whole way as one path can follow. The tree is removed when the chain is dropped, one
// handle at a time (it is deeper than a path reaches).
//
// SwappedLink: a folder that is, now and then, a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/confined_dir.hpp"
#include "platform/process.hpp"

namespace test_support {

class LinkChain {
 public:
  static constexpr const char* kPath = "s1/s2/x";

  // `target` relative to `folder`; `ok` false when the tree could not be made.
  LinkChain(const std::filesystem::path& folder, int count, const std::string& target) : folder_(folder) {
    using platform::process::Fd;
    Fd top(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    Fd here(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0)), middle;
    std::string first, second, up;
    for (int i = 1; here && i <= count; ++i) {
      const std::string folder_name = name(i);
      if (::mkdirat(here.get(), folder_name.c_str(), 0755) != 0) return;
      std::string& half = i <= count / 2 ? first : second;
      half += (half.empty() ? "" : "/") + folder_name;
      up += "../";
      here = Fd(::openat(here.get(), folder_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (i == count / 2 && here) middle = Fd(::fcntl(here.get(), F_DUPFD_CLOEXEC, 0));
    }
    ok_ = here && middle && ::symlinkat(first.c_str(), top.get(), "s1") == 0 &&
          ::symlinkat(second.c_str(), middle.get(), "s2") == 0 &&
          ::symlinkat((up + target).c_str(), here.get(), "x") == 0;
  }
  ~LinkChain() {
    platform::process::Fd dir(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ::unlinkat(dir.get(), "s1", 0);
    (void)platform::confined_dir::remove_at(dir.get(), name(1));
  }
  LinkChain(const LinkChain&) = delete;
  LinkChain& operator=(const LinkChain&) = delete;
  bool ok() const { return ok_; }

 private:
  static std::string name(int i) {
    std::string out = "L" + std::to_string(i);
    out.resize(240, 'n');
    return out;
  }
  std::filesystem::path folder_;
  bool ok_ = false;
};

// A folder swapped for a link and back, over and over, on a thread of its own until dropped (at
// most ten million times): moved aside, a link with `target` as its text put in its place, the
// link removed, and the folder moved back. Dropped, the folder is where it was.
class SwappedLink {
 public:
  SwappedLink(const std::filesystem::path& folder, const std::string& target)
      : thread_([this, at = folder, aside = folder.string() + ".aside", target] {
          for (int i = 0; i < 10000000 && !done_; ++i) {
            ::rename(at.c_str(), aside.c_str());
            ::symlink(target.c_str(), at.c_str());
            ::unlink(at.c_str());
            ::rename(aside.c_str(), at.c_str());
          }
        }) {}
  ~SwappedLink() {
    done_ = true;
    thread_.join();
  }
  SwappedLink(const SwappedLink&) = delete;
  SwappedLink& operator=(const SwappedLink&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace test_support
