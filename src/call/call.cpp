#include "call/call.hpp"

#include <malloc.h>
#include <opus/opus.h>

#include "app_log/app_log.hpp"
#include "rtc/ice_log.hpp"
#include "rtc/page_events.hpp"
#include "runtime/blocking_job.hpp"
#include "runtime/registry.hpp"

namespace kiv::call {

ReturnFreedMemory::~ReturnFreedMemory() { malloc_trim(0); }

namespace asio = runtime::asio;
using Instant = rtc::ice_log::Instant;

void OpusEncoderDeleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

// ------------------------------------------------------------------------------------------------ options, events

Result<CallCreateOptions> read_call_create_options(const json::Json& v) {
  // Points into `v` without copying. The object form {"iceServers": X} and the positional form [X]
  // both end with `servers` at X, so one reader checks the list for either.
  const json::Json* servers = nullptr;
  if (v.is_object()) {
    auto it = v.find("iceServers");
    if (it == v.end()) return Error("missing field `iceServers`");
    servers = &*it;
  } else if (v.is_array()) {
    if (v.size() != 1)
      return Error(fmt::format("invalid length {}, expected struct CallCreateOptions with 1 element", v.size()));
    servers = &v[0];
  } else {
    return json::invalid_type(v, "struct CallCreateOptions");
  }
  auto list = rtc::read_ice_server_config(*servers);
  if (!list) return list.error();
  return CallCreateOptions{std::move(*list)};
}

std::string call_event(std::string_view type, std::string_view key, json::OJson value) {
  return rtc::page_event(type, key, std::move(value));
}

namespace {

// Sets the closed flag and wakes every waiter, so pending pulls answer at once; then closes the peer.
Task<void> close_session(std::shared_ptr<CallSession> s) {
  // The flag goes up before the wake-ups, so a waiter that wakes and rechecks its condition finds
  // the call closed instead of going back to sleep. `s` is held by value, which keeps the session
  // alive until the peer has finished closing.
  s->closed->store(true);
  s->audio_notify.notify_all();
  s->frame_slot->notifier.notify_all();
  s->close_notify.notify_all();
  auto op = s->peer_connection->close();
  co_await std::move(op);
}

void on_call_track(const EventSink& sink, const std::weak_ptr<CallSession>& weak,
                   std::shared_ptr<rtc::RemoteTrack> track) {
  auto session = weak.lock();
  if (!session) return;
  const bool audio = track->kind() == rtc::MediaKind::Audio;
  const auto kind = rtc::kind_name(track->kind());
  log::info(kTarget, "Call remote {} track ({})", kind, track->mime_type());
  sink(call_event("track", "kind", kind));
  if (!audio) {
    {
      std::lock_guard lk(session->keyframe_mutex);
      session->remote_video_track = track;
    }
    session->remote_video_ssrc.store(track->ssrc());
  }
  try {
    session->receivers.fetch_add(1);
    runtime::run_blocking_job(audio ? "kiv-call-audio" : "kiv-call-video", [session, track, audio] {
      run_call_receiver(session, track, audio);
      session->receivers.fetch_sub(1);
    });
  } catch (const std::exception&) {
    session->receivers.fetch_sub(1);
    // No thread: nothing decoded from this track, the call goes on.
  }
}

// Logs the counters once per stats_interval. It holds the session weakly, so this task alone never
// keeps a dropped call alive.
Task<void> log_call_stats(std::weak_ptr<CallSession> weak) {
  for (;;) {
    std::optional<Notifier> close_notify;
    std::uint64_t seen = 0;
    Clock::time_point deadline;
    if (auto s = weak.lock(); s && !s->closed->load()) {
      close_notify = s->close_notify;  // shares the notifier's state, not the session
      seen = close_notify->epoch();
      deadline = Clock::now() + s->timings.stats_interval;
    } else {
      co_return;
    }
    // No reference is held while waiting: a dropped session is freed at once, a closed one ends the task.
    auto wait = close_notify->wait(seen, deadline);
    co_await std::move(wait);
    auto s = weak.lock();
    // The wait ends on the deadline or on the wake-up from close_session; this check tells the two
    // apart, so a closed call gets no further statistics line.
    if (!s || s->closed->load()) co_return;
    log::info(kTarget, "Call stats: audio sent {} / received {}, video sent {} / decoded {}", s->audio_sent.load(),
              s->audio_received.load(), s->video_sent.load(), s->video_decoded.load());
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------------ create, close

Task<Result<void>> call_create(std::shared_ptr<CallRegistry> registry, std::string call_id, CallCreateOptions options,
                               EventSink on_event, CallTimings timings) {
  rtc::PeerConfig cfg;
  cfg.ice_servers = rtc::to_rtc_ice_servers(options.ice_servers);
  cfg.ice_transport_policy = rtc::IceTransportPolicy::All;
  cfg.name = "call";
  auto pc = rtc::PeerConnection::create(std::move(cfg));
  if (!pc) co_return pc.error();

  auto session = std::make_shared<CallSession>();
  session->timings = timings;
  session->peer_connection = *pc;
  session->audio_spec = {.kind = rtc::MediaKind::Audio,
                         .id = "audio",
                         .stream_id = "kiv-call",
                         .mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .fmtp = "minptime=10;useinbandfec=1"};
  session->video_spec = {.kind = rtc::MediaKind::Video,
                         .id = "video",
                         .stream_id = "kiv-call",
                         .mime_type = "video/H264",
                         .clock_rate = 90000,
                         .channels = 0,
                         .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};

  int err = OPUS_OK;
  OpusEncoderPtr enc(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK || !enc) {
    auto close = (*pc)->close();
    co_await std::move(close);
    co_return Error(fmt::format("Opus encoder: {}", opus_strerror(err)));
  }
  (void)opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(32000));
  session->opus_encoder = std::move(enc);
  session->opus_channels = 1;
  session->pending_pcm.reserve(kPendingPcmReserve);

  const Instant start = Clock::now();
  rtc::ice_log::attach_ice_logging(**pc, "call", start);
  EventSink sink = [on_event = std::move(on_event)](std::string text) { return on_event && on_event(std::move(text)); };
  (*pc)->on_ice_candidate([sink, start](std::optional<rtc::IceCandidateInit> c) {
    if (!c || c->candidate.empty()) return;
    rtc::ice_log::log_local_candidate("call", start, *c);
    sink(call_event("iceCandidate", "candidate", rtc::to_json(*c)));
  });
  (*pc)->on_connection_state_change([sink](rtc::PeerConnectionState s) {
    auto text = rtc::connection_state_text(s);
    log::info(kTarget, "Call peer connection state: {}", text);
    sink(call_event("connectionState", "state", text));
  });
  std::weak_ptr<CallSession> weak = session;
  (*pc)->on_track([sink, weak](std::shared_ptr<rtc::RemoteTrack> t) { on_call_track(sink, weak, std::move(t)); });
  runtime::spawn(log_call_stats(weak));

  auto put = runtime::replace_entry(registry, call_id, session, close_session);
  co_await std::move(put);
  co_return ok();
}

Task<void> call_close(std::shared_ptr<CallRegistry> registry, std::string call_id) {
  // The counters are logged before close_session runs, while the session is still at hand.
  auto close = runtime::close_entry(registry, call_id, [call_id](std::shared_ptr<CallSession> s) {
    log::info(kTarget, "Call {} closed: audio sent {} / received {}, video sent {} / decoded {}", call_id,
              s->audio_sent.load(), s->audio_received.load(), s->video_sent.load(), s->video_decoded.load());
    return close_session(std::move(s));
  });
  co_await std::move(close);
}

// The registry lock lasts just for the lookup. The returned reference keeps the session usable
// even if call_close removes the entry meanwhile, so callers may hold a session that is already
// closed.
Task<Result<std::shared_ptr<CallSession>>> get_call(std::shared_ptr<CallRegistry> registry, std::string call_id) {
  auto lock = registry->lock();
  auto map = co_await std::move(lock);
  auto it = map->find(call_id);
  if (it == map->end()) co_return Error(fmt::format("call {} not found", call_id));
  co_return it->second;
}

// ------------------------------------------------------------------------------------------------ negotiation

namespace {

// Turns the far end's key-frame requests (PLI, FIR) into the flag call_push_video reads; ends with the peer.
Task<void> watch_call_rtcp(std::shared_ptr<rtc::LocalTrack> video, std::shared_ptr<std::atomic<bool>> force) {
  // Requests that arrive between two pushed frames merge, since the flag is merely set again:
  // three of them still lead to one key frame. The task shares the flag and the track, not the
  // session.
  for (;;) {
    auto next = video->next_keyframe_request();
    if (!co_await std::move(next)) co_return;
    force->store(true);
  }
}

}  // namespace

Result<void> attach_call_tracks(CallSession& s) {
  // The exchange lets a single caller through, so a renegotiation does not add a second pair of
  // tracks.
  if (s.tracks_attached.exchange(true)) return ok();
  auto audio = s.peer_connection->add_track(s.audio_spec);
  if (!audio) return audio.error();
  {
    // The lock covers the pointer alone, not add_track: track_of may read it from a push command
    // at the same moment.
    std::lock_guard lk(s.track_mutex);
    s.audio_track = *audio;
  }
  auto video = s.peer_connection->add_track(s.video_spec);
  if (!video) return video.error();
  {
    std::lock_guard lk(s.track_mutex);
    s.video_track = *video;
  }
  runtime::spawn(watch_call_rtcp(*video, s.force_keyframe));
  return ok();
}

Task<Result<rtc::SessionDescription>> call_create_offer(std::shared_ptr<CallRegistry> registry, std::string call_id) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto s = *found;
  // Attached before create_offer, so that the offer has media sections for them.
  if (auto a = attach_call_tracks(*s); !a) co_return a.error();
  auto pc = s->peer_connection;
  auto make = pc->create_offer();
  auto offer = co_await std::move(make);
  if (!offer) co_return offer.error();
  auto set = pc->set_local_description(*offer);
  if (auto done = co_await std::move(set); !done) co_return done.error();
  // Answers with the description the peer holds after applying the offer; the text from
  // create_offer is the fallback when the peer reports none.
  if (auto local = pc->local_description()) co_return rtc::SessionDescription{"offer", local->sdp};
  co_return *offer;
}

Task<Result<rtc::SessionDescription>> call_create_answer(std::shared_ptr<CallRegistry> registry, std::string call_id) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  // No tracks are attached here: call_set_remote_description has done that when it applied the
  // offer.
  auto pc = (*found)->peer_connection;
  auto make = pc->create_answer();
  auto answer = co_await std::move(make);
  if (!answer) co_return answer.error();
  auto set = pc->set_local_description(*answer);
  if (auto done = co_await std::move(set); !done) co_return done.error();
  if (auto local = pc->local_description()) co_return rtc::SessionDescription{"answer", local->sdp};
  co_return *answer;
}

Task<Result<void>> call_set_remote_description(std::shared_ptr<CallRegistry> registry, std::string call_id,
                                               rtc::SessionDescription description) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto s = *found;
  // Read now, because `description` is moved from below.
  const bool offer = description.type == "offer";
  // The answering end attaches its tracks after the offer is applied: the layer then gives them the offer's
  // media sections (added before, they would need sections of their own that the answer cannot carry).
  auto op = s->peer_connection->set_remote_description(std::move(description));
  if (auto r = co_await std::move(op); !r) co_return r;
  // When the remote description is an answer, call_create_offer has already attached the tracks.
  if (offer)
    if (auto a = attach_call_tracks(*s); !a) co_return a.error();
  co_return ok();
}

Task<Result<void>> call_add_ice_candidate(std::shared_ptr<CallRegistry> registry, std::string call_id,
                                          rtc::IceCandidateInit candidate) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  // Logged before the candidate is moved into the peer.
  rtc::ice_log::log_remote_candidate("call", candidate);
  auto op = (*found)->peer_connection->add_ice_candidate(std::move(candidate));
  co_return co_await std::move(op);
}

}  // namespace kiv::call
