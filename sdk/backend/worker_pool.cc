/*
 * Hands tasks to threads that wait between them, each on its own condition variable, so a task
 * wakes just the worker it was given to. mu_ guards both lists, the stop flag and the workers'
 * task and end fields. Run takes a worker off idle_, and the worker puts itself back after the
 * task; workers_ owns it until EndIdle or the destructor takes it out and joins its thread.
 */
#include "sdk/backend/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace sdk::backend {

struct WorkerPool::worker {
  std::condition_variable cv;
  std::function<void()> task;
  bool end = false;
  std::thread thread;
};

WorkerPool::WorkerPool(std::size_t least) : least_(least) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<worker>> all;
  {
    std::unique_lock<std::mutex> hold(mu_);
    stop_ = true;
    // A worker given a task is off idle_ until that task has run, so equal sizes mean that nothing
    // is pending or running.
    idle_cv_.wait(hold, [this] { return idle_.size() == workers_.size(); });
    for (worker* w : idle_) {
      w->end = true;
      w->cv.notify_one();
    }
    idle_.clear();
    all.swap(workers_);
  }
  for (std::unique_ptr<worker>& w : all) w->thread.join();
}

void WorkerPool::Run(std::function<void()> task) {
  std::unique_lock<std::mutex> hold(mu_);
  if (!idle_.empty() && !stop_) {
    worker* w = idle_.back();  // the one that went idle last
    idle_.pop_back();
    w->task = std::move(task);
    w->cv.notify_one();
    return;
  }
  if (!stop_) {
    auto fresh = std::make_unique<worker>();
    worker* w = fresh.get();
    w->task = std::move(task);
    try {
      // mu_ is still held here, so the new thread blocks at its first lock until workers_ owns w.
      w->thread = std::thread([this, w] { work(w); });
      workers_.push_back(std::move(fresh));
      return;
    } catch (const std::system_error&) {
      task = std::move(w->task);
    }
  }
  // Unlocked first, as the task may take long or call Run itself.
  hold.unlock();
  task();
}

void WorkerPool::work(worker* w) {
  ::pthread_setname_np(::pthread_self(), kWorkerName);
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    w->cv.wait(hold, [w] { return w->end || static_cast<bool>(w->task); });
    if (!w->task) return;  // ended; EndIdle or the destructor joins it
    std::function<void()> task = std::move(w->task);
    w->task = nullptr;
    hold.unlock();
    task();
    task = nullptr;  // what it holds goes before the worker waits again
    hold.lock();
    idle_.push_back(w);
    if (stop_) idle_cv_.notify_all();
  }
}

void WorkerPool::EndIdle() {
  std::vector<std::unique_ptr<worker>> ending;
  {
    std::lock_guard<std::mutex> hold(mu_);
    while (!idle_.empty() && workers_.size() > least_) {
      worker* w = idle_.front();  // the longest idle
      idle_.erase(idle_.begin());
      w->end = true;
      w->cv.notify_one();
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [w](const std::unique_ptr<worker>& p) { return p.get() == w; });
      ending.push_back(std::move(*it));
      workers_.erase(it);
    }
  }
  // Joined without mu_, which an ending worker must retake to leave its wait.
  for (std::unique_ptr<worker>& w : ending) w->thread.join();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> hold(mu_);
  return workers_.size();
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> hold(mu_);
  return idle_.size();
}

}  // namespace sdk::backend
