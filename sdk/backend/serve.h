// The serving entry: Manage runs a plug-in under the host for the life of the
// process. It reads the serving entry's flags, writes the start-up log
// entries, checks the host's handshake environment, listens on a Unix socket,
// announces it on standard output and serves the host's gRPC calls until the
// host calls Shutdown.
//
// Call Manage once, from main; it is not reentrant.
#ifndef SDK_BACKEND_SERVE_H_
#define SDK_BACKEND_SERVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/handlers.h"
#include "sdk/base/error.h"

namespace grpc {
class ServerCredentials;
namespace experimental {
class ServerInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace sdk::backend {

// Message size limits in bytes; 0 keeps the defaults: 16 MiB received,
// unlimited sent.
struct GRPCSettings {
  int32_t MaxReceiveMsgSize = 0;
  int32_t MaxSendMsgSize = 0;
};

struct ManageOpts {
  sdk::backend::GRPCSettings GRPCSettings;
};

// Manage serves the plug-in named pluginID (used only to find the serving
// entry's switches), making instances with factory. It returns OK once the
// host stopped the plug-in or after a serving failure it has logged ("plugin
// init error"); it returns an error only from its start-up checks (the
// caller logs it and exits 1). It ends the process itself without the host's
// cookie (status 1), on -h (0) and on an undefined flag (2).
sdk::Error Manage(std::string_view pluginID, InstanceFactory factory, ManageOpts opts);

// Transport security for the listener, from automatic mutual TLS.
struct TLSSetup {
  std::shared_ptr<grpc::ServerCredentials> Credentials;
  // The server certificate for the handshake line (base64 DER, no padding).
  std::string Certificate;
};

// ServeOptions are the seams below Manage: everything Manage fills from its
// arguments plus the parts other modules provide.
struct ServeOptions {
  std::string PluginID;
  sdk::backend::GRPCSettings GRPCSettings;
  // Called when PLUGIN_CLIENT_CERT is non-empty, with its PEM text. Without
  // it such a start is refused (error entry, exit 1) rather than announcing
  // a plaintext endpoint to a host that expects TLS. A failure is logged as
  // "plugin init error" and ends serving.
  std::function<sdk::Result<TLSSetup>(const std::string& clientCertPEM)> AutoMTLS;
  // Interceptors installed on the gRPC server (e.g. call metrics).
  std::function<std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>()>
      Interceptors;
  // The CollectMetrics payload (Prometheus text); null gives an empty one.
  std::function<std::string()> CollectMetrics;
};

// Serve is Manage with all seams open.
sdk::Error Serve(InstanceFactory factory, ServeOptions opts);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_SERVE_H_
