// query: one data query from the host becomes one exchange with the asset
// server, and the reply becomes the query's frames.
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/plugin/datasource/datasource.h"
#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/events.h"
#include "pkg/plugin/datasource/points.h"
#include "pkg/plugin/datasource/timeseries.h"
#include "sdk/httpclient/client.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "sdk/json/writer.h"

namespace plugin {
namespace {

// What the query editor writes into a query's JSON model. Points (the point
// rule, see pointRuleNamed) and StateNames shape the frames and are not sent
// to the asset server.
struct queryModel {
  std::string QueryStyle;
  std::string QueryProperty;
  std::string QueryText;
  std::string QueryAsset;
  std::string QueryContext;
  std::string RefId;
  int32_t MaxDataPoints = 0;
  int32_t IntervalMs = 0;
  std::string Points;
  bool StateNames = false;
};
SDK_JSON_FIELDS(queryModel, QueryStyle, QueryProperty, QueryText, QueryAsset, QueryContext, RefId,
                MaxDataPoints, IntervalMs, Points, StateNames);

// The request body the asset server reads, members in wire order.
struct requestModel {
  std::string QueryAsset;
  std::string QueryProperty;
  std::string QueryText;
  std::string QueryStyle;
  std::string QueryContext;
  std::string RefId;
  int32_t MaxDataPoints = 0;
  int32_t IntervalMs = 0;
  int64_t Start = 0;
  int64_t End = 0;
};
SDK_JSON_FIELDS(requestModel, QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext, RefId,
                MaxDataPoints, IntervalMs, Start, End);

constexpr std::string_view kQueryPath = "/grafana/api/query2";
constexpr std::string_view kEventsStyle = "Events";

// Whole seconds since the epoch, rounded toward minus infinity.
int64_t floorSeconds(int64_t ms) {
  int64_t s = ms / 1000;
  if (ms % 1000 < 0) --s;
  return s;
}

requestModel buildRequest(queryModel&& qm, const sdk::backend::TimeRange& range) {
  requestModel rm;
  rm.QueryAsset = std::move(qm.QueryAsset);
  rm.QueryProperty = std::move(qm.QueryProperty);
  rm.QueryText = std::move(qm.QueryText);
  rm.QueryStyle = std::move(qm.QueryStyle);
  rm.QueryContext = std::move(qm.QueryContext);
  rm.RefId = std::move(qm.RefId);
  rm.MaxDataPoints = 0;  // read from the model, never forwarded
  rm.IntervalMs = qm.IntervalMs;
  rm.Start = floorSeconds(range.FromMs);
  rm.End = floorSeconds(range.ToMs);
  return rm;
}

}  // namespace

sdk::backend::DataResponse Datasource::query(const sdk::backend::CallContext& ctx,
                                             const sdk::backend::QueryDataRequest& req,
                                             const sdk::backend::DataQuery& q,
                                             uint64_t frameBytes) const {
  queryModel qm;
  if (sdk::Error err = sdk::json::Unmarshal(q.JSON, &qm); !err.Ok()) {
    return sdk::backend::ErrDataResponse(sdk::backend::StatusBadRequest,
                                         "json unmarshal: " + err.Message(),
                                         sdk::backend::ErrorSource::Plugin);
  }
  const bool events = qm.QueryStyle == kEventsStyle;
  // The panel's width in points is the host's, not the model's copy of it.
  seriesShape shape;
  shape.Points = pointRuleNamed(qm.Points);
  shape.MaxPoints = q.MaxDataPoints > 0 ? static_cast<uint64_t>(q.MaxDataPoints) : 0;
  shape.FromMs = q.TimeRange.FromMs;
  shape.ToMs = q.TimeRange.ToMs;
  shape.StateNames = qm.StateNames;
  const std::string body = sdk::json::Marshal(buildRequest(std::move(qm), q.TimeRange));

  std::string url;
  url.reserve(baseURL.size() + kQueryPath.size());
  url.append(baseURL).append(kQueryPath);

  if (!settingsFault.empty()) {
    return sdk::backend::ErrDataResponse(sdk::backend::StatusBadRequest, settingsFault,
                                         sdk::backend::ErrorSource::Plugin);
  }
  sdk::httpclient::Options opts = exchangeOptions(req.Headers);
  opts.Cancelled = [&ctx] { return ctx.Cancelled(); };
  sdk::httpclient::Response reply = sdk::httpclient::Post(url, body, opts);
  wipeSecrets(&opts);  // this call's copy of the secrets and the user's identity

  sdk::backend::DataResponse response;
  if (!reply.Err.Ok()) {
    response.Error = reply.Err.Message();
    response.Status = reply.ErrStatus;
    // A URL or a request header the exchange cannot use, or a failure of the
    // client's own while it read the reply (ErrStatus 500 for all of them),
    // is no fault of the asset server; every other failure (no connection,
    // an error status, a broken or oversized reply, a timeout, the host's
    // cancellation) comes from the asset server or the way to it.
    const bool unsent = reply.Kind == sdk::httpclient::Outcome::InvalidUrl ||
                        reply.Kind == sdk::httpclient::Outcome::InvalidHeader ||
                        reply.ErrStatus == 500;
    response.Source =
        unsent ? sdk::backend::ErrorSource::Plugin : sdk::backend::ErrorSource::Downstream;
  }
  if (!reply.HaveReply) return response;

  // The decoders take the body over, put it into the raw reply dump while
  // they decode it, and give its memory back once decoded. A redirect reply
  // that hit the limit brought no body of its own, and must not wipe out the
  // last one kept.
  const replyDump dump = !dumps                                                 ? replyDump::None
                         : reply.Kind != sdk::httpclient::Outcome::RedirectLimit ? replyDump::Write
                                                                                 : replyDump::Skip;
  if (events) return EventQuery(std::move(reply.Body), std::move(response), frameBytes, dump);
  return TimeSeriesQuery(std::move(reply.Body), std::move(response), frameBytes, dump, shape);
}

}  // namespace plugin
