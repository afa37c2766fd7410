// Encoding speed of the two frame shapes the plug-in returns: a query of 100
// channels with 10,000 points each, and one event frame of 100,000 rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/data/arrow.h"

namespace sdk::data {
namespace {

Frame timeSeries(std::size_t rows, int channel) {
  TimeValues t;
  std::vector<double> v;
  t.Nanos.reserve(rows);
  v.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    t.Nanos.push_back((1'700'000'000'000 + static_cast<int64_t>(i) * 1000) * 1'000'000);
    v.push_back(static_cast<double>(i % 1000) * 0.5);
  }
  FieldConfig c;
  c.Unit = "kWh";
  c.Thresholds = ThresholdsConfig{ThresholdsMode::Absolute, {{0, "", "Normal"}, {10, "red", "High"}}};
  const std::string name = "channel " + std::to_string(channel);
  c.DisplayNameFromDS = name;
  Frame f;
  f.Name = "results";
  f.RefID = "A";
  f.Meta = FrameMeta{"timeseries-multi", {0, 1}};
  f.Fields.push_back({"time", std::move(t), std::nullopt, std::nullopt});
  f.Fields.push_back({name, std::move(v), std::map<std::string, std::string>{{"channel", name}}, c});
  return f;
}

Frame events(std::size_t rows) {
  TimeValues time, end;
  StringValues text, tags;
  for (std::size_t i = 0; i < rows; ++i) {
    time.Nanos.push_back(static_cast<int64_t>(i) * 60'000'000'000);
    end.Nanos.push_back(static_cast<int64_t>(i) * 60'000'000'000 + 30'000'000'000);
    text.Append("Pump " + std::to_string(i % 17) + " stopped after pressure alarm");
    tags.Append("pump,alarm,site-" + std::to_string(i % 5));
  }
  return NewFrame("results", {NewField("time", time), NewField("start", std::move(time)),
                              NewField("end", std::move(end)), NewField("text", std::move(text)),
                              NewField("tags", std::move(tags))});
}

void encodeAll(benchmark::State& state, const std::vector<Frame>& frames) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const Frame& f : frames) {
      Result<std::string> r = MarshalArrow(f);
      if (!r.Ok()) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      bytes += static_cast<int64_t>(r->size());
      benchmark::DoNotOptimize(r->data());
    }
  }
  state.SetBytesProcessed(bytes);
}

void BM_TimeSeries100Frames10kRows(benchmark::State& state) {
  std::vector<Frame> frames;
  for (int c = 0; c < 100; ++c) frames.push_back(timeSeries(10'000, c));
  encodeAll(state, frames);
}
BENCHMARK(BM_TimeSeries100Frames10kRows)->Unit(benchmark::kMillisecond);

void BM_Events100kRows(benchmark::State& state) {
  std::vector<Frame> frames;
  frames.push_back(events(100'000));
  encodeAll(state, frames);
}
BENCHMARK(BM_Events100kRows)->Unit(benchmark::kMillisecond);

void BM_EmptyTimeSeries(benchmark::State& state) {
  std::vector<Frame> frames;
  frames.push_back(timeSeries(0, 1));
  encodeAll(state, frames);
}
BENCHMARK(BM_EmptyTimeSeries);

}  // namespace
}  // namespace sdk::data

BENCHMARK_MAIN();
