#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "common/panic.hpp"
#include "common/thread.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking_job.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "support/test_support.hpp"

using namespace kiv;
using namespace kiv::runtime;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Runs a task on the real runtime and waits for its result.
template <class T>
T block_on(Task<T> task) {
  // The completion handler holds this promise by reference. That works because get() below does
  // not return before the handler has stored a value or an exception.
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(executor(), std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v)...);
  });
  // Rethrows here whatever escaped the task, which is what lets a test wrap block_on in
  // EXPECT_THROW.
  return f.get();
}

void block_on(Task<void> task) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(executor(), std::move(task), [&p](std::exception_ptr e) {
    if (e)
      p.set_exception(e);
    else
      p.set_value();
  });
  f.get();
}

}  // namespace

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderWhileItIsHeldAcrossAwaits) {
  // One thread, so the order of arrival is the order of start.
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  auto holder = [&]() -> Task<void> {
    auto g = co_await m.lock();
    // The 20 ms hold gives the twenty waiters below time to queue up, so -1 must come first and 0
    // to 19 after it.
    asio::steady_timer t(io, 20ms);
    co_await t.async_wait(asio::use_awaitable);  // held across a real wait
    order.push_back(-1);
  };
  asio::co_spawn(io, holder, asio::detached);
  for (int i = 0; i < 20; ++i) {
    // co_spawn is given the callable, not the result of calling it, and keeps it for the
    // coroutine's lifetime. The captured i would otherwise dangle once the loop body ends.
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          // Suspending here with the guard alive gives the other waiters a chance to run, so a
          // lock that let a later one in would show up in the order.
          co_await asio::post(io, asio::use_awaitable);  // yield while holding it
        },
        asio::detached);
  }
  io.run();
  std::vector<int> want{-1};
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

TEST(AsyncMutex, ExcludesUnderContentionOnTheWorkerPool) {
  Locked<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 300; ++i) {
      auto ref = co_await counter.lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      long v = *ref;
      // The suspension sits between the read and the write. If two workers were inside at once,
      // both could read 7 and both write 8, and the final count would fall short.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      *ref = v + 1;
      inside.fetch_sub(1);
    }
  };
  block_on([&]() -> Task<void> { co_await (worker() && worker() && worker() && worker() && worker() && worker()); }());
  EXPECT_FALSE(overlap);
  // Six workers with 300 rounds each give 1800. The first star unwraps the optional returned by
  // try_lock, the second reaches the value under the guard.
  EXPECT_EQ(**counter.try_lock(), 1800);
}

TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
  AsyncMutex m;
  block_on([&]() -> Task<void> {
    auto g = co_await m.lock();
    // The timer wins; the lock wait is cancelled and must not keep a place in the queue.
    auto r = co_await (m.lock() || sleep_for(20ms));
    // Index 1 is the right-hand operand, the timer.
    EXPECT_EQ(r.index(), 1u);
    // With a stale entry still queued, this unlock could pass the lock to a waiter that no longer
    // exists, and the try_lock after it would come back empty.
    g.unlock();
    auto again = m.try_lock();
    EXPECT_TRUE(again.has_value());
  }());
}

TEST(Notify, OnePermitIsKeptAndCancelledWaitsConsumeNone) {
  Notify n;
  block_on([&]() -> Task<void> {
    n.notify_one();
    n.notify_one();  // not counted twice
    co_await n.notified();
    // The permit was used up by the wait above, so this one can end only by the timer. Had the
    // second notify_one been counted, index 0 would win.
    auto r = co_await (n.notified() || sleep_for(20ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(n.permit_pending());
    n.notify_one();
    EXPECT_TRUE(n.permit_pending());
    co_await n.notified();
    // A waiter is woken by a later signal.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> Task<void> {
          co_await sleep_for(10ms);
          n.notify_one();
        },
        asio::detached);
    co_await n.notified();
  }());
}

TEST(Channel, OrderClosingAndFailedSends) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  block_on([&, tx = std::move(tx)]() mutable -> Task<void> {
    auto tx2 = tx;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [tx2 = std::move(tx2)]() mutable -> Task<void> {
          for (int i = 0; i < 1000; ++i) {
            tx2.send(i);
            // Pauses at 0, 100 and so on up to 900, so the receiver also meets an empty queue
            // whose sender is still alive and has to wait rather than stop.
            if (i % 100 == 0) co_await sleep_for(1ms);
          }
        },
        asio::detached);
    tx = UnboundedSender<int>();  // only the task's sender remains
    while (auto v = co_await rx.recv()) got.push_back(*v);
  }());
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], i);

  auto [tx3, rx3] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx3.send("a"));
  rx3.close();
  EXPECT_FALSE(tx3.send("b"));
  EXPECT_TRUE(tx3.is_closed());
  {
    // Destroying the receiver must make sends fail just as an explicit close() does.
    auto [tx4, rx4] = unbounded_channel<std::string>();
    { auto drop = std::move(rx4); }
    EXPECT_FALSE(tx4.send("c"));
  }
}

