#pragma once
// KWin's fake input as a test's own pointer and keyboard, on the compositor WAYLAND_DISPLAY names.
// KWin shows it only to programs whose desktop entry names it, or to every client when it runs
// with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1. The test target generates the protocol's client code
// from plasma-wayland-protocols' fake-input.xml.

#include <wayland-client.h>

#include <cstdint>
#include <string_view>

#include "fake-input-client-protocol.h"

namespace test_support {

class KWinFakeInput {
 public:
  KWinFakeInput() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &kListener, this);
    wl_display_roundtrip(display_);
    if (!input_) return;
    org_kde_kwin_fake_input_authenticate(input_, "Mirevo's tests", "the pointer and keys of the tests");
    wl_display_roundtrip(display_);
  }
  ~KWinFakeInput() {
    if (input_) org_kde_kwin_fake_input_destroy(input_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }
  KWinFakeInput(const KWinFakeInput&) = delete;
  KWinFakeInput& operator=(const KWinFakeInput&) = delete;

  // False where KWin offers none (another compositor, or KWin's permission check).
  bool ok() const { return input_ != nullptr; }
  // The pointer to a point of the output, in its pixels.
  void move_to(int x, int y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_int(x), wl_fixed_from_int(y));
    wl_display_roundtrip(display_);
  }
  // A pointer button or a key by its Linux code (linux/input-event-codes.h).
  void button(std::uint32_t code, bool pressed) {
    org_kde_kwin_fake_input_button(input_, code, pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    wl_display_roundtrip(display_);
  }
  void key(std::uint32_t code, bool pressed) {
    org_kde_kwin_fake_input_keyboard_key(input_, code, pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(display_);
  }

 private:
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto* self = static_cast<KWinFakeInput*>(data);
    // Version 4 has the keyboard; 3 the absolute motion.
    if (std::string_view(interface) == org_kde_kwin_fake_input_interface.name && version >= 4)
      self->input_ = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kListener = {on_global, on_global_remove};

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  org_kde_kwin_fake_input* input_ = nullptr;
};

}  // namespace test_support
