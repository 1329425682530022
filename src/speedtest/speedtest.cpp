#include "speedtest/speedtest.hpp"

#include <mutex>
#include <unordered_set>
#include <vector>

#include "backend/http_multi.hpp"
#include "kiv/build_config.hpp"

namespace kiv::speedtest {

namespace asio = runtime::asio;
using backend::HeaderList;
using backend::HttpMulti;
using backend::StreamEvents;
using backend::StreamRequest;

namespace {

// What one throughput phase shares between its measuring task and its workers.
struct Phase {
  // A running total that the workers only add to; the measuring task derives rates from its
  // growth.
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  Clock::time_point deadline;
  std::mutex mutex;
  std::unordered_set<HttpMulti::TransferId> live;  // the workers' transfers under way

  // The deadline stops the workers even while the measuring task still sleeps through its last
  // tick and has not set the flag.
  bool over() const { return stop.load() || Clock::now() >= deadline; }
};

struct TransferEnd {
  std::optional<std::string> error;  // set when the transfer failed
  bool head_seen = false;            // whether a response arrived
};

// Runs one transfer and resumes the caller when it has ended. A transfer of a phase is listed there while it
// runs, so that the phase's end can cut it off.
runtime::Task<TransferEnd> await_transfer(std::shared_ptr<HttpMulti> client, StreamRequest rq, StreamEvents ev,
                                          std::shared_ptr<Phase> phase) {
  auto initiate = [client, rq = std::move(rq), ev = std::move(ev), phase](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler, runtime::executor());
    using H = decltype(handler);
    // The awaiting handler can only be moved, while resume is copied into on_done and also used
    // when the start fails; the shared box lets both copies reach the one handler.
    auto box = std::make_shared<std::optional<H>>(std::move(handler));
    auto resume = [box, ex](TransferEnd end) {
      // Posting resumes the coroutine on its own executor, never inside the client's callback or
      // inside this initiation.
      asio::post(ex, [box, end = std::move(end)]() mutable {
        H h = std::move(**box);
        box->reset();
        std::move(h)(std::move(end));
      });
    };
    struct Tracking {
      bool ended = false;  // under the phase's mutex
      HttpMulti::TransferId id = 0;
    };
    // A transfer can end before its id is recorded below; `ended` then keeps a finished transfer
    // from being listed.
    auto track = std::make_shared<Tracking>();
    ev.on_done = [resume, phase, track](std::optional<std::string> error, bool head_seen) {
      if (phase) {
        std::lock_guard lk(phase->mutex);
        track->ended = true;
        phase->live.erase(track->id);
      }
      resume(TransferEnd{std::move(error), head_seen});
    };
    auto id = client->start(std::move(rq), std::move(ev));
    // A refused start resumes the caller with the error and no head, so a worker treats it like a
    // request that got no response.
    if (!id) {
      resume(TransferEnd{id.error().text(), false});
      return;
    }
    if (phase) {
      std::lock_guard lk(phase->mutex);
      track->id = *id;
      // The flag is tested under the mutex that abort_workers takes after setting it. A transfer
      // is therefore either listed in time to be cancelled there, or sees the flag here and is
      // cancelled at once.
      if (phase->stop.load())
        client->cancel(*id);
      else if (!track->ended)
        phase->live.insert(*id);
    }
  };
  auto op =
      asio::async_initiate<const asio::use_awaitable_t<>&, void(TransferEnd)>(std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Stops the workers of a phase: they see the flag at their next step, and their transfers end now.
void abort_workers(Phase& phase, HttpMulti& client) {
  phase.stop.store(true);
  std::lock_guard lk(phase.mutex);
  // on_done takes this same mutex, so cancel() must not run it before returning.
  for (auto id : phase.live) client.cancel(id);
  phase.live.clear();
}

// Repeats the same large download until the phase is over. A request that outlasts the phase is
// ended by abort_workers or by its own on_data, which returns false from then on.
runtime::Task<void> run_download_worker(std::shared_ptr<Phase> phase, std::shared_ptr<HttpMulti> client,
                                        SpeedTestSettings s) {
  // The empty last field is where measure_ping puts its timeout; here the phase's end bounds the
  // transfer instead.
  StreamRequest rq{"GET", s.base_url + "/__down?bytes=" + std::to_string(s.download_request_bytes), nullptr, {}};
  for (;;) {
    if (phase->over()) co_return;
    StreamEvents ev;
    // Each piece is counted as it arrives and dropped; nothing is kept.
    ev.on_data = [phase](std::string_view piece) {
      phase->bytes.fetch_add(piece.size());
      return !phase->over();
    };
    auto t = await_transfer(client, rq, std::move(ev), phase);
    TransferEnd end = co_await std::move(t);
    // Without a response the worker pauses, so an unreachable server is not asked in a tight loop.
    // A transfer that broke after its head is followed by the next one at once, and the bytes it
    // brought stay counted.
    if (!end.head_seen) co_await runtime::sleep_for(s.failed_request_pause);
  }
}

runtime::Task<void> run_upload_worker(std::shared_ptr<Phase> phase, std::shared_ptr<HttpMulti> client,
                                      std::shared_ptr<const std::vector<char>> body, SpeedTestSettings s) {
  StreamRequest rq{"POST", s.base_url + "/__up", body, {}};
  for (;;) {
    if (phase->over()) co_return;
    // The body counts as it leaves, as a download counts as it arrives: on a slow link one body takes longer
    // than the phase, and counting answered requests only reads far too low. A connection that the service
    // drops at once took bytes into the system's buffers only, so a request's bytes count once it has been
    // sending for `upload_hold` (or was answered).
    struct Sending {
      std::atomic<std::uint64_t> counted{0};
      Clock::time_point since = Clock::now();
    };
    auto sending = std::make_shared<Sending>();
    StreamEvents ev;
    ev.on_sent = [phase, sending, hold = s.upload_hold](std::uint64_t sent) {
      if (Clock::now() - sending->since < hold) return;
      // A report may lag the one before (the send queue is read at another moment than the count): only a new
      // highest figure adds, so no byte counts twice.
      auto before = sending->counted.load();
      if (sent <= before) return;
      sending->counted.store(sent);
      phase->bytes.fetch_add(sent - before);
    };
    auto t = await_transfer(client, rq, std::move(ev), phase);
    TransferEnd end = co_await std::move(t);
    if (!end.head_seen) {
      co_await runtime::sleep_for(s.failed_request_pause);
      continue;
    }
    // Answered: the whole body went out, whatever the last report said. Reports come from the client's one
    // thread and none comes after the end.
    auto before = sending->counted.exchange(body->size());
    if (body->size() > before) phase->bytes.fetch_add(body->size() - before);
  }
}

// Sends the requests one after another and times each from just before its start to the arrival of
// the response head. The first also pays for opening the connection, so its time is shown as
// progress but kept out of the samples: 12 requests give 11 samples.
runtime::Task<Result<PingOutcome>> measure_ping(SpeedTestSettings s, std::shared_ptr<HttpMulti> client,
                                                std::shared_ptr<std::atomic<bool>> cancel, ProgressSink sink) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(s.ping_requests));
  PingOutcome out;
  StreamRequest rq{"GET", s.base_url + "/__down?bytes=0", nullptr, s.ping_timeout};
  for (int i = 0; i < s.ping_requests; ++i) {
    if (cancel->load()) co_return Error("cancelled");
    struct Head {
      Clock::time_point at;
      HeaderList headers;
    };
    auto head = std::make_shared<Head>();
    StreamEvents ev;
    bool first = i == 0;
    ev.on_head = [head, first](long, const HeaderList& h) {
      head->at = Clock::now();
      if (first) head->headers = h;
    };
    // The body is read to its end and dropped; a failure while reading it does not matter.
    ev.on_data = [](std::string_view) { return true; };
    auto t0 = Clock::now();
    auto t = await_transfer(client, rq, std::move(ev), nullptr);
    TransferEnd end = co_await std::move(t);
    // One request without a response fails the whole phase. An HTTP error status still counts as a
    // response, since on_head ignores the code.
    if (!end.head_seen)
      co_return make_error("Can't reach the speed test server. Check your internet connection. ({})",
                           end.error.value_or("no response"));
    double ms = seconds_between(t0, head->at) * 1000.0;
    if (first) out.server = server_from_headers(head->headers);
    if (!first) samples.push_back(ms);
    // From the second request on, the smallest sample so far is shown: samples of 30, 25 and 28 ms
    // show 30, 25 and 25.
    double v = samples.empty() ? ms : ping_stats(samples).ping_ms;
    emit_speedtest_progress(sink, "ping", static_cast<double>(i + 1) / static_cast<double>(s.ping_requests), v);
  }
  out.stats = ping_stats(samples);
  co_return out;
}

using WorkerFactory = std::function<runtime::Task<void>(std::shared_ptr<Phase>)>;

// The workers are spawned, not awaited: each holds the Phase through its shared_ptr, so it may
// take its last step after this coroutine has returned.
runtime::Task<Result<double>> measure_throughput(SpeedTestSettings s, ProgressSink sink, std::string phase_name,
                                                 double length_s, std::shared_ptr<HttpMulti> client,
                                                 std::shared_ptr<std::atomic<bool>> cancel, WorkerFactory worker) {
  auto phase = std::make_shared<Phase>();
  auto start = Clock::now();
  phase->deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(length_s));
  for (int i = 0; i < s.workers; ++i) runtime::spawn(worker(phase));
  ThroughputMeter meter(start, length_s, s.meter);
  // The first tick's rate counts from here, so the time spent spawning does not lower it; the
  // final average still counts from `start`.
  meter.begin_ticks(Clock::now());
  for (;;) {
    // Tested before the cancel flag: a cancel during the last tick leaves this phase's result
    // standing, and after a download the upload phase picks it up.
    if (Clock::now() >= phase->deadline) break;
    if (cancel->load()) {
      abort_workers(*phase, *client);
      co_return Error("cancelled");
    }
    // Not shortened at the deadline: the last tick may fall after it, and its fraction is clamped.
    co_await runtime::sleep_for(s.tick);
    auto t = Clock::now();
    auto k = meter.tick(t, phase->bytes.load());
    emit_speedtest_progress(sink, phase_name, k.fraction, k.smoothed);
  }
  phase->stop.store(true);
  // Total and instant are read side by side before the transfers are cancelled, so the time
  // cancelling takes does not lower the average.
  std::uint64_t total = phase->bytes.load();
  auto t = Clock::now();
  // Bytes the workers add from here on are not counted.
  abort_workers(*phase, *client);
  co_return meter.finish(t, total, phase_name);
}

}  // namespace

