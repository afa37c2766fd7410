// Memory under concurrent hostile replies: the plug-in executable, started
// as the host starts it, gets eight QueryData calls at once, each answered by
// a gzip reply of about 1 MiB on the wire that expands to 1 GiB, past the
// bound for one reply body, and then a ninth query while the eight still
// run, whose reply is large (32 MiB of JSON) but sound. What the benchmark
// reports:
//   peak_MB     the plug-in's high-water mark of resident memory (VmHWM)
//   failed_502  how many of the eight failed with status 502 (all should)
//   ninth_ok    1 when the ninth query got its frame, 0 otherwise
//   ninth_ms    how long the ninth took
//   budget_MB   the reply budget in force
// BM_ConcurrentExpandingReplies/derived runs with the budget derived from
// this machine's memory; /board_1GiB with the budget a board of 1 GiB
// derives (GF_PLUGIN_REPLY_MEMORY_MIB=128, which also makes one body's bound
// 128 MiB); /unbounded sets GF_PLUGIN_REPLY_MEMORY_MIB so high that only the
// bound of one body applies, as before there was a budget.
// BM_CachedInstances reports instances_MB, what 3,000 cached data sources
// with 20 KB of jsonData each add to the plug-in's resident memory.
// The target: every one of the eight fails with 502 and the peak stays
// below 600 MiB with the derived budget.
//
// REPLY_MEMORY_BENCH_PLUGIN names another plug-in program to start, e.g. the
// armhf build's emulator script (build/linux-arm/pkg/gpx_velmobinary_linux_arm.run):
// the peak is then the emulator's, guest memory and the emulator's own
// together.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_request.h"
#include "sdk/backend/hostclient/host_client.h"
#include "sdk/base/memory_limits.h"
#include "sdk/testing/http_server.h"

