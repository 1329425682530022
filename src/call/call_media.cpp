// The media paths of a call: local audio and video encoded and written to the tracks, remote tracks decoded
// into the sample queue and the frame slot, and the polls that hand them to the UI.
#include <opus/opus.h>

#include <cmath>

#include "app_log/app_log.hpp"
#include "call/call.hpp"
#include "viewer/access_units.hpp"
#include "viewer/h264_decoder.hpp"

namespace kiv::call {

namespace {

// Lets unique_ptr free the decoder on every way out of run_audio_receiver.
struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Hands out its own reference, so the caller can write to the track after the lock is gone. Null
// until attach_call_tracks has stored it.
std::shared_ptr<rtc::LocalTrack> track_of(CallSession& s, bool audio) {
  std::lock_guard lk(s.track_mutex);
  return audio ? s.audio_track : s.video_track;
}

}  // namespace

// ------------------------------------------------------------------------------------------------ sending audio

Result<std::vector<std::vector<std::uint8_t>>> encode_pending_audio(CallSession& s, std::span<const std::uint8_t> pcm) {
  // Joins the new samples to the remainder of earlier pushes and cuts the whole into 960-sample
  // packets, so the caller may push pieces of any length. What does not fill a packet waits for
  // the next push.
  std::vector<std::vector<std::uint8_t>> packets;
  // Held through the encoding too: two pushes at once must not mix their samples or feed the
  // encoder out of order. The order of locking is pending_mutex, then opus_mutex.
  std::lock_guard pending_lock(s.pending_mutex);
  auto& pending = s.pending_pcm;
  // Counts whole samples; a trailing odd byte is ignored, so 5 bytes give 2 samples.
  const std::size_t n = pcm.size() / 2;
  pending.reserve(pending.size() + n);
  // Low byte first: the bytes 0x34 0x12 become the sample 0x1234.
  for (std::size_t i = 0; i < n; ++i)
    pending.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8))));
  std::lock_guard encoder_lock(s.opus_mutex);
  std::vector<std::uint8_t> out(kOpusMaxPacketBytes);
  // Opus counts a frame in samples per channel, while `used` counts interleaved samples. With one
  // channel both are 960.
  const int frame = static_cast<int>(kOpusFrameSamples) / s.opus_channels;
  std::size_t used = 0;
  std::optional<Error> failed;
  // With 2500 samples pending, two packets use 1920 and 580 stay behind.
  while (pending.size() - used >= kOpusFrameSamples) {
    const opus_int32 len = opus_encode(s.opus_encoder.get(), pending.data() + used, frame, out.data(),
                                       static_cast<opus_int32>(out.size()));
    if (len < 0) {
      failed = Error(fmt::format("Opus encode: {}", opus_strerror(len)));
      break;
    }
    packets.emplace_back(out.begin(), out.begin() + len);
    used += kOpusFrameSamples;
  }
  // Erased once after the loop rather than per packet, which would shift the remainder each time.
  // This also runs after a failure, so samples already encoded are not encoded again.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  if (failed) return *failed;
  return packets;
}

Task<Result<void>> call_push_audio(std::shared_ptr<CallRegistry> registry, RawRequest request) {
  auto id = required_header(request.headers, "x-call-id");
  if (!id) co_return id.error();
  auto lookup = get_call(registry, std::string(*id));
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto body = raw_body_bytes(request);
  if (!body) co_return body.error();
  auto& s = **found;
  auto packets = encode_pending_audio(s, *body);
  if (!packets) co_return packets.error();
  // Before the first negotiation there is no track to send on: the packets go nowhere, as they would on a
  // track that is not yet connected.
  auto track = track_of(s, true);
  if (!track) co_return ok();
  // Each packet holds 960 samples at 48 kHz, hence the fixed 20 ms duration.
  for (const auto& p : *packets) {
    if (auto w = track->write_sample(p, kOpusSampleDuration); !w) co_return w.error();
    s.audio_sent.fetch_add(1);
  }
  co_return ok();
}

// ------------------------------------------------------------------------------------------------ sending video

std::chrono::milliseconds call_sample_duration(std::optional<Clock::time_point> last, Clock::time_point now) {
  // With no earlier sample there is nothing to measure from. Otherwise a gap of 40 ms gives 40 ms,
  // a gap of 5 s is cut to 2 s, and a `now` before `last` counts as 0 and comes out as 1 ms.
  if (!last) return kCallFirstSampleDuration;
  auto d =
      now < *last ? std::chrono::milliseconds(0) : std::chrono::duration_cast<std::chrono::milliseconds>(now - *last);
  return std::clamp(d, kCallMinSampleDuration, kCallMaxSampleDuration);
}

