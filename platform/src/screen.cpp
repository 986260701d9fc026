#include "platform/screen.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <map>
#include <string_view>
#include <thread>

#include <png.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "screen_desktop.hpp"
#include "screen_wayland.hpp"

namespace platform::screen {

Key Key::character(char32_t c) {
  if (c == U'\n' || c == U'\r') return keys::enter;
  if (c == U'\t') return keys::tab;
  // Latin-1 keysyms are the code points themselves; everything else lives in the Unicode range.
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return Key{static_cast<std::uint32_t>(c)};
  return Key{0x01000000u | static_cast<std::uint32_t>(c)};
}

namespace {

constexpr std::uint8_t kKeyPress = 2, kKeyRelease = 3, kButtonPress = 4, kButtonRelease = 5,
                       kMotion = 6;

std::string x_error_text(const xcb_generic_error_t* error) {
  return "the X server refused the request (error " + std::to_string(error->error_code) + ")";
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "the X server lacks a needed extension";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_PARSE_ERR: return "the display name is not valid";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    default: return "the connection to the X server broke";
  }
}

struct Display {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  Display() = default;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display() {
    if (c) xcb_disconnect(c);
  }

  Status connect() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("no X display is set (DISPLAY is empty)");
    int number = 0;
    c = xcb_connect(name, &number);
    if (int e = xcb_connection_has_error(c)) {
      return fail("cannot connect to the X display " + std::string(name) + ": " + connection_error_text(e));
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the X display has no such screen");
    screen = it.data;
    return ok();
  }
};

}  // namespace

// ---- Input ----

struct XInput::Impl {
  Display display;
  xcb_keycode_t min_keycode = 8;
  std::uint8_t per_keycode = 0;
  std::vector<xcb_keysym_t> keymap;  // (max - min + 1) * per_keycode
  std::vector<xcb_keycode_t> held_keys;
  std::vector<std::uint8_t> held_buttons;
  std::map<std::uint32_t, xcb_keycode_t> borrowed;  // keysym -> spare keycode mapped to it

