// The web-process extension of the frame path: it maps the program's sealed frame ring read-only, tells the page
// (window.__KIV_RING__.ready) once it has, and for each frame message copies the named slot into a Uint8Array
// owned by the page's JavaScript (one the page gave back for reuse, else a new one) and hands it to the shell's
// page script, which gives the slot back. Only pages of the application's own scheme get frames. It also gives
// those pages window.__KIV_RING__.toRgba, the I420 to RGBA conversion of the viewer's 2D drawing, done natively.
// Built as a module that WebKit loads into every web process of the program (its source ends in .cc so that
// the shell library's glob of .cpp files leaves it out).
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "shell/frame_ring_layout.hpp"
#include "shell/frame_rgba.hpp"
#include "shell/glib_handles.hpp"

namespace {

namespace fr = kiv::shell::frame_ring;
namespace glib = kiv::shell::glib;
using ValuePtr = glib::ObjectPtr<JSCValue>;

// The ring as this page has mapped it.
struct PageRing {
  const std::uint8_t* map = nullptr;
  std::size_t size = 0;
  std::uint32_t generation = 0;
  std::uint32_t count = 0;
  std::uint64_t slot_size = 0;
  // The JavaScript context of the page's current main-frame document in the default script world.
  glib::ObjectPtr<JSCContext> context;

  void set_context(JSCContext* c) { context.reset(c); }
  void unmap() {
    if (map) ::munmap(const_cast<std::uint8_t*>(map), size);
    map = nullptr;
    size = 0;
  }
  ~PageRing() {
    unmap();
    set_context(nullptr);
  }
};

bool own_page(WebKitWebPage* page) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri) return false;
  constexpr std::string_view base = "kiv://localhost";
  std::string_view u(uri);
  if (u.substr(0, base.size()) != base) return false;
  return u.size() == base.size() || u[base.size()] == '/' || u[base.size()] == '?' || u[base.size()] == '#';
}

PageRing* ring_of(WebKitWebPage* page) { return static_cast<PageRing*>(g_object_get_data(G_OBJECT(page), "kiv-ring")); }

void reply(WebKitUserMessage* msg, const char* name) {
  webkit_user_message_send_reply(msg, webkit_user_message_new(name, nullptr));
}

// Maps the ring the message carries in place of the page's earlier one; false when it is not a ring the
// program makes (a wrong shape, or a size that is not sealed and could shrink under the mapping).
bool map_ring(WebKitWebPage* page, WebKitUserMessage* msg) {
  GVariant* params = webkit_user_message_get_parameters(msg);
  GUnixFDList* fds = webkit_user_message_get_fd_list(msg);
  if (!params || !fds || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uuu)")) || g_unix_fd_list_get_length(fds) != 1)
    return false;
  guint32 gen = 0, count = 0, slot_size = 0;
  g_variant_get(params, "(uuu)", &gen, &count, &slot_size);
  int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return false;
  struct stat st {};
  int seals = ::fcntl(fd, F_GET_SEALS);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && seals >= 0 && (seals & F_SEAL_SHRINK) &&
            (seals & F_SEAL_GROW) && fr::layout_ok(count, slot_size, std::uint64_t(st.st_size));
  void* p = MAP_FAILED;
  std::size_t size = std::size_t(count) * slot_size;
  if (ok) p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return false;
  auto* ring = ring_of(page);
  ring->unmap();
  ring->map = static_cast<const std::uint8_t*>(p);
  ring->size = size;
  ring->generation = gen;
  ring->count = count;
  ring->slot_size = slot_size;
  return true;
}

// The page's script interface, when the page is one of ours and has it.
ValuePtr page_internals(WebKitWebPage* page, JSCContext* ctx) {
  if (!own_page(page) || !ctx) return nullptr;
  ValuePtr internals(jsc_context_get_value(ctx, "__KIV_INTERNALS__"));
  if (internals && jsc_value_is_object(internals.get())) return internals;
  return nullptr;
}

// A Uint8Array of `length` bytes holding slot `slot`: one the page gave back for reuse (a new one costs page
// faults and zeroing for every frame), else a new one; null when the slot cannot be read.
ValuePtr slot_bytes(JSCContext* ctx, JSCValue* internals, PageRing* ring, guint32 gen, guint32 slot, guint32 length) {
  if (!ring->map || ring->generation != gen || !fr::frame_ok(ring->count, ring->slot_size, slot, length))
    return nullptr;
  ValuePtr bytes(jsc_value_object_invoke_method(internals, "frameBuffer", G_TYPE_UINT, length, G_TYPE_NONE));
  if (!bytes || !jsc_value_is_typed_array(bytes.get()) ||
      jsc_value_typed_array_get_type(bytes.get()) != JSC_TYPED_ARRAY_UINT8 ||
      jsc_value_typed_array_get_length(bytes.get()) != length) {
    bytes.reset();
    jsc_context_clear_exception(ctx);
    bytes.reset(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, length));
  }
  gsize n = 0;
  void* dst = jsc_value_typed_array_get_data(bytes.get(), &n);
  if (!dst || n != length) return nullptr;
  std::memcpy(dst, ring->map + std::size_t(slot) * ring->slot_size, length);
  return bytes;
}

