// Records shaped like the asset server's replies, shared by the JSON reader
// and writer tests and the decode benchmark.
#ifndef SDK_JSON_RECORDS_TEST_UTIL_H_
#define SDK_JSON_RECORDS_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/json/fields.h"

namespace sdk::json::testrecords {

struct ResultData {
  int64_t T = 0;
  float V = 0;
};
SDK_JSON_FIELDS(ResultData, T, V);

struct ResultChannel {
  std::string Refid, Target, Unit;
  float Min = 0;
  float Max = 0;
  int16_t Places = 0;
  std::map<int32_t, std::string> Map, Colours;
  std::vector<ResultData> Datapoints;
};
SDK_JSON_FIELDS(ResultChannel, Refid, Target, Unit, Min, Max, Places, Map, Colours, Datapoints);

struct EventData {
  int64_t AlertID = 0;
  int64_t Time = 0;
  int64_t TimeEnd = 0;
  std::string_view Text, Tags;  // kept in the TextArena the reply is read with
};
SDK_JSON_FIELDS(EventData, AlertID, Time, TimeEnd, Text, Tags);

// The query editor's model, as the data source reads it.
struct queryModel {
  std::string QueryStyle, QueryProperty, QueryText, QueryAsset, QueryContext, RefId;
  int32_t MaxDataPoints = 0;
  int32_t IntervalMs = 0;
};
SDK_JSON_FIELDS(queryModel, QueryStyle, QueryProperty, QueryText, QueryAsset, QueryContext, RefId,
                MaxDataPoints, IntervalMs);

}  // namespace sdk::json::testrecords

#endif  // SDK_JSON_RECORDS_TEST_UTIL_H_
