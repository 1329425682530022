#include "platform/x11/display.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/env.hpp"
#include "common/text.hpp"

namespace kiv::platform::x11 {

using capture::monitor_records;
using capture::RandrMonitor;
using capture::sort_monitors;
using capture::whole_screen_record;

namespace {

std::string connect_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "XCB_CONN_ERROR: socket, pipe or other stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "XCB_CONN_CLOSED_EXT_NOTSUPPORTED: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "XCB_CONN_CLOSED_MEM_INSUFFICIENT: insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "XCB_CONN_CLOSED_REQ_LEN_EXCEED: request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "XCB_CONN_CLOSED_PARSE_ERR: error parsing the display string";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "XCB_CONN_CLOSED_INVALID_SCREEN: no screen matching the display";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "XCB_CONN_CLOSED_FDPASSING_FAILED: file descriptor passing failed";
    default:
      return "XCB connection error " + std::to_string(code);
  }
}

// Folds just A to Z, whatever the locale: "Wayland" equals "wayland", while bytes above 127 must
// match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Bytes of a reply as its length field declares them: the 32-byte header and length 4-byte units.
std::uint64_t reply_bytes(std::uint32_t length_field) { return 32u + std::uint64_t{length_field} * 4u; }

// One blocking round trip per atom. nullopt stands for an X error, a broken connection or a name
// that overruns its reply.
std::optional<std::string> atom_name(xcb_connection_t* c, std::uint32_t atom) {
  auto cookie = xcb_get_atom_name(c, atom);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c, cookie, &err));
  std::free(err);
  if (!r) return std::nullopt;
  // The name length is the server's word; it must lie within the reply that arrived.
  if (sizeof(xcb_get_atom_name_reply_t) + std::uint64_t{r->name_len} > reply_bytes(r->length)) return std::nullopt;
  const char* name = xcb_get_atom_name_name(r.get());
  // The name carries no terminating NUL, so name_len has to bound it.
  return text::utf8_lossy(std::string_view(name, r->name_len));
}

// The RANDR monitors of `root`, or nullopt when RANDR is absent or the request or its reply fails.
std::optional<std::vector<RandrMonitor>> randr_monitors(xcb_connection_t* c, std::uint32_t root) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return std::nullopt;
  // The 1 asks for active monitors only.
  auto cookie = xcb_randr_get_monitors(c, root, 1);
  xcb_generic_error_t* err = nullptr;
  Reply<xcb_randr_get_monitors_reply_t> r(xcb_randr_get_monitors_reply(c, cookie, &err));
  std::free(err);
  if (!r) return std::nullopt;
  // Walk the entries against the reply's own length, so a reply that claims more than it holds is refused.
  const auto* base = reinterpret_cast<const std::uint8_t*>(r.get());
  const std::uint64_t total = reply_bytes(r->length);
  std::uint64_t pos = sizeof(xcb_randr_get_monitors_reply_t);
  std::vector<RandrMonitor> out;
  for (std::uint32_t i = 0; i < r->nMonitors; ++i) {
    if (pos + sizeof(xcb_randr_monitor_info_t) > total) return std::nullopt;
    xcb_randr_monitor_info_t info;
    std::memcpy(&info, base + pos, sizeof info);
    // The monitor's output ids follow its record, 4 bytes each, and are skipped: with two outputs
    // the next record starts 24 + 8 = 32 bytes on. The 64-bit sum cannot wrap.
    pos += sizeof info + std::uint64_t{info.nOutput} * 4u;
    if (pos > total) return std::nullopt;
    out.push_back(RandrMonitor{info.name, info.primary != 0, info.x, info.y, info.width, info.height});
  }
  return out;
}

}  // namespace

void XcbDisconnect::operator()(xcb_connection_t* c) const { xcb_disconnect(c); }

// Needs a connection without an error, since xcb_get_setup returns null for a failed one. If the
// screen number is past the last root, root and size stay 0; open_x11_display rules that out
// beforehand.
X11Display::X11Display(XcbConnection conn, int screen_number) : conn_(std::move(conn)), screen_number_(screen_number) {
  const xcb_setup_t* setup = xcb_get_setup(conn_.get());
  lsb_first_ = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  auto it = xcb_setup_roots_iterator(setup);
  // Screen records vary in length, so the iterator has to step through them one by one.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem > 0) {
    root_ = it.data->root;
    screen_width_ = it.data->width_in_pixels;
    screen_height_ = it.data->height_in_pixels;
  }
}

bool session_is_wayland() {
  // The session type decides first: "wayland" is refused even when DISPLAY is also set, as it is
  // under XWayland.
  if (auto type = env::get_utf8("XDG_SESSION_TYPE"); type && ascii_iequals(*type, "wayland")) return true;
  return env::get("WAYLAND_DISPLAY").has_value() && !env::get("DISPLAY").has_value();
}

Result<X11Display> open_x11_display() {
  if (session_is_wayland()) return Error(kWaylandRefusal);
  int screen = 0;
  // xcb_connect returns a connection object even on failure, and that object must be disconnected
  // too, so the handle takes it before the error check.
  XcbConnection c(xcb_connect(nullptr, &screen));
  if (int code = xcb_connection_has_error(c.get()); code != 0) {
    if (code == XCB_CONN_CLOSED_INVALID_SCREEN) return Error("no X screen");
    return Error("cannot connect to the X server", {connect_error_text(code)});
  }
  if (screen < 0 || screen >= xcb_setup_roots_length(xcb_get_setup(c.get()))) return Error("no X screen");
  return X11Display(std::move(c), screen);
}

std::vector<MonitorInfo> list_x11_monitors(X11Display& display) {
  xcb_connection_t* c = display.connection();
  auto monitors = randr_monitors(c, display.root());
  // Callers take front() and size() - 1 of this list, so both a failed query and an empty answer
  // become one whole-screen record.
  if (!monitors || monitors->empty()) return {whole_screen_record(display.screen_width(), display.screen_height())};
  sort_monitors(*monitors);
  // RANDR gives monitor names as atoms; a name that cannot be read reaches monitor_records as
  // nullopt and does not fail the listing.
  return monitor_records(*monitors, [c](std::uint32_t atom) { return atom_name(c, atom); });
}

std::vector<MonitorInfo> list_session_monitors() {
  auto display = open_x11_display();
  if (!display) return {capture::default_display()};
  return list_x11_monitors(*display);
}

}  // namespace kiv::platform::x11