// Checks the headers and the frame size before taking any lock, then encodes one I420 picture
// under video_mutex and writes the result to the track after releasing it.
Task<Result<void>> call_push_video(std::shared_ptr<CallRegistry> registry, RawRequest request) {
  auto id = required_header(request.headers, "x-call-id");
  if (!id) co_return id.error();
  auto lookup = get_call(registry, std::string(*id));
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto ws = required_header(request.headers, "x-width");
  if (!ws) co_return ws.error();
  auto width = parse_decimal(*ws);
  if (!width) co_return Error("bad x-width");
  auto hs = required_header(request.headers, "x-height");
  if (!hs) co_return hs.error();
  auto height = parse_decimal(*hs);
  if (!height) co_return Error("bad x-height");
  auto body = raw_body_bytes(request);
  if (!body) co_return body.error();
  const std::uint64_t w = *width, h = *height;
  // Computed in 128 bits: no header values wrap the length into something a short body would satisfy.
  const auto need = i420_frame_bytes(w, h);
  // The body may be longer than the frame needs; the copy below takes just as many bytes as the
  // encoder's input buffer holds.
  if (w < 2 || h < 2 || !need || body->size() < *need)
    co_return Error(fmt::format("bad video frame {}x{} ({} bytes)", w, h, body->size()));
  // Refused before the encoder is touched: an unencodable size neither replaces the encoder nor uses up a
  // key-frame request, and no encoder is ever made for sides that do not fit its 32-bit sizes.
  if (!is_encodable_size(w, h)) co_return Error(fmt::format("I420 frame {}x{} is not an encodable size", w, h));

  auto& s = **found;
  std::vector<std::uint8_t> encoded;
  std::chrono::milliseconds duration{};
  {
    // Covers the encoder together with its two time stamps, so concurrent pushes cannot swap the
    // encoder or its input buffer during an encode.
    std::lock_guard lk(s.video_mutex);
    auto& v = s.video;
    const auto cw = static_cast<std::uint32_t>(w), ch = static_cast<std::uint32_t>(h);
    // An encoder is bound to one picture size: going from 640x480 to 1280x720 makes a new one,
    // while equal sizes reuse it.
    if (!v.encoder || v.encoder->capture_width() != cw || v.encoder->capture_height() != ch) {
      // The old encoder is released before the new one is made. If creation fails the slot stays
      // empty and the next frame tries again.
      v.encoder.reset();
      auto e = encode::create_h264_encoder(cw, ch, kCallVideoBitrateBps, kCallVideoFps);
      if (!e) co_return e.error();
      v.encoder.emplace(std::move(*e));
      // A new encoder starts a new stream, which the far end can decode just from a key frame on.
      s.force_keyframe->store(true);
    }
    const auto now = Clock::now();
    bool key = false;
    // The call's first frame is a key frame in any case. The flag starts out true, so it is
    // cleared here; otherwise the second frame would be forced as well.
    if (!v.last_idr_at) {
      s.force_keyframe->store(false);
      key = true;
    } else {
      // Reads and clears in one step: a request that watch_call_rtcp records after this point
      // stays set for the next frame.
      const bool asked = s.force_keyframe->exchange(false);
      // Without requests a key frame still goes out once idr_interval has passed. With 3000 ms and
      // the last one at 10.0 s, a frame at 12.9 s is ordinary and one at 13.0 s is a key frame. A
      // request also restarts this period.
      key = asked || (now >= *v.last_idr_at && now - *v.last_idr_at >= s.timings.idr_interval);
    }
    if (key) {
      encode::force_key_frame(*v.encoder);
      v.last_idr_at = now;
    }
    auto dst = v.encoder->i420();
    std::copy_n(body->begin(), dst.size(), dst.begin());
    auto out = encode::encode_h264_frame(*v.encoder);
    if (!out) co_return out.error();
    encoded = std::move(*out);
    const auto at = Clock::now();
    duration = call_sample_duration(v.last_sample_at, at);
    // The stamp moves just when the encoder gave output, so the next sample's duration spans the
    // silent frame too: output at 0 ms, nothing at 66 ms and output at 132 ms gives the last a
    // duration of 132 ms.
    if (!encoded.empty()) v.last_sample_at = at;
  }
  // An encoder may take a picture without returning data yet; that is not an error.
  if (encoded.empty()) co_return ok();
  auto track = track_of(s, false);
  if (!track) co_return ok();
  if (auto r = track->write_sample(encoded, duration); !r) co_return r.error();
  s.video_sent.fetch_add(1);
  co_return ok();
}

// ------------------------------------------------------------------------------------------------ receiving

