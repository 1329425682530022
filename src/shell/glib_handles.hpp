#pragma once
// Owning handles for what GLib hands out, in the shell and in rtc (whose rtc/gst_handles.hpp adds GStreamer's):
// each releases its object the way GLib says when dropped, so an early return gives back whatever was taken.
// Header-only, so that the web-process extension, which links nothing of ours, and the WebRTC layer, which links
// no web view, use the same handles.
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
struct ArrayUnref {
  void operator()(GArray* a) const { g_array_unref(a); }
};
struct TypeClassUnref {
  void operator()(gpointer k) const { g_type_class_unref(k); }
};

// Any GObject (streams, responses, WebKit's and JavaScriptCore's objects, ...): one reference.
template <class T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;
using ArrayPtr = std::unique_ptr<GArray, ArrayUnref>;
// A type's class, as g_type_class_ref gives it.
template <class T>
using TypeClassPtr = std::unique_ptr<T, TypeClassUnref>;

}  // namespace kiv::shell::glib
