/*
 * Runs remote viewers from negotiation to shown pictures, with sessions kept in a registry by id.
 * A video track starts a blocking job that reads RTP, joins packets into access units, decodes
 * them and holds the pictures until they are due. Shown pictures go into a one-frame slot, and
 * FrameNotifier wakes the coroutines polling it. The decode job and the coroutines share the
 * session's atomic counters, its closed flag and the mutex-guarded track and channel map. Losses
 * and decode errors lead back to the sender as key frame requests, which are spaced out in one
 * place.
 */
#include "viewer/viewer.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>

#include "app_log/app_log.hpp"
#include "common/text.hpp"
#include "rtc/ice_log.hpp"
#include "rtc/page_events.hpp"
#include "runtime/blocking_job.hpp"
#include "runtime/registry.hpp"
#include "viewer/access_units.hpp"
#include "viewer/h264_decoder.hpp"
#include "viewer/playout.hpp"

namespace kiv::viewer {

namespace asio = runtime::asio;
using namespace asio::experimental::awaitable_operators;
using Instant = rtc::ice_log::Instant;
// How often the decode thread reads the link's measured jitter for its playout delay.
constexpr auto kPlayoutMeasurePeriod = std::chrono::milliseconds(500);

// ------------------------------------------------------------------------------------------------ notifier

std::uint64_t FrameNotifier::epoch() const {
  std::lock_guard lk(s_->mutex);
  return s_->epoch;
}

bool FrameNotifier::has_waiters() const {
  std::lock_guard lk(s_->mutex);
  return !s_->empty_locked();
}

// The epoch is raised and the waiter list taken under one lock, so a waiter is either in that list
// or finds the new epoch when it registers. No wake-up can fall between the two.
void FrameNotifier::notify_all() {
  std::unique_lock lk(s_->mutex);
  ++s_->epoch;
  auto all = s_->take_all_locked();
  // Waiters are resumed without the lock, because a resumed one may come straight back to epoch()
  // or wait(), which take the same mutex.
  lk.unlock();
  for (auto& w : all) runtime::detail::resume(std::move(w), {});
}

Task<void> FrameNotifier::wait(std::uint64_t seen, Clock::time_point deadline) {
  auto s = s_;
  auto notified = asio::async_initiate<const asio::use_awaitable_t<>&, void(runtime::ErrorCode)>(
      [s, seen](auto handler) {
        std::unique_lock lk(s->mutex);
        // The caller read `seen` before checking its own condition. If it read 7 and a notify has
        // since made the epoch 8, the handler is resumed at once; queued instead, it would sleep
        // through that notify until the deadline.
        if (s->epoch != seen) {
          lk.unlock();
          runtime::detail::resume(runtime::detail::WaitHandler(std::move(handler)), {});
        } else {
          s->push_locked(std::move(handler));
        }
      },
      asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto timed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first ends the wait and cancels the other. The caller isn't told which it
  // was, so it has to check its condition and the deadline again.
  auto either = std::move(notified) || std::move(timed);
  try {
    co_await std::move(either);
  } catch (const boost::system::system_error&) {
    // A cancelled branch: the other one ended the wait.
  }
}

// ------------------------------------------------------------------------------------------------ options, events

Result<ViewerCreateOptions> read_viewer_create_options(const json::Json& v) {
  if (!v.is_object()) return Error("options must be an object");
  auto it = v.find("iceServers");
  if (it == v.end()) return Error("missing field `iceServers`");
  auto servers = rtc::read_ice_server_config(*it);
  if (!servers) return servers.error();
  ViewerCreateOptions o;
  o.ice_servers = std::move(*servers);
  // A missing or null forceRelay leaves the default in place; a value of another type is refused
  // rather than converted.
  if (auto f = v.find("forceRelay"); f != v.end() && !f->is_null()) {
    if (!f->is_boolean()) return Error("forceRelay must be a boolean");
    o.force_relay = f->get<bool>();
  }
  return o;
}

std::string viewer_event(std::string_view type) {
  json::OJson j;
  j["type"] = type;
  return j.dump();
}

std::string viewer_event(std::string_view type, std::string_view key, json::OJson value) {
  return rtc::page_event(type, key, std::move(value));
}

namespace {

std::string channel_event(std::string_view type, const std::string& label) {
  return viewer_event(type, "label", label);
}

// The flag is set before the notify. In the other order a woken poll could still read false, take
// the new epoch and wait again until its deadline.
void wake_and_close_flag(ViewerSession& s) {
  s.closed->store(true);
  // A pending viewer_next_frame answers at once instead of running out its wait on a dead viewer.
  s.frame_slot->notifier.notify_all();
}

// The flag goes up before the connection closes, so the decode loop can tell an RTP read ended by
// this close from an unexpected one and leaves out its warning.
Task<void> close_session(std::shared_ptr<ViewerSession> s) {
  wake_and_close_flag(*s);
  auto op = s->peer_connection->close();
  co_await std::move(op);
}

void on_viewer_data_channel(const EventSink& sink, std::shared_ptr<ViewerSession> session,
                            std::shared_ptr<rtc::DataChannel> ch) {
  const std::string label = ch->label();
  {
    std::lock_guard lk(session->channels_mutex);
    // Sends look a channel up by label, so a later channel with the same label takes the place of
    // the earlier one.
    session->channels[label] = ch;
  }
  ch->set_handlers({
      .on_open = [sink, label] { sink(channel_event("dataChannelOpen", label)); },
      .on_message =
          [sink, label](rtc::DataChannelMessage m) {
            // The message is put into a JSON event as text, and JSON text has to be valid UTF-8.
            // Other data is dropped without an event.
            if (!text::is_valid_utf8(m.data)) return;
            json::OJson j;
            j["type"] = "dataChannelMessage";
            j["label"] = label;
            j["data"] = std::move(m.data);
            sink(j.dump());
          },
      .on_close = [sink, label] { sink(channel_event("dataChannelClose", label)); },
  });
  // Checked after the handlers are set, so that a channel which was already open by then is still
  // announced.
  if (ch->ready_state() == rtc::DataChannel::State::Open) sink(channel_event("dataChannelOpen", label));
}

void on_viewer_track(const EventSink& sink, const std::weak_ptr<ViewerSession>& weak,
                     std::shared_ptr<rtc::RemoteTrack> track) {
  auto session = weak.lock();
  if (!session || track->kind() != rtc::MediaKind::Video) return;
  sink(viewer_event("track"));
  {
    std::lock_guard lk(session->keyframe_mutex);
    // The track and its SSRC are stored before the decode job starts, because that job begins by
    // requesting a key frame and the request gives up when either is missing. The session holds
    // the track weakly; the job's own pointer keeps it alive.
    session->video_track = track;
  }
  session->remote_video_ssrc->store(track->ssrc());
  try {
    // The job holds the session strongly, so a viewer removed from the registry lives until
    // run_viewer_decoder returns, which it does once it sees the closed flag or the track's end.
    runtime::run_blocking_job("kiv-viewer-decode", [session, track] { run_viewer_decoder(session, track); });
  } catch (const std::exception&) {
    // No thread: no frames for this track, the viewer goes on.
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------ create, close

Task<Result<void>> viewer_create(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                 ViewerCreateOptions options, EventSink on_event, ViewerTimings timings) {
  rtc::PeerConfig cfg;
  cfg.ice_servers = rtc::to_rtc_ice_servers(options.ice_servers);
  cfg.ice_transport_policy = options.force_relay ? rtc::IceTransportPolicy::Relay : rtc::IceTransportPolicy::All;
  cfg.name = "viewer";
  cfg.jitter_buffer_latency = timings.jitter_buffer_latency;
  // A failure here returns before the registry is touched, so a viewer already stored under this
  // id stays as it was.
  auto pc = rtc::PeerConnection::create(std::move(cfg));
  if (!pc) co_return pc.error();

  auto session = std::make_shared<ViewerSession>();
  session->timings = timings;
  session->peer_connection = *pc;
  const Instant start = Clock::now();
  rtc::ice_log::attach_ice_logging(**pc, "viewer", start);

  // An empty on_event becomes a sink that does nothing and returns false, so the callbacks below
  // can call it without a check.
  EventSink sink = [on_event = std::move(on_event)](std::string text) { return on_event && on_event(std::move(text)); };
  (*pc)->on_ice_candidate([sink, start](std::optional<rtc::IceCandidateInit> c) {
    // No candidate, or one with empty text, marks the end of gathering and isn't passed on as an
    // event.
    if (!c || c->candidate.empty()) return;
    rtc::ice_log::log_local_candidate("viewer", start, *c);
    sink(viewer_event("iceCandidate", "candidate", rtc::to_json(*c)));
  });
  (*pc)->on_connection_state_change([sink](rtc::PeerConnectionState s) {
    auto text = rtc::connection_state_text(s);
    log::info(kTarget, "Viewer peer connection state: {}", text);
    sink(viewer_event("connectionState", "state", text));
  });
  // The session owns the peer connection, which in turn keeps these callbacks. A strong pointer in
  // them would close a cycle, and neither would be freed.
  std::weak_ptr<ViewerSession> weak = session;
  (*pc)->on_data_channel([sink, weak](std::shared_ptr<rtc::DataChannel> ch) {
    if (auto s = weak.lock()) on_viewer_data_channel(sink, std::move(s), std::move(ch));
  });
  (*pc)->on_track([sink, weak](std::shared_ptr<rtc::RemoteTrack> t) { on_viewer_track(sink, weak, std::move(t)); });

  // The session is registered once its callbacks are set, so nobody can find it by id and start
  // negotiating while its events would still go unheard.
  auto put = runtime::replace_entry(registry, viewer_id, session, close_session);
  co_await std::move(put);
  co_return ok();
}

Task<void> viewer_close(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id) {
  auto close = runtime::close_entry(registry, viewer_id, close_session);
  co_await std::move(close);
}

// Returns a copy of the shared pointer taken while the map is held. Callers then work on the
// session without the registry, and it stays valid for them even if the viewer is closed
// meanwhile.
Task<Result<std::shared_ptr<ViewerSession>>> get_viewer(std::shared_ptr<ViewerRegistry> registry,
                                                        std::string viewer_id) {
  auto lock = registry->lock();
  auto map = co_await std::move(lock);
  auto it = map->find(viewer_id);
  if (it == map->end()) co_return Error(fmt::format("viewer {} not found", viewer_id));
  co_return it->second;
}

// ------------------------------------------------------------------------------------------------ frames

Task<Result<std::vector<std::uint8_t>>> viewer_next_frame(std::shared_ptr<ViewerRegistry> registry,
                                                          std::string viewer_id, std::uint32_t after) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto session = *found;
  auto poll =
      poll_frame_slot(session->frame_slot, after, Clock::now() + session->timings.next_frame_wait, session->closed);
  co_return co_await std::move(poll);
}

Task<std::vector<std::uint8_t>> poll_frame_slot(std::shared_ptr<FrameSlot> slot, std::uint32_t after,
                                                Clock::time_point deadline,
                                                std::shared_ptr<const std::atomic<bool>> closed) {
  for (;;) {
    // The epoch is read before the slot is checked. A picture stored after the check then makes
    // the wait below return at once instead of being missed until the next one.
    const std::uint64_t seen = slot->notifier.epoch();
    {
      std::lock_guard lk(slot->mutex);
      // Tested for a different number, not a larger one: numbering starts again with a new decode
      // run, so a caller at 40 still gets picture 1. A slow caller skips to the latest picture,
      // since older ones are overwritten.
      if (slot->frame && slot->sequence != after) co_return std::vector<std::uint8_t>(*slot->frame);
    }
    // Comes after the slot check, so a picture already there is returned even past the deadline or
    // after a close. An empty vector means there was nothing new.
    if (Clock::now() >= deadline || closed->load()) co_return std::vector<std::uint8_t>{};
    auto wait = slot->notifier.wait(seen, deadline);
    co_await std::move(wait);
  }
}

namespace {

// The picture's frame packet as frame `frame_number + 1`; the number is taken only when it was built.
Result<FrameBytes> numbered_packet(const PictureView& pic, std::uint32_t& frame_number) {
  if (!frame_packet_size(pic.width, pic.height))
    return Error(fmt::format("picture {}x{} is larger than {} on a side", pic.width, pic.height, kMaxFrameSide));
  // With a counter starting at 0 the first picture is number 1, so a caller that passes `after` as
  // 0 gets it.
  auto packet = build_frame_packet(pic, frame_number + 1);
  if (!packet) return packet.error();
  ++frame_number;
  return FrameBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(*packet)));
}

// Number and packet change under one lock, so a reader never pairs one picture's number with
// another's bytes. The notify follows the unlock, so a woken reader finds the new picture and
// doesn't block on this mutex.
void put_in_slot(FrameSlot& slot, std::uint32_t number, FrameBytes packet) {
  {
    std::lock_guard lk(slot.mutex);
    slot.sequence = number;
    slot.frame = std::move(packet);
  }
  slot.notifier.notify_all();
}

}  // namespace

Result<void> publish_to_slot(FrameSlot& slot, const PictureView& pic, std::uint32_t& frame_number) {
  auto packet = numbered_packet(pic, frame_number);
  if (!packet) return packet.error();
  put_in_slot(slot, frame_number, std::move(*packet));
  return ok();
}

// Copies the picture into a packet of its own, which it needs because the decoder's planes are
// valid only until the next decode, while a built picture may wait. `due` is left for the caller
// to set.
std::optional<BuiltPicture> build_picture(ViewerSession& s, const PictureView& pic, std::uint32_t& frame_number) {
  if (!frame_packet_size(pic.width, pic.height)) {
    // exchange returns the earlier value, so a session logs one warning however many pictures are
    // refused. The failure below shares the flag.
    if (!s.oversize_warned.exchange(true))
      log::warn(kTarget, "Viewer picture {}x{} dropped: larger than a host may send", pic.width, pic.height);
    return std::nullopt;
  }
  auto packet = numbered_packet(pic, frame_number);
  if (!packet) {
    if (!s.oversize_warned.exchange(true)) log::warn(kTarget, "Viewer picture dropped: {}", packet.error().text());
    return std::nullopt;
  }
  BuiltPicture b;
  b.number = frame_number;
  b.packet = std::move(*packet);
  b.width = pic.width;
  b.height = pic.height;
  return b;
}

// Pictures are counted when shown, not when decoded: those still waiting when the decode loop ends
// never reach frames_decoded.
void show_picture(ViewerSession& s, const BuiltPicture& b) {
  put_in_slot(*s.frame_slot, b.number, b.packet);
  s.counters->width.store(b.width);
  s.counters->height.store(b.height);
  s.counters->frames_decoded.fetch_add(1);
}

bool publish_picture(ViewerSession& s, const PictureView& pic, std::uint32_t& frame_number) {
  auto b = build_picture(s, pic, frame_number);
  if (!b) return false;
  show_picture(s, *b);
  return true;
}

std::chrono::milliseconds playout_delay(std::chrono::nanoseconds jitter, std::chrono::milliseconds most) {
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(rtc::kJittersPerSpread * jitter),
                    std::chrono::milliseconds(0), std::max(most, std::chrono::milliseconds(0)));
}

void SequenceCounter::count(ViewerStatsCounters& c, std::uint16_t seq, std::size_t payload_bytes) {
  if (!previous) {
    c.first_seq.store(seq);
  } else if (*previous > 61440 && seq < 4096) {
    base += 65536;
  }
  const std::uint64_t ext = base + seq;
  if (ext > c.max_seq.load()) c.max_seq.store(ext);
  c.packets_received.fetch_add(1);
  c.bytes_received.fetch_add(payload_bytes + 12);
  previous = seq;
}

// Compares the span of sequence numbers with the packets that came. First 100, highest 109 and 8
// received gives 10 expected and 2 lost. Duplicates count as received, so the result stops at 0
// instead of wrapping below it.
std::uint64_t packets_lost(const ViewerStatsCounters& c) {
  const std::uint64_t received = c.packets_received.load();
  if (received == 0) return 0;
  const std::uint64_t first = c.first_seq.load(), max = c.max_seq.load();
  if (max < first) return 0;
  const std::uint64_t expected = max - first + 1;
  return expected > received ? expected - received : 0;
}

void run_viewer_decoder(std::shared_ptr<ViewerSession> session, std::shared_ptr<rtc::RemoteTrack> track) {
  auto decoder = H264Decoder::create();
  if (!decoder) {
    log::warn(kTarget, "Viewer video decoder stopped: {}", decoder.error().text());
    return;
  }
  AccessUnitBuilder builder(kLatenessWindowPackets, kVideoClockRate);
  // Decoding can't begin in the middle of a stream, so a key frame is requested before the first
  // packet is read.
  request_viewer_keyframe(*session);
  SequenceCounter seq;
  std::uint32_t frame_number = 0;
  PlayoutSchedule playout(kVideoClockRate);
  // Decoded pictures waiting for their time, shown in order.
  std::deque<BuiltPicture> waiting;
  Clock::duration delay{0};
  Clock::time_point next_measure = Clock::now();
  auto show_due = [&] {
    const auto now = Clock::now();
    // Looks at the front alone, so a picture never overtakes an earlier one, even when the delay
    // has shrunk and its own time comes first.
    while (!waiting.empty() && waiting.front().due <= now) {
      show_picture(*session, waiting.front());
      waiting.pop_front();
    }
    if (now >= next_measure) {
      // A new delay applies to pictures queued from now on; those already waiting keep the time
      // they were given.
      delay = playout_delay(session->peer_connection->video_receive_jitter(), session->timings.max_playout_delay);
      next_measure = now + kPlayoutMeasurePeriod;
    }
  };
  auto& closed = *session->closed;
  while (!closed.load()) {
    show_due();
    // The read also serves as the sleep until the next picture. With the front due in 12 ms and a
    // longer read timeout, it waits 12 ms; if the front is already late, 1 ms. The configured
    // timeout must be at least 1 ms for the clamp, and it bounds how late a close is noticed.
    auto timeout = session->timings.rtp_read_timeout;
    if (!waiting.empty())
      timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(waiting.front().due - Clock::now()),
                           std::chrono::milliseconds(1), timeout);
    auto r = track->read_rtp(timeout);
    if (std::holds_alternative<rtc::RemoteTrack::Timeout>(r)) continue;
    if (auto* end = std::get_if<rtc::RemoteTrack::Ended>(&r)) {
      if (!closed.load()) log::warn(kTarget, "Viewer video decoder stopped: RTP read ended: {}", end->reason);
      return;
    }
    auto& pkt = std::get<rtc::RtpPacket>(r);
    seq.count(*session->counters, pkt.sequence_number, pkt.payload.size());
    builder.push(pkt.sequence_number, pkt.timestamp, pkt.marker, pkt.payload);
    // One packet can release several units, as when a missing packet arrives ahead of complete
    // ones, so units are popped until none is ready.
    while (auto au = builder.pop()) {
      if (au->dropped > 0) request_viewer_keyframe(*session);
      if (au->keyframe) session->keyframes_received.fetch_add(1);
      auto out = decoder->decode(au->data);
      // An error and a picture are handled separately, as the output can hold both. If this unit
      // also reported dropped packets, the spacing in request_viewer_keyframe keeps the two
      // requests from both going out.
      if (out.error) {
        log::warn(kTarget, "Viewer decode error: {}", *out.error);
        request_viewer_keyframe(*session);
      }
      if (out.picture) {
        if (auto b = build_picture(*session, *out.picture, frame_number)) {
          // The arrival is taken after decoding, so decode time is part of the transit that the
          // schedule measures.
          b->due = playout.due(au->timestamp, Clock::now(), delay);
          waiting.push_back(std::move(*b));
        }
      }
    }
    show_due();
  }
}