SpeedTestSettings default_settings() {
  SpeedTestSettings s;
  s.base_url = build::kSpeedTestUrl;
  return s;
}

// An absent value is written as null, so the keys are present whatever the server told.
json::OJson to_json(const SpeedTestServer& s) {
  auto v = [](const std::optional<std::string>& x) { return x ? json::OJson(*x) : json::OJson(nullptr); };
  json::OJson j = json::OJson::object();
  j["ip"] = v(s.ip);
  j["city"] = v(s.city);
  j["country"] = v(s.country);
  j["colo"] = v(s.colo);
  j["asn"] = v(s.asn);
  return j;
}

json::OJson to_json(const SpeedTestResult& r) {
  json::OJson j = json::OJson::object();
  j["pingMs"] = r.ping_ms;
  j["jitterMs"] = r.jitter_ms;
  j["downloadMbps"] = r.download_mbps;
  j["uploadMbps"] = r.upload_mbps;
  j["server"] = to_json(r.server);
  return j;
}

json::OJson to_json(const SpeedTestProgress& p) {
  json::OJson j = json::OJson::object();
  j["phase"] = p.phase;
  j["fraction"] = p.fraction;
  j["value"] = p.value;
  return j;
}

// An empty sink means nobody listens. Exceptions must end here because ticks report while workers
// run: one that escaped would leave measure_throughput without its abort_workers call.
void emit_speedtest_progress(const ProgressSink& sink, std::string_view phase, double fraction, double value) {
  if (!sink) return;
  try {
    sink(SpeedTestProgress{std::string(phase), clamp_fraction(fraction), value});
  } catch (...) {
    // A failed broadcast does not stop the test.
  }
}

