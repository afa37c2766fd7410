// The gRPC services a plug-in process offers the host: pluginv2's Data,
// Diagnostics, Resource and Stream, routed through an InstanceManager to the
// plug-in's handlers, and the process library's controller, broker and stdio.
//
// All services are safe for concurrent calls. The broker and stdio streams
// use the callback API, so the streams the host keeps open for the plug-in's
// whole life hold no server thread.
#ifndef SDK_BACKEND_SERVICES_H_
#define SDK_BACKEND_SERVICES_H_

#include <functional>
#include <string>

#include "sdk/backend/heap_keeper.h"
#include "sdk/backend/instance_manager.h"
#include "sdk/backend/worker_pool.h"
#include "sdk/proto/backend.grpc.pb.h"
#include "sdk/proto/plugin.grpc.pb.h"

namespace sdk::backend {

// The names the serving layer reports as offered ("Serving plugin" entry).
inline const std::vector<std::string>& OfferedPlugins() {
  static const std::vector<std::string> names{"diagnostics", "resource", "data", "stream"};
  return names;
}

// DataService runs each QueryData call on a thread of workers (see
// WorkerPool), through gRPC's callback API: no gRPC thread is made or ended
// per call. It marks each call to heap (when given), which keeps the memory
// calls free for the calls that follow until the plug-in is idle.
class DataService final : public pluginv2::Data::CallbackService {
 public:
  DataService(InstanceManager* instances, WorkerPool* workers, HeapKeeper* heap = nullptr)
      : instances_(instances), workers_(workers), heap_(heap) {}
  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* context,
                                      const pluginv2::QueryDataRequest* request,
                                      pluginv2::QueryDataResponse* reply) override;

 private:
  grpc::Status answer(grpc::CallbackServerContext* context, const pluginv2::QueryDataRequest* request,
                      pluginv2::QueryDataResponse* reply);

  InstanceManager* instances_;
  WorkerPool* workers_;
  HeapKeeper* heap_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  // collectMetrics gives the Prometheus text exposition; null answers with
  // an empty payload.
  DiagnosticsService(InstanceManager* instances, std::function<std::string()> collectMetrics)
      : instances_(instances), collectMetrics_(std::move(collectMetrics)) {}
  grpc::Status CheckHealth(grpc::ServerContext* context, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* reply) override;
  grpc::Status CollectMetrics(grpc::ServerContext* context,
                              const pluginv2::CollectMetricsRequest* request,
                              pluginv2::CollectMetricsResponse* reply) override;

 private:
  InstanceManager* instances_;
  std::function<std::string()> collectMetrics_;
};

// Resource and stream calls resolve the instance (so settings faults are
// reported as for every call) and then answer UNIMPLEMENTED: no instance of
// this code base offers them.
class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(InstanceManager* instances) : instances_(instances) {}
  grpc::Status CallResource(grpc::ServerContext* context, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  InstanceManager* instances_;
};

class StreamService final : public pluginv2::Stream::Service {
 public:
  explicit StreamService(InstanceManager* instances) : instances_(instances) {}
  grpc::Status SubscribeStream(grpc::ServerContext* context,
                               const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* reply) override;
  grpc::Status PublishStream(grpc::ServerContext* context, const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* reply) override;
  grpc::Status RunStream(grpc::ServerContext* context, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  InstanceManager* instances_;
};

// ControllerService answers Shutdown at once and then calls onShutdown, which
// must only signal the thread that stops the server (never stop it inline).
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}
  grpc::Status Shutdown(grpc::ServerContext* context, const plugin::Empty* request,
                        plugin::Empty* reply) override;

 private:
  std::function<void()> onShutdown_;
};

// BrokerService accepts the host's broker stream, offers no connections,
// reads until the host half-closes or cancels, then ends it with OK.
class BrokerService final : public plugin::GRPCBroker::CallbackService {
 public:
  grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(
      grpc::CallbackServerContext* context) override;
};

// StdioService holds the host's stdio stream open, sending nothing (the
// process's standard output goes nowhere after the handshake), until the host
// cancels it or the server stops.
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext* context,
                                                           const google::protobuf::Empty* request) override;
};

}  // namespace sdk::backend

#endif  // SDK_BACKEND_SERVICES_H_
