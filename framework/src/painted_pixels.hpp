#pragma once
// Inside the framework only: which pixels of a painted frame a screen without a compositor can
// show as painted (painted_shape.cpp).

#include <cairo.h>

namespace framework::detail {

// Alpha from which a pixel is shown, fully opaque; below it the pixel is left out.
constexpr unsigned kShownAlpha = 128;

// Over an ARGB32 image surface, within `area` (in the image's pixels; null: the whole image): a
// pixel that blends cannot be blended where no compositor runs, so one at least kShownAlpha
// opaque is made fully opaque, its colour as the page meant it (un-premultiplied), and one below
// it is left out. Gives the region of the pixels kept, in the image's pixels; the caller owns it.
// Pixels outside `area` are neither looked at nor kept.
cairo_region_t* keep_opaque_pixels(cairo_surface_t* image, const cairo_region_t* area = nullptr);
// The region of the same pixels, the image left as it is: where a composited window catches the
// pointer.
cairo_region_t* shown_pixels(cairo_surface_t* image, const cairo_region_t* area = nullptr);

}  // namespace framework::detail
