#include "sdk/backend/heap_keeper.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  std::chrono::steady_clock::time_point lastEnd;
  for (int i = 0; i < 6; ++i) {
    { HeapKeeper::Call call(&keeper); }
    lastEnd = std::chrono::steady_clock::now();  // the keeper's clock starts before this
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(waitFor(releases, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - lastEnd, milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(450));
  EXPECT_EQ(1, releases.load());
}

TEST(HeapKeeper, AllocatorTakesThePolicy) {
  // The limits must be ones glibc accepts on this word size.
  EXPECT_TRUE(KeepFreedMemory());
  EXPECT_GE(HeapCount(), 8);
  EXPECT_LE(HeapCount(), 16);
}

// residentKB reads the resident memory of this process's anonymous
// mappings (heaps, the allocator's mappings, thread stacks): the pages
// mincore finds in memory, over the writable private mappings without a
// file that /proc/self/maps lists. Under an emulator those are the emulated
// program's own, so the emulator's memory (its translated code grows with
// every new path the burst takes) is not counted. -1 where it cannot be read.
long long residentKB() {
  std::ifstream in("/proc/self/maps");
  if (!in) return -1;
  const long page = ::sysconf(_SC_PAGESIZE);
  long long pages = 0;
  std::vector<unsigned char> resident;
  for (std::string line; std::getline(in, line);) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[5] = {}, dev[16] = {};
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %15s %llu %n", &start, &end, perms, &offset,
                    dev, &inode, &pathAt) < 6) {
      continue;
    }
    const std::string_view path =
        pathAt > 0 ? std::string_view(line).substr(static_cast<std::size_t>(pathAt)) : "";
    const bool anonymous = inode == 0 && (path.empty() || path == "[heap]" || path == "[stack]" ||
                                          path.rfind("[anon", 0) == 0);
    if (!anonymous || perms[1] != 'w' || perms[3] != 'p' || end <= start) continue;
    const auto bytes = static_cast<std::size_t>(end - start);
    resident.assign((bytes + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page),
                    0);
    if (::mincore(reinterpret_cast<void*>(static_cast<uintptr_t>(start)), bytes, resident.data()) !=
        0) {
      continue;  // gone since the list was read
    }
    for (unsigned char r : resident) pages += r & 1;
  }
  return pages * page / 1024;
}

// A burst with real allocations: threads (each on a heap of its own where
// the allocator gives them one) allocate and touch blocks of the sizes a
// query's buffers have and free them, as serving threads do, then wait for
// the next burst. What they freed is kept for the next call, and once the
// keeper has released it the process is back within 2 MB of where it
// started, after the first burst and after a second one.
TEST(HeapKeeper, MemoryOfABurstGoesBackAfterTheRelease) {
  constexpr int kThreads = 6;
  constexpr std::size_t kBlocks = 48, kBlockSize = 200 << 10;  // 9.4 MiB a thread
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory on its own";
#endif
  if (residentKB() < 0) GTEST_SKIP() << "no /proc/self/maps";
  ASSERT_TRUE(KeepFreedMemory());

  HeapKeeper keeper(milliseconds(100));
  std::mutex mu;
  std::condition_variable cv;
  int round = 0, done = 0;
  bool leave = false;
  // One round of the burst on every thread; they wait between rounds.
  auto burst = [&](int t) {
    HeapKeeper::Call call(&keeper);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      // Sizes differ a little, as replies do.
      const std::size_t size = kBlockSize + i * 512 + static_cast<std::size_t>(t) * 64;
      void* b = std::malloc(size);
      if (b != nullptr) std::memset(b, 0x5a, size);
      blocks.push_back(b);
    }
    for (void* b : blocks) std::free(b);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int seen = 0;;) {
        std::unique_lock<std::mutex> hold(mu);
        cv.wait(hold, [&] { return leave || round > seen; });
        if (leave) return;
        seen = round;
        hold.unlock();
        burst(t);
        hold.lock();
        ++done;
        cv.notify_all();
      }
    });
  }
  // runRound lets every thread run one burst and waits until all are done.
  auto runRound = [&] {
    std::unique_lock<std::mutex> hold(mu);
    ++round;
    cv.notify_all();
    cv.wait(hold, [&] { return done == kThreads * round; });
  };
  // waitBack polls until resident memory is within 2 MB of base (5 s at
  // most) and returns the last reading.
  auto waitBack = [&](long long base) {
    long long now = residentKB();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (now - base > 2048 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
      now = residentKB();
    }
    return now;
  };

  // The threads exist before the first reading: their stacks (and, under
  // an emulator, its own state for each) are not what is measured.
  const long long idle = residentKB();
  runRound();
  const long long firstKept = residentKB();
  const long long afterFirst = waitBack(idle);
  // A second burst finds the heaps the first one made.
  runRound();
  const long long afterSecond = waitBack(idle);
  {
    std::lock_guard<std::mutex> hold(mu);
    leave = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  EXPECT_LE(afterFirst - idle, 2048)
      << "resident before " << idle << " kB, after the burst " << firstKept
      << " kB, after the release " << afterFirst << " kB";
  EXPECT_LE(afterSecond - idle, 2048) << "resident before " << idle << " kB, after the second "
                                      << "burst's release " << afterSecond << " kB";
}

}  // namespace
}  // namespace sdk::backend