TEST(Runtime, BlockingWorkRunsOnNamedThreadsAndCarriesResultsAndErrors) {
  auto name = block_on(run_blocking([] { return thread::current_name_or_unnamed(); }));
  EXPECT_EQ(name, "kiv-blocking");
  auto worker = block_on([]() -> Task<std::string> { co_return thread::current_name_or_unnamed(); }());
  // rfind with position 0 is a prefix test; the rest of the name varies by worker.
  EXPECT_EQ(worker.rfind("kiv-worker-", 0), 0u);
  // The exception crosses two hops: from the blocking thread into the awaiting task, then through
  // block_on's promise to this thread.
  EXPECT_THROW(block_on(run_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
  block_on(run_blocking([] {}));
}

TEST(Runtime, LastingJobsTakeThreadsOfTheirOwnAndKeepTheirNames) {
  // Several jobs that last until released, given at once, then short blocking work: it must not queue behind
  // them, however many of the pool's threads were idle when they came.
  block_on(run_blocking([] {}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::mutex names_mutex;
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i)
    run_blocking_job("kiv-lasting-" + std::to_string(i), [&, released] {
      {
        std::lock_guard lk(names_mutex);
        names.push_back(thread::current_name_or_unnamed());
      }
      ++running;
      released.wait();
      --running;
    });
  EXPECT_TRUE(kiv::test::wait_until([&] { return running == 4; }));
  EXPECT_EQ(block_on(run_blocking([] { return thread::current_name_or_unnamed(); })), "kiv-blocking");
  release.set_value();
  EXPECT_TRUE(kiv::test::wait_until([&] { return running == 0; }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kiv-lasting-0", "kiv-lasting-1", "kiv-lasting-2", "kiv-lasting-3"}));
  // A thread gives the job's name back: the pool's work that follows runs under the pool's own.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(block_on(run_blocking([] { return thread::current_name_or_unnamed(); })), "kiv-blocking");
}

TEST(Runtime, WhatAJobHoldsMayHandWorkToThePoolWhenFreed) {
  // A peer connection's last reference, dropped with a job, hands the stop of its pipeline to the pool.
  auto done = std::make_shared<std::promise<void>>();
  auto freed = done->get_future();
  std::shared_ptr<int> held(new int(0), [done](int* p) {
    delete p;
    Runtime::instance().submit_blocking([done] { done->set_value(); });
  });
  Runtime::instance().submit_blocking([held = std::move(held)] {});
  EXPECT_EQ(freed.wait_for(30s), std::future_status::ready);
}

namespace {
// Guards g_faults, because the hook runs on the threads where the faults happen while the test
// thread polls the list.
std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_faults;
void record(const std::string& thread, const std::string& description) {
  std::lock_guard lk(g_mutex);
  g_faults.emplace_back(thread, description);
}
}  // namespace

TEST(Runtime, EscapingFaultsOfTasksAndThreadsReachTheHook) {
  panic::set_hook(&record);
  std::promise<void> ran;
  spawn([&]() -> Task<void> {
    // Signals only that the task has started; the fault is recorded later, hence the polling
    // further down.
    ran.set_value();
    panic::raise("task broke");
    co_return;
  });
  ran.get_future().wait();
  thread::spawn("kiv-named", [] { throw std::logic_error("thread broke"); }).join();
  ASSERT_TRUE(kiv::test::wait_until([] {
    std::lock_guard lk(g_mutex);
    return g_faults.size() == 2;
  }));
  std::lock_guard lk(g_mutex);
  // The two faults may be recorded in either order. Sorting puts "kiv-named" before "kiv-worker-",
  // since n sorts before w.
  std::sort(g_faults.begin(), g_faults.end());
  EXPECT_EQ(g_faults[0].first, "kiv-named");
  EXPECT_NE(g_faults[0].second.find("thread broke"), std::string::npos);
  EXPECT_EQ(g_faults[1].first.rfind("kiv-worker-", 0), 0u);
  EXPECT_EQ(g_faults[1].second.rfind("panicked at ", 0), 0u);
  EXPECT_NE(g_faults[1].second.find("runtime_tests.cpp"), std::string::npos);
  EXPECT_NE(g_faults[1].second.find(":\ntask broke"), std::string::npos);
  // Later faults in this process should no longer land in g_faults.
  panic::set_hook(nullptr);
}

TEST(ThreadNames, LongNamesAreShortenedForTheSystem) {
  // Linux allows 15 bytes plus the terminator for a thread name, so these 17 characters lose the
  // last two.
  EXPECT_EQ(thread::os_name("kiv-viewer-decode"), "kiv-viewer-deco");
  EXPECT_EQ(thread::os_name("short"), "short");
  // Fourteen ASCII letters plus a two-byte character make 16 bytes. Cutting at 15 would split that
  // character, so it is dropped whole and 14 bytes remain.
  EXPECT_EQ(thread::os_name("abcdefghijklmné"), "abcdefghijklmn");  // never cut inside a character
  std::string seen;
  thread::spawn("kiv-call-video-x", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  }).join();
  // Reading seen needs no lock, because join() has already ordered the thread's write before it.
  EXPECT_EQ(seen, "kiv-call-video-");
}
