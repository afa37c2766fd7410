// Time-series replies: one frame per channel, a time field and a value field
// whose configuration carries the channel's unit and state thresholds.
#ifndef PKG_PLUGIN_DATASOURCE_TIMESERIES_H_
#define PKG_PLUGIN_DATASOURCE_TIMESERIES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/types.h"
#include "sdk/json/fields.h"

namespace plugin {

// One point of a channel: T in milliseconds since the epoch, V its value.
struct ResultData {
  int64_t T = 0;
  float V = 0;
};
SDK_JSON_FIELDS(ResultData, T, V);

// One channel of a time-series reply. Refid, Min, Max and Places are read
// and not used.
struct ResultChannel {
  std::string Refid;
  std::string Target;
  std::string Unit;
  float Min = 0;
  float Max = 0;
  int16_t Places = 0;
  std::map<int32_t, std::string> Map;
  std::map<int32_t, std::string> Colours;
  std::vector<ResultData> Datapoints;
};
SDK_JSON_FIELDS(ResultChannel, Refid, Target, Unit, Min, Max, Places, Map, Colours, Datapoints);

// TimeSeriesQuery decodes body as a JSON array of channels and appends one
// frame "results" per channel, in reply order, to response. What decodes is
// used; a member of the wrong kind stays at its zero value. A body that is
// not JSON at all adds no frames and puts an error naming the fault (status
// 502) into the response, after any error it already carried.
sdk::backend::DataResponse TimeSeriesQuery(std::string_view body,
                                           sdk::backend::DataResponse response);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_TIMESERIES_H_
