// A pointer of the test's own on a wlroots compositor (wlr-virtual-pointer), or on KWin (its fake
// input): clicks reach the clients as a person's would.

#include "e2e/wayland_pointer.hpp"

#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#ifdef ORVANE_E2E_FAKE_INPUT
#include "support/kwin_fake_input.hpp"
#endif

namespace orvane_e2e {

struct WaylandPointer::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
  zwlr_virtual_pointer_v1* pointer = nullptr;
#ifdef ORVANE_E2E_FAKE_INPUT
  std::unique_ptr<test_support::KWinFakeInput> fake;  // on KWin, which has no virtual pointers
#endif
  std::uint32_t time = 0;

  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(interface) == zwlr_virtual_pointer_manager_v1_interface.name)
      self->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
  static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {on_global, on_global_remove};

  std::uint32_t now() { return time += 16; }
};

WaylandPointer::WaylandPointer() : impl_(std::make_unique<Impl>()) {
  impl_->display = wl_display_connect(nullptr);
  if (!impl_->display) return;
  impl_->registry = wl_display_get_registry(impl_->display);
  wl_registry_add_listener(impl_->registry, &Impl::kRegistry, impl_.get());
  wl_display_roundtrip(impl_->display);
  if (!impl_->manager) {
#ifdef ORVANE_E2E_FAKE_INPUT
    auto fake = std::make_unique<test_support::KWinFakeInput>();
    if (fake->ok()) impl_->fake = std::move(fake);
#endif
    return;
  }
  impl_->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(impl_->manager, nullptr);
  wl_display_roundtrip(impl_->display);
}

WaylandPointer::~WaylandPointer() {
  if (impl_->pointer) zwlr_virtual_pointer_v1_destroy(impl_->pointer);
  if (impl_->manager) zwlr_virtual_pointer_manager_v1_destroy(impl_->manager);
  if (impl_->registry) wl_registry_destroy(impl_->registry);
  if (impl_->display) wl_display_disconnect(impl_->display);
}

bool WaylandPointer::ok() const {
#ifdef ORVANE_E2E_FAKE_INPUT
  if (impl_->fake) return true;
#endif
  return impl_->pointer != nullptr;
}

void WaylandPointer::move(int x, int y, int width, int height) {
  if (!ok()) return;
#ifdef ORVANE_E2E_FAKE_INPUT
  if (impl_->fake) return impl_->fake->move_to(x, y);
#endif
  zwlr_virtual_pointer_v1_motion_absolute(impl_->pointer, impl_->now(), x, y, width, height);
  zwlr_virtual_pointer_v1_frame(impl_->pointer);
  wl_display_roundtrip(impl_->display);
}

void WaylandPointer::click(int x, int y, int width, int height) {
  if (!ok()) return;
  move(x, y, width, height);
  // The client sees where the pointer is before the button.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr std::uint32_t left = 0x110;  // BTN_LEFT
#ifdef ORVANE_E2E_FAKE_INPUT
  if (impl_->fake) {
    impl_->fake->button(left, true);
    impl_->fake->button(left, false);
    return;
  }
#endif
  zwlr_virtual_pointer_v1_button(impl_->pointer, impl_->now(), left, WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(impl_->pointer);
  wl_display_roundtrip(impl_->display);
  zwlr_virtual_pointer_v1_button(impl_->pointer, impl_->now(), left, WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(impl_->pointer);
  wl_display_roundtrip(impl_->display);
}

}  // namespace orvane_e2e