// ------------------------------------------------------------------------------------------------ key frames

void request_viewer_keyframe(ViewerSession& s) {
  const std::uint32_t ssrc = s.remote_video_ssrc->load();
  // An SSRC of 0 means no video track has been stored yet. Returning here leaves the spacing
  // untouched, so the first real request isn't held back.
  if (ssrc == 0) return;
  std::shared_ptr<rtc::RemoteTrack> track;
  {
    std::lock_guard lk(s.keyframe_mutex);
    const auto now = Clock::now();
    // The test and the new time share one lock, so the decode job and a page request arriving
    // together send one. With a spacing of 500 ms, a request 200 ms after the last is dropped, not
    // queued, and one after 600 ms goes out.
    if (s.last_keyframe_request &&
        (now < *s.last_keyframe_request || now - *s.last_keyframe_request < s.timings.keyframe_spacing))
      return;
    s.last_keyframe_request = now;
    track = s.video_track.lock();
  }
  if (!track) return;
  // Counts the requests handed to the runtime, whether or not sending then succeeds.
  s.keyframe_requests.fetch_add(1);
  // Written by a task on the runtime, never by the decode thread or the caller.
  runtime::spawn([track]() -> Task<void> {
    if (auto r = track->request_keyframe(); !r) log::warn(kTarget, "Viewer PLI failed: {}", r.error().text());
    co_return;
  });
}

