#include "platform/x11/screen_capturer.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "app_log/app_log.hpp"

namespace kiv::platform::x11 {

using capture::bgrx_byte_count;
using capture::FrameBytes;
using capture::GrabLayoutChanged;
using capture::GrabUnchanged;
using capture::paint_cursor;

namespace {

// Core X errors have codes 1 to 17 and index the table directly; higher codes belong to extensions
// and are printed as numbers. A GetImage failure with code 8 begins "BadMatch (request 73.0".
std::string x_error_text(const xcb_generic_error_t* e) {
  static const char* const kNames[] = {"Success",   "BadRequest", "BadValue",         "BadWindow",   "BadPixmap",
                                       "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",    "BadDrawable",
                                       "BadAccess", "BadAlloc",   "BadColormap",      "BadGContext", "BadIDChoice",
                                       "BadName",   "BadLength",  "BadImplementation"};
  std::string name =
      e->error_code < std::size(kNames) ? kNames[e->error_code] : "X error " + std::to_string(e->error_code);
  return fmt::format("{} (request {}.{}, resource 0x{:x})", name, e->major_code, e->minor_code, e->resource_id);
}

bool xfixes_ready(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) return false;
  // XFIXES expects a client to state its version before it sends other requests, so this must run
  // before the first cursor image is asked for.
  auto cookie = xcb_xfixes_query_version(c, 4, 0);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_xfixes_query_version_reply_t> r(xcb_xfixes_query_version_reply(c, cookie, &err));
  std::free(err);
  return r != nullptr;
}

// Paints the pointer's cursor into the monitor image; every failure leaves the image as it is.
void paint_current_cursor(xcb_connection_t* c, const MonitorInfo& m, std::uint8_t* frame, std::uint32_t width,
                          std::uint32_t height) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) return;
  auto cookie = xcb_xfixes_get_cursor_image(c);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(xcb_xfixes_get_cursor_image_reply(c, cookie, &err));
  std::free(err);
  if (!r) return;
  const std::uint32_t cw = r->width, ch = r->height;
  if (cw == 0 || ch == 0) return;
  // The library sizes the pixel array from width x height alone; the reply may hold less than that.
  if (!cursor_reply_holds(r->length, cw, ch)) return;
  // The reply gives the hotspot in root coordinates, while the image needs its top left corner
  // relative to the monitor. With the pointer at x 2000, a hotspot of 4 and a monitor starting at
  // 1920, left is 2000 - 1924 = 76. Near the left or top edge the result can be negative, hence
  // the signed 64-bit values.
  const std::int64_t left = std::int64_t{r->x} - (std::int64_t{m.x} + r->xhot);
  const std::int64_t top = std::int64_t{r->y} - (std::int64_t{m.y} + r->yhot);
  paint_cursor(frame, width, height, std::size_t{width} * 4, left, top,
               xcb_xfixes_get_cursor_image_cursor_image(r.get()), cw, ch);
}

// Byte 3 of every pixel := 255, 32 bytes at a time (plain loops are left scalar at -O2).
void set_opaque(std::uint8_t* px, std::size_t bytes) {
  typedef std::uint32_t Lanes __attribute__((vector_size(32)));
  const Lanes alpha = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u,
                       0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  std::size_t i = 0;
  for (; i + sizeof(Lanes) <= bytes; i += sizeof(Lanes)) {
    Lanes v;
    // memcpy lets the vector load and store work at any address, as the pixel data need not be
    // 32-byte aligned.
    std::memcpy(&v, px + i, sizeof v);
    v |= alpha;
    std::memcpy(px + i, &v, sizeof v);
  }
  // Finishes the pixels that did not fill a vector: for 40 bytes the loop above covers 32, and
  // this one sets bytes 35 and 39.
  for (i += 3; i < bytes; i += 4) px[i] = 255;
}

}  // namespace

