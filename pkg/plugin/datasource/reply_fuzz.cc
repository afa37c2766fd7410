// Fuzz target: any reply body through both decoders and on to the host's
// wire form, as the serving layer encodes it. The frames must be well formed
// (fields of equal length), their Arrow files within the size the bounds
// count with, and every text the host receives valid UTF-8; also with the
// point rules and state names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/plugin/datasource/events.h"
#include "pkg/plugin/datasource/timeseries.h"
#include "sdk/backend/convert.h"
#include "sdk/data/arrow.h"
#include "sdk/json/utf8.h"

namespace {

void check(sdk::backend::DataResponse response) {
  uint64_t bound = 0;
  for (const sdk::data::Frame& frame : response.Frames) {
    for (const sdk::data::Field& field : frame.Fields) {
      if (field.Len() != frame.Rows()) std::abort();
    }
    bound += sdk::data::ArrowFileSizeBound(frame);
  }
  if (bound > sdk::backend::MaxQueryFrameBytes) std::abort();
  sdk::backend::QueryDataResponse answer;
  answer.Responses["A"] = std::move(response);
  pluginv2::QueryDataResponse wire;
  sdk::backend::ToProto(std::move(answer), &wire);
  const pluginv2::DataResponse& r = wire.responses().at("A");
  if (!sdk::json::ValidUTF8(r.error())) std::abort();
  uint64_t encoded = 0;
  for (const std::string& frame : r.frames()) encoded += frame.size();
  if (encoded > bound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(plugin::TimeSeriesQuery(body, sdk::backend::DataResponse()));
  // The point rules and state names over a range that the reply's points
  // may lie in, before or after.
  plugin::seriesShape shape;
  shape.MaxPoints = 3;
  shape.FromMs = 0;
  shape.ToMs = 10000;
  shape.StateNames = true;
  for (plugin::pointRule rule : {plugin::pointRule::Fit, plugin::pointRule::Changes}) {
    shape.Points = rule;
    check(plugin::TimeSeriesQuery(body, sdk::backend::DataResponse(),
                                  sdk::backend::MaxQueryFrameBytes, shape));
  }
  check(plugin::EventQuery(body, sdk::backend::DataResponse()));
  return 0;
}
