#include "pkg/plugin/datasource/timeseries.h"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/instant.h"
#include "pkg/plugin/datasource/points.h"
#include "pkg/plugin/datasource/reply.h"
#include "sdk/data/arrow.h"
#include "sdk/data/frame.h"

namespace plugin {
namespace {

// stateMappings gives a value mapping per state of the channel, in
// ascending order of value: the value to the state's name, in the state's
// colour where the channel has one.
std::vector<sdk::data::ValueMapping> stateMappings(const ResultChannel& channel) {
  std::vector<sdk::data::ValueMapping> mappings;
  mappings.reserve(channel.Map.size());
  uint32_t index = 0;
  for (const auto& [key, state] : channel.Map) {
    sdk::data::ValueMapping m;
    m.Value = std::to_string(key);
    m.Text = state;
    if (auto colour = channel.Colours.find(key); colour != channel.Colours.end()) {
      m.Color = colour->second;
    }
    m.Index = index++;
    mappings.push_back(std::move(m));
  }
  return mappings;
}

// The value field's configuration: the unit, and one threshold step per
// state, in ascending order of value so that panels colour the same way on
// every refresh; with stateNames also the states' value mappings.
sdk::data::FieldConfig fieldConfig(ResultChannel& channel, bool stateNames) {
  sdk::data::FieldConfig config;
  config.Unit = std::move(channel.Unit);
  if (stateNames) config.Mappings = stateMappings(channel);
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

// The value field's labels: the channel's name, and from the second channel
// of the same name in a reply on, which one of them it is ("2", "3", ...), so
// that every series of a query's answer has labels of its own, and the same
// ones on every refresh while the asset server keeps its order.
std::map<std::string, std::string> channelLabels(const std::string& target,
                                                 std::size_t occurrence) {
  std::map<std::string, std::string> labels{{std::string(kChannelLabel), target}};
  if (occurrence > 1) labels.emplace(std::string(kOccurrenceLabel), std::to_string(occurrence));
  return labels;
}

// pickPoints applies the query's point rule to a channel's points.
void pickPoints(std::vector<ResultData>* points, const seriesShape& shape) {
  switch (shape.Points) {
    case pointRule::All:
      return;
    case pointRule::Fit:
      return FitPoints(points, shape.MaxPoints, shape.FromMs, shape.ToMs);
    case pointRule::Changes:
      return KeepChanges(points);
  }
}

// channelFrame makes the frame of a channel, the occurrence-th of its name
// in the reply, of the points the shape picks. The values go out as 64-bit
// floats (each the exact value of the 32-bit float read): the host's
// expressions and alert rules take those as they are, keeping the field's
// configuration, and read a channel without points as an empty series.
sdk::data::Frame channelFrame(ResultChannel& channel, std::size_t occurrence,
                              const seriesShape& shape) {
  pickPoints(&channel.Datapoints, shape);
  const std::size_t n = channel.Datapoints.size();
  sdk::data::TimeValues times;
  times.Nanos.resize(n);
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    times.Nanos[i] = nanosFromMillis(channel.Datapoints[i].T);
    values[i] = static_cast<double>(channel.Datapoints[i].V);
  }
  // The points are copied into columns; give their memory back at once.
  std::vector<ResultData>().swap(channel.Datapoints);

  sdk::data::Field value;
  value.Labels = channelLabels(channel.Target, occurrence);
  value.Config = fieldConfig(channel, shape.StateNames);
  value.Config->DisplayNameFromDS = channel.Target;
  value.Name = std::move(channel.Target);
  value.Values = std::move(values);

  sdk::data::Frame frame;
  frame.Name = "results";
  // Marked as a series of the multi-frame form, so that hosts with the
  // typed reading of frames in their expressions name each series after its
  // channel rather than after the frame.
  frame.Meta = sdk::data::FrameMeta{std::string(sdk::data::FrameTypeTimeSeriesMulti), {0, 1}};
  frame.Fields.reserve(2);
  frame.Fields.push_back(sdk::data::Field{"time", std::move(times), std::nullopt, std::nullopt});
  frame.Fields.push_back(std::move(value));
  return frame;
}

// The least a channel's frame can take: no points, no unit, no states.
uint64_t emptyChannelBytes() {
  static const uint64_t bytes = [] {
    ResultChannel none;
    return sdk::data::ArrowFileSizeBound(channelFrame(none, 1, seriesShape()));
  }();
  return bytes;
}

sdk::backend::DataResponse timeSeriesQuery(const replyInput& in, sdk::backend::DataResponse response,
                                           uint64_t maxFrameBytes, const seriesShape& shape) {
  const frameBudget budget{maxFrameBytes};
  const std::size_t framesBefore = response.Frames.size();
  // Many small channels cost far more as frames than as JSON: no more are
  // kept than could have a frame each, and more are refused from their
  // count alone.
  const elementCost cost{0, emptyChannelBytes(), "channel", "channels"};
  std::vector<ResultChannel> channels;
  if (!decodeWithin(in, cost, budget, &channels, &response)) return response;
  response.Frames.reserve(response.Frames.size() + channels.size());
  uint64_t used = 0;
  // How often each name has come so far, for the labels of repeated names.
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    const std::size_t occurrence = ++seen[channels[i].Target];
    sdk::data::Frame frame = channelFrame(channels[i], occurrence, shape);
    used += sdk::data::ArrowFileSizeBound(frame);
    if (used > maxFrameBytes) {
      // What the remaining channels need at the least, for the message.
      const uint64_t rest = uint64_t{channels.size() - i - 1} * emptyChannelBytes();
      setTooLarge(&response, framesBefore, countText(channels.size(), cost.One, cost.Many),
                  used + rest, budget);
      return response;
    }
    response.Frames.push_back(std::move(frame));
  }
  return response;
}

}  // namespace

sdk::backend::DataResponse TimeSeriesQuery(std::string_view body,
                                           sdk::backend::DataResponse response,
                                           uint64_t maxFrameBytes, const seriesShape& shape) {
  return timeSeriesQuery(replyInput{body, nullptr, replyDump::Skip}, std::move(response),
                         maxFrameBytes, shape);
}

sdk::backend::DataResponse TimeSeriesQuery(sdk::httpclient::ReplyBody body,
                                           sdk::backend::DataResponse response,
                                           uint64_t maxFrameBytes, replyDump dumpReply,
                                           const seriesShape& shape) {
  return timeSeriesQuery(replyInput{body.view(), &body, dumpReply}, std::move(response),
                         maxFrameBytes, shape);
}

}  // namespace plugin