// Frame buffers of one capturer, shared with the X server through MIT-SHM (a memfd each): a grab writes into a
// free one, and a frame lends it until its last holder drops it. So a session's captures allocate nothing per
// frame (a fresh 8 MB block per 1080p GetImage would, and malloc keeps such blocks in per-thread arenas after the
// session), and the buffers are unmapped when the capturer and its frames are gone.
class ShmFramePool {
 public:
  // A pool when the server offers MIT-SHM 1.2 (file descriptors) and takes one of ours, else nullptr.
  static std::shared_ptr<ShmFramePool> open(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (ext == nullptr || !ext->present) return nullptr;
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), &err));
    std::free(err);
    if (!v || v->major_version < 1 || (v->major_version == 1 && v->minor_version < 2)) return nullptr;
    auto pool = std::make_shared<ShmFramePool>();
    // A remote server cannot map our memory: find that out now rather than at the first grab.
    Slot* probe = pool->acquire(c, 4096);
    if (probe == nullptr) return nullptr;
    pool->release(probe);
    return pool;
  }

  struct Slot {
    xcb_shm_seg_t seg = 0;
    std::uint8_t* map = nullptr;
    std::size_t size = 0;
    bool lent = false;
  };

  ShmFramePool() = default;
  ShmFramePool(const ShmFramePool&) = delete;
  ShmFramePool& operator=(const ShmFramePool&) = delete;
  ~ShmFramePool() {
    for (auto& s : slots_) munmap(s->map, s->size);
  }

  // A free buffer of exactly `size` bytes, attached to the server; nullptr when none can be had (the caller falls
  // back to a plain GetImage). Free buffers of another size (the monitor changed) are dropped.
  Slot* acquire(xcb_connection_t* c, std::size_t size) {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& s = **it;
      if (!s.lent && s.size == size) {
        s.lent = true;
        return &s;
      }
      if (!s.lent && s.size != size) {
        xcb_shm_detach(c, s.seg);
        munmap(s.map, s.size);
        it = slots_.erase(it);
        continue;
      }
      ++it;
    }
    // One being written, the previous capture kept for comparison, the pipeline's cached picture, one spare.
    if (slots_.size() >= kMaxSlots) return nullptr;
    const int fd = memfd_create("kiv-capture", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = MAP_FAILED;
    if (ftruncate(fd, static_cast<off_t>(size)) == 0)
      map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    // The request takes the descriptor (libxcb closes it once sent).
    if (xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg, fd, 0)); err != nullptr) {
      std::free(err);
      munmap(map, size);
      return nullptr;
    }
    auto slot = std::make_unique<Slot>();
    slot->seg = seg;
    slot->map = static_cast<std::uint8_t*>(map);
    slot->size = size;
    slot->lent = true;
    slots_.push_back(std::move(slot));
    return slots_.back().get();
  }

  void release(Slot* s) {
    std::lock_guard lock(mutex_);
    s->lent = false;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  static constexpr std::size_t kMaxSlots = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

ScreenCapturer::ScreenCapturer(X11Display display, bool cursor, std::vector<MonitorInfo> monitors)
    : display_(std::move(display)),
      monitors_(std::move(monitors)),
      cursor_(cursor),
      last_capture_(std::chrono::steady_clock::now()) {
  shm_ = ShmFramePool::open(display_.connection());
}

std::size_t ScreenCapturer::frame_buffers() const { return shm_ ? shm_->size() : 0; }

// Computed in 64 bits because the byte count of a large claimed size would overflow 32. A 24 x 24
// cursor needs 2304 bytes, so the length field must be at least 576.
bool cursor_reply_holds(std::uint32_t reply_length_field, std::uint32_t cw, std::uint32_t ch) {
  return std::uint64_t{reply_length_field} * 4u >= std::uint64_t{cw} * ch * 4u;
}

Result<ScreenCapturer> open_screen_capturer() {
  auto display = open_x11_display();
  if (!display) return display.error();
  // The pixel code takes blue as byte 0 and the unused byte as byte 3, which holds only for least
  // significant byte first.
  if (!display->image_lsb_first()) return Error("unsupported X server image byte order");
  // A missing XFIXES is no error: capture goes on without a painted pointer.
  const bool cursor = xfixes_ready(display->connection());
  auto monitors = list_x11_monitors(*display);
  log::info(kCaptureTarget, "Linux X11 screen capture ready ({}x{}) monitors={} cursor={}", monitors.front().width,
            monitors.front().height, monitors.size(), cursor);
  return ScreenCapturer(std::move(*display), cursor, std::move(monitors));
}

// The list is renewed before the index is checked, so with two monitors index 2 gives "no display
// 2" and the old selection stays, along with its last frame.
Result<void> select_capture_monitor(ScreenCapturer& c, std::size_t index) {
  c.monitors_ = list_x11_monitors(c.display_);
  if (index >= c.monitors_.size()) return make_error("no display {}", index);
  c.selected_ = index;
  // Forgetting the last frame makes the next successful grab deliver a full frame instead of
  // "unchanged".
  c.last_frame_.reset();
  return ok();
}

const std::vector<MonitorInfo>& capturer_monitors(const ScreenCapturer& c) { return c.monitors_; }

Result<GrabOutcome> grab_screen_frame(ScreenCapturer& c, std::uint32_t wait_limit_ms) {
  xcb_connection_t* conn = c.display_.connection();
  const std::size_t i = std::min(c.selected_, c.monitors_.size() - 1);
  const MonitorInfo m = c.monitors_[i];
  const std::uint32_t width = m.width < 3 ? 2 : m.width;
  const std::uint32_t height = m.height < 3 ? 2 : m.height;

  // Sizes in 64 bits and checked, so an odd geometry cannot wrap an allocation or a read.
  auto needed = bgrx_byte_count(width, height);
  if (!needed) return make_error("unsupported X11 visual (depth {})", 0);

  // Where the pixels land: a buffer of the capturer's own when MIT-SHM works, else the GetImage reply's block.
  ShmFramePool::Slot* slot = c.shm_ ? c.shm_->acquire(conn, *needed) : nullptr;
  struct SlotGuard {
    ShmFramePool* pool;
    ShmFramePool::Slot*& slot;
    ~SlotGuard() {
      if (slot != nullptr) pool->release(slot);
    }
  } guard{c.shm_.get(), slot};
  Reply<xcb_get_image_reply_t> reply;
  std::uint8_t* pixels = nullptr;
  xcb_generic_error_t* err = nullptr;
  bool answered = false;
  std::uint8_t depth = 0;
  std::size_t have = 0;
  if (slot != nullptr) {
    auto cookie =
        xcb_shm_get_image(conn, c.display_.root(), static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0xFFFFFFFFu,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, slot->seg, 0);
    if (int code = xcb_connection_has_error(conn); code != 0) return make_error("X11 connection error {}", code);
    Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(conn, cookie, &err));
    if (r) {
      answered = true;
      depth = r->depth;
      have = std::min<std::size_t>(r->size, slot->size);
      pixels = slot->map;
    }
  } else {
    auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.display_.root(), static_cast<std::int16_t>(m.x),
                                static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(width),
                                static_cast<std::uint16_t>(height), 0xFFFFFFFFu);
    if (int code = xcb_connection_has_error(conn); code != 0) return make_error("X11 connection error {}", code);
    reply.reset(xcb_get_image_reply(conn, cookie, &err));
    if (reply) {
      answered = true;
      depth = reply->depth;
      have = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
      pixels = xcb_get_image_data(reply.get());
    }
  }
  if (!answered) {
    if (err == nullptr) {
      // No reply and no X error: the connection broke while waiting.
      return make_error("X11 connection error {}", xcb_connection_has_error(conn));
    }
    const std::string why = x_error_text(err);
    std::free(err);
    c.monitors_ = list_x11_monitors(c.display_);
    c.selected_ = std::min(c.selected_, c.monitors_.size() - 1);
    c.last_frame_.reset();
    log::warn(kCaptureTarget, "X11 GetImage failed ({}); re-reading the screen layout", why);
    return GrabOutcome(GrabLayoutChanged{});
  }

  if (depth < 24 || have < *needed) return make_error("unsupported X11 visual (depth {})", depth);

  set_opaque(pixels, *needed);

  if (c.cursor_) paint_current_cursor(conn, m, pixels, width, height);

  if (c.last_frame_ && c.last_frame_->size() == *needed && std::memcmp(c.last_frame_->data(), pixels, *needed) == 0) {
    const auto limit = std::chrono::milliseconds(std::min<std::uint32_t>(wait_limit_ms, 50));
    const auto since = std::chrono::steady_clock::now() - c.last_capture_;
    if (since < limit) std::this_thread::sleep_for(limit - since);
    c.last_capture_ = std::chrono::steady_clock::now();
    return GrabOutcome(GrabUnchanged{});
  }

  // The buffer becomes the frame; the previous frame is remembered by sharing it, not copying it.
  std::shared_ptr<const FrameBytes> bytes;
  if (slot != nullptr) {
    bytes = std::make_shared<const FrameBytes>(
        pixels, *needed, [pool = c.shm_, lent = std::exchange(slot, nullptr)] { pool->release(lent); });
  } else {
    void* block = reply.release();
    bytes = std::make_shared<const FrameBytes>(block, pixels, *needed);
  }
  c.last_frame_ = bytes;
  c.last_capture_ = std::chrono::steady_clock::now();
  return GrabOutcome(CapturedFrame{std::move(bytes), width, height, width * 4});
}

namespace {

// Owns the capture state and forwards each call. monitors() returns a copy, so a caller's list is
// not altered by a later re-read.
class X11DesktopCapturer final : public capture::DesktopCapturer {
 public:
  explicit X11DesktopCapturer(ScreenCapturer c) : capturer_(std::move(c)) {}
  Result<void> select_monitor(std::size_t index) override { return select_capture_monitor(capturer_, index); }
  std::vector<MonitorInfo> monitors() const override { return capturer_monitors(capturer_); }
  Result<GrabOutcome> grab(std::uint32_t wait_limit_ms) override { return grab_screen_frame(capturer_, wait_limit_ms); }

 private:
  ScreenCapturer capturer_;
};

}  // namespace

Result<std::unique_ptr<capture::DesktopCapturer>> open_x11_desktop_capturer() {
  auto c = open_screen_capturer();
  if (!c) return c.error();
  return std::unique_ptr<capture::DesktopCapturer>(std::make_unique<X11DesktopCapturer>(std::move(*c)));
}

}  // namespace kiv::platform::x11
