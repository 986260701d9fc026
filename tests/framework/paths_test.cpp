#include "framework/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

using test_support::Env;

TEST(Paths, XdgVariablesNameTheBaseFolders) {
  Env config("XDG_CONFIG_HOME", "/tmp/x/config");
  Env data("XDG_DATA_HOME", "/tmp/x/data");
  Env cache("XDG_CACHE_HOME", "/tmp/x/cache");
  Env home("HOME", "/home/someone");
  framework::Paths paths;
  EXPECT_EQ(*paths.config_dir(), "/tmp/x/config/app.mirevo.desktop");
  EXPECT_EQ(*paths.data_dir(), "/tmp/x/data/app.mirevo.desktop");
  EXPECT_EQ(*paths.cache_dir(), "/tmp/x/cache/app.mirevo.desktop");
  EXPECT_EQ(*paths.local_data_dir(), "/tmp/x/data/app.mirevo.desktop");
}

TEST(Paths, EmptyOrRelativeXdgVariablesFallBackToHome) {
  Env config("XDG_CONFIG_HOME", "");
  Env data("XDG_DATA_HOME", "relative/data");
  Env cache("XDG_CACHE_HOME", nullptr);
  Env home("HOME", "/home/someone");
  framework::Paths paths;
  EXPECT_EQ(*paths.config_dir(), "/home/someone/.config/app.mirevo.desktop");
  EXPECT_EQ(*paths.data_dir(), "/home/someone/.local/share/app.mirevo.desktop");
  EXPECT_EQ(*paths.cache_dir(), "/home/someone/.cache/app.mirevo.desktop");
}

TEST(Paths, MakePrivateCreatesAndClosesTheThreeFolders) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("paths-private-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "config" / "app.mirevo.desktop");
  fs::permissions(root / "config" / "app.mirevo.desktop", fs::perms(0755));
  Env config("XDG_CONFIG_HOME", (root / "config").c_str());
  Env data("XDG_DATA_HOME", (root / "data").c_str());
  Env cache("XDG_CACHE_HOME", (root / "cache").c_str());
  ASSERT_TRUE(framework::Paths().make_private());
  for (const char* sub : {"config/app.mirevo.desktop", "data", "data/app.mirevo.desktop", "cache",
                          "cache/app.mirevo.desktop"}) {
    EXPECT_EQ(fs::status(root / sub).permissions(), fs::perms(0700)) << sub;
  }
  fs::remove_all(root);
}

TEST(Paths, NoHomeAndNoXdgIsASentence) {
  Env config("XDG_CONFIG_HOME", nullptr);
  Env data("XDG_DATA_HOME", "/tmp/x/data");
  Env home("HOME", nullptr);
  framework::Paths paths;
  auto dir = paths.config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "HOME is not set and XDG_CONFIG_HOME names no absolute folder.");
  // A folder whose own variable is set still resolves.
  EXPECT_EQ(*paths.data_dir(), "/tmp/x/data/app.mirevo.desktop");
}
