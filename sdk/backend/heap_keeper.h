// Keeping freed memory between calls, and giving it back once the plug-in is
// idle.
//
// The C library's allocator hands a large freed block back to the system at
// once, and the free memory at the top of its heaps as soon as there is a
// little of it. A query with a large reply then takes its tens of megabytes
// fresh from the system on every call: a page fault for every 4 KiB page,
// which on a virtual machine costs more than decoding the bytes on it. A Go
// plug-in keeps its heap between calls and returns it in the background; this
// does likewise:
//
// - KeepFreedMemory makes the allocator keep freed memory for reuse instead
//   of returning it at once, serve large blocks from its heap (up to the
//   largest size it allows, which on 32-bit systems is small), and keep
//   eight heaps per core, at most 16 (HeapCount), so that the threads
//   running at once seldom wait for each other's allocations.
// - A HeapKeeper brackets calls; once no call has run for its idle period it
//   gives the kept memory back (ReleaseFreedMemory). So what one call freed
//   serves the next stage and the next call of a burst, it never raises the
//   peak a call reaches, and an idle plug-in holds no more than before.
#ifndef SDK_BACKEND_HEAP_KEEPER_H_
#define SDK_BACKEND_HEAP_KEEPER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sdk::backend {

// How long the serving layer keeps freed memory after the last call: the
// panels of one dashboard refresh come within it.
inline constexpr std::chrono::milliseconds KeepFreedMemoryFor{1000};

// KeepFreedMemory sets the allocator's process-wide policy as described
// above. Returns false if the allocator refused a setting (the rest still
// applies). Call once, first thing in the process: the number of heaps is
// fixed as soon as a second thread allocates.
bool KeepFreedMemory();

// HeapCount is the number of heaps KeepFreedMemory lets the allocator keep:
// eight for each core this process may run on, at most 16.
int HeapCount();

// ReleaseFreedMemory gives the free memory of every heap back to the system,
// the top of every heap a thread noted (NoteHeapInUse) included.
void ReleaseFreedMemory();

// NoteHeapInUse records the calling thread's heap for the next release
// (cheap after the first time between two releases). HeapKeeper::CallEnded
// calls it; so does any other thread that allocates much.
void NoteHeapInUse();

// HeapKeeper calls release once no call has run for idle after the last one
// ended; again only after a further call. Its own thread waits for that; the
// destructor stops it without releasing. CallStarted and CallEnded may be
// called from any number of threads at once, in pairs.
class HeapKeeper {
 public:
  explicit HeapKeeper(std::chrono::milliseconds idle,
                      std::function<void()> release = ReleaseFreedMemory);
  ~HeapKeeper();
  HeapKeeper(const HeapKeeper&) = delete;
  HeapKeeper& operator=(const HeapKeeper&) = delete;

  void CallStarted();
  void CallEnded();

  // Call marks one call for its scope; a null keeper does nothing.
  class Call {
   public:
    explicit Call(HeapKeeper* keeper) : keeper_(keeper) {
      if (keeper_ != nullptr) keeper_->CallStarted();
    }
    ~Call() {
      if (keeper_ != nullptr) keeper_->CallEnded();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    HeapKeeper* keeper_;
  };

 private:
  void run();

  const std::chrono::milliseconds idle_;
  const std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool kept_ = false;  // a call ended since the last release
  bool stop_ = false;
  bool waitingForEnd_ = false;  // the keeper waits for the last call to end
  std::chrono::steady_clock::time_point lastEnd_;
  std::thread thread_;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_HEAP_KEEPER_H_
