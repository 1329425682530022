#pragma once
// Owning handles for what GLib hands the shell (as rtc/gst_handles.hpp does for GStreamer): each releases its
// object the way GLib says when dropped, so an early return gives back whatever was taken. Header-only, so that
// the web-process extension, which links nothing of ours, uses the same handles.
#include <glib-object.h>

#include <memory>

namespace kiv::shell::glib {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

// Any GObject (streams, responses, WebKit's and JavaScriptCore's objects, ...): one reference.
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

}  // namespace kiv::shell::glib