void queue_incoming_pcm(CallSession& s, std::span<const std::int16_t> samples) {
  {
    std::lock_guard lk(s.incoming_mutex);
    auto& q = s.incoming_pcm;
    // Only the newest kCallPcmQueueMax samples can stay: older ones are never copied in.
    if (samples.size() >= kCallPcmQueueMax) {
      // The new samples alone fill the queue, so the old content goes and the last 12000 of them
      // are kept.
      q.clear();
      samples = samples.subspan(samples.size() - kCallPcmQueueMax);
    } else if (q.size() + samples.size() > kCallPcmQueueMax) {
      // Drops exactly the excess from the front: 11500 queued plus 960 new is 12460, so the oldest
      // 460 go. The delay stays within 250 ms when the UI pulls too slowly.
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() + samples.size() - kCallPcmQueueMax));
    }
    q.insert(q.end(), samples.begin(), samples.end());
  }
  // Notified after the lock is released, so a woken puller does not run straight into it.
  s.audio_notify.notify_all();
}

void request_call_keyframe(CallSession& s) {
  // Still 0 until on_call_track has seen a video track.
  const std::uint32_t ssrc = s.remote_video_ssrc.load();
  if (ssrc == 0) return;
  std::shared_ptr<rtc::RemoteTrack> track;
  {
    std::lock_guard lk(s.keyframe_mutex);
    const auto now = Clock::now();
    // With an interval of 500 ms, calls at 0, 200 and 500 ms send at 0 and 500. Callers can
    // therefore ask on every damaged picture without flooding the sender.
    if (s.last_keyframe_request &&
        (now < *s.last_keyframe_request || now - *s.last_keyframe_request < s.timings.pli_interval))
      return;
    s.last_keyframe_request = now;
    // Held weakly by the session; the lock yields null once the track is gone, and the reference
    // taken here carries it into the task below.
    track = s.remote_video_track.lock();
  }
  if (!track) return;
  s.keyframe_requests.fetch_add(1);
  // Written by a task on the runtime, never by the receiver thread: the result is not looked at.
  runtime::spawn([track]() -> Task<void> {
    (void)track->request_keyframe();
    co_return;
  });
}

namespace {

// Reads one packet; nullopt on a timeout, an error text when the track ended.
std::variant<rtc::RtpPacket, std::monostate, Error> read_call_rtp(rtc::RemoteTrack& track,
                                                                  std::chrono::milliseconds timeout) {
  // Folds the read's outcomes into three: a packet, an Error when the track ended, and an empty
  // value that tells the receive loops to check `closed` and read again.
  auto r = track.read_rtp(timeout);
  if (auto* p = std::get_if<rtc::RtpPacket>(&r)) return std::move(*p);
  if (auto* e = std::get_if<rtc::RemoteTrack::Ended>(&r)) return Error(fmt::format("RTP read ended: {}", e->reason));
  return std::monostate{};
}

void stopped(const CallSession& s, const Error& e) {
  // A call that closed ends its receivers quietly.
  if (!s.closed->load()) log::info(kTarget, "Call receiver stopped: {}", e.text());
}

void run_audio_receiver(CallSession& s, rtc::RemoteTrack& track) {
  int err = OPUS_OK;
  // Decoded to mono whatever the sender's channel count, since Opus converts to the decoder's own;
  // call_pull_audio therefore hands out one channel.
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> dec(opus_decoder_create(48000, 1, &err));
  if (err != OPUS_OK || !dec) return stopped(s, Error(fmt::format("Opus decoder: {}", opus_strerror(err))));
  // Room for 120 ms at 48 kHz, the longest an Opus packet can last, so one buffer serves every
  // packet.
  std::vector<std::int16_t> buf(kOpusDecodeLimit);
  while (!s.closed->load()) {
    // The timeout bounds how long a silent track can keep this thread from noticing `closed`.
    auto r = read_call_rtp(track, s.timings.rtp_read_timeout);
    if (auto* e = std::get_if<Error>(&r)) return stopped(s, *e);
    auto* pkt = std::get_if<rtc::RtpPacket>(&r);
    // An empty payload is skipped because opus_decode would take it for a lost packet and make up
    // sound.
    if (!pkt || pkt->payload.empty()) continue;
    s.audio_received.fetch_add(1);
    const int n = opus_decode(dec.get(), pkt->payload.data(), static_cast<opus_int32>(pkt->payload.size()), buf.data(),
                              static_cast<int>(kOpusDecodeLimit), 0);
    if (n < 0) {
      log::warn(kTarget, "Opus decode error: {}", opus_strerror(n));
      // One bad packet costs its own sound; the decoder goes on with the next.
      continue;
    }
    queue_incoming_pcm(s, std::span<const std::int16_t>(buf.data(), static_cast<std::size_t>(n)));
  }
}

void run_video_receiver(CallSession& s, rtc::RemoteTrack& track) {
  auto decoder = viewer::H264Decoder::create();
  if (!decoder) return stopped(s, Error(fmt::format("H.264 decoder: {}", decoder.error().text())));
  viewer::AccessUnitBuilder builder(kCallLatenessWindowPackets, viewer::kVideoClockRate);
  // Asks at once, since decoding can start just at a key frame and the sender may be in the middle
  // of its stream.
  request_call_keyframe(s);
  std::uint32_t frame_number = 0;
  while (!s.closed->load()) {
    auto r = read_call_rtp(track, s.timings.rtp_read_timeout);
    if (auto* e = std::get_if<Error>(&r)) return stopped(s, *e);
    auto* pkt = std::get_if<rtc::RtpPacket>(&r);
    if (!pkt) continue;
    builder.push(pkt->sequence_number, pkt->timestamp, pkt->marker, pkt->payload);
    // One packet can complete no access unit or several, so the builder is drained before the next
    // read.
    while (auto au = builder.pop()) {
      // Later pictures may refer to the lost ones, and a fresh key frame ends that dependence. The
      // unit at hand is still decoded.
      if (au->dropped > 0) request_call_keyframe(s);
      if (au->keyframe) s.keyframes_received.fetch_add(1);
      auto out = decoder->decode(au->data);
      if (out.error) {
        request_call_keyframe(s);
        continue;
      }
      // The decoder may accept data without having a picture ready.
      if (!out.picture) continue;
      if (auto p = viewer::publish_to_slot(*s.frame_slot, *out.picture, frame_number); !p) {
        // Never allocated: one line per call, the picture is dropped.
        if (!s.oversize_warned.exchange(true)) log::warn(kTarget, "Call picture dropped: {}", p.error().text());
        continue;
      }
      s.video_decoded.fetch_add(1);
    }
  }
}

}  // namespace

