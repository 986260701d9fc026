#pragma once
// File systems a test mounts for itself: a small tmpfs it fills to the last page, or makes
// read-only, over one of its folders. The test runs itself again in a mount namespace of its own
// (`unshare -m`, as root in CI), so nothing it mounts is seen outside that run and all of it goes
// when the run ends; whatever the run starts (a keyring, the application) sees the same mounts.
// What it mounted, it may then use as an ordinary account would (the rest of the test run again
// so, or the application started so).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// Whether this run is the one in a mount namespace of its own.
inline bool in_own_mounts() { return std::getenv("ORVANE_TEST_OWN_MOUNTS") != nullptr; }

// The current test run again by the shell command line `wrapper` (the settings and the program
// that run it), its output in the file `output`: its exit status, and what it printed in `said`.
inline int run_this_test_again(const std::string& wrapper, const std::filesystem::path& output, std::string& said) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string line = wrapper + " '" + std::filesystem::read_symlink("/proc/self/exe").string() +
                           "' --gtest_filter=" + info->test_suite_name() + "." + info->name() + " > '" +
                           output.string() + "' 2>&1";
  const int status = std::system(line.c_str());
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  said = text.str();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Ends the current test as the run `again(said_)` started ended: passed or failed (with its
// output); skipped when that run was, or when it could not be started here (-1).
#define ORVANE_END_AS_RUN_AGAIN_(again)                                                                     \
  do {                                                                                                      \
    std::string said_;                                                                                      \
    const int rc_ = (again)(said_);                                                                         \
    if (rc_ < 0 || (rc_ == 0 && said_.find("[  SKIPPED ]") != std::string::npos)) GTEST_SKIP() << said_;    \
    EXPECT_EQ(rc_, 0) << said_;                                                                             \
    EXPECT_NE(said_.find("[  PASSED  ] 1 test"), std::string::npos) << said_;                               \
    return;                                                                                                 \
  } while (0)

// Runs the current test again in a mount namespace of its own: passed or failed (with its
// output) as that run was; skipped where no namespace can be made here.
#define RUN_IN_OWN_MOUNTS()                                                                                 \
  do {                                                                                                      \
    if (!::test_support::in_own_mounts()) {                                                                 \
      ORVANE_END_AS_RUN_AGAIN_(::test_support::run_again_in_own_mounts);                                    \
    }                                                                                                       \
  } while (0)

// The current test run again under `unshare -m`: its exit status, and what it printed in `said`;
// -1 (with the reason) when no mount namespace can be made here.
inline int run_again_in_own_mounts(std::string& said) {
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    said = "no mount namespace of the test's own can be made here (`unshare -m` fails)";
    return -1;
  }
  char pattern[] = "/tmp/orvane-own-mounts.XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const int status =
      run_this_test_again("ORVANE_TEST_OWN_MOUNTS=1 unshare -m --propagation private", folder / "out", said);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return status;
}

// The account an ordinary person's run takes: a user of its own, in a user namespace where it owns
// what the test made and has no privilege at all (no rights over others' files, no mounts).
inline constexpr unsigned kOrdinaryAccount = 61234;

// The folder handed to this run when it is the one as an ordinary account, else none.
inline const char* as_ordinary_account() { return std::getenv("ORVANE_TEST_ORDINARY_ACCOUNT"); }

// The program and its first arguments that run a program as an ordinary account (the wrapper of
// the application's launcher).
inline std::vector<std::string> ordinary_account() {
  return {"unshare", "--map-user=" + std::to_string(kOrdinaryAccount), "--map-group=" + std::to_string(kOrdinaryAccount)};
}

// The current test run again as an ordinary account (`unshare --map-user`), in this run's mount
// namespace, with `folder` handed to it: its exit status, and what it printed in `said`; -1 (with
// the reason) where no user namespace can be made here.
inline int run_again_as_ordinary_account(const std::filesystem::path& folder, std::string& said) {
  std::string as;
  for (const auto& word : ordinary_account()) as += word + " ";
  if (std::system((as + "true >/dev/null 2>&1").c_str()) != 0) {
    said = "no user namespace can be made here (`unshare --map-user` fails)";
    return -1;
  }
  return run_this_test_again("ORVANE_TEST_ORDINARY_ACCOUNT='" + folder.string() + "' " + as, folder / "ordinary-account.out",
                             said);
}

// Runs the rest of the current test as an ordinary account, `folder` in as_ordinary_account():
// passed or failed (with its output) as that run was; skipped where it cannot be done here.
#define RUN_AS_AN_ORDINARY_ACCOUNT(folder)                                                                  \
  do {                                                                                                      \
    if (!::test_support::as_ordinary_account()) {                                                           \
      ORVANE_END_AS_RUN_AGAIN_([&](std::string& said) {                                                     \
        return ::test_support::run_again_as_ordinary_account((folder), said);                               \
      });                                                                                                   \
    }                                                                                                       \
  } while (0)

// A tmpfs of `bytes` over `at` (made when missing), for a test in its own mount namespace;
// unmounted when dropped. What was in the folder before is hidden meanwhile.
class SmallDisk {
 public:
  static constexpr std::size_t kPage = 4096;

  SmallDisk(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("orvane-test", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + ")";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& at() const { return at_; }

  // Bytes still free for files.
  std::size_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(at_.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }

  // Takes every page but `pages`, with a file of its own beside what the test keeps there.
  bool fill(std::size_t pages = 0) {
    const std::filesystem::path filler = at_ / ".filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> zeros(64 * 1024, 0);
    while (::write(fd, zeros.data(), zeros.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    struct stat st {};
    bool left = ::fstat(fd, &st) == 0 &&
                ::ftruncate(fd, st.st_size - static_cast<off_t>(std::min<std::size_t>(pages * kPage, st.st_size))) == 0;
    ::close(fd);
    return full && left && free_bytes() == pages * kPage;
  }
  // Gives back what `fill` took.
  void free() {
    std::error_code ec;
    std::filesystem::remove(at_ / ".filler", ec);
  }
  // Read-only, or writable again.
  bool read_only(bool on) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace test_support