  Status fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    auto cookie = xcb_test_fake_input_checked(display.c, type, detail, XCB_CURRENT_TIME,
                                              display.screen->root, x, y, 0);
    if (xcb_generic_error_t* error = xcb_request_check(display.c, cookie)) {
      std::string text = x_error_text(error);
      std::free(error);
      return fail(text);
    }
    if (int e = xcb_connection_has_error(display.c)) return fail(connection_error_text(e));
    return ok();
  }

  Status load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(display.c);
    min_keycode = setup->min_keycode;
    std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_keyboard_mapping_reply(
        display.c, xcb_get_keyboard_mapping(display.c, min_keycode, count), &error);
    if (!reply) {
      std::string text = error ? x_error_text(error) : "the keyboard mapping could not be read";
      std::free(error);
      return fail(text);
    }
    per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return ok();
  }

  // The keycode carrying the keysym and whether Shift selects it.
  std::optional<std::pair<xcb_keycode_t, bool>> find(std::uint32_t keysym) const {
    if (per_keycode == 0) return std::nullopt;
    std::size_t codes = keymap.size() / per_keycode;
    for (int level = 0; level < std::min<int>(2, per_keycode); ++level) {
      for (std::size_t i = 0; i < codes; ++i) {
        if (keymap[i * per_keycode + level] == keysym) {
          return std::pair{static_cast<xcb_keycode_t>(min_keycode + i), level == 1};
        }
      }
    }
    return std::nullopt;
  }

  // A keysym missing from the layout is put on an unused keycode for the life of the connection.
  Result<std::pair<xcb_keycode_t, bool>> keycode(std::uint32_t keysym) {
    if (auto found = find(keysym)) return *found;
    std::size_t codes = keymap.size() / per_keycode;
    for (std::size_t i = codes; i-- > 0;) {
      bool unused = true;
      for (int l = 0; l < per_keycode; ++l) unused = unused && keymap[i * per_keycode + l] == 0;
      if (!unused) continue;
      std::vector<xcb_keysym_t> syms(per_keycode, 0);
      syms[0] = keysym;
      if (per_keycode > 1) syms[1] = keysym;
      auto code = static_cast<xcb_keycode_t>(min_keycode + i);
      auto cookie = xcb_change_keyboard_mapping_checked(display.c, 1, code, per_keycode, syms.data());
      if (xcb_generic_error_t* error = xcb_request_check(display.c, cookie)) {
        std::string text = x_error_text(error);
        std::free(error);
        return fail(text);
      }
      std::copy(syms.begin(), syms.end(), keymap.begin() + static_cast<std::ptrdiff_t>(i * per_keycode));
      borrowed[keysym] = code;
      // Clients refresh their keymap on the mapping notice; give them a moment before the key.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return std::pair{code, false};
    }
    return fail("the keyboard has no free key for that character");
  }

  // A key sent while the focus is None goes to no window.
  Status focused() {
    auto* reply = xcb_get_input_focus_reply(display.c, xcb_get_input_focus(display.c), nullptr);
    if (!reply) return fail(connection_error_text(xcb_connection_has_error(display.c)));
    const bool none = reply->focus == XCB_NONE;
    std::free(reply);
    if (none) return fail("no window has the keyboard focus, so the keys would reach nothing");
    return ok();
  }

  Status key_down(xcb_keycode_t code) {
    if (held_keys.empty()) {
      if (auto s = focused(); !s) return s;
    }
    if (auto s = fake(kKeyPress, code); !s) return s;
    held_keys.push_back(code);
    return ok();
  }
  Status key_up(xcb_keycode_t code) {
    auto it = std::find(held_keys.rbegin(), held_keys.rend(), code);
    if (it != held_keys.rend()) held_keys.erase(std::next(it).base());
    return fake(kKeyRelease, code);
  }

  Status button_down(std::uint8_t b) {
    if (auto s = fake(kButtonPress, b); !s) return s;
    held_buttons.push_back(b);
    return ok();
  }
  Status button_up(std::uint8_t b) {
    auto it = std::find(held_buttons.rbegin(), held_buttons.rend(), b);
    if (it != held_buttons.rend()) held_buttons.erase(std::next(it).base());
    return fake(kButtonRelease, b);
  }

  // Press and release, with Shift around it when the keysym sits on the shifted level.
  Status tap(std::uint32_t keysym, bool allow_shift) {
    ORVANE_TRY(auto found, keycode(keysym));
    auto [code, shifted] = found;
    std::optional<xcb_keycode_t> shift;
    if (shifted && allow_shift) {
      if (auto s = find(keys::shift.keysym)) shift = s->first;
    }
    if (shift) {
      if (auto s = key_down(*shift); !s) return s;
    }
    Status result = key_down(code);
    if (result) result = key_up(code);
    if (shift) (void)key_up(*shift);
    return result;
  }

  ~Impl() {
    if (!display.c) return;
    for (auto it = held_keys.rbegin(); it != held_keys.rend(); ++it) {
      xcb_test_fake_input(display.c, kKeyRelease, *it, XCB_CURRENT_TIME, display.screen->root, 0, 0, 0);
    }
    for (auto it = held_buttons.rbegin(); it != held_buttons.rend(); ++it) {
      xcb_test_fake_input(display.c, kButtonRelease, *it, XCB_CURRENT_TIME, display.screen->root, 0, 0, 0);
    }
    if (!borrowed.empty()) {
      // Clients look a key event's symbol up when they handle it, which can be after this;
      // putting the borrowed keys back at once would leave them reading an empty key.
      xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(display.c, xcb_get_input_focus(display.c), nullptr);
      std::free(sync);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (auto [sym, code] : borrowed) {
      std::vector<xcb_keysym_t> none(per_keycode, 0);
      xcb_change_keyboard_mapping(display.c, 1, code, per_keycode, none.data());
    }
    // Wait until the server has taken it all before the connection goes.
    xcb_get_input_focus_reply_t* sync = xcb_get_input_focus_reply(display.c, xcb_get_input_focus(display.c), nullptr);
    std::free(sync);
  }
};

namespace {
std::uint8_t button_number(Button b) {
  switch (b) {
    case Button::left: return 1;
    case Button::middle: return 2;
    case Button::right: return 3;
  }
  return 1;
}

std::int16_t clamp16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

// Code points of UTF-8 text; a broken sequence becomes U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : b & (0x7f >> len);
    bool good = true;
    for (int k = 1; k < len; ++k) {
      auto n = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((n >> 6) != 2) good = false;
      c = (c << 6) | (n & 0x3f);
    }
    out.push_back(good ? c : 0xfffd);
    i += good ? static_cast<std::size_t>(len) : 1;
  }
  return out;
}
}  // namespace

XInput::XInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XInput::~XInput() = default;

Session session_of(const char* wayland_display, const char* session_type, const char* display) {
  if (wayland_display && *wayland_display) return Session::wayland;
  if (session_type && std::string_view(session_type) == "wayland") return Session::wayland;
  if (display && *display) return Session::x11;
  return Session::none;
}

