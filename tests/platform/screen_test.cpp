#include "platform/screen.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/src/screen_desktop.hpp"
#include "platform/src/screen_wayland.hpp"
#include "support/own_mounts.hpp"

namespace ps = platform::screen;

namespace {

ps::Image blank(std::uint32_t w, std::uint32_t h) {
  return ps::Image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(ScreenScale, FitsWithinTheBoundKeepingTheAspect) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {1920, 1080, 1600, 900}, {2560, 1600, 1600, 1000}, {1280, 800, 1280, 800}, {3840, 2160, 1600, 900},
      {1000, 2000, 500, 1000}, {1, 5000, 1, 1000},       {5000, 1, 1600, 1},
  };
  for (const auto& c : cases) {
    auto out = ps::scale_to_fit(blank(c.w, c.h), 1600, 1000);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.rgba.size(), static_cast<std::size_t>(out.width) * out.height * 4);
  }
}

TEST(ScreenScale, AveragesTheArea) {
  // Two 2x2 blocks: one black and white checkered, one all at 100.
  ps::Image img{4, 2, {}};
  const std::uint8_t px[8] = {0, 255, 100, 100, 255, 0, 100, 100};
  for (auto v : px) img.rgba.insert(img.rgba.end(), {v, v, v, 255});
  auto out = ps::scale_to_fit(img, 2, 1);
  ASSERT_EQ(out.width, 2u);
  ASSERT_EQ(out.height, 1u);
  EXPECT_EQ(out.rgba[0], 128);
  EXPECT_EQ(out.rgba[4], 100);
  EXPECT_EQ(out.rgba[7], 255);
}

TEST(ScreenPng, EncodesAnImageOfItsSize) {
  auto png = ps::encode_png(blank(33, 7));
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(*png, 16), 33u);
  EXPECT_EQ(be32(*png, 20), 7u);
  EXPECT_FALSE(ps::encode_png(ps::Image{}));
}

// A compositor's buffer of 2 x 3 pixels in row padding, each pixel's colour its index.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  platform::screen::wayland::Pixels pixels(int r, int g, int b, bool inverted) const {
    return {bytes.data(), 2, 3, 12, r, g, b, inverted};
  }
};
Buffer numbered(int r, int g, int b) {
  Buffer out{std::vector<std::uint8_t>(36, 0xee)};
  for (int i = 0; i < 6; ++i) {
    std::uint8_t* p = out.bytes.data() + (i / 2) * 12 + (i % 2) * 4;
    p[r] = static_cast<std::uint8_t>(10 + i);
    p[g] = static_cast<std::uint8_t>(20 + i);
    p[b] = static_cast<std::uint8_t>(30 + i);
    p[6 - r - g - b] = 0;  // the alpha or padding byte, transparent
  }
  return out;
}
// The pixel indices of an image, row by row, after checking that each is opaque and whole.
std::vector<int> indices(const ps::Image& image) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    int n = image.rgba[i] - 10;
    EXPECT_EQ(image.rgba[i + 1], 20 + n);
    EXPECT_EQ(image.rgba[i + 2], 30 + n);
    EXPECT_EQ(image.rgba[i + 3], 255);
    out.push_back(n);
  }
  return out;
}

TEST(ScreenWayland, ReadsEachByteOrderSkippingTheRowPadding) {
  using platform::screen::wayland::Transform;
  // Offsets of red, green and blue in memory: XRGB8888, XBGR8888, RGBX8888, BGRX8888.
  const int orders[][3] = {{2, 1, 0}, {0, 1, 2}, {3, 2, 1}, {1, 2, 3}};
  for (const auto& o : orders) {
    Buffer buffer = numbered(o[0], o[1], o[2]);
    auto image = platform::screen::wayland::upright(buffer.pixels(o[0], o[1], o[2], false), Transform::normal);
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 3u);
    EXPECT_EQ(indices(image), (std::vector<int>{0, 1, 2, 3, 4, 5})) << o[0] << o[1] << o[2];
  }
}