void log_exception(JSCContext* ctx) {
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("frame delivery failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
}

// A frame reply of a call made over the scheme: frameArrived(token, generation, slot, bytes); bytes is null
// when the slot cannot be read, so the page's call still ends (with an empty reply).
void deliver(WebKitWebPage* page, WebKitUserMessage* msg) {
  GVariant* params = webkit_user_message_get_parameters(msg);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uuut)"))) return;
  guint32 gen = 0, slot = 0, length = 0;
  guint64 token = 0;
  g_variant_get(params, "(uuut)", &gen, &slot, &length, &token);
  auto* ring = ring_of(page);
  JSCContext* ctx = ring->context.get();
  ValuePtr internals = page_internals(page, ctx);
  if (!internals) return;
  ValuePtr bytes = slot_bytes(ctx, internals.get(), ring, gen, slot, length);
  if (!bytes) bytes.reset(jsc_value_new_null(ctx));
  ValuePtr r(jsc_value_object_invoke_method(internals.get(), "frameArrived", G_TYPE_DOUBLE, double(token), G_TYPE_UINT,
                                            gen, G_TYPE_UINT, slot, JSC_TYPE_VALUE, bytes.get(), G_TYPE_NONE));
  log_exception(ctx);
}

// The answer of a frame call made through the script message handler:
// callAnswered(token, kind, text, generation, slot, bytes).
void answer_call(WebKitWebPage* page, WebKitUserMessage* msg) {
  GVariant* params = webkit_user_message_get_parameters(msg);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tusuuuay)"))) return;
  guint64 token = 0;
  guint32 kind = 0, gen = 0, slot = 0, length = 0;
  const char* text = nullptr;
  GVariant* inline_taken = nullptr;
  g_variant_get(params, "(tu&suuu@ay)", &token, &kind, &text, &gen, &slot, &length, &inline_taken);
  glib::VariantPtr inline_bytes(inline_taken);
  auto* ring = ring_of(page);
  JSCContext* ctx = ring->context.get();
  ValuePtr internals = page_internals(page, ctx);
  if (!internals) return;
  ValuePtr bytes;
  if (kind == static_cast<guint32>(fr::CallReply::slot)) {
    bytes = slot_bytes(ctx, internals.get(), ring, gen, slot, length);
  } else if (kind == static_cast<guint32>(fr::CallReply::inline_bytes)) {
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(inline_bytes.get(), &n, 1);
    bytes.reset(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, n));
    gsize got = 0;
    void* dst = jsc_value_typed_array_get_data(bytes.get(), &got);
    if (dst && got == n && n) std::memcpy(dst, data, n);
  }
  if (!bytes) bytes.reset(jsc_value_new_null(ctx));
  ValuePtr r(jsc_value_object_invoke_method(internals.get(), "callAnswered", G_TYPE_DOUBLE, double(token), G_TYPE_UINT,
                                            kind, G_TYPE_STRING, text, G_TYPE_UINT, gen, G_TYPE_UINT, slot,
                                            JSC_TYPE_VALUE, bytes.get(), G_TYPE_NONE));
  log_exception(ctx);
}

// window.__KIV_RING__.ready of the page's current document.
void set_ring_ready(JSCContext* ctx, bool ready) {
  if (!ctx) return;
  ValuePtr flag(jsc_context_get_value(ctx, "__KIV_RING__"));
  if (flag && jsc_value_is_object(flag.get())) {
    ValuePtr v(jsc_value_new_boolean(ctx, ready));
    jsc_value_object_set_property(flag.get(), "ready", v.get());
  }
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* msg, gpointer) {
  const char* name = webkit_user_message_get_name(msg);
  if (!name) return FALSE;
  if (std::strcmp(name, fr::kFrameMessage) == 0) {
    deliver(page, msg);
    return TRUE;
  }
  if (std::strcmp(name, fr::kCallReplyMessage) == 0) {
    answer_call(page, msg);
    return TRUE;
  }
  if (std::strcmp(name, fr::kRingMessage) == 0) {
    bool mapped = map_ring(page, msg);
    if (mapped && own_page(page)) set_ring_ready(ring_of(page)->context.get(), true);
    reply(msg, mapped ? "ok" : "refused");
    return TRUE;
  }
  return FALSE;
}

