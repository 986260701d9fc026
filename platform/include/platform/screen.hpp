#pragma once
// The screen: synthetic pointer and keyboard input on X11 (XTest); monitors and capture of a
// monitor's pixels on X11 (RandR) or on a Wayland compositor that offers wlr-screencopy; scaling
// and PNG encoding. No X or Wayland header leaks out of this file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform::screen {

enum class Button { left, right, middle };
enum class Axis { vertical, horizontal };

// A key named by its X keysym; characters use the keysym of their code point.
struct Key {
  std::uint32_t keysym = 0;
  bool operator==(const Key&) const = default;

  static Key character(char32_t c);
};

namespace keys {
inline constexpr Key up{0xff52}, down{0xff54}, left{0xff51}, right{0xff53}, home{0xff50},
    end{0xff57}, page_up{0xff55}, page_down{0xff56}, escape{0xff1b}, tab{0xff09},
    del{0xffff}, backspace{0xff08}, enter{0xff0d}, space{0x0020}, shift{0xffe1},
    control{0xffe3}, alt{0xffe9}, meta{0xffeb};
// F1 to F12.
inline constexpr Key function(int n) { return Key{static_cast<std::uint32_t>(0xffbe + n - 1)}; }
}  // namespace keys

// What an input action needs from the input simulation. Each request either happens or fails
// with the service's own text.
class Input {
 public:
  virtual ~Input() = default;
  virtual Status move(std::int32_t x, std::int32_t y) = 0;
  virtual Status press(Button button) = 0;
  virtual Status release(Button button) = 0;
  virtual Status click(Button button) = 0;
  // Signed wheel steps; positive scrolls down or right.
  virtual Status scroll(Axis axis, std::int32_t steps) = 0;
  virtual Status text(std::string_view utf8) = 0;
  virtual Status press(Key key) = 0;
  virtual Status release(Key key) = 0;
  virtual Status click(Key key) = 0;
};

// The kind of session the person works in, as its environment tells it: Wayland when
// WAYLAND_DISPLAY names a compositor or XDG_SESSION_TYPE says "wayland" (GNOME and KDE export
// DISPLAY for Xwayland all the same), else X11 when DISPLAY is set.
enum class Session { x11, wayland, none };
Session session_of(const char* wayland_display, const char* session_type, const char* display);
Session session();

// Why input cannot be simulated in a Wayland session: XTest on its Xwayland reaches only X11
// windows, never the person's native ones, so nothing is sent there.
inline constexpr const char* kNoWaylandInput =
    "this is a Wayland session, and mouse and keyboard input can be simulated only in an X11 session";

// Ok when input can reach the person's windows in this session; else why not (no connection made).
Status input_reaches_windows();

// One connection to the X server's XTest extension. Dropping it releases every key and button
// it still holds pressed and restores keyboard mappings it borrowed for characters.
class XInput final : public Input {
 public:
  // Connects to $DISPLAY; fails in a Wayland session (input_reaches_windows), when there is no X
  // server or it lacks XTest. Keys fail while no window has the keyboard focus.
  static Result<std::unique_ptr<XInput>> open();
  ~XInput() override;

  Status move(std::int32_t x, std::int32_t y) override;
  Status press(Button button) override;
  Status release(Button button) override;
  Status click(Button button) override;
  Status scroll(Axis axis, std::int32_t steps) override;
  Status text(std::string_view utf8) override;
  Status press(Key key) override;
  Status release(Key key) override;
  Status click(Key key) override;

  struct Impl;

 private:
  explicit XInput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Monitor {
  // Where the monitor lies in the desktop's layout: X root pixels, or the Wayland compositor's
  // layout (its logical pixels; GNOME's physical layout is in pixels).
  std::int32_t x = 0;
  std::int32_t y = 0;
  // Its own pixels, as they are seen (rotation applied).
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // None when the service could not say (Wayland outputs carry no primary flag: only a desktop
  // that tells which one is primary, as GNOME does, gives one).
  std::optional<bool> primary;
  // The compositor's global name of the output on a Wayland session; none on X11.
  std::optional<std::uint32_t> wayland_output;
  // The size it takes in the desktop's layout: its pixels on X11; on Wayland as the compositor
  // lays it out, which differs from its pixels where it is scaled (by a fraction, too).
  std::uint32_t layout_width = 0;
  std::uint32_t layout_height = 0;
  // The connector's name where the compositor tells it ("HDMI-1"); empty otherwise.
  std::string connector = {};
};

// Why a Wayland desktop's screen cannot be captured: the compositor offers no wlr-screencopy,
// and no desktop service (GNOME Shell's, the desktop portal's) takes screenshots for us.
inline constexpr const char* kNoWaylandCapture =
    "this Wayland desktop lets applications capture the screen neither itself (it offers no wlr-screencopy) nor "
    "through the desktop portal's screenshot";

// 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// On a Wayland session (WAYLAND_DISPLAY names a compositor that answers): the compositor's
// outputs in the order it announced them, sized in pixels as they are seen (rotation applied),
// placed where it lays them out (xdg-output), the primary one marked where GNOME's display
// configuration tells it; a compositor without wlr-screencopy is captured through the desktop's screenshot service
// (GNOME Shell's or the portal's), and fails here where there is none, since the X server it may
// run beside shows only its own windows. Otherwise the monitors of the X screen in RandR's order,
// or the whole screen as one monitor when RandR cannot list them.
Result<std::vector<Monitor>> monitors();

// Ok when this session's screen can be captured; else why not. Cheap: it asks, captures nothing.
Status can_capture();

// The pixels of one monitor as it is seen: an area of the X root window, a Wayland output's
// contents copied through wlr-screencopy into shared memory, turned upright, or its part of the
// desktop service's screenshot of the whole desktop (its place in the layout, at the picture's
// scale: enlarged where the desktop took the picture at a larger monitor's scale). The service may ask the person first; their
// refusal fails the capture with a sentence that says so.
Result<Image> capture(const Monitor& monitor);

// Reduced (area average) to fit within max_width x max_height keeping the aspect ratio; each
// side rounded and at least 1. An image that fits is returned as it is.
Image scale_to_fit(Image image, std::uint32_t max_width, std::uint32_t max_height);

// PNG file bytes.
Result<std::string> encode_png(const Image& image);

}  // namespace platform::screen