TEST(ScreenWayland, AnInvertedBufferIsTurnedAfterItsRowsAreFlipped) {
  using platform::screen::wayland::Transform;
  Buffer buffer = numbered(2, 1, 0);
  EXPECT_EQ(indices(platform::screen::wayland::upright(buffer.pixels(2, 1, 0, true), Transform::normal)),
            (std::vector<int>{4, 5, 2, 3, 0, 1}));
  // Rows 0 1 / 2 3 / 4 5 stored bottom up read 4 5 / 2 3 / 0 1; a buffer of a 90° output is
  // then turned back a quarter clockwise: 3 wide, 2 high, the left column read upwards on top.
  auto turned = platform::screen::wayland::upright(buffer.pixels(2, 1, 0, true), Transform::rotate_90);
  EXPECT_EQ(turned.width, 3u);
  EXPECT_EQ(turned.height, 2u);
  EXPECT_EQ(indices(turned), (std::vector<int>{0, 2, 4, 1, 3, 5}));
}

// A picture whose every pixel says where it stands: x in red and green, y in blue and alpha.
ps::Image marked(std::uint32_t w, std::uint32_t h) {
  ps::Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = x >> 8, p[1] = x & 0xff, p[2] = y >> 8, p[3] = y & 0xff;
    }
  return image;
}

struct Part {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Part&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << p.width << "x" << p.height << "+" << p.left << "+" << p.top;
}

// Where a part of a marked picture came from; its last pixel must have come from its opposite
// corner, or it is no plain crop.
Part where(const ps::Image& part) {
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &part.rgba[(static_cast<std::size_t>(y) * part.width + x) * 4];
    return std::pair<std::uint32_t, std::uint32_t>{p[0] << 8 | p[1], p[2] << 8 | p[3]};
  };
  if (part.width == 0 || part.height == 0) return {};
  auto [left, top] = at(0, 0);
  auto [right, bottom] = at(part.width - 1, part.height - 1);
  if (right + 1 != left + part.width || bottom + 1 != top + part.height) return {};
  return {left, top, part.width, part.height};
}

