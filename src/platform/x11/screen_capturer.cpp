/*
 * Grabs one monitor's rectangle from the root window and hands it out as a shared, read-only
 * frame. open_screen_capturer prepares the connection, the cursor flag and the monitor list; each
 * grab_screen_frame then requests the image, forces the fourth bytes to 255, paints the cursor and
 * compares the result with the last frame. The outcome is a new frame, "unchanged" after a short
 * sleep, or "layout changed" when the server rejects the request. The selected index, monitor list
 * and last frame are shared between selecting and grabbing, and both paths drop the last frame
 * when the layout may differ. X11DesktopCapturer puts these functions behind the general capturer
 * interface.
 */
#include "platform/x11/screen_capturer.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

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

ScreenCapturer::ScreenCapturer(X11Display display, bool cursor, std::vector<MonitorInfo> monitors)
    : display_(std::move(display)),
      monitors_(std::move(monitors)),
      cursor_(cursor),
      last_capture_(std::chrono::steady_clock::now()) {}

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
  // The renewed list may be shorter than the one the selection was made on. This relies on the
  // list never being empty, since size() - 1 would wrap.
  const std::size_t i = std::min(c.selected_, c.monitors_.size() - 1);
  const MonitorInfo m = c.monitors_[i];
  // Sizes 0, 1 and 2 all become 2, and 3 and up stay as they are, so the request never has an
  // empty side.
  const std::uint32_t width = m.width < 3 ? 2 : m.width;
  const std::uint32_t height = m.height < 3 ? 2 : m.height;

  // The coordinates are relative to the root window, so the monitor's own offset picks it out of
  // the whole desktop. The all-ones mask asks for every colour plane.
  auto cookie = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, c.display_.root(), static_cast<std::int16_t>(m.x),
                              static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height), 0xFFFFFFFFu);
  if (int code = xcb_connection_has_error(conn); code != 0) return make_error("X11 connection error {}", code);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(conn, cookie, &err));
  if (!reply) {
    if (err == nullptr) {
      // No reply and no X error: the connection broke while waiting.
      return make_error("X11 connection error {}", xcb_connection_has_error(conn));
    }
    const std::string why = x_error_text(err);
    std::free(err);
    // The server answers with an error when the rectangle no longer fits the screen, for example
    // after a resolution change. The list is read again and the selection clamped, so index 2
    // becomes 1 if two monitors remain, and the caller can simply grab again.
    c.monitors_ = list_x11_monitors(c.display_);
    c.selected_ = std::min(c.selected_, c.monitors_.size() - 1);
    c.last_frame_.reset();
    log::warn(kCaptureTarget, "X11 GetImage failed ({}); re-reading the screen layout", why);
    return GrabOutcome(GrabLayoutChanged{});
  }

  // Sizes in 64 bits and checked, so an odd geometry cannot wrap an allocation or a read.
  auto needed = bgrx_byte_count(width, height);
  const std::size_t have = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
  // Lower depths pack pixels in fewer than 4 bytes. The size check must come before set_opaque,
  // which writes over all the needed bytes.
  if (reply->depth < 24 || !needed || have < *needed)
    return make_error("unsupported X11 visual (depth {})", reply->depth);

  std::uint8_t* pixels = xcb_get_image_data(reply.get());
  // The comparison below covers the fourth bytes too, so without a fixed value there, stray
  // padding could make an unchanged screen look new.
  set_opaque(pixels, *needed);

  // Painted before the comparison, so a pointer that merely moved also counts as a changed frame.
  if (c.cursor_) paint_current_cursor(conn, m, pixels, width, height);

  if (c.last_frame_ && c.last_frame_->size() == *needed && std::memcmp(c.last_frame_->data(), pixels, *needed) == 0) {
    // With a wait limit of 200 ms the pause is capped at 50; if the last capture was 20 ms ago,
    // the thread sleeps the remaining 30. A changed frame is returned without any sleep.
    const auto limit = std::chrono::milliseconds(std::min<std::uint32_t>(wait_limit_ms, 50));
    const auto since = std::chrono::steady_clock::now() - c.last_capture_;
    if (since < limit) std::this_thread::sleep_for(limit - since);
    c.last_capture_ = std::chrono::steady_clock::now();
    return GrabOutcome(GrabUnchanged{});
  }

  // The reply's own block becomes the frame; the previous frame is remembered by sharing it, not copying it.
  void* block = reply.release();
  // release() has ended the Reply's ownership, so FrameBytes now holds the block. pixels points
  // inside that block, past the reply header.
  auto bytes = std::make_shared<const FrameBytes>(block, pixels, *needed);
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
