#include "pkg/plugin/datasource/datasource.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "sdk/backend/query_guard.h"
#include "sdk/data/arrow.h"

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
  // What the frames filed so far take (as ArrowFileSizeBound counts them),
  // per RefID: a later query with the same RefID replaces its entry.
  std::map<std::string, uint64_t> taken;
  uint64_t total = 0;
  for (const sdk::backend::DataQuery& q : req.Queries) {
    if (auto it = taken.find(q.RefID); it != taken.end()) {
      total -= it->second;
      taken.erase(it);
    }
    const uint64_t budget = std::min(sdk::backend::MaxQueryFrameBytes,
                                     sdk::backend::MaxAnswerFrameBytes - total);
    sdk::backend::DataResponse response =
        sdk::backend::GuardQuery([&] { return query(ctx, req.PluginContext, q, budget); });
    uint64_t bytes = 0;
    for (const sdk::data::Frame& frame : response.Frames) bytes += sdk::data::ArrowFileSizeBound(frame);
    taken[q.RefID] = bytes;
    total += bytes;
    answer.Responses[q.RefID] = std::move(response);
  }
  return answer;
}

}  // namespace plugin
