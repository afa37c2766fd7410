/*
 * Fills the hooks of a ServeOptions that the caller left empty and supplies the default mutual TLS
 * setup. AutoMTLSSetup is stored as a hook, so it runs only when that hook is called, not while
 * the defaults are filled in.
 */
#include "sdk/backend/defaults.h"

#include <grpcpp/support/server_interceptor.h>

#include "sdk/log/log.h"
#include "sdk/metrics/exchange_observer.h"
#include "sdk/metrics/grpc_interceptor.h"
#include "sdk/metrics/metrics.h"
#include "sdk/tls/autotls.h"

namespace sdk::backend {

void FillDefaults(ServeOptions* opts) {
  if (!opts->Interceptors) {
    opts->Interceptors = [] {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> v;
      v.push_back(sdk::metrics::NewServerInterceptorFactory());
      return v;
    };
  }
  if (!opts->CollectMetrics) opts->CollectMetrics = sdk::metrics::Gather;
  if (!opts->AutoMTLS) opts->AutoMTLS = AutoMTLSSetup;
  // Runs whichever hooks were already set: it is process equipment, not a field of opts.
  sdk::metrics::InstallExchangeObserver();
}

sdk::Result<TLSSetup> AutoMTLSSetup(const std::string& clientCertPEM) {
  const sdk::log::Logger& log = sdk::log::DefaultLogger();
  log.Info("configuring server automatic mTLS");
  sdk::Result<sdk::tls::ServerTls> tls = sdk::tls::NewServerTls(clientCertPEM);
  if (!tls.Ok()) return sdk::Error::Make("automatic mTLS: " + tls.error().Message());
  // An unreadable client certificate comes back beside a usable result, so setup continues with
  // the credentials made.
  if (!tls->ClientCertError.empty()) {
    log.Error("client cert provided but failed to parse", "cert", clientCertPEM);
  }
  TLSSetup setup;
  setup.Credentials = tls->Credentials;
  setup.Certificate = tls->HandshakeCert;
  return setup;
}

}  // namespace sdk::backend
