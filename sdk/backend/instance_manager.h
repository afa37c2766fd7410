// InstanceManager keeps one Instance per data source, keyed by the numeric
// data source id, and renews it when a call brings settings with another
// last-update time.
//
// Thread safety: Get may be called from any number of threads. Creation and
// disposal for one data source are serialised under that data source's own
// lock; calls for other data sources never wait for them. Lookups of an
// up-to-date instance take that lock shared only.
#ifndef SDK_BACKEND_INSTANCE_MANAGER_H_
#define SDK_BACKEND_INSTANCE_MANAGER_H_

#include <cstdint>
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
  explicit InstanceManager(InstanceFactory factory) : factory_(std::move(factory)) {}
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // Get returns the instance for ctx's data source, creating it on first use
  // and replacing it (Dispose on the old one first) when the settings'
  // LastUpdatedMs differs from the cached instance's. The shared pointer keeps
  // the instance alive for the caller even if it is replaced meanwhile.
  // Fails with kErrNilSettings when ctx has no data source settings, or with
  // the factory's error (the data source then has no cached instance).
  sdk::Result<std::shared_ptr<Instance>> Get(const PluginContext& ctx);

 private:
  struct entry {
    std::shared_mutex mu;
    std::shared_ptr<Instance> instance;  // guarded by mu
    int64_t lastUpdatedMs = 0;           // guarded by mu
    PluginContext context;               // of the creating call; guarded by mu
  };

  std::shared_ptr<entry> entryFor(int64_t id);

  InstanceFactory factory_;
  std::mutex mu_;  // guards entries_ only, never held while creating
  std::unordered_map<int64_t, std::shared_ptr<entry>> entries_;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_INSTANCE_MANAGER_H_
