// Decode speed of reply bodies. The bodies are generated here, the same
// every run: channel replies (100 channels of 10,000 points, about 33 MB)
// and event replies (100,000 events, about 15 MB) shaped like an asset
// server's. JSON_BENCH_CHANNELS and JSON_BENCH_EVENTS may name files to
// decode instead (e.g. ones written by the team's reference generator).
//
// "MB/s" counts 10^6 bytes of input per second.
//
// BM_VersusSimdjson/<shape> times our reader and simdjson's On-Demand API
// (every member read, see simdjson_reference_bench_util.h) on the same body
// in the same iterations, alternating which goes first, and reports the
// medians and their ratio (ours / simdjson, in MB/s; target 0.7 or more).
//
// The allocator keeps freed memory for reuse, as it does in the plug-in
// (sdk::backend::KeepFreedMemory), so a decode into fresh lists reuses what
// the previous one freed instead of taking fresh pages from the system.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/backend/heap_keeper.h"
#include "sdk/json/fields.h"
#include "sdk/json/records_test_util.h"
#include "sdk/json/reader.h"
#include "sdk/json/writer.h"
#ifdef JSON_BENCH_SIMDJSON
#include "sdk/json/simdjson_reference_bench_util.h"
#endif

namespace {

using sdk::json::testrecords::ResultChannel;
using sdk::json::testrecords::ResultData;
using sdk::json::testrecords::EventData;

// Both bodies start here, in milliseconds. The last generated event starts 99,999 * 37,000 ms
// later, at 1721699963000, so every timestamp still has 13 digits.
constexpr int64_t kStartMs = 1718000000000;

// All channels draw from one generator with a fixed seed, so a channel's values depend on every
// draw before it, and adding or reordering a draw changes the rest of the body. The standard fixes
// the output of mt19937 but not of the distributions, so another standard library may give other
// numbers.
std::string channelBody(int channels, int points) {
  std::mt19937 rng(7);
  std::normal_distribution<float> step(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const char* names[] = {"Temperature", "Pressure", "Flow", "Speed", "Leakage", "Vibration"};
  const char* units[] = {"\u00b0C", "kPa", "m\u00b3/h", "rpm", "A", "mm/s"};
  const float bases[] = {21.5f, 101.325f, 48.0f, 1480.0f, 2.5e-7f, 0.0f};
  const float spreads[] = {0.35f, 0.05f, 1.5f, 4.0f, 3e-8f, 0.3f};
  std::vector<ResultChannel> body(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    ResultChannel& ch = body[static_cast<std::size_t>(c)];
    // Indexes the four tables above, which must keep six entries each. Channel 7 is of kind 1:
    // "Pressure" in kPa, with Refid "H".
    const int kind = c % 6;
    ch.Refid = std::string(1, static_cast<char>('A' + c % 26));
    // The quotes in the name have to be escaped in JSON, so reading a Target includes unescaping.
    ch.Target = std::string("Works B/Tank \"East\"/") + names[kind];
    ch.Unit = units[kind];
    ch.Min = bases[kind] - 10 * spreads[kind];
    ch.Max = bases[kind] + 10 * spreads[kind];
    ch.Places = 2;
    ch.Map = {{-1, "Fault"}, {0, "Stopped"}, {1, "Running"}, {10, "High"}};
    ch.Colours = {{-1, "#C4162A"}, {0, "#8AB8FF"}, {1, "#73BF69"}};
    float v = bases[kind];
    int64_t t = kStartMs;
    ch.Datapoints.reserve(static_cast<std::size_t>(points));
    for (int i = 0; i < points; ++i) {
      // A random walk pulled back by 1% of its distance from the base at each step, so it does not
      // drift away however many points are asked for. It settles to a deviation of about 7
      // spreads, for Temperature about 2.5 around 21.5.
      v += spreads[kind] * step(rng) + (bases[kind] - v) * 0.01f;
      // Speed and about 3% of the other points lose their fraction, so short and long numbers are
      // mixed. Only the written value is cut; the walk goes on from v. For kind 3 the || skips the
      // draw, which is part of the fixed sequence.
      const float written =
          kind == 3 || unit(rng) < 0.03f ? static_cast<float>(static_cast<int>(v)) : v;
      ch.Datapoints.push_back({t, written});
      // About 5 gaps of two minutes in 10,000 points; the other points are one second apart.
      t += unit(rng) < 0.0005f ? 120000 : 1000;
    }
  }
  return sdk::json::Marshal(body);
}

std::string eventBody(int events) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 3);
  const char* texts[] = {"High temperature on Pump 1 exceeded 85.5 \u00b0C",
                         "Boiler A tripped: motor overload",
                         "Operator note: \"checked Chiller 3, no fault found\"",
                         "Communication lost with AHU-12 controller"};
  const char* tags[] = {"alarm,temperature", "trip", "note", "comms,network"};
  std::vector<EventData> body;
  body.reserve(static_cast<std::size_t>(events));
  for (int i = 0; i < events; ++i) {
    // pick gives 0 to 3 inclusive, which must stay within both tables.
    const int k = pick(rng);
    // The product needs 64 bits: 99,999 * 37,000 is 3,699,963,000, beyond a 32-bit int.
    const int64_t t = kStartMs + int64_t{i} * 37000;
    body.push_back({100000 + i, t, t + 1000 * (1 + pick(rng)), texts[k], tags[k]});
  }
  return sdk::json::Marshal(body);
}

