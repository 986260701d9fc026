#include "screen_wayland.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <wayland-client.h>

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform::screen::wayland {

namespace {

using Clock = std::chrono::steady_clock;
// A compositor that stops answering must not hold a blocking worker for ever.
constexpr auto kAnswerTime = std::chrono::seconds(5);
// Larger than any monitor; keeps a confused compositor from asking for gigabytes.
constexpr std::uint64_t kMaxBufferBytes = 1ull << 30;

// wl_display_connect would take an inherited WAYLAND_SOCKET meant for the toolkit; this opens a
// connection of our own to the compositor that WAYLAND_DISPLAY names. -1 when there is none.
int open_socket() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return -1;
  std::string path = name;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return -1;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Output {
  std::uint32_t name = 0;
  std::uint32_t version = 0;
  wl_output* proxy = nullptr;
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;  // current mode, in the buffer's orientation
  Transform transform = Transform::normal;
  std::int32_t scale = 1;
  bool done = false;
  std::string connector;
  // Where the compositor lays it out (xdg-output), when it says.
  zxdg_output_v1* xdg = nullptr;
  std::optional<std::pair<std::int32_t, std::int32_t>> layout_place;
  std::optional<std::pair<std::int32_t, std::int32_t>> layout_size;
};

bool sideways(Transform t) {
  return t == Transform::rotate_90 || t == Transform::rotate_270 || t == Transform::flipped_90 ||
         t == Transform::flipped_270;
}

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
  o->transform = transform >= 0 && transform <= 7 ? static_cast<Transform>(transform) : Transform::normal;
}
void on_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t) {
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
}
void on_output_done(void* data, wl_output*) { static_cast<Output*>(data)->done = true; }
void on_scale(void* data, wl_output*, std::int32_t scale) {
  if (scale > 0) static_cast<Output*>(data)->scale = scale;
}
void on_name(void* data, wl_output*, const char* name) {
  if (name) static_cast<Output*>(data)->connector = name;
}
void on_description(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_output_done, on_scale, on_name, on_description};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  static_cast<Output*>(data)->layout_place = std::pair{x, y};
}
void on_logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  static_cast<Output*>(data)->layout_size = std::pair{width, height};
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (name && o->connector.empty()) o->connector = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {on_logical_position, on_logical_size, on_xdg_done, on_xdg_name,
                                                     on_xdg_description};

struct Globals {
  std::uint32_t shm = 0, shm_version = 0;
  std::uint32_t screencopy = 0, screencopy_version = 0;
  std::uint32_t xdg_output = 0, xdg_output_version = 0;
  std::vector<Output> outputs;
};

void on_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  std::string_view i = interface;
  if (i == wl_shm_interface.name) {
    g->shm = name;
    g->shm_version = version;
  } else if (i == zwlr_screencopy_manager_v1_interface.name) {
    g->screencopy = name;
    g->screencopy_version = version;
  } else if (i == zxdg_output_manager_v1_interface.name) {
    g->xdg_output = name;
    g->xdg_output_version = version;
  } else if (i == wl_output_interface.name) {
    Output& output = g->outputs.emplace_back();
    output.name = name;
    output.version = version;
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {on_sync_done};

// One connection with everything bound on it, torn down before the display goes.
struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* xdg_outputs = nullptr;
  Globals globals;
  Clock::time_point deadline = Clock::now() + kAnswerTime;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& o : globals.outputs) {
      if (o.xdg) zxdg_output_v1_destroy(o.xdg);
      if (!o.proxy) continue;
      if (o.version >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o.proxy);
      else wl_output_destroy(o.proxy);
    }
    if (xdg_outputs) zxdg_output_manager_v1_destroy(xdg_outputs);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  std::string broken() const {
    int e = display ? wl_display_get_error(display) : 0;
    if (e == EPROTO) return "the Wayland compositor refused a request";
    return "the connection to the Wayland compositor broke";
  }

  // Dispatches events until `until` holds or the compositor has been silent too long.
  template <class Until>
  Status dispatch(Until until) {
    while (!until()) {
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return fail(broken());
        if (until()) return ok();
      }
      while (wl_display_flush(display) < 0) {
        bool full = errno == EAGAIN;
        if (!full || Clock::now() >= deadline) {
          wl_display_cancel_read(display);
          return fail(full ? std::string("the Wayland compositor did not answer in time") : broken());
        }
        pollfd out{wl_display_get_fd(display), POLLOUT, 0};
        ::poll(&out, 1, 50);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd in{wl_display_get_fd(display), POLLIN, 0};
      int ready = left > 0 ? ::poll(&in, 1, static_cast<int>(left)) : 0;
      if (ready <= 0) {
        bool interrupted = ready < 0 && errno == EINTR;
        wl_display_cancel_read(display);
        if (interrupted) continue;
        return fail("the Wayland compositor did not answer in time");
      }
      if (wl_display_read_events(display) < 0) return fail(broken());
      if (wl_display_dispatch_pending(display) < 0) return fail(broken());
    }
    return ok();
  }

  Status roundtrip() {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &kSyncListener, &done);
    Status s = dispatch([&] { return done; });
    wl_callback_destroy(callback);
    return s;
  }

  // Connects, learns the globals and binds the outputs (all of them, or the one named), with
  // where the compositor lays them out where it says. False when nothing answers on
  // WAYLAND_DISPLAY.
  Result<bool> open(std::optional<std::uint32_t> only = std::nullopt) {
    int fd = open_socket();
    if (fd < 0) return false;
    display = wl_display_connect_to_fd(fd);
    if (!display) {
      ::close(fd);
      return false;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    ORVANE_CHECK(roundtrip());
    for (auto& o : globals.outputs) {
      if (only && o.name != *only) continue;
      o.proxy = static_cast<wl_output*>(
          wl_registry_bind(registry, o.name, &wl_output_interface, std::min<std::uint32_t>(o.version, 4)));
      wl_output_add_listener(o.proxy, &kOutputListener, &o);
    }
    if (globals.xdg_output) {
      xdg_outputs = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry, globals.xdg_output, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(globals.xdg_output_version, 3)));
      for (auto& o : globals.outputs) {
        if (!o.proxy) continue;
        o.xdg = zxdg_output_manager_v1_get_xdg_output(xdg_outputs, o.proxy);
        zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
      }
    }
    // Outputs of version 2 and later end their description with "done"; a roundtrip covers both.
    ORVANE_CHECK(roundtrip());
    return true;
  }
};

