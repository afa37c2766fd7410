#include "sdk/metrics/grpc_interceptor.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <string_view>

#include "sdk/metrics/metrics.h"

namespace sdk::metrics {

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::ServerRpcInfo;

struct serverFamilies {
  prometheus::Family<prometheus::Counter>& Started;
  prometheus::Family<prometheus::Counter>& Handled;
  prometheus::Family<prometheus::Counter>& Received;
  prometheus::Family<prometheus::Counter>& Sent;
  prometheus::Family<prometheus::Histogram>& Seconds;
};

serverFamilies& families() {
  static serverFamilies* f = [] {
    prometheus::Registry& registry = DefaultRegistry();
    return new serverFamilies{
        prometheus::BuildCounter()
            .Name("grpc_server_started_total")
            .Help("Total number of RPCs started on the server.")
            .Register(registry),
        prometheus::BuildCounter()
            .Name("grpc_server_handled_total")
            .Help("Total number of RPCs completed on the server, regardless of success or "
                  "failure.")
            .Register(registry),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_received_total")
            .Help("Total number of RPC stream messages received on the server.")
            .Register(registry),
        prometheus::BuildCounter()
            .Name("grpc_server_msg_sent_total")
            .Help("Total number of gRPC stream messages sent by the server.")
            .Register(registry),
        prometheus::BuildHistogram()
            .Name("grpc_server_handling_seconds")
            .Help("Histogram of response latency (seconds) of gRPC that had been "
                  "application-level handled by the server.")
            .Register(registry),
    };
  }();
  return *f;
}

const char* typeName(ServerRpcInfo::Type type) {
  switch (type) {
    case ServerRpcInfo::Type::UNARY: return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
  }
  return "unknown";
}

// One interceptor per call. gRPC runs the hooks of one call one after another,
// never at the same time, so the members need no lock.
class callInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit callInterceptor(ServerRpcInfo* info) : start_(std::chrono::steady_clock::now()) {
    std::string_view method = info->method() != nullptr ? info->method() : "";
    if (!method.empty() && method.front() == '/') method.remove_prefix(1);
    size_t slash = method.rfind('/');
    std::string service(slash == std::string_view::npos ? std::string_view() : method.substr(0, slash));
    std::string name(slash == std::string_view::npos ? method : method.substr(slash + 1));
    labels_ = {{"grpc_type", typeName(info->type())},
               {"grpc_service", std::move(service)},
               {"grpc_method", std::move(name)}};
    serverFamilies& f = families();
    f.Started.Add(labels_).Increment();
    received_ = &f.Received.Add(labels_);
    sent_ = &f.Sent.Add(labels_);
  }

  // A call torn down without a status sent (the client went away) is counted
  // as cancelled, so started and handled stay in step.
  ~callInterceptor() override {
    if (!handled_) record(grpc::StatusCode::CANCELLED);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      received_->Increment();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      sent_->Increment();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      record(methods->GetSendStatus().error_code());
    }
    methods->Proceed();
  }

 private:
  void record(grpc::StatusCode code) {
    if (handled_) return;
    handled_ = true;
    serverFamilies& f = families();
    prometheus::Labels withCode = labels_;
    withCode.emplace("grpc_code", StatusCodeName(code));
    f.Handled.Add(withCode).Increment();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    f.Seconds.Add(labels_, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1,
                                                                   0.25, 0.5, 1, 2.5, 5, 10})
        .Observe(elapsed.count());
  }

  std::chrono::steady_clock::time_point start_;
  prometheus::Labels labels_;
  prometheus::Counter* received_ = nullptr;
  prometheus::Counter* sent_ = nullptr;
  bool handled_ = false;
};

class interceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new callInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerInterceptorFactory() {
  families();  // register the families before the first call
  return std::make_unique<interceptorFactory>();
}

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  return "Code(" + std::to_string(static_cast<int>(code)) + ")";
}

}  // namespace sdk::metrics
