#pragma once
// Owning handles for what GStreamer and GLib hand out (as capture/xcb_handles.hpp does for xcb): each releases
// its object the way its library says when dropped, so an early return gives back whatever was taken. Only the
// layer's own sources include this header; the peer-connection API shows no GStreamer type.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>
#include <vector>

namespace kiv::rtc::gst {

struct ObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
struct SampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
struct BufferUnref {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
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
struct ArrayUnref {
  void operator()(GArray* a) const { g_array_unref(a); }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct CandidateStatsFree {
  void operator()(GstWebRTCICECandidateStats* s) const { gst_webrtc_ice_candidate_stats_free(s); }
};
struct TypeClassUnref {
  void operator()(gpointer k) const { g_type_class_unref(k); }
};

// Any GstObject (elements, pads, buses, clocks, transceivers, ...): one reference.
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ElementPtr = ObjectPtr<GstElement>;
using PadPtr = ObjectPtr<GstPad>;
// A plain GObject that is no GstObject (libnice's agent).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;
using ArrayPtr = std::unique_ptr<GArray, ArrayUnref>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using CandidateStatsPtr = std::unique_ptr<GstWebRTCICECandidateStats, CandidateStatsFree>;
template <class T>
using TypeClassPtr = std::unique_ptr<T, TypeClassUnref>;

// Takes a new element (its reference floating) as an owned one: the bin it joins later adds its own.
inline ElementPtr adopt_floating(GstElement* e) {
  return ElementPtr(e ? GST_ELEMENT(gst_object_ref_sink(e)) : nullptr);
}
// An extra owned reference to an object that someone else holds.
template <class T>
ObjectPtr<T> ref(T* o) {
  return ObjectPtr<T>(o ? static_cast<T*>(gst_object_ref(o)) : nullptr);
}

// A GValue that is unset when dropped.
struct Value {
  GValue v = G_VALUE_INIT;
  Value() = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (G_IS_VALUE(&v)) g_value_unset(&v);
  }
  GValue* get() { return &v; }
};

// Elements put into a bin, and a pad requested from an element, taken out again when dropped unless committed:
// a half-built branch never stays behind in a running pipeline.
class BinTransaction {
 public:
  explicit BinTransaction(GstBin* bin) : bin_(bin) {}
  BinTransaction(const BinTransaction&) = delete;
  BinTransaction& operator=(const BinTransaction&) = delete;
  ~BinTransaction() {
    if (committed_) return;
    for (auto& [element, pad] : requested_) gst_element_release_request_pad(element, pad.get());
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
      gst_element_set_state(*it, GST_STATE_NULL);
      gst_bin_remove(bin_, *it);
    }
  }
  // Adds the element to the bin (the bin takes its own reference). False when the bin refuses it.
  bool add(GstElement* e) {
    if (!gst_bin_add(bin_, e)) return false;
    added_.push_back(e);
    return true;
  }
  // Records a pad requested from `element`, released on rollback.
  void requested(GstElement* element, GstPad* pad) { requested_.emplace_back(element, ref(pad)); }
  void commit() { committed_ = true; }

 private:
  GstBin* bin_;
  bool committed_ = false;
  std::vector<GstElement*> added_;
  std::vector<std::pair<GstElement*, PadPtr>> requested_;
};

}  // namespace kiv::rtc::gst
