// The query workers: tasks run at once on threads kept between them, the
// one idle last taking the next task, and idle threads ended on request.
#include "sdk/backend/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sdk::backend {
namespace {

// gate holds tasks until opened.
class gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> hold(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(hold, [this] { return open_; });
  }
  // WaitFor returns once n tasks wait at the gate.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// waitUntilIdle returns once n workers are idle (false after ten seconds).
bool waitUntilIdle(const WorkerPool& pool, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.Idle() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// burstOf gives the pool n tasks that all wait until every one of them
// runs (so each has a thread of its own), lets them end, waits until their
// workers are idle, and returns the threads they ran on.
std::set<std::thread::id> burstOf(WorkerPool& pool, int n) {
  gate g;
  std::mutex mu;
  std::set<std::thread::id> ran;
  for (int i = 0; i < n; ++i) {
    pool.Run([&] {
      {
        std::lock_guard<std::mutex> hold(mu);
        ran.insert(std::this_thread::get_id());
      }
      g.Wait();
    });
  }
  g.WaitFor(n);
  g.Open();
  EXPECT_TRUE(waitUntilIdle(pool, pool.Threads()));
  return ran;
}

// Tasks given while others run get threads of their own (none waits behind
// a slow one), and those threads stay for the tasks that follow.
TEST(WorkerPool, RunsTasksAtOnceAndKeepsTheirThreads) {
  WorkerPool pool(1);
  const std::set<std::thread::id> first = burstOf(pool, 6);
  EXPECT_EQ(6u, first.size());
  EXPECT_EQ(6u, pool.Threads());
  // The next burst finds them idle: no thread is added.
  EXPECT_EQ(first, burstOf(pool, 6));
  EXPECT_EQ(6u, pool.Threads());
}

// Tasks one after the other all go to the same thread: the one idle last.
TEST(WorkerPool, TheWorkerIdleLastTakesTheNextTask) {
  WorkerPool pool(1);
  ASSERT_EQ(3u, burstOf(pool, 3).size());
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    pool.Run([&] {
      std::lock_guard<std::mutex> hold(mu);
      ran.push_back(std::this_thread::get_id());
      finished = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> hold(mu);
    cv.wait(hold, [&] { return finished; });
    hold.unlock();
    ASSERT_TRUE(waitUntilIdle(pool, 3));
  }
  EXPECT_EQ(3u, pool.Threads());
  EXPECT_EQ(1u, std::set<std::thread::id>(ran.begin(), ran.end()).size());
}

// EndIdle ends the idle workers down to the least the pool keeps, and not
// one that is busy; the destructor waits for a task still running.
TEST(WorkerPool, EndIdleKeepsTheLeastAndTheBusy) {
  std::atomic<bool> slowDone{false};
  gate slow;  // outlives the pool, whose destructor waits for the task at it
  std::thread opener;
  {
    WorkerPool pool(2);
    gate g;
    for (int i = 0; i < 5; ++i) pool.Run([&] { g.Wait(); });
    g.WaitFor(5);
    pool.EndIdle();  // nobody idle: nothing ends
    EXPECT_EQ(5u, pool.Threads());
    g.Open();
    ASSERT_TRUE(waitUntilIdle(pool, 5));
    pool.EndIdle();
    EXPECT_EQ(2u, pool.Threads());
    EXPECT_EQ(2u, pool.Idle());

    pool.Run([&] {
      slow.Wait();
      slowDone = true;
    });
    slow.WaitFor(1);
    pool.EndIdle();  // the idle one is the least kept beside the busy one
    EXPECT_EQ(2u, pool.Threads());
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      slow.Open();
    });
  }
  EXPECT_TRUE(slowDone.load());
  opener.join();
}

}  // namespace
}  // namespace sdk::backend
