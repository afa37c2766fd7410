#include "pkg/plugin/datasource/timeseries.h"

#include <utility>

#include "pkg/plugin/datasource/instant.h"
#include "pkg/plugin/datasource/reply.h"
#include "sdk/data/frame.h"

namespace plugin {
namespace {

// The value field's configuration: the unit, and one threshold step per
// state, in ascending order of value so that panels colour the same way on
// every refresh.
sdk::data::FieldConfig fieldConfig(ResultChannel& channel) {
  sdk::data::FieldConfig config;
  config.Unit = std::move(channel.Unit);
  if (!channel.Map.empty()) {
    sdk::data::ThresholdsConfig thresholds;
    thresholds.Mode = sdk::data::ThresholdsMode::Absolute;
    thresholds.Steps.reserve(channel.Map.size());
    for (auto& [key, state] : channel.Map) {  // std::map walks keys in ascending order
      sdk::data::ThresholdStep step;
      step.Value = static_cast<double>(key);
      if (auto colour = channel.Colours.find(key); colour != channel.Colours.end()) {
        step.Color = std::move(colour->second);
      }
      step.State = std::move(state);
      thresholds.Steps.push_back(std::move(step));
    }
    config.Thresholds = std::move(thresholds);
  }
  return config;
}

sdk::data::Frame channelFrame(ResultChannel& channel) {
  const std::size_t n = channel.Datapoints.size();
  sdk::data::TimeValues times;
  times.Nanos.resize(n);
  std::vector<float> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    times.Nanos[i] = nanosFromMillis(channel.Datapoints[i].T);
    values[i] = channel.Datapoints[i].V;
  }
  // The points are copied into columns; give their memory back at once.
  std::vector<ResultData>().swap(channel.Datapoints);

  sdk::data::Field value;
  value.Name = std::move(channel.Target);
  value.Values = std::move(values);
  value.Config = fieldConfig(channel);

  sdk::data::Frame frame;
  frame.Name = "results";
  frame.Fields.reserve(2);
  frame.Fields.push_back(sdk::data::Field{"time", std::move(times), std::nullopt, std::nullopt});
  frame.Fields.push_back(std::move(value));
  return frame;
}

sdk::backend::DataResponse timeSeriesQuery(std::string_view body, sdk::httpclient::ReplyBody* owned,
                                           sdk::backend::DataResponse response) {
  std::vector<ResultChannel> channels;
  decodeReply(body, &channels, &response);
  if (owned != nullptr) owned->Release();
  response.Frames.reserve(response.Frames.size() + channels.size());
  for (ResultChannel& channel : channels) {
    response.Frames.push_back(channelFrame(channel));
  }
  return response;
}

}  // namespace

sdk::backend::DataResponse TimeSeriesQuery(std::string_view body,
                                           sdk::backend::DataResponse response) {
  return timeSeriesQuery(body, nullptr, std::move(response));
}

sdk::backend::DataResponse TimeSeriesQuery(sdk::httpclient::ReplyBody body,
                                           sdk::backend::DataResponse response) {
  const std::string_view bytes = body.view();
  return timeSeriesQuery(bytes, &body, std::move(response));
}

}  // namespace plugin