// The monitor's part of the desktop's whole picture, from what the compositor tells of each
// output: GNOME's default layout (places and sizes in pixels, the picture at the layout's size),
// its logical one (places and sizes in logical units, the picture enlarged to the largest scale,
// fractional ones too), the other monitor on either side, neighbours whose shared edge falls
// between two pixels, and a compositor without xdg-output (its outputs' pixels over their scale).
TEST(ScreenLayout, EachMonitorIsItsOwnPartOfTheDesktopsPicture) {
  using Pair = std::optional<std::pair<std::int32_t, std::int32_t>>;
  struct Told {
    std::uint32_t width, height;  // its pixels
    std::int32_t x, y, scale;     // wl_output's place and scale
    Pair xdg_place, xdg_size;     // xdg-output's, where offered
  };
  struct Case {
    const char* name;
    std::vector<Told> outputs;
    std::uint32_t picture_width, picture_height;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {"default layout, the 2x monitor right of the 1x one",
       {{1024, 768, 0, 0, 1, {{0, 0}}, {{1024, 768}}}, {1920, 1200, 1024, 0, 2, {{1024, 0}}, {{1920, 1200}}}},
       2944, 1200, {{0, 0, 1024, 768}, {1024, 0, 1920, 1200}}},
      {"default layout, the 2x monitor at the origin",
       {{1024, 768, 1920, 0, 1, {{1920, 0}}, {{1024, 768}}}, {1920, 1200, 0, 0, 2, {{0, 0}}, {{1920, 1200}}}},
       2944, 1200, {{1920, 0, 1024, 768}, {0, 0, 1920, 1200}}},
      {"logical layout, the 2x monitor right of the 1x one",
       {{1024, 768, 0, 0, 1, {{0, 0}}, {{1024, 768}}}, {1920, 1200, 1024, 0, 2, {{1024, 0}}, {{960, 600}}}},
       3968, 1536, {{0, 0, 2048, 1536}, {2048, 0, 1920, 1200}}},
      {"logical layout, the 2x monitor beneath the 1x one",
       {{1024, 768, 0, 0, 1, {{0, 0}}, {{1024, 768}}}, {1920, 1200, 0, 768, 2, {{0, 768}}, {{960, 600}}}},
       2048, 2736, {{0, 0, 2048, 1536}, {0, 1536, 1920, 1200}}},
      {"logical layout, a 1.5 monitor at the origin",
       {{1024, 768, 1280, 0, 1, {{1280, 0}}, {{1024, 768}}}, {1920, 1200, 0, 0, 2, {{0, 0}}, {{1280, 800}}}},
       3456, 1200, {{1920, 0, 1536, 1152}, {0, 0, 1920, 1200}}},
      {"logical layout, a 1.5 monitor right of the 1x one",
       {{1024, 768, 0, 0, 1, {{0, 0}}, {{1024, 768}}}, {1920, 1200, 1024, 0, 2, {{1024, 0}}, {{1280, 800}}}},
       3456, 1200, {{0, 0, 1536, 1152}, {1536, 0, 1920, 1200}}},
      // 1366 / 1.5 is told as 911: the shared edge lies at 1366.7 of the picture.
      {"logical layout, neighbours meeting between two pixels",
       {{1366, 768, 0, 0, 2, {{0, 0}}, {{911, 512}}}, {1280, 1024, 911, 0, 1, {{911, 0}}, {{1280, 1024}}}},
       3287, 1536, {{0, 0, 1367, 768}, {1367, 0, 1920, 1536}}},
      {"without xdg-output, a 2x output beside a 1x one",
       {{2048, 1536, 0, 0, 2, {}, {}}, {1024, 768, 1024, 0, 1, {}, {}}},
       4096, 1536, {{0, 0, 2048, 1536}, {2048, 0, 2048, 1536}}},
      {"without xdg-output, odd pixels over the scale",
       {{1367, 769, 0, 0, 2, {}, {}}, {1024, 768, 684, 0, 1, {}, {}}},
       1708, 768, {{0, 0, 684, 385}, {684, 0, 1024, 768}}},
      {"one monitor", {{1920, 1080, 0, 0, 2, {{0, 0}}, {{960, 540}}}}, 1920, 1080, {{0, 0, 1920, 1080}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ps::Monitor> monitors;
    for (const auto& o : c.outputs) {
      ps::Monitor m;
      m.width = o.width;
      m.height = o.height;
      ps::wayland::lay_out(m, {o.x, o.y}, o.scale, o.xdg_place, o.xdg_size);
      monitors.push_back(m);
    }
    const ps::Image picture = marked(c.picture_width, c.picture_height);
    std::vector<Part> parts;
    for (const auto& m : monitors) parts.push_back(where(ps::desktop::part_of(picture, monitors, m)));
    EXPECT_EQ(parts, c.parts);
    // Neighbours in the layout are neighbours in the picture.
    for (std::size_t a = 0; a < monitors.size(); ++a)
      for (std::size_t b = 0; b < monitors.size(); ++b) {
        if (monitors[a].x + static_cast<std::int32_t>(monitors[a].layout_width) == monitors[b].x) {
          EXPECT_EQ(parts[a].left + parts[a].width, parts[b].left) << a << " left of " << b;
        }
        if (monitors[a].y + static_cast<std::int32_t>(monitors[a].layout_height) == monitors[b].y) {
          EXPECT_EQ(parts[a].top + parts[a].height, parts[b].top) << a << " above " << b;
        }
      }
  }
}

// The folder where GNOME Shell's screenshot lies for a moment is judged by what is opened there:
// made for this user alone where it is missing, closed to others where it is this user's, and
// refused where it is a link, no folder, or another user's (nothing is made through a link).
TEST(ScreenFolder, IsPrivateToThisUserOrRefused) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/orvane-shot-folder-XXXXXX";
  const fs::path base = ::mkdtemp(pattern);
  const fs::path folder = base / "app.mirevo.desktop", elsewhere = base / "elsewhere";
  const std::string refused = "the folder " + folder.string() +
                              ", where the screenshot would lie for a moment, is not private to you (";
  struct Case {
    const char* name;
    std::function<bool()> plant;
    const char* why;  // none: the folder is had
  } cases[] = {
      {"missing", [] { return true; }, nullptr},
      {"this user's, open to others", [&] { return fs::create_directory(folder) && ::chmod(folder.c_str(), 0777) == 0; },
       nullptr},
      {"a link to a folder of this user's", [&] { fs::create_directory_symlink(elsewhere, folder); return true; },
       "it is a link or no folder"},
      {"a link to nothing", [&] { fs::create_directory_symlink(base / "nothing", folder); return true; },
       "it is a link or no folder"},
      {"a file", [&] { return static_cast<bool>(std::ofstream(folder)); }, "it is a link or no folder"},
      {"another user's", [&] { return fs::create_directory(folder) && ::chown(folder.c_str(), 65534, 65534) == 0; },
       "another user owns it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::remove_all(elsewhere);
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0755);
    if (!c.plant()) {
      if (::geteuid() != 0) continue;  // another user's folder takes root to make
      ADD_FAILURE() << "could not plant it";
      continue;
    }
    auto had = platform::screen::desktop::private_folder(base.c_str());
    struct stat seen {};
    if (!c.why) {
      ASSERT_TRUE(had) << had.error();
      EXPECT_EQ(*had, folder.string());
      ASSERT_EQ(::lstat(folder.c_str(), &seen), 0);
      EXPECT_TRUE(S_ISDIR(seen.st_mode));
      EXPECT_EQ(seen.st_mode & 07777, 0700u);
      EXPECT_EQ(seen.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(had);
      EXPECT_EQ(had.error(), refused + c.why +
                                 "); have it removed, or start Mirevo in a session that sets XDG_RUNTIME_DIR to your own "
                                 "runtime folder");
      ASSERT_EQ(::stat(elsewhere.c_str(), &seen), 0);
      EXPECT_EQ(seen.st_mode & 07777, 0755u) << "the link's folder was left as it was";
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_FALSE(fs::exists(base / "nothing"));
    }
  }
  fs::remove_all(base);
}

// Without a runtime folder the folder lies in /tmp, which every user may write: under a name of
// this user's own, refused where another user or a link holds that name (here in a /tmp of the
// test's own).
TEST(ScreenFolder, WithoutARuntimeFolderItIsThisUsersOwnInTmp) {
  namespace fs = std::filesystem;
  RUN_IN_OWN_MOUNTS();
  if (::geteuid() != 0) GTEST_SKIP() << "a /tmp of the test's own takes root to mount";
  ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
  const fs::path folder = "/tmp/app.mirevo.desktop-" + std::to_string(::geteuid());
  fs::create_directory("/tmp/elsewhere");
  const std::string refused = "the folder " + folder.string() +
                              ", where the screenshot would lie for a moment, is not private to you (";
  fs::create_directory_symlink("/tmp/elsewhere", folder);
  auto through_link = platform::screen::desktop::private_folder(nullptr);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), refused + "it is a link or no folder); have it removed, or start Mirevo in a session that sets "
                      "XDG_RUNTIME_DIR to your own runtime folder");
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto others = platform::screen::desktop::private_folder(nullptr);
  ASSERT_FALSE(others);
  EXPECT_EQ(others.error(), refused + "another user owns it); have it removed, or start Mirevo in a session that sets "
                      "XDG_RUNTIME_DIR to your own runtime folder");
  fs::remove(folder);
  EXPECT_EQ(platform::screen::desktop::private_folder(nullptr).value_or(""), folder.string());
  EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
  ::umount2("/tmp", MNT_DETACH);
}

}  // namespace
