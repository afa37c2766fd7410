/*
 * Checks when HeapKeeper releases memory by counting calls to a substitute release function, and
 * that the allocator accepts the real settings. Short idle periods and sleeps drive the keeper's
 * own thread, so the results depend on real time.
 */
#include "sdk/backend/heap_keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sdk::backend {
namespace {

using std::chrono::milliseconds;

// waitFor polls until count reaches want or two seconds pass.
bool waitFor(const std::atomic<int>& count, int want) {
  // The limit turns a release that never comes into a failed check instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (count.load() < want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(HeapKeeper, ReleasesOnceAfterTheLastCallOfABurst) {
  // Declared before the keeper, whose thread changes it, so it outlives that thread.
  std::atomic<int> releases{0};
  {
    HeapKeeper keeper(milliseconds(40), [&] { ++releases; });
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(0, releases.load()) << "nothing to give back before any call";

    // Two overlapping calls: nothing is given back while one still runs.
    keeper.CallStarted();
    keeper.CallStarted();
    keeper.CallEnded();
    // Well past the 40 ms idle period, so only the call still active holds the release back.
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(0, releases.load()) << "released while a call runs";
    keeper.CallEnded();
    ASSERT_TRUE(waitFor(releases, 1));
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(1, releases.load()) << "released again without a further call";

    { HeapKeeper::Call call(&keeper); }
    ASSERT_TRUE(waitFor(releases, 2));
  }
}

TEST(HeapKeeper, CallsWithinTheIdlePeriodPutTheReleaseOff) {
  std::atomic<int> releases{0};
  HeapKeeper keeper(milliseconds(200), [&] { ++releases; });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    { HeapKeeper::Call call(&keeper); }
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto lastEnd = std::chrono::steady_clock::now() - milliseconds(50);
  ASSERT_TRUE(waitFor(releases, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - lastEnd, milliseconds(200));
  // Five pauses of 50 ms precede the last call, and the idle period adds 200 ms: 450 ms at least.
  // A release timed from the first call would come near 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(450));
  EXPECT_EQ(1, releases.load());
}

TEST(HeapKeeper, AllocatorTakesThePolicy) {
  // The limits must be ones glibc accepts on this word size.
  EXPECT_TRUE(KeepFreedMemory());
}

}  // namespace
}  // namespace sdk::backend
