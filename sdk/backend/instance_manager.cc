#include "sdk/backend/instance_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sdk::backend {
namespace {

void dispose(const std::shared_ptr<Instance>& instance) {
  if (auto* disposer = dynamic_cast<InstanceDisposer*>(instance.get())) disposer->Dispose();
}

}  // namespace

InstanceManager::InstanceManager(InstanceFactory factory, std::chrono::steady_clock::duration idle,
                                 Clock now)
    : factory_(std::move(factory)),
      idle_(idle.count()),
      sweepEvery_(std::min<std::chrono::steady_clock::duration>(idle, std::chrono::minutes(1)).count()),
      now_(std::move(now)) {
  lastSweep_ = ticks();
}

int64_t InstanceManager::ticks() const {
  const auto t = now_ ? now_() : std::chrono::steady_clock::now();
  return static_cast<int64_t>(t.time_since_epoch().count());
}

std::shared_ptr<InstanceManager::entry> InstanceManager::entryFor(int64_t id, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = entries_[id];
  if (!slot) slot = std::make_shared<entry>();
  slot->lastUsed.store(now, std::memory_order_relaxed);
  return slot;
}

std::size_t InstanceManager::Cached() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

// sweep drops the entries no call has used for the idle time and disposes
// their instances, outside the map's lock.
void InstanceManager::sweep(int64_t now) {
  std::vector<std::shared_ptr<entry>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (now - lastSweep_ < sweepEvery_) return;
    lastSweep_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second->lastUsed.load(std::memory_order_relaxed) >= idle_) {
        idle.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::shared_ptr<entry>& e : idle) {
    std::shared_ptr<Instance> gone;
    {
      std::unique_lock<std::shared_mutex> write(e->mu);
      gone = std::move(e->instance);
    }
    if (gone) dispose(gone);
  }
}

sdk::Result<std::shared_ptr<Instance>> InstanceManager::Get(const PluginContext& ctx) {
  if (!ctx.DataSourceInstanceSettings) {
    return sdk::Error::Make(std::string(kErrNilSettings));
  }
  const int64_t now = ticks();
  sweep(now);
  const DataSourceInstanceSettings& settings = *ctx.DataSourceInstanceSettings;
  std::shared_ptr<entry> e = entryFor(settings.ID, now);
  {
    std::shared_lock<std::shared_mutex> read(e->mu);
    if (e->instance && e->lastUpdatedMs == settings.LastUpdatedMs) return e->instance;
  }
  std::unique_lock<std::shared_mutex> write(e->mu);
  // Another call may have made it while this one waited for the lock.
  if (e->instance && e->lastUpdatedMs == settings.LastUpdatedMs) return e->instance;
  if (e->instance) {
    dispose(e->instance);
    e->instance.reset();
  }
  sdk::Result<std::unique_ptr<Instance>> made = factory_(settings);
  if (!made.Ok()) return made.error();
  if (!made.value()) return sdk::Error::Make("instance factory returned no instance");
  e->instance = std::shared_ptr<Instance>(std::move(made).value());
  e->lastUpdatedMs = settings.LastUpdatedMs;
  return e->instance;
}

}  // namespace sdk::backend