constexpr std::string_view kNoScreencopy = kNoWaylandCapture;

// Byte offsets of red, green and blue in a little-endian 32-bit wl_shm pixel.
std::optional<Pixels> layout(std::uint32_t format) {
  Pixels p;
  switch (format) {
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XRGB8888: p.r = 2, p.g = 1, p.b = 0; break;
    case WL_SHM_FORMAT_ABGR8888:
    case WL_SHM_FORMAT_XBGR8888: p.r = 0, p.g = 1, p.b = 2; break;
    case WL_SHM_FORMAT_RGBA8888:
    case WL_SHM_FORMAT_RGBX8888: p.r = 3, p.g = 2, p.b = 1; break;
    case WL_SHM_FORMAT_BGRA8888:
    case WL_SHM_FORMAT_BGRX8888: p.r = 1, p.g = 2, p.b = 3; break;
    default: return std::nullopt;
  }
  return p;
}

struct Offer {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
};

struct Frame {
  std::vector<Offer> offers;
  bool buffers_done = false;
  bool ready = false;
  bool failed = false;
  std::uint32_t flags = 0;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
               std::uint32_t height, std::uint32_t stride) {
  static_cast<Frame*>(data)->offers.push_back(Offer{format, width, height, stride});
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) { static_cast<Frame*>(data)->flags = flags; }
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->buffers_done = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener = {on_buffer, on_flags,  on_ready,      on_failed,
                                                          on_damage, on_dmabuf, on_buffer_done};

// Shared memory on an anonymous file, sealed at its size so the compositor cannot shrink it
// under our reading.
struct SharedBuffer {
  int fd = -1;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;

  SharedBuffer() = default;
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;
  ~SharedBuffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (pool) wl_shm_pool_destroy(pool);
    if (data != MAP_FAILED) ::munmap(data, size);
    if (fd >= 0) ::close(fd);
  }

  Status create(wl_shm* shm, const Offer& offer) {
    size = static_cast<std::size_t>(offer.stride) * offer.height;
    fd = ::memfd_create("orvane-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail(std::string("no shared memory for the screen: ") + std::strerror(errno));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return fail(std::string("no shared memory for the screen: ") + std::strerror(errno));
    }
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return fail(std::string("no shared memory for the screen: ") + std::strerror(errno));
    pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(offer.width),
                                       static_cast<std::int32_t>(offer.height),
                                       static_cast<std::int32_t>(offer.stride), offer.format);
    return ok();
  }
};

}  // namespace

Image upright(const Pixels& p, Transform transform) {
  std::uint32_t bw = p.width, bh = p.height;
  bool turned = sideways(transform);
  Image out{turned ? bh : bw, turned ? bw : bh, {}};
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // The buffer pixel seen at (x, y). The buffer holds the picture turned by the transform
      // (as the panel needs it), so each case turns it back: a 90° buffer is read turned by 270°.
      std::uint32_t sx = x, sy = y;
      switch (transform) {
        case Transform::normal: break;
        case Transform::rotate_90: sx = y, sy = bh - 1 - x; break;
        case Transform::rotate_180: sx = bw - 1 - x, sy = bh - 1 - y; break;
        case Transform::rotate_270: sx = bw - 1 - y, sy = x; break;
        case Transform::flipped: sx = bw - 1 - x; break;
        case Transform::flipped_90: sx = y, sy = x; break;
        case Transform::flipped_180: sy = bh - 1 - y; break;
        case Transform::flipped_270: sx = bw - 1 - y, sy = bh - 1 - x; break;
      }
      if (p.y_inverted) sy = bh - 1 - sy;
      const std::uint8_t* s = p.data + static_cast<std::size_t>(sy) * p.stride + static_cast<std::size_t>(sx) * 4;
      std::uint8_t* d = out.rgba.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      d[0] = s[p.r];
      d[1] = s[p.g];
      d[2] = s[p.b];
      d[3] = 255;
    }
  }
  return out;
}