// The bytes of a typed array of one of `types`, with their count; null when it is none of them.
std::uint8_t* typed_bytes(JSCValue* v, std::initializer_list<JSCTypedArrayType> types, gsize& n) {
  n = 0;
  if (!v || !jsc_value_is_typed_array(v)) return nullptr;
  const JSCTypedArrayType t = jsc_value_typed_array_get_type(v);
  if (std::find(types.begin(), types.end(), t) == types.end()) return nullptr;
  return static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(v, &n));
}

// toRgba(y, u, v, width, height, out, outWidth, outHeight, previous, whole, drawn): the I420 planes of a
// width x height picture (Uint8Array) into `out` (a Uint8ClampedArray, e.g. an ImageData's, or a Uint8Array) as
// outWidth x outHeight RGBA. With `previous` (a Uint8Array of the planes' size that the calls keep) only what changed
// since the last call is written, or all of it when `whole`, and the box written goes into `drawn` (a Uint32Array
// of x, y, width, height; width 0: nothing changed). False, with `out` untouched, when a plane, `out`, `previous`
// or `drawn` is too small or the sizes are not ones the conversion takes.
gboolean js_to_rgba(JSCValue* y, JSCValue* u, JSCValue* v, guint width, guint height, JSCValue* out, guint out_w,
                    guint out_h, JSCValue* previous, gboolean whole, JSCValue* drawn, gpointer) {
  namespace rgba = kiv::shell::frame_rgba;
  if (width == 0 || height == 0 || width > rgba::kMaxSide || height > rgba::kMaxSide || out_w > width || out_h > height)
    return FALSE;
  gsize ny = 0, nu = 0, nv = 0, no = 0, np = 0, nd = 0;
  const auto u8 = {JSC_TYPED_ARRAY_UINT8, JSC_TYPED_ARRAY_UINT8_CLAMPED};
  rgba::Planes p{typed_bytes(y, u8, ny), typed_bytes(u, u8, nu), typed_bytes(v, u8, nv), width, height};
  std::uint8_t* dst = typed_bytes(out, u8, no);
  const gsize chroma = gsize((width + 1) / 2) * ((height + 1) / 2);
  if (!p.y || !p.u || !p.v || !dst || ny < gsize(width) * height || nu < chroma || nv < chroma ||
      no < gsize(out_w) * out_h * 4)
    return FALSE;
  if (!previous || jsc_value_is_null(previous) || jsc_value_is_undefined(previous))
    return rgba::to_rgba(p, dst, out_w, out_h) ? TRUE : FALSE;
  std::uint8_t* prev = typed_bytes(previous, u8, np);
  auto* box = reinterpret_cast<std::uint32_t*>(typed_bytes(drawn, {JSC_TYPED_ARRAY_UINT32}, nd));
  if (!prev || np < rgba::planes_bytes(width, height) || !box || nd < 4) return FALSE;
  rgba::Box b;
  if (!rgba::to_rgba_changes(p, dst, out_w, out_h, prev, whole, b)) return FALSE;
  box[0] = b.x, box[1] = b.y, box[2] = b.w, box[3] = b.h;
  return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* ring = ring_of(page);
  if (!ring) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  ring->set_context(ctx);
  // A new document: it calls over the scheme until the program's ring for it has been mapped.
  if (!ctx) return;
  ValuePtr flag(jsc_value_new_object(ctx, nullptr, nullptr));
  ValuePtr no(jsc_value_new_boolean(ctx, FALSE));
  jsc_value_object_set_property(flag.get(), "ready", no.get());
  if (own_page(page)) {
    ValuePtr fn(jsc_value_new_function(ctx, "toRgba", G_CALLBACK(js_to_rgba), nullptr, nullptr, G_TYPE_BOOLEAN, 11,
                                       JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, G_TYPE_UINT, G_TYPE_UINT,
                                       JSC_TYPE_VALUE, G_TYPE_UINT, G_TYPE_UINT, JSC_TYPE_VALUE, G_TYPE_BOOLEAN,
                                       JSC_TYPE_VALUE));
    jsc_value_object_set_property(flag.get(), "toRgba", fn.get());
  }
  jsc_context_set_value(ctx, "__KIV_RING__", flag.get());
}

// Nothing in these callbacks throws (they are called by WebKit's C code, which an exception must never unwind
// through): the one allocation is made without throwing, and a page left without a ring calls over the scheme.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto* ring = new (std::nothrow) PageRing();
  if (!ring) return;
  g_object_set_data_full(G_OBJECT(page), "kiv-ring", ring, [](gpointer p) { delete static_cast<PageRing*>(p); });
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