// The phases run strictly in turn, so ping is measured on an idle link and the two directions do
// not compete.
runtime::Task<Result<SpeedTestResult>> run_speed_test(SpeedTestSettings s, ProgressSink sink,
                                                      std::shared_ptr<std::atomic<bool>> cancel) {
  auto made = HttpMulti::create({s.user_agent, s.connect_timeout, s.max_idle_connections});
  if (!made) co_return made.error();
  std::shared_ptr<HttpMulti> client = *made;
  SpeedTestResult r;

  auto ping_task = measure_ping(s, client, cancel, sink);
  auto ping = co_await std::move(ping_task);
  if (!ping) co_return ping.error();
  r.ping_ms = ping->stats.ping_ms;
  r.jitter_ms = ping->stats.jitter_ms;
  r.server = ping->server;

  // The factory binds what differs between the directions, so measure_throughput can start workers
  // knowing only their Phase.
  WorkerFactory down = [client, s](std::shared_ptr<Phase> p) { return run_download_worker(std::move(p), client, s); };
  auto down_task = measure_throughput(s, sink, "download", s.download_s, client, cancel, down);
  auto dl = co_await std::move(down_task);
  if (!dl) co_return dl.error();
  r.download_mbps = *dl;
  // The closing event replaces the smoothed live rate with the phase's average, at a fraction of
  // exactly 1.
  emit_speedtest_progress(sink, "download", 1.0, r.download_mbps);

  // One body for the whole phase: every request sends this buffer.
  auto body = std::make_shared<const std::vector<char>>(s.upload_body_bytes, '\0');
  WorkerFactory up = [client, s, body](std::shared_ptr<Phase> p) {
    return run_upload_worker(std::move(p), client, body, s);
  };
  auto up_task = measure_throughput(s, sink, "upload", s.upload_s, client, cancel, up);
  auto ul = co_await std::move(up_task);
  if (!ul) co_return ul.error();
  r.upload_mbps = *ul;
  emit_speedtest_progress(sink, "upload", 1.0, r.upload_mbps);
  co_return r;
}

