// The serving entry's standard equipment: call metrics, the metrics answer,
// the exchange observer and automatic mutual TLS. Manage installs these;
// Serve callers that want them call FillDefaults themselves.
#ifndef SDK_BACKEND_DEFAULTS_H_
#define SDK_BACKEND_DEFAULTS_H_

#include <string>

#include "sdk/backend/serve.h"
#include "sdk/base/error.h"

namespace sdk::backend {

// FillDefaults sets the seams of opts that are still empty: Interceptors
// (the gRPC call metrics), CollectMetrics (sdk::metrics::Gather) and AutoMTLS
// (AutoMTLSSetup). It also makes the HTTP client count every exchange in the
// metrics. Call once, before Serve.
void FillDefaults(ServeOptions* opts);

// AutoMTLSSetup configures automatic mutual TLS from the host's client
// certificate (PEM): it logs "configuring server automatic mTLS" (info),
// logs "client cert provided but failed to parse" (error, with the cert)
// when clientCertPEM holds no certificate and serves on, refusing every
// client, and makes the server's certificate for the handshake line. Fails
// only when no certificate can be made.
sdk::Result<TLSSetup> AutoMTLSSetup(const std::string& clientCertPEM);

}  // namespace sdk::backend

#endif  // SDK_BACKEND_DEFAULTS_H_
