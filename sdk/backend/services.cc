#include "sdk/backend/services.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "sdk/backend/call_context.h"
#include "sdk/backend/convert.h"
#include "sdk/backend/handlers.h"
#include "sdk/json/utf8.h"

namespace sdk::backend {
namespace {

grpc::Status unimplemented() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented"); }

grpc::Status unknown(const sdk::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, sdk::json::ToValidUTF8(err.Message()));
}

// resolve finds or creates the instance for the call, as every
// instance-resolving call does, and turns a failure into gRPC UNKNOWN.
grpc::Status resolve(InstanceManager* instances, const pluginv2::PluginContext& wire,
                     std::shared_ptr<Instance>* out) {
  sdk::Result<std::shared_ptr<Instance>> inst = instances->Get(FromProto(wire));
  if (!inst.Ok()) return unknown(inst.error());
  *out = std::move(inst).value();
  return grpc::Status::OK;
}

// guarded runs a handler's body so that nothing it throws (running out of
// memory included) escapes into gRPC: a throw ends only this call, with
// RESOURCE_EXHAUSTED or INTERNAL, and clear() empties the half-filled reply.
template <typename Body, typename Clear>
grpc::Status guarded(Body body, Clear clear) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    clear();
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "out of memory while answering the call");
  } catch (const std::exception& e) {
    clear();
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "internal error: " + sdk::json::ToValidUTF8(e.what()));
  } catch (...) {
    clear();
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
}

template <typename Body>
grpc::Status guarded(Body body) {
  return guarded(std::move(body), [] {});
}

// resolveThenUnimplemented answers a call this plug-in does not offer: the
// instance is resolved first, as every instance-resolving call does, so a
// data source that cannot be made reports that instead.
grpc::Status resolveThenUnimplemented(InstanceManager* instances,
                                      const pluginv2::PluginContext& wire) {
  return guarded([&] {
    std::shared_ptr<Instance> inst;
    if (grpc::Status s = resolve(instances, wire, &inst); !s.ok()) return s;
    return unimplemented();
  });
}

class brokerReactor final : public grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo> {
 public:
  brokerReactor() { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&in_);  // nothing is offered; the message is dropped
      return;
    }
    finish();
  }
  void OnCancel() override { finish(); }
  void OnDone() override { delete this; }

 private:
  void finish() {
    if (!finished_.exchange(true)) Finish(grpc::Status::OK);
  }

  plugin::ConnInfo in_;
  std::atomic<bool> finished_{false};
};

class stdioReactor final : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  void OnCancel() override { Finish(grpc::Status::OK); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerUnaryReactor* DataService::QueryData(grpc::CallbackServerContext* context,
                                                 const pluginv2::QueryDataRequest* request,
                                                 pluginv2::QueryDataResponse* reply) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // The request, the reply and the context stay valid until Finish.
  workers_->Run([this, context, request, reply, reactor] {
    grpc::Status status;
    try {
      status = answer(context, request, reply);
    } catch (...) {  // guarded catches what the call throws; this is for the rest
      reply->Clear();
      status = grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
    }
    reactor->Finish(status);
  });
  return reactor;
}

grpc::Status DataService::answer(grpc::CallbackServerContext* context,
                                 const pluginv2::QueryDataRequest* request,
                                 pluginv2::QueryDataResponse* reply) {
  HeapKeeper::Call call(heap_);
  // Handlers guard each query themselves (GuardQuery); this is the last line
  // for what escapes between queries, so that it ends this call and not the
  // process.
  return guarded(
      [&] {
        std::shared_ptr<Instance> inst;
        if (grpc::Status s = resolve(instances_, request->plugincontext(), &inst); !s.ok()) return s;
        const auto* handler = dynamic_cast<const QueryDataHandler*>(inst.get());
        if (handler == nullptr) return unimplemented();
        CallContext ctx(context);
        sdk::Result<QueryDataResponse> resp = handler->QueryData(ctx, FromProto(*request));
        if (!resp.Ok()) return unknown(resp.error());
        ToProto(std::move(resp).value(), reply);
        return grpc::Status::OK;
      },
      [reply] { reply->Clear(); });
}

grpc::Status DiagnosticsService::CheckHealth(grpc::ServerContext* context,
                                             const pluginv2::CheckHealthRequest* request,
                                             pluginv2::CheckHealthResponse* reply) {
  return guarded(
      [&] {
        CheckHealthRequest req = FromProto(*request);
        sdk::Result<std::shared_ptr<Instance>> inst = instances_->Get(req.PluginContext);
        if (!inst.Ok()) {
          // A health check reports a missing or unusable data source as its result.
          ToProto(CheckHealthResult{HealthStatus::Error, inst.error().Message(), ""}, reply);
          return grpc::Status::OK;
        }
        const auto* handler = dynamic_cast<const CheckHealthHandler*>(inst.value().get());
        if (handler == nullptr) return unimplemented();
        CallContext ctx(context);
        sdk::Result<CheckHealthResult> result = handler->CheckHealth(ctx, req);
        if (!result.Ok()) return unknown(result.error());
        ToProto(result.value(), reply);
        return grpc::Status::OK;
      },
      [reply] { reply->Clear(); });
}

grpc::Status DiagnosticsService::CollectMetrics(grpc::ServerContext* /*context*/,
                                                const pluginv2::CollectMetricsRequest* /*request*/,
                                                pluginv2::CollectMetricsResponse* reply) {
  return guarded(
      [&] {
        std::string text = collectMetrics_ ? collectMetrics_() : std::string();
        reply->mutable_metrics()->set_prometheus(std::move(text));
        return grpc::Status::OK;
      },
      [reply] { reply->Clear(); });
}

grpc::Status ResourceService::CallResource(grpc::ServerContext* /*context*/,
                                           const pluginv2::CallResourceRequest* request,
                                           grpc::ServerWriter<pluginv2::CallResourceResponse>* /*writer*/) {
  return resolveThenUnimplemented(instances_, request->plugincontext());
}

grpc::Status StreamService::SubscribeStream(grpc::ServerContext* /*context*/,
                                            const pluginv2::SubscribeStreamRequest* request,
                                            pluginv2::SubscribeStreamResponse* /*reply*/) {
  return resolveThenUnimplemented(instances_, request->plugincontext());
}

grpc::Status StreamService::PublishStream(grpc::ServerContext* /*context*/,
                                          const pluginv2::PublishStreamRequest* request,
                                          pluginv2::PublishStreamResponse* /*reply*/) {
  return resolveThenUnimplemented(instances_, request->plugincontext());
}

grpc::Status StreamService::RunStream(grpc::ServerContext* /*context*/,
                                      const pluginv2::RunStreamRequest* request,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* /*writer*/) {
  return resolveThenUnimplemented(instances_, request->plugincontext());
}

grpc::Status ControllerService::Shutdown(grpc::ServerContext* /*context*/,
                                         const plugin::Empty* /*request*/, plugin::Empty* /*reply*/) {
  if (onShutdown_) onShutdown_();
  return grpc::Status::OK;
}

grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* BrokerService::StartStream(
    grpc::CallbackServerContext* /*context*/) {
  return new brokerReactor();
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioService::StreamStdio(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  return new stdioReactor();
}

}  // namespace sdk::backend