// An unset or empty variable means the generated body. A file that cannot be opened gives a
// message and an empty text, which Unmarshal refuses, so the decode benchmarks report an error
// instead of a speed.
std::string fromFileOr(const char* env, std::string (*make)()) {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return make();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) std::fprintf(stderr, "%s: cannot read %s\n", env, path);
  return text.str();
}

// Built on the first call and kept until exit. The benchmarks call it before their timed loop, so
// making the body is not measured, and a run that filters them out does not pay for it.
const std::string& channels() {
  static const std::string body =
      fromFileOr("JSON_BENCH_CHANNELS", [] { return channelBody(100, 10000); });
  return body;
}

const std::string& events() {
  static const std::string body = fromFileOr("JSON_BENCH_EVENTS", [] { return eventBody(100000); });
  return body;
}

template <typename T>
void decode(benchmark::State& state, const std::string& body) {
  std::size_t records = 0;
  for (auto _ : state) {
    // A fresh target each time, as every query gets.
    std::vector<T> out;
    // The list and the arena end with each iteration, so freeing them is part of the time here,
    // unlike in versus().
    sdk::json::TextArena texts;
    const sdk::Error err = sdk::json::Unmarshal(body, &out, &texts);
    if (!err.Ok()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    records = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // The library multiplies this by the iterations and divides by the time, giving bytes per
  // second, which it prints with a decimal prefix. The counter of the same name in versus() is
  // already divided by 10^6.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(body.size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["records"] = static_cast<double>(records);
}

void BM_DecodeChannels(benchmark::State& state) { decode<ResultChannel>(state, channels()); }
BENCHMARK(BM_DecodeChannels)->Unit(benchmark::kMillisecond);

void BM_DecodeEvents(benchmark::State& state) { decode<EventData>(state, events()); }
BENCHMARK(BM_DecodeEvents)->Unit(benchmark::kMillisecond);

// One channel of 100 points: the per-call costs of a small reply.
void BM_DecodeSmallReply(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for an
  // iteration count.
  static const std::string body = channelBody(1, 100);
  decode<ResultChannel>(state, body);
}
BENCHMARK(BM_DecodeSmallReply);

void BM_EncodeChannels(benchmark::State& state) {
  std::vector<ResultChannel> body;
  if (!sdk::json::Unmarshal(channels(), &body).Ok()) {
    state.SkipWithError("cannot decode the channel body");
    return;
  }
  std::string out;
  for (auto _ : state) {
    // AppendJSON adds to the end, so without this the text would grow with each iteration. The
    // capacity stays, so later iterations write into storage already there.
    out.clear();
    sdk::json::AppendJSON(&out, body);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(out.size()),
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeChannels)->Unit(benchmark::kMillisecond);

#ifdef JSON_BENCH_SIMDJSON
constexpr double kVersusTarget = 0.7;

struct versusResult {
  double oursMBs = 0, simdjsonMBs = 0;
  bool measured = false;
};
// Channels at 0, events at 1. versus() fills an entry and printVersus() reads it after all runs; a
// repeated run overwrites the earlier figures.
versusResult gVersus[2];

// Takes a copy because it sorts. {3, 1, 2} gives 2 and {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

template <typename T>
void versus(benchmark::State& state, const std::string& body, bool isEvents) {
  using clock = std::chrono::steady_clock;
  // simdjson needs spare bytes after the text, so it gets a padded copy, made before any clock
  // starts. The parser and columns serve every reference call, whereas ours() starts with a new
  // list and arena.
  const simdjson::padded_string padded(body);
  simdjson::ondemand::parser parser;
  sdk::json::benchref::Columns columns;
  const auto ours = [&]() -> double {
    double seconds = 0;
    {
      std::vector<T> out;  // fresh, as every query gets; freed after the clock stops
      sdk::json::TextArena texts;
      const auto t0 = clock::now();
      const sdk::Error err = sdk::json::Unmarshal(body, &out, &texts);
      const auto t1 = clock::now();
      benchmark::DoNotOptimize(out.data());
      if (!err.Ok()) state.SkipWithError(err.Message().c_str());
      seconds = std::chrono::duration<double>(t1 - t0).count();
    }
    return seconds;
  };
  const auto reference = [&]() -> double {
    const auto t0 = clock::now();
    const auto err = isEvents ? sdk::json::benchref::readEvents(parser, padded, columns)
                              : sdk::json::benchref::readChannels(parser, padded, columns);
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(columns.T.data());
    if (err) state.SkipWithError(simdjson::error_message(err));
    return std::chrono::duration<double>(t1 - t0).count();
  };
  ours();  // warm up both, so that neither pays for first-touched memory
  reference();
  std::vector<double> oursSeconds, refSeconds;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (oursFirst) {
      a = ours();
      b = reference();
    } else {
      b = reference();
      a = ours();
    }
    oursFirst = !oursFirst;
    oursSeconds.push_back(a);
    refSeconds.push_back(b);
    // With UseManualTime this is the time the library reports and chooses its iteration count by,
    // so neither simdjson's share nor the freeing of our list counts.
    state.SetIterationTime(a);
  }
  const double mb = static_cast<double>(body.size()) / 1e6;
  versusResult& r = gVersus[isEvents ? 1 : 0];
  // For 33,000,000 bytes, a median of 0.1 s gives 330 MB/s; against 0.08 s for simdjson, 412.5
  // MB/s, the ratio is 0.8.
  r.oursMBs = mb / median(oursSeconds);
  r.simdjsonMBs = mb / median(refSeconds);
  r.measured = true;
  state.counters["MB/s"] = r.oursMBs;
  state.counters["simdjson_MB/s"] = r.simdjsonMBs;
  state.counters["ratio"] = r.oursMBs / r.simdjsonMBs;
}

void BM_VersusSimdjson(benchmark::State& state, bool isEvents) {
  if (isEvents) {
    versus<EventData>(state, events(), true);
  } else {
    versus<ResultChannel>(state, channels(), false);
  }
}
BENCHMARK_CAPTURE(BM_VersusSimdjson, channels, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VersusSimdjson, events, true)->UseManualTime()->Unit(benchmark::kMillisecond);

void printVersus() {
  for (int i = 0; i < 2; ++i) {
    const versusResult& r = gVersus[i];
    // A shape left out by the benchmark filter has no figures, and its ratio would be 0/0.
    if (!r.measured) continue;
    const double ratio = r.oursMBs / r.simdjsonMBs;
    std::printf("%-8s ours %7.1f MB/s, simdjson On-Demand %7.1f MB/s, ours/simdjson %.2f "
                "(target >= %.1f: %s)\n",
                i == 0 ? "channels" : "events", r.oursMBs, r.simdjsonMBs, ratio, kVersusTarget,
                ratio >= kVersusTarget ? "met" : "MISSED");
  }
}
#endif

}  // namespace

// The order matters: the allocator's policy is set before the bodies are built on first use, and
// the summary comes after all runs. A missed target or a refused policy is only printed; the exit
// code stays 0.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left over is a mistake and
  // ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!sdk::backend::KeepFreedMemory()) std::fprintf(stderr, "cannot set the allocator's policy\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef JSON_BENCH_SIMDJSON
  printVersus();
#endif
  return 0;
}
