#include "sdk/backend/heap_keeper.h"

#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace sdk::backend {
namespace {

// Free memory kept at the top of each heap before it is handed back.
constexpr int kKeptLimit = 64 << 20;
// The largest block the allocator serves from its heaps instead of a fresh
// mapping: glibc refuses more than 32 MiB on 64-bit systems, 512 KiB on
// 32-bit ones.
constexpr int kLargestHeapBlock = sizeof(void*) >= 8 ? 32 << 20 : 512 << 10;
// Heaps per core: glibc's own default. The calls of a burst outnumber the
// cores, and a thread that loses its core while it holds a heap's lock
// holds up every other thread of that heap, so even on 2 cores a burst of
// 40 calls waited less with 16 heaps than with 2 (5% less CPU, 9% on 15
// cores against 8 heaps). Beyond 16 the waits measured no lower, and each
// heap keeps its freed memory apart until the keeper's release.
constexpr int kHeapsPerCore = 8;
constexpr int kMostHeaps = 16;
// glibc's default padding at the top of a heap once trimmed.
constexpr int kTopPad = 128 << 10;
// A freed block of at least this size makes glibc look at the top of the
// block's heap and give back what lies above its limit.
constexpr std::size_t kMarkerSize = (64 << 10) + 64;

// marks holds one block in every heap a thread allocated from since the
// last release (see NoteHeapInUse).
struct heapMarks {
  std::mutex mu;
  std::vector<void*> blocks;
  std::atomic<unsigned> round{1};
  bool policySet = false;
};

heapMarks& marks() {
  static heapMarks* m = new heapMarks;  // never destroyed: threads use it to the end
  return *m;
}

thread_local unsigned tMarkedRound = 0;

}  // namespace

int HeapCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (cores < 1) return kHeapsPerCore;
  return cores >= kMostHeaps / kHeapsPerCore ? kMostHeaps : cores * kHeapsPerCore;
}

bool KeepFreedMemory() {
  // Setting either threshold also stops glibc from adjusting both on its own.
  const bool mmapSet = ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock) == 1;
  const bool trimSet = ::mallopt(M_TRIM_THRESHOLD, kKeptLimit) == 1;
  // A heap has one lock: threads that share one wait for each other on
  // every allocation the per-thread cache of small blocks cannot serve. So
  // eight heaps per core the process may run on, at most 16: the threads of
  // a burst then rarely share one. ReleaseFreedMemory gives back the free
  // memory of every heap, not only the first.
  const bool arenaSet = ::mallopt(M_ARENA_MAX, HeapCount()) == 1;
  const bool padSet = ::mallopt(M_TOP_PAD, kTopPad) == 1;
  {
    std::lock_guard<std::mutex> hold(marks().mu);
    marks().policySet = trimSet && padSet;
  }
  return mmapSet && trimSet && arenaSet && padSet;
}

void NoteHeapInUse() {
  heapMarks& m = marks();
  if (tMarkedRound == m.round.load(std::memory_order_relaxed)) return;
  // From this thread's heap; freed by whichever thread releases.
  void* block = std::malloc(kMarkerSize);
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(m.mu);
  m.blocks.push_back(block);
  tMarkedRound = m.round.load(std::memory_order_relaxed);
}

void ReleaseFreedMemory() {
  heapMarks& m = marks();
  std::lock_guard<std::mutex> hold(m.mu);
  m.round.fetch_add(1, std::memory_order_relaxed);
  // malloc_trim gives back the free pages inside every heap, but the free
  // memory at the top only of the first: glibc trims the top of the others
  // when a large block of theirs is freed and the top is above the limit.
  // So, with the limit at nothing for the moment, free the marks.
  if (m.policySet) {
    ::mallopt(M_TRIM_THRESHOLD, 0);
    ::mallopt(M_TOP_PAD, 0);
  }
  for (void* block : m.blocks) std::free(block);
  m.blocks.clear();
  m.blocks.shrink_to_fit();
  ::malloc_trim(0);
  if (m.policySet) {
    ::mallopt(M_TRIM_THRESHOLD, kKeptLimit);
    ::mallopt(M_TOP_PAD, kTopPad);
  }
}

HeapKeeper::HeapKeeper(std::chrono::milliseconds idle, std::function<void()> release)
    : idle_(idle), release_(std::move(release)), thread_([this] { run(); }) {}

HeapKeeper::~HeapKeeper() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HeapKeeper::CallStarted() {
  std::lock_guard<std::mutex> hold(mu_);
  ++active_;
}

void HeapKeeper::CallEnded() {
  NoteHeapInUse();
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(mu_);
    --active_;
    kept_ = true;
    lastEnd_ = std::chrono::steady_clock::now();
    // Only a keeper waiting for the calls to end needs to know; one waiting
    // out the idle period looks at lastEnd_ when it is over. So a call does
    // not wake the keeper's thread each time it ends.
    wake = active_ == 0 && waitingForEnd_;
  }
  if (wake) cv_.notify_all();
}

void HeapKeeper::run() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    waitingForEnd_ = true;
    cv_.wait(hold, [this] { return stop_ || (kept_ && active_ == 0); });
    waitingForEnd_ = false;
    if (stop_) return;
    const auto due = lastEnd_ + idle_;
    // Wakes at the end of the period (or to stop); the loop then looks
    // again: a call since then has moved lastEnd_ on, or still runs.
    if (cv_.wait_until(hold, due, [this] { return stop_ || active_ > 0; })) continue;
    if (lastEnd_ + idle_ > std::chrono::steady_clock::now()) continue;  // a call ended meanwhile
    kept_ = false;
    hold.unlock();
    release_();
    hold.lock();
  }
}

}  // namespace sdk::backend
