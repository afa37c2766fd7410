// InstanceManager keeps one Instance per data source, keyed by the numeric
// data source id, and renews it when a call brings settings with another
// last-update time.
//
// The host never says when a data source is deleted, so the cache gives
// instances back by use: an instance no call has asked for during the idle
// time (an hour by default) is disposed and dropped, the settings and
// secrets it holds with it; a later call for its data source makes a new one.
// The check runs on calls, at most once per sweep interval (a minute, or the
// idle time when shorter). A call still running on an instance keeps it alive
// until it ends.
//
// Thread safety: Get may be called from any number of threads. Creation and
// disposal for one data source are serialised under that data source's own
// lock; calls for other data sources never wait for them. Lookups of an
// up-to-date instance take that lock shared only.
#ifndef SDK_BACKEND_INSTANCE_MANAGER_H_
#define SDK_BACKEND_INSTANCE_MANAGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "sdk/backend/handlers.h"
#include "sdk/backend/types.h"
#include "sdk/base/error.h"

namespace sdk::backend {

// The text of the error for calls that carry no data source settings.
inline constexpr std::string_view kErrNilSettings = "data source instance settings cannot be nil";

class InstanceManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kDefaultIdle{60};

  explicit InstanceManager(InstanceFactory factory) : InstanceManager(std::move(factory), kDefaultIdle) {}
  // idle: how long an unused instance is kept; now: the clock (tests give
  // their own; empty for the steady clock).
  InstanceManager(InstanceFactory factory, std::chrono::steady_clock::duration idle, Clock now = {});
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // Get returns the instance for ctx's data source, creating it on first use
  // and replacing it (Dispose on the old one first) when the settings'
  // LastUpdatedMs differs from the cached instance's. The shared pointer keeps
  // the instance alive for the caller even if it is replaced meanwhile.
  // Fails with kErrNilSettings when ctx has no data source settings, or with
  // the factory's error (the data source then has no cached instance).
  sdk::Result<std::shared_ptr<Instance>> Get(const PluginContext& ctx);

  // Cached tells how many data sources have an instance cached now.
  std::size_t Cached();

 private:
  struct entry {
    std::shared_mutex mu;
    std::shared_ptr<Instance> instance;  // guarded by mu
    int64_t lastUpdatedMs = 0;           // guarded by mu
    std::atomic<int64_t> lastUsed{0};    // clock ticks of the last Get
  };

  std::shared_ptr<entry> entryFor(int64_t id, int64_t now);
  void sweep(int64_t now);
  int64_t ticks() const;

  InstanceFactory factory_;
  const int64_t idle_;        // in clock ticks
  const int64_t sweepEvery_;  // in clock ticks
  const Clock now_;
  std::mutex mu_;  // guards entries_ and lastSweep_, never held while creating or disposing
  std::unordered_map<int64_t, std::shared_ptr<entry>> entries_;
  int64_t lastSweep_ = 0;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_INSTANCE_MANAGER_H_