// Blocks until the call closes, the track ends or no decoder can be made, so it needs a thread of
// its own.
void run_call_receiver(std::shared_ptr<CallSession> session, std::shared_ptr<rtc::RemoteTrack> track, bool is_audio) {
  if (is_audio)
    run_audio_receiver(*session, *track);
  else
    run_video_receiver(*session, *track);
}

// ------------------------------------------------------------------------------------------------ polls

Task<Result<std::vector<std::uint8_t>>> call_pull_audio(std::shared_ptr<CallRegistry> registry, std::string call_id) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto s = *found;
  // Fixed once for the whole call: a wake-up that finds the queue already emptied by another
  // puller does not extend the wait.
  const auto deadline = Clock::now() + s->timings.pcm_poll_timeout;
  for (;;) {
    // Taken before the queue is examined, so samples that arrive between that check and the wait
    // change the epoch and are not slept through.
    const std::uint64_t seen = s->audio_notify.epoch();
    {
      std::lock_guard lk(s->incoming_mutex);
      // Takes the whole queue, at most 12000 samples or 24000 bytes, and empties it: with two
      // pullers a sample reaches one of them.
      if (!s->incoming_pcm.empty()) {
        std::vector<std::uint8_t> out;
        out.reserve(s->incoming_pcm.size() * 2);
        for (std::int16_t v : s->incoming_pcm) {
          // Goes through the unsigned type so the shift works on plain bits: -2 is 0xFFFE and
          // leaves as FE FF.
          const auto u = static_cast<std::uint16_t>(v);
          out.push_back(static_cast<std::uint8_t>(u & 0xff));
          out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        s->incoming_pcm.clear();
        co_return out;
      }
    }
    // Checked after the queue, so samples left when the call closes can still be fetched. An empty
    // result means no sound yet, not an error.
    if (Clock::now() >= deadline || s->closed->load()) co_return std::vector<std::uint8_t>{};
    auto wait = s->audio_notify.wait(seen, deadline);
    co_await std::move(wait);
  }
}

Task<Result<std::vector<std::uint8_t>>> call_next_video_frame(std::shared_ptr<CallRegistry> registry,
                                                              std::string call_id, std::uint32_t after) {
  auto lookup = get_call(registry, call_id);
  auto found = co_await std::move(lookup);
  if (!found) co_return found.error();
  auto s = *found;
  // Gets the closed flag along with the slot, so the poll can end early when close_session wakes
  // the slot's notifier.
  auto poll = viewer::poll_frame_slot(s->frame_slot, after, Clock::now() + s->timings.frame_poll_timeout, s->closed);
  co_return co_await std::move(poll);
}

}  // namespace kiv::call
