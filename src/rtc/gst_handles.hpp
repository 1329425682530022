#pragma once
// Owning handles for what GStreamer hands out (as capture/xcb_handles.hpp does for xcb), beside the GLib ones of
// shell/glib_handles.hpp: each releases its object the way its library says when dropped, so an early return gives
// back whatever was taken. Only the layer's own sources include this header; the peer-connection API shows no
// GStreamer type.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <utility>
#include <vector>

#include "shell/glib_handles.hpp"

namespace kiv::rtc::gst {

struct ObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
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
struct SdpMessageFree {
  void operator()(GstSDPMessage* m) const { gst_sdp_message_free(m); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct CandidateStatsFree {
  void operator()(GstWebRTCICECandidateStats* s) const { gst_webrtc_ice_candidate_stats_free(s); }
};

// Any GstObject (elements, pads, buses, clocks, transceivers, ...): one reference.
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ElementPtr = ObjectPtr<GstElement>;
using PadPtr = ObjectPtr<GstPad>;
// A plain GObject that is no GstObject (libnice's agent).
template <class T>
using GObjectPtr = shell::glib::ObjectPtr<T>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;
using shell::glib::ArrayPtr;
using shell::glib::BytesPtr;
using shell::glib::CharPtr;
using shell::glib::ErrorPtr;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using CandidateStatsPtr = std::unique_ptr<GstWebRTCICECandidateStats, CandidateStatsFree>;
using shell::glib::TypeClassPtr;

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
