#pragma once
// Owning handles for what libxcb hands out: a connection, closed when dropped, and malloc'ed replies (also
// events and errors), freed when dropped. Shared by every module that talks to the X server.
#include <cstdlib>
#include <memory>

struct xcb_connection_t;

namespace kiv::platform::x11 {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const;
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace kiv::platform::x11
