// Capture on GNOME's and KDE's Wayland sessions, through the real desktop services: under a
// headless GNOME Shell, which offers no wlr-screencopy and does not admit this application to its
// own screenshot service, and under KWin, the screenshot comes through the desktop portal with the
// monitor's own size, scaled, and the portal's file is not left among the person's files; the
// person's kept refusal is said as theirs, and KDE's failure to save the picture as what it is.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/screen.hpp"
#include "src/local_work/screen.hpp"
#include "support/desktop_session.hpp"
#include "support/scoped_env.hpp"

using namespace orvane_desktop;
namespace fs = std::filesystem;

namespace {

// On a thread of its own, as the blocking pool runs it.
std::expected<nlohmann::json, local_work::Refusal> capture_on_worker() {
  std::optional<std::expected<nlohmann::json, local_work::Refusal>> shot;
  std::thread([&] { shot = screen::capture(); }).join();
  return *shot;
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".png") ++n;
  return n;
}

TEST(GnomeCapture, TheScreenshotComesThroughThePortalAtTheMonitorsSize) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome();
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));

  EXPECT_TRUE(platform::screen::can_capture());
  auto monitors = platform::screen::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].width, 1280u);
  EXPECT_EQ((*monitors)[0].height, 800u);

  const std::size_t before = files_in(desktop.home());
  auto shot = capture_on_worker();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ((*shot)["width"], 1280);
  EXPECT_EQ((*shot)["height"], 800);
  EXPECT_EQ((*shot)["platform"], "linux");
  auto png = platform::codec::base64_decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width and height of the PNG itself: 1280 x 800 fits within 1600 x 1000 and stays.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);
  EXPECT_EQ(files_in(desktop.home()), before) << "the portal's file was taken for the agent alone";
}

// Two monitors side by side: the desktop's screenshot covers both, and the answer is the first
// monitor's part at its own size.
TEST(GnomeCapture, OfTwoMonitorsTheFirstIsCapturedAtItsOwnSize) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome({"1024x768", "800x600"});
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));
  auto monitors = platform::screen::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  auto shot = capture_on_worker();
  ASSERT_TRUE(shot) << shot.error().message;
  const auto& first = (*monitors)[*screen::pick_monitor(*monitors)];
  EXPECT_EQ((*shot)["width"], first.width);
  EXPECT_EQ((*shot)["height"], first.height);
  auto png = platform::codec::base64_decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), first.width);
  EXPECT_EQ(be32(20), first.height);
}

TEST(GnomeCapture, ThePersonsKeptRefusalIsSaidAsTheirs) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome();
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(false));
  auto shot = capture_on_worker();
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), local_work::Refusal::make(
                              "io", "The screen could not be captured: the person has told the desktop not to give this "
                                    "application screenshots (the desktop's privacy settings can change that)."));
}

TEST(KWinCapture, TheScreenshotComesThroughThePortalAtTheMonitorsSize) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_kwin({.width = "1024", .height = "768"});
  if (!why.empty()) GTEST_SKIP() << "no KWin with the desktop portal here: " << why;
  EXPECT_TRUE(platform::screen::can_capture());
  auto monitors = platform::screen::monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const std::size_t before = files_in(desktop.home());
  auto shot = capture_on_worker();
  ASSERT_TRUE(shot) << shot.error().message;
  EXPECT_EQ((*shot)["width"], 1024);
  EXPECT_EQ((*shot)["height"], 768);
  auto png = platform::codec::base64_decode((*shot)["data"].get<std::string>());
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(files_in(desktop.home()), before) << "the portal's file was taken for the agent alone";
}

// KDE's portal answers "cancelled" when it cannot save the picture; nobody was asked. It saves
// it where the person's user-dirs.dirs says, else in ~/Pictures.
TEST(KWinCapture, WithoutAPicturesFolderTheReasonIsNotThePersons) {
  const auto not_saved = local_work::Refusal::make(
      "io", "The screen could not be captured: the desktop portal could not take or save the screenshot (KDE saves it "
            "in your Pictures folder first, and that folder must exist).");
  {
    test_support::DesktopSession desktop;
    std::string why = desktop.start_kwin({.width = "1024", .height = "768", .pictures = false});
    if (!why.empty()) GTEST_SKIP() << "no KWin with the desktop portal here: " << why;
    test_support::Env home("HOME", desktop.home().c_str());  // where the application looks too
    auto shot = capture_on_worker();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(), not_saved);
  }
  // ~/Pictures is there, but the person keeps pictures in a folder that is gone.
  const fs::path dirs = fs::path(std::getenv("XDG_CONFIG_HOME")) / "user-dirs.dirs";
  std::ofstream(dirs) << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  test_support::DesktopSession desktop;
  std::string why = desktop.start_kwin({.width = "1024", .height = "768"});
  ASSERT_TRUE(why.empty()) << why;
  test_support::Env home("HOME", desktop.home().c_str());
  auto shot = capture_on_worker();
  fs::remove(dirs);
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error(), not_saved);
}

}  // namespace