runtime::Task<Result<PingOutcome>> run_ping_phase(SpeedTestSettings s, ProgressSink sink,
                                                  std::shared_ptr<std::atomic<bool>> cancel) {
  auto made = HttpMulti::create({s.user_agent, s.connect_timeout, s.max_idle_connections});
  if (!made) co_return made.error();
  auto task = measure_ping(s, *made, std::move(cancel), std::move(sink));
  co_return co_await std::move(task);
}

runtime::Task<Result<SpeedTestResult>> speedtest_run(std::shared_ptr<SpeedTestState> state, SpeedTestSettings s,
                                                     ProgressSink sink) {
  // The exchange tests and claims in one step, so of two simultaneous calls only one gets through.
  // The refused call returns before Release exists and cannot free the other's claim.
  if (state->running.exchange(true)) co_return Error("A speed test is already running.");
  // Released however the test ends, an escaping exception included.
  struct Release {
    SpeedTestState& st;
    ~Release() { st.running.store(false); }
  } release{*state};
  // Cleared only after the claim, so a refused call cannot wipe out a cancel meant for the running
  // test. A cancel from before the start is forgotten here.
  state->cancel_requested->store(false);
  auto task = run_speed_test(std::move(s), std::move(sink), state->cancel_requested);
  co_return co_await std::move(task);
}

// Returns without waiting: the running test notices the flag at its next poll, and `running` stays
// set until it has ended.
void speedtest_cancel(SpeedTestState& state) { state.cancel_requested->exchange(true); }

}  // namespace kiv::speedtest