Task<Result<void>> viewer_request_keyframe(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  // The reply is ok even when the request was dropped for its spacing or for want of a track; an
  // error means the viewer wasn't found.
  request_viewer_keyframe(**found);
  co_return ok();
}

// ------------------------------------------------------------------------------------------------ statistics

Task<Result<json::OJson>> viewer_stats(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto& s = **found;
  // The counters are read one by one while the decode job may be running, so the values can be a
  // packet or a picture apart.
  const auto& c = *s.counters;
  json::OJson j;
  j["packetsReceived"] = c.packets_received.load();
  j["packetsLost"] = packets_lost(c);
  j["bytesReceived"] = c.bytes_received.load();
  j["framesDecoded"] = c.frames_decoded.load();
  j["width"] = c.width.load();
  j["height"] = c.height.load();
  // The ICE agent's selected pair: webrtcbin's report has no nominated flag and, under max-bundle, swaps the
  // local and remote entries.
  auto type_text = [](const std::string& t) -> json::OJson {
    if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") return t;
    if (t.empty()) return nullptr;
    return "Unknown candidate type";
  };
  // Both keys are set to null first, so they are in the reply even when no candidate pair is
  // selected.
  j["localCandidateType"] = nullptr;
  j["remoteCandidateType"] = nullptr;
  if (auto pair = s.peer_connection->selected_candidate_pair()) {
    j["localCandidateType"] = type_text(pair->local.type);
    j["remoteCandidateType"] = type_text(pair->remote.type);
  }
  co_return j;
}

