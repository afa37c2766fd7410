#include "pkg/plugin/datasource/datasource.h"

namespace plugin {

sdk::Result<std::unique_ptr<sdk::backend::Instance>> NewDatasource(
    const sdk::backend::DataSourceInstanceSettings& settings) {
  return std::unique_ptr<sdk::backend::Instance>(std::make_unique<Datasource>(settings));
}

sdk::Result<sdk::backend::CheckHealthResult> Datasource::CheckHealth(
    const sdk::backend::CallContext& /*ctx*/, const sdk::backend::CheckHealthRequest& /*req*/) const {
  return sdk::backend::CheckHealthResult{sdk::backend::HealthStatus::Ok, "Data source is working", ""};
}

sdk::Result<sdk::backend::QueryDataResponse> Datasource::QueryData(
    const sdk::backend::CallContext& ctx, const sdk::backend::QueryDataRequest& req) const {
  sdk::backend::QueryDataResponse answer;
  for (const sdk::backend::DataQuery& q : req.Queries) {
    answer.Responses[q.RefID] = query(ctx, req.PluginContext, q);
  }
  return answer;
}

}  // namespace plugin
