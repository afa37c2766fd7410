#include "sdk/backend/instance_manager.h"

namespace sdk::backend {

std::shared_ptr<InstanceManager::entry> InstanceManager::entryFor(int64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = entries_[id];
  if (!slot) slot = std::make_shared<entry>();
  return slot;
}

sdk::Result<std::shared_ptr<Instance>> InstanceManager::Get(const PluginContext& ctx) {
  if (!ctx.DataSourceInstanceSettings) {
    return sdk::Error::Make(std::string(kErrNilSettings));
  }
  const DataSourceInstanceSettings& settings = *ctx.DataSourceInstanceSettings;
  std::shared_ptr<entry> e = entryFor(settings.ID);
  {
    std::shared_lock<std::shared_mutex> read(e->mu);
    if (e->instance && e->lastUpdatedMs == settings.LastUpdatedMs) return e->instance;
  }
  std::unique_lock<std::shared_mutex> write(e->mu);
  // Another call may have made it while this one waited for the lock.
  if (e->instance && e->lastUpdatedMs == settings.LastUpdatedMs) return e->instance;
  if (e->instance) {
    if (auto* disposer = dynamic_cast<InstanceDisposer*>(e->instance.get())) disposer->Dispose();
    e->instance.reset();
  }
  sdk::Result<std::unique_ptr<Instance>> made = factory_(settings);
  if (!made.Ok()) return made.error();
  if (!made.value()) return sdk::Error::Make("instance factory returned no instance");
  e->instance = std::shared_ptr<Instance>(std::move(made).value());
  e->lastUpdatedMs = settings.LastUpdatedMs;
  e->context = ctx;
  return e->instance;
}

}  // namespace sdk::backend
