// Datasource answers the host for one configured data source: health checks
// and query requests, each query carried to the asset server by query().
//
// A Datasource is never changed after NewDatasource made it, so every method
// is const and may run on several threads at once.
#ifndef PKG_PLUGIN_DATASOURCE_DATASOURCE_H_
#define PKG_PLUGIN_DATASOURCE_DATASOURCE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sdk/backend/call_context.h"
#include "sdk/backend/handlers.h"
#include "sdk/backend/types.h"
#include "sdk/base/error.h"
#include "sdk/httpclient/client.h"

namespace plugin {

class Datasource final : public sdk::backend::Instance,
                         public sdk::backend::QueryDataHandler,
                         public sdk::backend::CheckHealthHandler,
                         public sdk::backend::InstanceDisposer {
 public:
  // The connection settings (basic authentication, custom headers, TLS
  // client certificate, CA certificate, server name, skipping TLS
  // verification, timeout, forwarding the user's identity) are read here,
  // once; a fault in them is kept and reported by every later call.
  // The instance keeps only what it needs of them (the URL, the connection
  // options, the switches); the decrypted secrets of the copy it is given are
  // wiped once read.
  explicit Datasource(sdk::backend::DataSourceInstanceSettings settings);
  // Wipes the secrets it keeps (password, client key, header values) from
  // memory: when newer settings replace the instance or the serving layer
  // gives it back, once no call uses it any more.
  ~Datasource() override;

  // Dispose does nothing: the secrets are wiped when the last call is done
  // with the instance, by the destructor. Offering it tells the serving
  // layer that instances are disposable.
  void Dispose() override {}

  // CheckHealth reports the data source as working when its URL is one the
  // exchange would use (http or https, with a host) and its connection
  // settings are sound; otherwise it answers status error with a message
  // naming the fault. It never contacts the asset server.
  sdk::Result<sdk::backend::CheckHealthResult> CheckHealth(
      const sdk::backend::CallContext& ctx, const sdk::backend::CheckHealthRequest& req) const override;

  // QueryData runs each query in request order, one after another, and files
  // its response under the query's RefID (a later duplicate replaces the
  // earlier entry). It never fails as a whole: a failed query, whatever went
  // wrong in it (running out of memory included), is reported in its own
  // response. Each query's frames may take sdk::backend::MaxQueryFrameBytes,
  // and all of the call's sdk::backend::MaxAnswerFrameBytes (a repeated
  // RefID's earlier frames no longer count); a query past either bound gets
  // an error instead of frames, as does every later one once the call's
  // bound is used up.
  sdk::Result<sdk::backend::QueryDataResponse> QueryData(
      const sdk::backend::CallContext& ctx, const sdk::backend::QueryDataRequest& req) const override;

 private:
  // query answers one data query of req (defined in query.cc); its frames
  // may take at most frameBytes (as sdk::data::ArrowFileSizeBound counts
  // them).
  sdk::backend::DataResponse query(const sdk::backend::CallContext& ctx,
                                   const sdk::backend::QueryDataRequest& req,
                                   const sdk::backend::DataQuery& q, uint64_t frameBytes) const;

  // exchangeOptions gives the connection for one call: the settings' own,
  // and the signed-in user's identity from the call's headers when the
  // settings forward it.
  sdk::httpclient::Options exchangeOptions(
      const std::map<std::string, std::string>& callHeaders) const;

  // The settings' URL, the asset server's base.
  const std::string baseURL;
  // How every exchange reaches the asset server, read from settings; when
  // settingsFault is not empty the settings are unusable and no exchange is
  // made.
  sdk::httpclient::Options connection;
  bool forwardIdentity = false;
  // Whether queries write the diagnostic dumps (jsonData.diagnosticDumps).
  bool dumps = true;
  std::string settingsFault;
};

// wipe overwrites a secret's bytes and empties it; wipeSecrets does so for
// every secret of exchange options.
void wipe(std::string* secret);
void wipeSecrets(sdk::httpclient::Options* opts);

// NewDatasource makes the instance for one data source from a copy of its
// settings. It never fails and does no input or output.
sdk::Result<std::unique_ptr<sdk::backend::Instance>> NewDatasource(
    const sdk::backend::DataSourceInstanceSettings& settings);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_DATASOURCE_H_