Session session() {
  return session_of(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"), std::getenv("DISPLAY"));
}

Status input_reaches_windows() {
  switch (session()) {
    case Session::wayland: return fail(kNoWaylandInput);
    case Session::none: return fail("no X display is set (DISPLAY is empty)");
    case Session::x11: return ok();
  }
  return ok();
}

Result<std::unique_ptr<XInput>> XInput::open() {
  if (auto reaches = input_reaches_windows(); !reaches) return fail(reaches.error());
  auto impl = std::make_unique<Impl>();
  if (auto s = impl->display.connect(); !s) return fail(s.error());
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(impl->display.c, &xcb_test_id);
  if (!ext || !ext->present) return fail("the X server has no XTest extension");
  if (auto s = impl->load_keymap(); !s) return fail(s.error());
  return std::unique_ptr<XInput>(new XInput(std::move(impl)));
}

Status XInput::move(std::int32_t x, std::int32_t y) { return impl_->fake(kMotion, 0, clamp16(x), clamp16(y)); }
Status XInput::press(Button b) { return impl_->button_down(button_number(b)); }
Status XInput::release(Button b) { return impl_->button_up(button_number(b)); }
Status XInput::click(Button b) {
  if (auto s = impl_->button_down(button_number(b)); !s) return s;
  return impl_->button_up(button_number(b));
}

Status XInput::scroll(Axis axis, std::int32_t steps) {
  // Wheel steps are buttons 4/5 (up/down) and 6/7 (left/right).
  std::uint8_t b = axis == Axis::vertical ? (steps < 0 ? 4 : 5) : (steps < 0 ? 6 : 7);
  std::int64_t n = std::abs(static_cast<std::int64_t>(steps));
  for (std::int64_t i = 0; i < n; ++i) {
    if (auto s = impl_->button_down(b); !s) return s;
    if (auto s = impl_->button_up(b); !s) return s;
  }
  return ok();
}

Status XInput::text(std::string_view utf8) {
  for (char32_t c : code_points(utf8)) {
    if (auto s = impl_->tap(Key::character(c).keysym, true); !s) return s;
  }
  return ok();
}

Status XInput::press(Key key) {
  ORVANE_TRY(auto found, impl_->keycode(key.keysym));
  return impl_->key_down(found.first);
}
Status XInput::release(Key key) {
  ORVANE_TRY(auto found, impl_->keycode(key.keysym));
  return impl_->key_up(found.first);
}
Status XInput::click(Key key) { return impl_->tap(key.keysym, false); }

// ---- Monitors and capture ----

namespace {

Result<std::vector<Monitor>> x_monitors() {
  Display display;
  if (auto s = display.connect(); !s) return fail(s.error());
  Monitor whole;
  whole.width = whole.layout_width = display.screen->width_in_pixels;
  whole.height = whole.layout_height = display.screen->height_in_pixels;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(display.c, &xcb_randr_id);
  if (!ext || !ext->present) return std::vector<Monitor>{whole};
  auto* version = xcb_randr_query_version_reply(display.c, xcb_randr_query_version(display.c, 1, 5), nullptr);
  bool has_monitors = version && (version->major_version > 1 || version->minor_version >= 5);
  std::free(version);
  if (!has_monitors) return std::vector<Monitor>{whole};
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_randr_get_monitors_reply(
      display.c, xcb_randr_get_monitors(display.c, display.screen->root, 1), &error);
  if (!reply) {
    std::string text = error ? x_error_text(error) : "the monitors could not be listed";
    std::free(error);
    return fail(text);
  }
  std::vector<Monitor> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
    Monitor m;
    m.x = it.data->x;
    m.y = it.data->y;
    m.width = m.layout_width = it.data->width;
    m.height = m.layout_height = it.data->height;
    m.primary = it.data->primary != 0;
    out.push_back(m);
  }
  std::free(reply);
  return out;
}

Result<Image> x_capture(const Monitor& monitor) {
  Display display;
  if (auto s = display.connect(); !s) return fail(s.error());
  if (monitor.width == 0 || monitor.height == 0 || monitor.width > UINT16_MAX || monitor.height > UINT16_MAX) {
    return fail("the monitor has no usable size");
  }
  const xcb_setup_t* setup = xcb_get_setup(display.c);
  std::uint8_t depth = display.screen->root_depth;
  std::uint8_t bpp = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) bpp = it.data->bits_per_pixel;
  }
  if ((depth != 24 && depth != 32) || bpp != 32) {
    return fail("the screen's pixel format (depth " + std::to_string(depth) + ") is not supported");
  }
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_image_reply(
      display.c,
      xcb_get_image(display.c, XCB_IMAGE_FORMAT_Z_PIXMAP, display.screen->root, clamp16(monitor.x),
                    clamp16(monitor.y), static_cast<std::uint16_t>(monitor.width),
                    static_cast<std::uint16_t>(monitor.height), ~0u),
      &error);
  if (!reply) {
    std::string text = error ? x_error_text(error) : "the screen's pixels could not be read";
    std::free(error);
    return fail(text);
  }
  const std::uint8_t* data = xcb_get_image_data(reply);
  std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply));
  Image image{monitor.width, monitor.height, {}};
  std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (length < pixels * 4) {
    std::free(reply);
    return fail("the X server sent fewer pixels than asked for");
  }
  image.rgba.resize(pixels * 4);
  bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = data + i * 4;
    std::uint8_t* q = image.rgba.data() + i * 4;
    // 32-bit pixels 0x00RRGGBB in the server's byte order.
    q[0] = lsb ? p[2] : p[1];
    q[1] = lsb ? p[1] : p[2];
    q[2] = lsb ? p[0] : p[3];
    q[3] = 255;
  }
  std::free(reply);
  return image;
}

}  // namespace

