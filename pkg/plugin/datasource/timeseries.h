// Time-series replies: one frame per channel, a time field and a value field
// whose configuration carries the channel's unit and state thresholds.
#ifndef PKG_PLUGIN_DATASOURCE_TIMESERIES_H_
#define PKG_PLUGIN_DATASOURCE_TIMESERIES_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "sdk/backend/types.h"
#include "sdk/httpclient/reply_body.h"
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

// The labels of a channel's value field: kChannelLabel holds the channel's
// name (its Target); a channel whose name came before in the same reply also
// has kOccurrenceLabel, "2" for the second of that name, "3" for the third.
inline constexpr std::string_view kChannelLabel = "channel";
inline constexpr std::string_view kOccurrenceLabel = "occurrence";

// Which of a channel's points go into its frame (the query model's Points,
// see points.h): every one; those that draw the same line in the panel
// (Fit); those where the value changes (Changes).
enum class pointRule { All, Fit, Changes };

// seriesShape is what a query asks of its frames beyond the reply itself.
// The zero value gives every point and no value mappings.
struct seriesShape {
  pointRule Points = pointRule::All;
  // For Fit: the panel's width in points (the host's maximum number of
  // data points; 0 for no limit) and the query's time range.
  uint64_t MaxPoints = 0;
  int64_t FromMs = 0;
  int64_t ToMs = 0;
  // Whether the value field of a channel with states also carries value
  // mappings that show each state's name (and colour) for its value.
  bool StateNames = false;
};

// TimeSeriesQuery decodes body as a JSON array of channels and appends one
// frame "results" per channel, in reply order, to response. A frame holds the
// field "time" and the value field, named by the channel's Target, whose
// 64-bit float values are those of the reply read as 32-bit floats; the
// value field carries the labels above and a configuration with the Target as
// display name, the unit and the state thresholds. shape picks the points
// (FitPoints, KeepChanges) and, with StateNames, adds one value mapping per
// state in ascending order of value: the value to the state's name, in the
// state's colour where the channel has one. What decodes is
// used; a member of the wrong kind stays at its zero value. A body that is
// not JSON at all adds no frames and puts an error naming the fault (status
// 502) into the response, after any error it already carried.
//
// The frames may take at most maxFrameBytes (as sdk::data::ArrowFileSizeBound
// counts them); a reply that needs more adds no frames and gets status 502
// with an error naming the size and how to narrow the query. The check runs
// while decoding (from the number of channels: no more are kept than could
// have a frame each) and while frames are built, so memory stays bounded
// too.
sdk::backend::DataResponse TimeSeriesQuery(
    std::string_view body, sdk::backend::DataResponse response,
    uint64_t maxFrameBytes = sdk::backend::MaxQueryFrameBytes, const seriesShape& shape = {});

// TimeSeriesQuery for a body it takes over: the same, and the body's memory
// is given back as soon as it is decoded, before the frames are made, so a
// large reply and its frames are never held at once. With replyDump::Write
// the body also goes to the raw reply dump, written while it is decoded.
sdk::backend::DataResponse TimeSeriesQuery(
    sdk::httpclient::ReplyBody body, sdk::backend::DataResponse response,
    uint64_t maxFrameBytes = sdk::backend::MaxQueryFrameBytes,
    replyDump dumpReply = replyDump::Skip, const seriesShape& shape = {});

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_TIMESERIES_H_
