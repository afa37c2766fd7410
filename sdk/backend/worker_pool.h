// Threads for the host's query calls, kept while calls keep coming.
//
// Each call of a dashboard's burst needs a thread of its own: a query may
// wait seconds for its asset server, and the others must not wait behind it.
// A thread made for one call and ended after it costs every call of a burst
// its stack mapped, faulted in and given back (with the other cores' address
// translations flushed each time) and an allocator cache that starts empty,
// so every small block of the call comes from a shared heap under its lock.
// WorkerPool keeps a thread once its task is done, for the next task:
//
// - A task goes to the worker that went idle last: its caches (the core's,
//   the allocator's) are the warmest, and a lone query after another is
//   served by the same thread each time.
// - Only when no worker is idle is a thread started, so the pool holds as
//   many threads as tasks ran at once, not one per core.
// - EndIdle ends the idle workers but the least the pool always keeps. The
//   serving layer calls it when the plug-in has been idle for a while, just
//   before the memory freed is given back (HeapKeeper): a busy plug-in keeps
//   what its bursts need, an idle one gives the threads, their stacks and
//   what they held back.
#ifndef SDK_BACKEND_WORKER_POOL_H_
#define SDK_BACKEND_WORKER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sdk::backend {

// The workers' thread name, as ps, top and gdb show it.
inline constexpr const char* kWorkerName = "query_worker";

class WorkerPool {
 public:
  // least: the workers kept however long the pool is idle (at least one is
  // needed for the next task to find a warm thread).
  explicit WorkerPool(std::size_t least);
  // Waits for the tasks given so far, then ends every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Run gives task to the worker that went idle last, or to a new one. Where
  // no thread can be started (a limit on threads or memory), the task runs
  // here, before Run returns. task must not throw.
  void Run(std::function<void()> task);

  // EndIdle ends the workers idle now, the longest idle first, until the
  // least are left, and returns once they have ended.
  void EndIdle();

  // Threads is how many workers there are now; Idle how many of them wait.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  struct worker;
  void work(worker* w);

  const std::size_t least_;
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;  // a worker went idle (for the destructor)
  std::vector<std::unique_ptr<worker>> workers_;
  std::vector<worker*> idle_;  // the one idle longest first
  bool stop_ = false;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_WORKER_POOL_H_
