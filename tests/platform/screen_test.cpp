#include "platform/screen.hpp"

#include <gtest/gtest.h>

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

}  // namespace