// ------------------------------------------------------------------------------------------------ negotiation

Task<Result<void>> viewer_set_remote_description(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                                 rtc::SessionDescription description) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto op = (*found)->peer_connection->set_remote_description(std::move(description));
  co_return co_await std::move(op);
}

Task<Result<rtc::SessionDescription>> viewer_create_answer(std::shared_ptr<ViewerRegistry> registry,
                                                           std::string viewer_id) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto pc = (*found)->peer_connection;
  auto make = pc->create_answer();
  auto answer = co_await std::move(make);
  if (!answer) co_return answer.error();
  // The answer is returned only after it has been applied locally, so the other side never gets
  // one that this connection refused.
  auto set = pc->set_local_description(*answer);
  auto done = co_await std::move(set);
  if (!done) co_return done.error();
  co_return *answer;
}

Task<Result<void>> viewer_add_ice_candidate(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id,
                                            rtc::IceCandidateInit candidate) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  rtc::ice_log::log_remote_candidate("viewer", candidate);
  auto op = (*found)->peer_connection->add_ice_candidate(std::move(candidate));
  co_return co_await std::move(op);
}

// ------------------------------------------------------------------------------------------------ sending

namespace {

// Copies the pointer under the lock and sends outside it. Closing a channel doesn't take it out of
// the map, so the one found may be closed, and a failed send then shows as false.
std::shared_ptr<rtc::DataChannel> find_channel(ViewerSession& s, const std::string& label) {
  std::lock_guard lk(s.channels_mutex);
  auto it = s.channels.find(label);
  return it == s.channels.end() ? nullptr : it->second;
}

bool send_one(rtc::DataChannel& ch, const std::string& label, std::string_view text) {
  if (text.empty() || text.size() > rtc::kMaxMessageBytes) {
    log::warn(kTarget, "Viewer send on {} refused: a text of {} bytes (1 to {} allowed)", label, text.size(),
              rtc::kMaxMessageBytes);
    return false;
  }
  return ch.send_text(text).ok();
}

}  // namespace

// An unknown viewer is an error, while an unknown label, a refused text or a failed send is a
// plain false.
Task<Result<bool>> viewer_send(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id, std::string label,
                               std::string data) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto ch = find_channel(**found, label);
  if (!ch) co_return false;
  co_return send_one(*ch, label, data);
}

Task<Result<bool>> viewer_send_many(std::shared_ptr<ViewerRegistry> registry, std::string viewer_id, std::string label,
                                    std::vector<std::string> data) {
  auto lookup = get_viewer(registry, viewer_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto ch = find_channel(**found, label);
  if (!ch) co_return false;
  // Stops at the first text that fails, with the ones before it already sent, and false doesn't
  // say how many. An empty list gives true if the channel exists.
  for (const auto& text : data)
    if (!send_one(*ch, label, text)) co_return false;
  co_return true;
}

}  // namespace kiv::viewer