namespace {

using sdk::backend::hostclient::PluginProcess;
using sdk::backend::hostclient::StartOptions;

constexpr int kExpanding = 8;
constexpr double kPeakTargetMB = 600;

// gzipOfZeros is a gzip text that expands to `expanded` zero bytes,
// compressed piece by piece (the expanded text is never held).
std::string gzipOfZeros(std::size_t expanded) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  const std::string piece(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t done = 0; done < expanded;) {
    const std::size_t n = std::min(piece.size(), expanded - done);
    done += n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = done == expanded ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return out;
}

const std::string& expandingReply() {
  static const std::string gz = gzipOfZeros(std::size_t{1} << 30);
  return gz;
}

// The ninth query's reply: large but sound, a channel of about 32 MiB of
// JSON (1.1 million points), gzip-coded as an asset server would send it.
constexpr std::size_t kNinthBytes = std::size_t{32} << 20;

const std::string& ninthReply() {
  static const std::string gz = [] {
    std::string body = R"([{"Target":"Boiler 1 temperature","Datapoints":[)";
    body.reserve(kNinthBytes + 4096);
    for (int64_t i = 0; body.size() < kNinthBytes; ++i) {
      body += (i ? "," : "") + std::string(R"({"T":)") + std::to_string(1718000000000 + i * 1000) +
              R"(,"V":)" + std::to_string(20 + i % 7) + "}";
    }
    body += R"(],"Unit":"°C"}])";
    return sdk::testing::Gzip(body);
  }();
  return gz;
}

sdk::testing::HttpServer& assetServer() {
  static auto gz = std::make_shared<const std::string>(expandingReply());
  static auto ninth = std::make_shared<const std::string>(ninthReply());
  static std::unique_ptr<sdk::testing::HttpServer> server = [] {
    auto s = sdk::testing::HttpServer::Start([](const sdk::testing::Request& r) {
      if (r.Body.find("expanding") != std::string::npos) {
        return sdk::testing::Reply::Shared(200, gz, {{"Content-Encoding", "gzip"}});
      }
      return sdk::testing::Reply::Shared(200, ninth, {{"Content-Encoding", "gzip"}});
    });
    if (!s.Ok()) {
      std::fprintf(stderr, "asset server: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    return std::move(s).value();
  }();
  return *server;
}

// statusFieldKB reads a "Vm...:" line of a process's status in KiB; -1 if
// it cannot.
long long statusFieldKB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}
long long highWaterKB(pid_t pid) { return statusFieldKB(pid, "VmHWM:"); }
long long residentKB(pid_t pid) { return statusFieldKB(pid, "VmRSS:"); }

// budgetFromLog reads the reply budget the plug-in announced in its
// "Memory limits" log entry (it may plan for less memory than this process
// does: a 32-bit build, another control group); -1 when it is not there.
double budgetFromLog(const std::string& log) {
  const std::string key = "\"replyBudgetMiB\":";
  const std::size_t at = log.find(key);
  return at == std::string::npos ? -1 : std::atof(log.c_str() + at + key.size());
}

struct answer {
  int status = 0;
  bool frames = false;
  std::string error;
  double ms = 0;
};

answer queryOnce(PluginProcess* proc, const char* text) {
  const pluginv2::QueryDataRequest req =
      bench::QueryRequest(assetServer().URL(), R"({"diagnosticDumps":false})",
                          std::string(R"({"QueryStyle":"Trend","QueryText":")") + text + "\"}",
                          1718000000000);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::QueryDataResponse resp;
  const auto t0 = std::chrono::steady_clock::now();
  const grpc::Status st = proc->Data().QueryData(&ctx, req, &resp);
  answer a;
  a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) {
    a.error = "QueryData: " + st.error_message();
    return a;
  }
  const auto it = resp.responses().find("A");
  if (it == resp.responses().end()) {
    a.error = "no response A";
    return a;
  }
  a.status = it->second.status() == 0 ? 200 : it->second.status();
  a.frames = it->second.frames_size() > 0;
  a.error = it->second.error();
  return a;
}

// scratchPlugin starts the plug-in in a scratch directory of its own, with
// GF_PLUGIN_REPLY_MEMORY_MIB set to budgetMiB (removed when null), and stops
// it and removes the directory at the end; proc is null (and error says why)
// when it did not start.
struct scratchPlugin {
  explicit scratchPlugin(const char* budgetMiB) {
    char tmpl[] = "/tmp/reply-memory-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      error = "no scratch directory";
      return;
    }
    dir = tmpl;
    StartOptions opts;
    const char* other = std::getenv("REPLY_MEMORY_BENCH_PLUGIN");
    opts.Executable = other != nullptr && *other != '\0' ? other : PLUGIN_EXECUTABLE_PATH;
    opts.WorkingDirectory = dir;
    opts.HandshakeTimeout = std::chrono::milliseconds(20000);
    opts.Env[sdk::kReplyMemoryEnv] =
        budgetMiB != nullptr ? std::optional<std::string>(budgetMiB) : std::nullopt;
    auto started = PluginProcess::Start(opts);
    if (!started.Ok()) {
      error = started.error().Message();
      return;
    }
    proc = std::move(started).value();
  }
  ~scratchPlugin() {
    if (proc != nullptr) {
      proc->Shutdown().ok();
      if (!proc->Wait(std::chrono::milliseconds(3000)).Ok()) proc->Kill();
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  scratchPlugin(const scratchPlugin&) = delete;
  scratchPlugin& operator=(const scratchPlugin&) = delete;

  std::string dir;
  std::unique_ptr<PluginProcess> proc;
  std::string error;
};

struct figures {
  double peakMB = 0, budgetMB = 0, ninthMs = 0;
  int failed502 = 0, ninthStatus = 0;
  bool ninthFrames = false, measured = false;
  std::string firstError, ninthError;
};
// The runs: the budget each sets (0: derived, no variable) and its name.
struct run {
  const char* name;
  const char* budgetMiB;
};
const run kRuns[] = {{"derived", nullptr}, {"board_1GiB", "128"}, {"unbounded", "100000"}};
figures gFigures[3];

void BM_ConcurrentExpandingReplies(benchmark::State& state, int which) {
  const run& r = kRuns[which];
  expandingReply();
  ninthReply();
  figures f;
  for (auto _ : state) {
    scratchPlugin plugin(r.budgetMiB);
    if (plugin.proc == nullptr) {
      state.SkipWithError(plugin.error.c_str());
      return;
    }
    PluginProcess* p = plugin.proc.get();
    std::vector<std::future<answer>> eight;
    for (int i = 0; i < kExpanding; ++i) {
      eight.push_back(std::async(std::launch::async, [p] { return queryOnce(p, "expanding"); }));
    }
    // The ninth starts while the eight take in their replies.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::future<answer> ninth =
        std::async(std::launch::async, [p] { return queryOnce(p, "large"); });
    f = figures{};
    for (auto& e : eight) {
      const answer a = e.get();
      if (a.status == 502) ++f.failed502;
      if (f.firstError.empty()) f.firstError = a.error;
    }
    const answer a9 = ninth.get();
    f.ninthStatus = a9.status;
    f.ninthFrames = a9.frames;
    f.ninthMs = a9.ms;
    f.ninthError = a9.error;
    f.peakMB = static_cast<double>(highWaterKB(p->Pid())) / 1024;
    f.budgetMB = budgetFromLog(p->Stderr());
  }
  f.measured = true;
  gFigures[which] = f;
  state.counters["peak_MB"] = f.peakMB;
  state.counters["failed_502"] = f.failed502;
  state.counters["ninth_ok"] = f.ninthFrames && f.ninthStatus == 200 ? 1 : 0;
  state.counters["ninth_ms"] = f.ninthMs;
  state.counters["budget_MB"] = f.budgetMB;
}
BENCHMARK_CAPTURE(BM_ConcurrentExpandingReplies, derived, 0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConcurrentExpandingReplies, board_1GiB, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConcurrentExpandingReplies, unbounded, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// BM_CachedInstances: the memory 3,000 cached data sources take, each with
// 20 KB of jsonData and a password, made by one health check each (the
// instance keeps only what it needs of its settings).
constexpr int kDataSources = 3000;
double gInstancesMB = -1;

void BM_CachedInstances(benchmark::State& state) {
  const std::string jsonData = R"({"note":")" + std::string(20000, 'n') + R"("})";
  for (auto _ : state) {
    scratchPlugin plugin(nullptr);
    if (plugin.proc == nullptr) {
      state.SkipWithError(plugin.error.c_str());
      return;
    }
    PluginProcess* p = plugin.proc.get();
    auto health = [&](int id) {
      pluginv2::CheckHealthRequest req;
      auto* s = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
      s->set_id(id);
      s->set_url("http://127.0.0.1:9");
      s->set_lastupdatedms(1);
      s->set_jsondata(jsonData);
      (*s->mutable_decryptedsecurejsondata())["basicAuthPassword"] = "secret-" + std::to_string(id);
      grpc::ClientContext ctx;
      pluginv2::CheckHealthResponse resp;
      return p->Diagnostics().CheckHealth(&ctx, req, &resp).ok();
    };
    health(0);
    const long long idleKB = residentKB(p->Pid());
    for (int id = 1; id <= kDataSources; ++id) {
      if (!health(id)) {
        state.SkipWithError("a health check failed");
        return;
      }
    }
    gInstancesMB = static_cast<double>(residentKB(p->Pid()) - idleKB) / 1024;
  }
  state.counters["instances_MB"] = gInstancesMB;
}
BENCHMARK(BM_CachedInstances)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("gzip reply: %zu bytes on the wire, 1 GiB expanded; memory planned for %.0f MiB\n",
              expandingReply().size(), static_cast<double>(sdk::PlannedMemory() >> 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nEight concurrent expanding gzip replies and a ninth large, sound reply\n");
  for (int i = 0; i < 3; ++i) {
    const figures& f = gFigures[i];
    if (!f.measured) continue;
    std::printf(
        "  %-10s budget %6.0f MiB: peak %7.1f MiB, %d of %d failed with 502%s; ninth: status %d, "
        "%s, %.0f ms%s%s\n",
        kRuns[i].name, f.budgetMB, f.peakMB, f.failed502, kExpanding,
        i == 0 ? (f.peakMB < kPeakTargetMB && f.failed502 == kExpanding ? " (target met)"
                                                                         : " (target MISSED)")
               : "",
        f.ninthStatus, f.ninthFrames ? "frames" : "no frames", f.ninthMs,
        f.ninthError.empty() ? "" : ": ", f.ninthError.c_str());
    if (!f.firstError.empty()) std::printf("            first error: %s\n", f.firstError.c_str());
  }
  if (gInstancesMB >= 0) {
    std::printf("\n%d cached data sources with 20 KB of jsonData each: %.1f MiB\n", kDataSources,
                gInstancesMB);
  }
  return 0;
}