void lay_out(Monitor& m, std::pair<std::int32_t, std::int32_t> place, std::int32_t scale,
             const std::optional<std::pair<std::int32_t, std::int32_t>>& layout_place,
             const std::optional<std::pair<std::int32_t, std::int32_t>>& layout_size) {
  std::tie(m.x, m.y) = layout_place.value_or(place);
  if (layout_size && layout_size->first > 0 && layout_size->second > 0) {
    m.layout_width = static_cast<std::uint32_t>(layout_size->first);
    m.layout_height = static_cast<std::uint32_t>(layout_size->second);
    return;
  }
  // Without xdg-output, the compositor lays the output out at its pixels over its whole scale.
  const auto whole = static_cast<std::uint32_t>(std::max(scale, 1));
  m.layout_width = (m.width + whole - 1) / whole;
  m.layout_height = (m.height + whole - 1) / whole;
}

std::optional<Result<Outputs>> outputs() {
  Connection c;
  auto opened = c.open();
  if (!opened) return Result<Outputs>(fail(opened.error()));
  if (!*opened) return std::nullopt;
  Outputs out;
  out.screencopy = c.globals.screencopy != 0;
  for (const auto& o : c.globals.outputs) {
    Monitor m;
    auto w = static_cast<std::uint32_t>(std::max(o.width, 0));
    auto h = static_cast<std::uint32_t>(std::max(o.height, 0));
    m.width = sideways(o.transform) ? h : w;
    m.height = sideways(o.transform) ? w : h;
    lay_out(m, {o.x, o.y}, o.scale, o.layout_place, o.layout_size);
    m.wayland_output = o.name;
    m.connector = o.connector;
    out.monitors.push_back(m);
  }
  return Result<Outputs>(std::move(out));
}

Result<Image> capture(std::uint32_t output) {
  Connection c;
  ORVANE_TRY(auto opened, c.open(output));
  if (!opened) return fail("the Wayland compositor is gone");
  const Globals& g = c.globals;
  if (!g.screencopy) return fail(std::string(kNoScreencopy));
  if (!g.shm) return fail("the Wayland compositor offers no shared memory");
  auto it = std::find_if(g.outputs.begin(), g.outputs.end(), [&](const Output& o) { return o.name == output; });
  if (it == g.outputs.end() || !it->proxy) return fail("the monitor is no longer connected");
  const Output& out = *it;

  std::uint32_t version = std::min<std::uint32_t>(g.screencopy_version, 3);
  auto* manager = static_cast<zwlr_screencopy_manager_v1*>(
      wl_registry_bind(c.registry, g.screencopy, &zwlr_screencopy_manager_v1_interface, version));
  auto* shm = static_cast<wl_shm*>(wl_registry_bind(c.registry, g.shm, &wl_shm_interface, 1));
  Frame frame;
  // Without the pointer, like a capture of the X root window.
  zwlr_screencopy_frame_v1* proxy = zwlr_screencopy_manager_v1_capture_output(manager, 0, out.proxy);
  zwlr_screencopy_frame_v1_add_listener(proxy, &kFrameListener, &frame);

  auto result = [&]() -> Result<Image> {
    // Version 3 lists every buffer kind and then says it is done; earlier ones offer one shm buffer.
    ORVANE_CHECK(c.dispatch([&] { return frame.failed || frame.buffers_done || (version < 3 && !frame.offers.empty()); }));
    if (frame.failed) return fail("the Wayland compositor could not copy the screen");
    const Offer* chosen = nullptr;
    for (const auto& offer : frame.offers) {
      if (layout(offer.format)) {
        chosen = &offer;
        break;
      }
    }
    if (!chosen) return fail("the Wayland compositor offers the screen in no pixel format this app can read");
    if (chosen->width == 0 || chosen->height == 0 || chosen->stride / 4 < chosen->width ||
        static_cast<std::uint64_t>(chosen->stride) * chosen->height > kMaxBufferBytes) {
      return fail("the Wayland compositor offered a buffer of no usable size");
    }
    SharedBuffer buffer;
    ORVANE_CHECK(buffer.create(shm, *chosen));
    zwlr_screencopy_frame_v1_copy(proxy, buffer.buffer);
    ORVANE_CHECK(c.dispatch([&] { return frame.ready || frame.failed; }));
    if (frame.failed) return fail("the Wayland compositor could not copy the screen");
    Pixels pixels = *layout(chosen->format);
    pixels.data = static_cast<const std::uint8_t*>(buffer.data);
    pixels.width = chosen->width;
    pixels.height = chosen->height;
    pixels.stride = chosen->stride;
    pixels.y_inverted = frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    return upright(pixels, out.transform);
  }();

  zwlr_screencopy_frame_v1_destroy(proxy);
  wl_shm_destroy(shm);
  zwlr_screencopy_manager_v1_destroy(manager);
  return result;
}

}  // namespace platform::screen::wayland
