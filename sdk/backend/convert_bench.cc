// Turning a large query answer into the gRPC reply: one frame of 1M points
// (instants and 64-bit floats), encoded as Arrow and moved into the reply.
#include <benchmark/benchmark.h>

#include "sdk/backend/convert.h"

namespace sdk::backend {
namespace {

QueryDataResponse millionPoints() {
  constexpr std::size_t kPoints = 1000000;
  sdk::data::Frame f;
  f.Name = "channel";
  sdk::data::TimeValues t;
  t.Nanos.resize(kPoints);
  std::vector<double> v(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    t.Nanos[i] = static_cast<int64_t>(1700000000000 + i) * 1000000;
    v[i] = static_cast<double>(i % 1000) * 0.5;
  }
  f.Fields.push_back({"Time", std::move(t), std::nullopt, std::nullopt});
  f.Fields.push_back({"Value", std::move(v), std::nullopt, std::nullopt});
  QueryDataResponse r;
  r.Responses["A"].Frames.push_back(std::move(f));
  return r;
}

void BM_ToProtoMillionPoints(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QueryDataResponse in = millionPoints();
    pluginv2::QueryDataResponse out;
    state.ResumeTiming();
    ToProto(std::move(in), &out);
    bytes = out.responses().at("A").frames(0).size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToProtoMillionPoints)->Unit(benchmark::kMillisecond);

// The same plus the wire serialisation gRPC performs on the reply.
void BM_ToProtoAndSerializeMillionPoints(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    QueryDataResponse in = millionPoints();
    state.ResumeTiming();
    pluginv2::QueryDataResponse out;
    ToProto(std::move(in), &out);
    std::string wire = out.SerializeAsString();
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_ToProtoAndSerializeMillionPoints)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sdk::backend

BENCHMARK_MAIN();
