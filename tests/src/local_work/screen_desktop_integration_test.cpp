// Capture on GNOME's and KDE's Wayland sessions, through the real desktop services: under a
// headless GNOME Shell, which offers no wlr-screencopy and does not admit this application to its
// own screenshot service, and under KWin, the screenshot comes through the desktop portal with the
// monitor's own size, scaled, and the portal's file is not left among the person's files; the
// person's kept refusal is said as theirs, and KDE's failure to save the picture as what it is.
// With monitors of several scales, in GNOME's default layout (in pixels) and in its logical one,
// the picture is the primary monitor's part of GNOME's own screenshot of the whole desktop; a
// folder for GNOME Shell's file that is not private refuses the capture.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/screen.hpp"
#include "platform/src/screen_desktop.hpp"
#include "src/local_work/screen.hpp"
#include "support/desktop_session.hpp"
#include "support/gnome_pictures.hpp"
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

using test_support::gnome::Arrangement;

// The capture, once GNOME shows the arrangement, is the primary monitor's part of GNOME's own
// screenshot of the whole desktop, reduced as every capture is, with that monitor's own size.
void expect_the_primary_monitors_part(test_support::DesktopSession& desktop, bool logical, const Arrangement& arranged) {
  ASSERT_EQ(desktop.arrange_gnome(arranged), "");
  ASSERT_TRUE(test_support::DesktopSession::wait_for([&] { return test_support::gnome::outputs_seen(arranged, logical); }))
      << "the outputs were not seen where they were put";
  const auto want = test_support::gnome::primary(arranged, logical);
  auto seen = test_support::gnome::held_against_gnome(
      [&]() -> std::expected<platform::screen::Image, std::string> {
        auto shot = capture_on_worker();
        if (!shot) return std::unexpected(shot.error().message);
        EXPECT_EQ((*shot)["width"], want.pixels_w);
        EXPECT_EQ((*shot)["height"], want.pixels_h);
        auto got = test_support::gnome::picture_of((*shot)["data"].get<std::string>(), desktop.home() / "shot.png");
        if (!got) return std::unexpected("the answer holds no PNG");
        return *got;
      },
      arranged, logical);
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(seen.apart, 0u) << "pixels apart from the primary monitor's part of GNOME's screenshot (" << seen.sizes << ")";
}

// A 1024 x 768 monitor at scale 1 beside a 1920 x 1200 one at scale 2, in GNOME's default
// layout, where both lie in pixels: the one made primary is captured, wherever it stands.
TEST(GnomeCapture, InItsDefaultLayoutThePrimaryMonitorIsCapturedWhole) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome({"1024x768", "1920x1200"});
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));
  const Arrangement cases[] = {
      {{"Meta-0", "1024x768@60.000", 0, 0, 1.0, false}, {"Meta-1", "1920x1200@60.000", 1024, 0, 2.0, true}},
      {{"Meta-0", "1024x768@60.000", 1920, 0, 1.0, false}, {"Meta-1", "1920x1200@60.000", 0, 0, 2.0, true}},
      {{"Meta-0", "1024x768@60.000", 1920, 0, 1.0, true}, {"Meta-1", "1920x1200@60.000", 0, 0, 2.0, false}},
  };
  for (const auto& arranged : cases) {
    SCOPED_TRACE("primary " + std::string(arranged[0].primary ? "Meta-0" : "Meta-1") + ", Meta-0 at " +
                 std::to_string(arranged[0].x));
    expect_the_primary_monitors_part(desktop, false, arranged);
  }
}

// The same in GNOME's logical layout, with a fractional scale too: there the desktop's
// screenshot shows the layout enlarged to the largest scale.
TEST(GnomeCapture, InTheLogicalLayoutThePrimaryMonitorIsCapturedWhole) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome({"1024x768", "1920x1200"}, true);
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));
  const Arrangement cases[] = {
      {{"Meta-0", "1024x768@60.000", 0, 0, 1.0, false}, {"Meta-1", "1920x1200@60.000", 1024, 0, 2.0, true}},
      {{"Meta-0", "1024x768@60.000", 0, 0, 1.0, false}, {"Meta-1", "1920x1200@60.000", 1024, 0, 1.5, true}},
      {{"Meta-0", "1024x768@60.000", 1280, 0, 1.0, false}, {"Meta-1", "1920x1200@60.000", 0, 0, 1.5, true}},
      {{"Meta-0", "1024x768@60.000", 960, 0, 1.0, true}, {"Meta-1", "1920x1200@60.000", 0, 0, 2.0, false}},
  };
  for (const auto& arranged : cases) {
    SCOPED_TRACE("primary " + std::string(arranged[0].primary ? "Meta-0" : "Meta-1") + " at scale " +
                 std::to_string(arranged[1].scale) + ", Meta-0 at " + std::to_string(arranged[0].x));
    expect_the_primary_monitors_part(desktop, true, arranged);
  }
}

// GNOME Shell's file would lie in the runtime folder's "app.mirevo.desktop" for a moment: where
// that is a link or another user's folder, the capture is refused and nothing is put there; once
// it is gone, the folder is made for this user alone.
TEST(GnomeCapture, AScreenshotFolderThatIsNotPrivateRefusesTheCapture) {
  test_support::DesktopSession desktop;
  std::string why = desktop.start_gnome();
  if (!why.empty()) GTEST_SKIP() << "no headless GNOME Shell with the desktop portal here: " << why;
  ASSERT_TRUE(desktop.answer_screenshots(true));
  const fs::path folder = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "app.mirevo.desktop";
  const fs::path elsewhere = desktop.home() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<bool()> plant;
    const char* why;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere, folder); return true; }, "it is a link or no folder"},
      {"another user's folder",
       [&] { return fs::create_directory(folder) && ::chown(folder.c_str(), 65534, 65534) == 0; },
       "another user owns it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    if (!c.plant()) {
      ADD_FAILURE() << "could not plant " << c.name << " (not run as root?)";
      continue;
    }
    auto shot = capture_on_worker();
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error(),
              local_work::Refusal::make(
                  "io", "The screen could not be captured: the folder " + folder.string() +
                            ", where the screenshot would lie for a moment, is not private to you (" + c.why +
                            "); have it removed, or start Mirevo in a session that sets XDG_RUNTIME_DIR to your own "
                            "runtime folder."));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  fs::remove_all(folder);
  auto shot = capture_on_worker();
  ASSERT_TRUE(shot) << shot.error().message;
  struct stat made {};
  ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  EXPECT_EQ(made.st_uid, ::geteuid());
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
