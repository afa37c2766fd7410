// What a plug-in implements: an Instance per configured data source, made by
// an InstanceFactory, offering the handlers it supports. The serving layer
// finds the handlers by dynamic_cast on the Instance.
//
// Handlers are called from several threads at once, on the same instance or
// on different ones; an instance must be safe for that (the simplest way:
// never change it after the factory made it).
#ifndef SDK_BACKEND_HANDLERS_H_
#define SDK_BACKEND_HANDLERS_H_

#include <functional>
#include <memory>

#include "sdk/backend/call_context.h"
#include "sdk/backend/types.h"
#include "sdk/base/error.h"

namespace sdk::backend {

// Instance is the base of every per-data-source object.
class Instance {
 public:
  virtual ~Instance() = default;
};

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  // QueryData answers every query of req. A failed query belongs in its own
  // DataResponse; an error fails the whole call (gRPC UNKNOWN).
  virtual sdk::Result<QueryDataResponse> QueryData(const CallContext& ctx,
                                                   const QueryDataRequest& req) const = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  // CheckHealth reports whether the data source works; an error fails the
  // call (gRPC UNKNOWN).
  virtual sdk::Result<CheckHealthResult> CheckHealth(const CallContext& ctx,
                                                     const CheckHealthRequest& req) const = 0;
};

// InstanceDisposer is offered by instances that hold something to release.
// Dispose is called once, when newer settings replace the instance, before
// its successor is made; calls already running on it may still finish.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

// InstanceFactory makes the instance for one data source's settings, or
// fails; a failure is reported to the call that needed the instance.
using InstanceFactory =
    std::function<sdk::Result<std::unique_ptr<Instance>>(const DataSourceInstanceSettings&)>;

}  // namespace sdk::backend

#endif  // SDK_BACKEND_HANDLERS_H_
