// Which pixels of a painted frame a screen without a compositor shows: those at least half opaque,
// made fully opaque with the colour the page meant; the others are left out of the region.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "painted_pixels.hpp"

namespace {

using framework::detail::keep_opaque_pixels;

// A width × 1 image of premultiplied ARGB pixels.
cairo_surface_t* row_of(const std::vector<std::uint32_t>& pixels) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixels.size()), 1);
  auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image));
  for (std::size_t i = 0; i < pixels.size(); ++i) data[i] = pixels[i];
  cairo_surface_mark_dirty(image);
  return image;
}

std::uint32_t pixel(cairo_surface_t* image, int x) {
  cairo_surface_flush(image);
  return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image))[x];
}

std::vector<cairo_rectangle_int_t> rectangles(cairo_region_t* region) {
  std::vector<cairo_rectangle_int_t> out(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
  for (std::size_t i = 0; i < out.size(); ++i) cairo_region_get_rectangle(region, static_cast<int>(i), &out[i]);
  return out;
}

TEST(PaintedPixels, EachPixelByItsAlpha) {
  struct Case {
    const char* what;
    std::uint32_t painted;
    bool shown;
    std::uint32_t after;
  } cases[] = {
      {"clear", 0x00000000, false, 0x00000000},
      {"opaque, as it is", 0xffe01010, true, 0xffe01010},
      {"half opaque, made opaque in its own colour", 0x80700808, true, 0xffdf1010},
      {"just under half, left out and untouched", 0x7f6f0707, false, 0x7f6f0707},
      {"nearly opaque, un-premultiplied", 0xfe7f7f7f, true, 0xff808080},
      {"bright and faint stays within range", 0x80808080, true, 0xffffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cairo_surface_t* image = row_of({c.painted});
    cairo_region_t* region = keep_opaque_pixels(image);
    EXPECT_EQ(cairo_region_contains_point(region, 0, 0), c.shown);
    EXPECT_EQ(pixel(image, 0), c.after) << std::hex << pixel(image, 0);
    cairo_region_destroy(region);
    cairo_surface_destroy(image);
  }
}

TEST(PaintedPixels, TheRegionCoversTheShownRunsOnly) {
  cairo_surface_t* image = row_of({0, 0xff112233, 0x90102030, 0x10010203, 0xffffffff, 0xffffffff, 0});
  cairo_region_t* region = keep_opaque_pixels(image);
  auto rects = rectangles(region);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ((std::vector<int>{rects[0].x, rects[0].y, rects[0].width, rects[0].height}), (std::vector<int>{1, 0, 2, 1}));
  EXPECT_EQ((std::vector<int>{rects[1].x, rects[1].y, rects[1].width, rects[1].height}), (std::vector<int>{4, 0, 2, 1}));
  cairo_region_destroy(region);
  cairo_surface_destroy(image);
}

// Only the area painted now is looked at: a pixel outside it is neither kept nor made opaque, and a
// run is cut where the area ends.
TEST(PaintedPixels, OnlyThePixelsWithinTheAreaAreLookedAt) {
  cairo_surface_t* image = row_of({0x80700808, 0xffe01010, 0xffe01010, 0xffe01010, 0x80700808, 0xffe01010});
  const cairo_rectangle_int_t parts[] = {{1, 0, 2, 1}, {4, 0, 1, 1}};
  cairo_region_t* area = cairo_region_create_rectangles(parts, 2);
  cairo_region_t* region = keep_opaque_pixels(image, area);
  auto rects = rectangles(region);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ((std::vector<int>{rects[0].x, rects[0].width, rects[1].x, rects[1].width}), (std::vector<int>{1, 2, 4, 1}));
  EXPECT_EQ(pixel(image, 0), 0x80700808u) << "outside: untouched";
  EXPECT_EQ(pixel(image, 4), 0xffdf1010u) << "inside: made opaque";
  cairo_region_destroy(area);
  cairo_region_destroy(region);
  cairo_surface_destroy(image);
}

TEST(PaintedPixels, AnAllClearFrameShowsNothing) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 232);  // cleared by cairo
  cairo_region_t* region = keep_opaque_pixels(image);
  EXPECT_TRUE(cairo_region_is_empty(region));
  cairo_region_destroy(region);
  cairo_surface_destroy(image);
}

TEST(PaintedPixels, ALargeFrameGivesOneRectanglePerBand) {
  // A 4-pixel frame around a clear 300 × 200 window, as the screen-use outline paints.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 0.545, 0.361, 0.965);
  cairo_rectangle(cr, 0, 0, 300, 200);
  cairo_rectangle(cr, 4, 196, 292, -192);  // the inside, wound the other way
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = keep_opaque_pixels(image);
  EXPECT_EQ(cairo_region_num_rectangles(region), 4);  // top, the two sides in one band, bottom
  cairo_rectangle_int_t inside{4, 4, 292, 192};
  EXPECT_EQ(cairo_region_contains_rectangle(region, &inside), CAIRO_REGION_OVERLAP_OUT);
  cairo_rectangle_int_t whole{0, 0, 300, 200};
  cairo_region_t* expected = cairo_region_create_rectangle(&whole);
  cairo_region_subtract_rectangle(expected, &inside);
  EXPECT_TRUE(cairo_region_equal(region, expected));
  cairo_region_destroy(expected);
  cairo_region_destroy(region);
  cairo_surface_destroy(image);
}

}  // namespace
