// A gRPC server interceptor that counts the served calls in the process-wide
// registry, under the families that Go's grpc-prometheus middleware uses:
// grpc_server_started_total, grpc_server_handled_total,
// grpc_server_msg_received_total, grpc_server_msg_sent_total and the
// grpc_server_handling_seconds histogram, labelled by grpc_type, grpc_service,
// grpc_method and (for handled calls) grpc_code ("OK", "Unimplemented", ...).
//
// The factory and the interceptors it makes may be used by any number of
// server threads at once.
#ifndef SDK_METRICS_GRPC_INTERCEPTOR_H_
#define SDK_METRICS_GRPC_INTERCEPTOR_H_

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

namespace sdk::metrics {

// NewServerInterceptorFactory returns a factory to hand to
// grpc::ServerBuilder::experimental().SetInterceptorCreators(). The caller
// owns it (the builder takes it over).
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerInterceptorFactory();

// StatusCodeName returns the name Go's gRPC gives a status code ("OK",
// "Canceled", "Unimplemented", ...), or "Code(<n>)" for a code it does not
// know.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace sdk::metrics

#endif  // SDK_METRICS_GRPC_INTERCEPTOR_H_