namespace {

// Wayland outputs carry no primary flag; GNOME's display configuration says which one is.
void mark_primary(std::vector<Monitor>& monitors) {
  auto primary = desktop::primary_connectors();
  if (!primary) return;
  for (auto& m : monitors) {
    if (m.connector.empty()) continue;
    m.primary = std::find(primary->begin(), primary->end(), m.connector) != primary->end();
  }
}

}  // namespace

Result<std::vector<Monitor>> monitors() {
  if (auto listed = wayland::outputs()) {
    if (!*listed) return fail(listed->error());
    if (!(*listed)->screencopy && !desktop::available()) return fail(kNoWaylandCapture);
    mark_primary((*listed)->monitors);
    return std::move((*listed)->monitors);
  }
  return x_monitors();
}

Status can_capture() {
  if (auto listed = wayland::outputs()) {
    if (!*listed) return fail(listed->error());
    if ((*listed)->screencopy || desktop::available()) return ok();
    return fail(kNoWaylandCapture);
  }
  Display display;
  return display.connect();
}

Result<Image> capture(const Monitor& monitor) {
  if (!monitor.wayland_output) return x_capture(monitor);
  auto listed = wayland::outputs();
  if (!listed) return fail("the Wayland compositor is gone");
  if (!*listed) return fail(listed->error());
  if ((*listed)->screencopy) return wayland::capture(*monitor.wayland_output);
  ORVANE_TRY(Image whole, desktop::take());
  return desktop::part_of(std::move(whole), (*listed)->monitors, monitor);
}

Image scale_to_fit(Image image, std::uint32_t max_width, std::uint32_t max_height) {
  std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0) return image;
  std::uint32_t bw = std::min(w, max_width), bh = std::min(h, max_height);
  if (w <= bw && h <= bh) return image;
  double factor = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  auto tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * factor)));
  auto th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * factor)));
  Image out{tw, th, std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4)};
  std::vector<std::uint32_t> x0(tw), x1(tw);
  for (std::uint32_t tx = 0; tx < tw; ++tx) {
    x0[tx] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(tx) * w / tw);
    x1[tx] = std::max(x0[tx] + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(tx + 1) * w / tw));
  }
  for (std::uint32_t ty = 0; ty < th; ++ty) {
    auto y0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ty) * h / th);
    auto y1 = std::max(y0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(ty + 1) * h / th));
    for (std::uint32_t tx = 0; tx < tw; ++tx) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = image.rgba.data() + (static_cast<std::size_t>(y) * w) * 4;
        for (std::uint32_t x = x0[tx]; x < x1[tx]; ++x) {
          for (int c = 0; c < 4; ++c) sum[c] += row[x * 4 + c];
        }
      }
      std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * (x1[tx] - x0[tx]);
      std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(ty) * tw + tx) * 4;
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

namespace {
struct PngSink {
  std::string bytes;
  std::string error;
};
void png_write(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngSink*>(png_get_io_ptr(png))->bytes.append(reinterpret_cast<const char*>(data), length);
}
void png_flush(png_structp) {}
void png_fault(png_structp png, png_const_charp message) {
  static_cast<PngSink*>(png_get_error_ptr(png))->error = message ? message : "PNG error";
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}
}  // namespace

Result<std::string> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return fail("the image has no pixels");
  }
  PngSink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fault, png_warn);
  if (!png) return fail("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("out of memory");
  }
  std::vector<png_const_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(sink.error);
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

}  // namespace platform::screen
