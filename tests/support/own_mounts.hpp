#pragma once
// A test run again in a mount namespace of its own (`unshare -m`), where it may mount file
// systems (a tmpfs over /tmp, say) that nobody else sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// True in the run inside the namespace. Outside it, runs the current test there, reports that
// run's outcome as this test's (skipped with the reason where no namespace can be made) and
// answers false: the caller returns then.
inline bool in_own_mounts() {
  if (std::getenv("ORVANE_TEST_OWN_MOUNTS")) return true;
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    [] { GTEST_SKIP() << "no mount namespace of the test's own can be made here (`unshare -m` fails)"; }();
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char pattern[] = "/tmp/orvane-own-mounts.XXXXXX";
  const std::filesystem::path output = std::filesystem::path(::mkdtemp(pattern)) / "out";
  const std::string line = "ORVANE_TEST_OWN_MOUNTS=1 unshare -m --propagation private '" +
                           std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter=" +
                           info->test_suite_name() + "." + info->name() + " > '" + output.string() + "' 2>&1";
  const int rc = std::system(line.c_str());
  std::stringstream said;
  said << std::ifstream(output).rdbuf();
  std::filesystem::remove_all(output.parent_path());
  if (rc == 0 && said.str().find("[  SKIPPED ]") != std::string::npos) {
    [&] { GTEST_SKIP() << said.str(); }();
    return false;
  }
  EXPECT_EQ(rc, 0) << said.str();
  EXPECT_NE(said.str().find("[  PASSED  ] 1 test"), std::string::npos) << said.str();
  return false;
}

}  // namespace test_support
