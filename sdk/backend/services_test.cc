// What escapes a handler ends only its call: every service answers a throw
// with a gRPC status instead of letting it reach gRPC (which would end the
// process).
#include "sdk/backend/services.h"

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "sdk/backend/instance_manager.h"

namespace sdk::backend {
namespace {

// The test calls service methods directly, with no server or channel, so an exception that escaped
// would surface in the test itself. The settings ID picks where a call fails: 1 throws in the
// instance factory, while another ID gives an instance whose health check throws.
class throwingHealth final : public Instance, public CheckHealthHandler {
 public:
  sdk::Result<CheckHealthResult> CheckHealth(const CallContext&, const CheckHealthRequest&) const override {
    throw std::runtime_error("health check broke");
  }
};

pluginv2::CheckHealthRequest healthRequest(int64_t id) {
  pluginv2::CheckHealthRequest req;
  req.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_id(id);
  return req;
}

TEST(Services, EveryHandlerTurnsAThrowIntoItsCallsStatus) {
  InstanceManager instances([](const DataSourceInstanceSettings& s) -> sdk::Result<std::unique_ptr<Instance>> {
    if (s.ID == 1) throw std::bad_alloc();
    return std::unique_ptr<Instance>(std::make_unique<throwingHealth>());
  });
  // The constructor only stores this callback, so its throw stays dormant until CollectMetrics
  // runs and the health checks below are unaffected.
  DiagnosticsService diagnostics(&instances, [] () -> std::string { throw std::bad_alloc(); });
  grpc::ServerContext context;

  pluginv2::CheckHealthResponse health;
  // ID 1 throws inside Get, within the guarded body. Had the factory returned an error instead,
  // CheckHealth would answer OK with an Error health result.
  pluginv2::CheckHealthRequest req = healthRequest(1);
  grpc::Status st = diagnostics.CheckHealth(&context, &req, &health);
  EXPECT_EQ(grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code()) << st.error_message();
  EXPECT_EQ("out of memory while answering the call", st.error_message());

  req = healthRequest(2);
  st = diagnostics.CheckHealth(&context, &req, &health);
  EXPECT_EQ(grpc::StatusCode::INTERNAL, st.error_code());
  EXPECT_EQ("internal error: health check broke", st.error_message());

  pluginv2::CollectMetricsRequest metricsReq;
  pluginv2::CollectMetricsResponse metrics;
  st = diagnostics.CollectMetrics(&context, &metricsReq, &metrics);
  EXPECT_EQ(grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code());

  ResourceService resource(&instances);
  pluginv2::CallResourceRequest resourceReq;
  resourceReq.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_id(1);
  // The null writer is never touched: CallResource ignores it, and resolving ID 1 throws before
  // the UNIMPLEMENTED answer is reached.
  st = resource.CallResource(&context, &resourceReq, nullptr);
  EXPECT_EQ(grpc::StatusCode::RESOURCE_EXHAUSTED, st.error_code());
}

}  // namespace
}  // namespace sdk::backend
