// QueryData end to end: the plug-in executable started as the host starts it,
// one query sent through gRPC, an asset server on 127.0.0.1 answering with a
// pre-generated reply. Two reply shapes: 100 channels of 10,000 points (about
// 33 MB of JSON) and 100,000 events (about 15 MB).
//
// BM_QueryData/<shape> times, in the same iterations and interleaved:
//   call_ms    the whole QueryData call as the host sees it: the exchange with
//              the asset server, the decode, the frames, the Arrow encoding,
//              the gRPC answer received and parsed by the client;
//   decode_ms  sdk::json::Unmarshal of the same body into the data source's
//              records, in this process;
//   ratio      call_ms / decode_ms (medians of the iterations).
// An untimed first round comes before (first_call_ms): the first large query
// of a process takes all its memory fresh from the system.
// BM_PeakMemory/<shape> starts a fresh plug-in, sends one tiny query, reads
// its resident size (idle), sends the big query and reads its high-water
// mark (peak): mem_ratio = (peak - idle) / reply size. rest_MB is its
// resident size once it has been idle for a while after the big query;
// frames_MB what the answer's frames take on the wire.
// BM_Burst runs one plug-in pinned to 2 cores, one to 4 and one to all the
// cores this process may use, and measures each in turn, round after round:
// a lone panel query (10 channels of 200 points) sent alone 40 times over,
// then a burst of 40 of them sent at once, as a dashboard's panels refresh.
// It reads the plug-in's CPU time (all its threads, user and system) around
// each: burst CPU per query / lone CPU per query is the burst's overhead
// (target 1.25 or less on 4 cores and more). Also the lone call's wall
// time, the threads the idle plug-in keeps, its resident memory after a
// burst once it has given freed memory back, against before the bursts, and
// what the machine alone makes of work done on all those cores at once (the
// panel's decode, in this process, nothing shared).
//
// BM_LongRange/<rule> sends a week of 1 s points for 10 channels (6,048,000
// points, about 200 MB of JSON) as a panel 1,000 points wide would ask for
// it, with the point rule All and Fit: call_ms (wall), plugin_cpu_ms (the
// plug-in's user and system time for the call), frames_MB (the Arrow files
// of the answer). BM_FitCost times the fitting alone on the decoded points
// against the decode of the same reply, per point.
//
// A short summary with the targets follows the benchmark table.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_request.h"
#include "pkg/plugin/datasource/events.h"
#include "pkg/plugin/datasource/points.h"
#include "pkg/plugin/datasource/timeseries.h"
#include "sdk/backend/heap_keeper.h"
#include "sdk/backend/hostclient/host_client.h"
#include "sdk/json/escape.h"
#include "sdk/json/fields.h"
#include "sdk/json/reader.h"
#include "sdk/testing/http_server.h"

namespace {

using sdk::backend::hostclient::PluginProcess;
using sdk::backend::hostclient::StartOptions;

constexpr const char* kExecutable = PLUGIN_EXECUTABLE_PATH;
constexpr int64_t kStartMs = 1718000000000;  // 13-digit epoch milliseconds
constexpr double kCallTarget = 3.0;          // call within 3 x decode
constexpr double kMemoryTarget = 2.5;        // (peak - idle) / reply size
// The long range: a week of 1 s points per channel, a panel of 1,000 points.
constexpr int kWeekChannels = 10;
constexpr int kWeekPoints = 7 * 24 * 3600;
constexpr int64_t kPanelPoints = 1000;
// Longer than the plug-in keeps freed memory for further calls (a second).
constexpr auto kRestAfter = std::chrono::milliseconds(2500);

// ---- Reply bodies, the same on every run ----------------------------------

// appendF32 writes f as the shortest decimal that reads back to the same
// float32: plain notation, an exponent only below 1e-6, whole numbers
// without a fraction.
void appendF32(std::string* out, float f) {
  if (f == 0.0f) {
    out->push_back('0');
    return;
  }
  char buf[64];
  const auto fmt = std::fabs(f) < 1e-6f ? std::chars_format::general : std::chars_format::fixed;
  const auto res = std::to_chars(buf, buf + sizeof buf, f, fmt);
  out->append(buf, res.ptr);
}

void appendInt(std::string* out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

struct channelKind {
  const char* name;
  const char* unit;
  int places;
  double base, spread, step;
  int decimals;  // -1: whole numbers
};

const channelKind kKinds[] = {
    {"Temperature", "\u00b0C", 2, 21.5, 15.0, 0.35, 6},
    {"Outdoor temperature", "\u00b0C", 1, -3.0, 8.0, 0.2, 6},
    {"Pressure", "kPa", 3, 101.325, 2.0, 0.05, 6},
    {"Flow", "m\u00b3/h", 2, 48.0, 20.0, 1.5, 5},
    {"Energy", "kWh", 1, 125000.0, 0.0, 0.0, 2},  // a meter that only goes up
    {"Speed", "rpm", 0, 1480.0, 30.0, 4.0, -1},
    {"Current", "A", 3, 12.0, 6.0, 0.4, 6},
    {"Humidity", "%", 1, 45.0, 20.0, 0.6, 5},
    {"State", "", 0, 1.0, 0.0, 0.0, -1},           // discrete states
    {"Leakage", "A", 9, 2.5e-7, 2.0e-7, 3e-8, 8},  // tiny values, exponent form
    {"Vibration", "mm/s", 4, 0.0, 1.5, 0.3, 7},
};

struct stateSet {
  std::vector<std::pair<int, const char*>> states, colours;
};

const stateSet kStateSets[] = {
    {{{0, "Off"}, {1, "On"}}, {{0, "#808080"}, {1, "#37872D"}}},
    {{{0, "Normal"}, {1, "Warning"}, {2, "Alarm"}}, {{0, "green"}, {1, "#FF9830"}, {2, "red"}}},
    {{{-1, "Fault"}, {0, "Stopped"}, {1, "Running"}, {2, "Maintenance"}},
     {{-1, "#C4162A"}, {0, "#8AB8FF"}, {1, "#73BF69"}, {2, "#FADE2A"}}},
    {{{10, "High"}, {0, "Normal"}}, {{10, "red"}, {0, "#73BF69"}}},
};

const char* const kSites[] = {"North plant", "South plant", "Harbour depot", "Hill station",
                              "Works B"};
const char* const kAssets[] = {"Pump 1",       "Pump 2", "Boiler A",      "Chiller 3",
                               "Compressor 7", "AHU-12", "Tank \"East\"", "Feeder 4/2"};

template <typename T, std::size_t N>
const T& pick(std::mt19937_64& rng, const T (&items)[N]) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

void appendStateMap(std::string* out, const std::vector<std::pair<int, const char*>>& entries) {
  out->push_back('{');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('"');
    appendInt(out, entries[i].first);
    out->append("\":");
    sdk::json::AppendQuoted(out, entries[i].second);
  }
  out->push_back('}');
}

// channelReply is a JSON array of channels shaped like an asset server's.
std::string channelReply(int channels, int points) {
  std::mt19937_64 rng(20240610);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string out;
  out.reserve(static_cast<std::size_t>(channels) * (static_cast<std::size_t>(points) * 34 + 400));
  out.push_back('[');
  for (int idx = 0; idx < channels; ++idx) {
    const channelKind& k = kKinds[static_cast<std::size_t>(idx) % std::size(kKinds)];
    const stateSet& states = kStateSets[static_cast<std::size_t>(idx) % std::size(kStateSets)];
    std::string refid(1, static_cast<char>('A' + idx % 26));
    if (idx >= 26) refid += std::to_string(idx / 26);
    const std::string target =
        std::string(pick(rng, kSites)) + "/" + pick(rng, kAssets) + "/" + k.name;
    const double lo = k.spread != 0 ? k.base - k.spread * 1.5 : k.base;
    const double hi = k.spread != 0 ? k.base + k.spread * 1.5 : (k.base != 0 ? k.base * 2 : 1.0);

    if (idx > 0) out.push_back(',');
    out.append("{\"Refid\":");
    sdk::json::AppendQuoted(&out, refid);
    out.append(",\"Target\":");
    sdk::json::AppendQuoted(&out, target);
    out.append(",\"Unit\":");
    sdk::json::AppendQuoted(&out, k.unit);
    out.append(",\"Min\":");
    appendF32(&out, static_cast<float>(lo));
    out.append(",\"Max\":");
    appendF32(&out, static_cast<float>(hi));
    out.append(",\"Places\":");
    appendInt(&out, k.places);
    out.append(",\"Map\":");
    appendStateMap(&out, states.states);
    out.append(",\"Colours\":");
    appendStateMap(&out, states.colours);
    out.append(",\"Datapoints\":[");

    std::normal_distribution<double> gauss(0.0, k.step > 0 ? k.step : 1.0);
    double v = k.base;
    int64_t t = kStartMs;
    for (int i = 0; i < points; ++i) {
      if (i > 0) out.push_back(',');
      out.append("{\"T\":");
      appendInt(&out, t);
      out.append(",\"V\":");
      if (std::string_view(k.name) == "Energy") {
        v += unit(rng) * 0.9;
        appendF32(&out, static_cast<float>(std::round(v * 100) / 100));
      } else if (std::string_view(k.name) == "State") {
        if (unit(rng) < 0.01)
          v = states
                  .states[static_cast<std::size_t>(unit(rng) * 0.999 *
                                                   static_cast<double>(states.states.size()))]
                  .first;
        appendInt(&out, static_cast<int64_t>(v));
      } else {
        v += gauss(rng);
        v += (k.base - v) * 0.01;  // drift back to the base value
        if (k.decimals < 0) {
          appendInt(&out, std::llround(v));
        } else if (unit(rng) < 0.03) {
          appendF32(&out, static_cast<float>(std::round(v)));  // now and then a whole number
        } else {
          appendF32(&out, static_cast<float>(v));
        }
      }
      out.push_back('}');
      // One second apart; very rarely a gap of a few minutes.
      t += unit(rng) > 0.0005 ? 1000 : 1000 * static_cast<int64_t>(60 + unit(rng) * 540);
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

// eventReply is a JSON array of events; texts have spaces, "°C" and now and
// then escaped quotes.
std::string eventReply(int events) {
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto between = [&rng](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  const char* const tags[] = {"temperature,critical", "pump", "pressure,warning", "comms",
                              "maintenance",          "",     "security,door",    "note,operator"};
  std::string out;
  out.reserve(static_cast<std::size_t>(events) * 160);
  out.push_back('[');
  int64_t t = kStartMs;
  int64_t alert = 900000000 + between(0, 1000);
  for (int i = 0; i < events; ++i) {
    const int64_t kind = between(0, 7);
    const std::string asset = std::string(pick(rng, kSites)) + " " + pick(rng, kAssets);
    std::string x;
    appendF32(&x, static_cast<float>(-10 + unit(rng) * 130));
    const std::string n = std::to_string(between(1, 90));
    std::string text;
    switch (kind) {
      case 0:
        text = "High temperature on " + asset + " exceeded " + x + " \u00b0C";
        break;
      case 1:
        text = asset + " tripped: motor overload";
        break;
      case 2:
        text = "Low suction pressure at " + asset + " (" + x + " kPa)";
        break;
      case 3:
        text = "Communication lost with " + asset + " controller";
        break;
      case 4:
        text = "Scheduled maintenance started on " + asset;
        break;
      case 5:
        text = asset + " returned to normal after " + n + " minutes";
        break;
      case 6:
        text = "Door open alarm, cabinet " + n;
        break;
      default:
        text = "Operator note: \"checked " + asset + ", no fault found\"";
        break;
    }
    t += between(1000, 120000);
    alert += between(1, 5);
    if (i > 0) out.push_back(',');
    out.append("{\"AlertID\":");
    appendInt(&out, alert);
    out.append(",\"Time\":");
    appendInt(&out, t);
    out.append(",\"TimeEnd\":");
    appendInt(&out, t + between(0, 3600000));
    out.append(",\"Text\":");
    sdk::json::AppendQuoted(&out, text);
    out.append(",\"Tags\":");
    sdk::json::AppendQuoted(&out, tags[kind]);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// ---- The asset server and the plug-in --------------------------------------

enum class shape { Channels, Events };

const char* shapeName(shape s) { return s == shape::Channels ? "channels" : "events"; }

// What the asset server reads of a request to choose its reply.
struct assetRequest {
  std::string QueryStyle;
  std::string QueryText;
};
SDK_JSON_FIELDS(assetRequest, QueryStyle, QueryText);

struct replies {
  // Shared with the asset server, which sends them without copying.
  std::shared_ptr<const std::string> channels =
      std::make_shared<const std::string>(channelReply(100, 10000));
  std::shared_ptr<const std::string> events =
      std::make_shared<const std::string>(eventReply(100000));
  std::shared_ptr<const std::string> tiny =
      std::make_shared<const std::string>(channelReply(1, 100));
  // Made on first use: only the long-range benchmarks need it. With
  // QUERYDATA_WEEK_REPLY naming a file (a reply of kWeekChannels channels of
  // kWeekPoints points) that file is the reply.
  std::shared_ptr<const std::string> week() const {
    static const std::shared_ptr<const std::string> body = [] {
      if (const char* path = std::getenv("QUERYDATA_WEEK_REPLY"); path != nullptr && *path != 0) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
          std::fprintf(stderr, "QUERYDATA_WEEK_REPLY: cannot read %s\n", path);
          std::abort();
        }
        return std::make_shared<const std::string>(std::move(text).str());
      }
      return std::make_shared<const std::string>(channelReply(kWeekChannels, kWeekPoints));
    }();
    return body;
  }
  // What a dashboard panel typically asks for.
  std::shared_ptr<const std::string> panel =
      std::make_shared<const std::string>(channelReply(10, 200));

  const std::string& of(shape s) const { return s == shape::Channels ? *channels : *events; }
};

const replies& bodies() {
  static const replies r;
  return r;
}

// The asset server answers QueryText "tiny" with one small channel, "week"
// with the long range, style "Events" with the event reply and anything
// else with the channel reply.
sdk::testing::HttpServer& assetServer() {
  static std::unique_ptr<sdk::testing::HttpServer> server = [] {
    auto s = sdk::testing::HttpServer::Start([](const sdk::testing::Request& req) {
      assetRequest ar;
      if (!sdk::json::Unmarshal(req.Body, &ar).Ok()) return sdk::testing::Reply::Make(400, "");
      if (ar.QueryText == "tiny") return sdk::testing::Reply::Shared(200, bodies().tiny);
      if (ar.QueryText == "week") return sdk::testing::Reply::Shared(200, bodies().week());
      if (ar.QueryText == "panel") return sdk::testing::Reply::Shared(200, bodies().panel);
      return sdk::testing::Reply::Shared(
          200, ar.QueryStyle == "Events" ? bodies().events : bodies().channels);
    });
    if (!s.Ok()) {
      std::fprintf(stderr, "asset server: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return std::move(s).value();
  }();
  return *server;
}

// scratchDir is a fresh directory, removed with its content at the end: the
// plug-in's working directory, where it writes its dump files.
class scratchDir {
 public:
  scratchDir() {
    char tmpl[] = "/tmp/querydata-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~scratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// runningPlugin is one plug-in process with its working directory.
class runningPlugin {
 public:
  // start returns null (after printing why) when the plug-in does not start.
  // With cpus, the process runs on those cores only (it inherits them from
  // the thread that starts it).
  static std::unique_ptr<runningPlugin> start(const cpu_set_t* cpus = nullptr,
                                              const char* executable = kExecutable) {
    auto p = std::unique_ptr<runningPlugin>(new runningPlugin);
    StartOptions opts;
    opts.Executable = executable;
    opts.WorkingDirectory = p->dir_.path();
    opts.HandshakeTimeout = std::chrono::milliseconds(20000);
    cpu_set_t own;
    CPU_ZERO(&own);
    const bool pin = cpus != nullptr && ::sched_getaffinity(0, sizeof own, &own) == 0 &&
                     ::sched_setaffinity(0, sizeof *cpus, cpus) == 0;
    auto proc = PluginProcess::Start(opts);
    if (pin) ::sched_setaffinity(0, sizeof own, &own);
    if (!proc.Ok()) {
      std::fprintf(stderr, "plug-in start: %s\n", proc.error().Message().c_str());
      return nullptr;
    }
    p->proc_ = std::move(proc).value();
    return p;
  }

  ~runningPlugin() {
    if (proc_ == nullptr) return;
    proc_->Shutdown().ok();  // the process may end before it answers
    if (!proc_->Wait(std::chrono::milliseconds(3000)).Ok()) proc_->Kill();
  }

  // query sends one QueryData call with one query "A" whose JSON model is
  // json, over the hour from kStartMs or the range given, with the host's
  // maximum number of data points, and checks the answer: status 200, no
  // error, frames as expected (wantFrames < 0: any number). Returns an empty
  // text or what went wrong.
  std::string query(const std::string& json, int wantFrames, pluginv2::QueryDataResponse* resp,
                    int64_t toMs = kStartMs + 3600000, int64_t maxDataPoints = 0) {
    pluginv2::QueryDataRequest req = bench::QueryRequest(assetServer().URL(), "{}", json, kStartMs);
    auto* q = req.mutable_queries(0);
    q->mutable_timerange()->set_toepochms(toMs);
    q->set_maxdatapoints(maxDataPoints);

    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    const grpc::Status st = proc_->Data().QueryData(&ctx, req, resp);
    if (!st.ok()) return "QueryData: " + st.error_message();
    auto it = resp->responses().find("A");
    if (it == resp->responses().end()) return "no response for A";
    if (!it->second.error().empty() || it->second.status() != 200) {
      return "response A: status " + std::to_string(it->second.status()) + " " + it->second.error();
    }
    if (wantFrames >= 0 && it->second.frames_size() != wantFrames) {
      return "response A: " + std::to_string(it->second.frames_size()) + " frames, want " +
             std::to_string(wantFrames);
    }
    for (const std::string& f : it->second.frames()) {
      if (f.size() < 8 || f.compare(0, 6, "ARROW1") != 0) return "a frame is not an Arrow file";
    }
    return "";
  }

  pid_t pid() const { return proc_->Pid(); }

  // cpuSeconds is the CPU time the process has used so far, all its threads
  // (ended ones too), user and system; negative if it cannot be read.
  double cpuSeconds() const {
    clockid_t clock;
    timespec ts{};
    if (::clock_getcpuclockid(proc_->Pid(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) {
      return -1;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  runningPlugin() = default;
  scratchDir dir_;
  std::unique_ptr<PluginProcess> proc_;
};

const char* modelOf(shape s) {
  return s == shape::Events ? R"({"QueryStyle":"Events","RefId":"A"})"
                            : R"({"QueryStyle":"Trend","QueryAsset":"Works B","RefId":"A"})";
}
constexpr const char* kTinyModel = R"({"QueryStyle":"Trend","QueryText":"tiny"})";
constexpr const char* kPanelModel = R"({"QueryStyle":"Trend","QueryText":"panel"})";
constexpr int kPanelFrames = 10;

int framesOf(shape s) { return s == shape::Channels ? 100 : 1; }

// ---- Figures for the summary -----------------------------------------------

struct timing {
  double callMs = 0, decodeMs = 0, ratio = 0, firstCallMs = 0;
  bool measured = false;
};
struct memory {
  double idleMB = 0, peakMB = 0, restMB = 0, replyMB = 0, ratio = 0;
  bool measured = false;
};
timing gTiming[2];
memory gMemory[2];
struct longRange {
  double callMs = 0, cpuMs = 0, framesMB = 0;
  bool measured = false;
};
longRange gLongRange[2];  // All, Fit
struct fitCost {
  double decodeNs = 0, fitNs = 0;  // per point
  bool measured = false;
};
fitCost gFitCost;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// statusKB reads a "Name:   123 kB" line of /proc/<pid>/status; -1 if absent.
long long statusKB(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      long long kb = -1;
      const char* p = line.data() + name.size() + 1;
      const char* end = line.data() + line.size();
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      std::from_chars(p, end, kb);
      return kb;
    }
  }
  return -1;
}

// cpuSeconds is the user and system time a process has used so far; -1 if
// it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command (which may hold spaces) in parentheses;
  // utime and stime are the 14th and 15th of the whole line.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- Benchmarks -------------------------------------------------------------

// One plug-in for all timing runs, warmed up with a tiny query.
runningPlugin* timingPlugin() {
  static std::unique_ptr<runningPlugin> p = [] {
    auto r = runningPlugin::start();
    pluginv2::QueryDataResponse resp;
    if (r != nullptr) {
      if (std::string err = r->query(kTinyModel, 1, &resp); !err.empty()) {
        std::fprintf(stderr, "warm-up query: %s\n", err.c_str());
        r.reset();
      }
    }
    return r;
  }();
  return p.get();
}

template <typename Record>
double decodeSeconds(const std::string& body, std::size_t wantRecords, std::string* err) {
  std::vector<Record> out;
  sdk::json::TextArena texts;
  const auto t0 = std::chrono::steady_clock::now();
  const sdk::Error decodeErr = sdk::json::Unmarshal(body, &out, &texts);
  const auto t1 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(out.data());
  if (!decodeErr.Ok()) *err = "decode: " + decodeErr.Message();
  if (out.size() != wantRecords) *err = "decode: " + std::to_string(out.size()) + " records";
  return seconds(t1 - t0);
}

void BM_QueryData(benchmark::State& state, shape s) {
  const std::string& body = bodies().of(s);
  runningPlugin* plugin = timingPlugin();
  if (plugin == nullptr) {
    state.SkipWithError("the plug-in did not start");
    return;
  }
  // One untimed round first: the first large query of a process takes all
  // its memory fresh from the system, later ones reuse what it freed. Its
  // time is reported on its own.
  double firstCall = 0;
  {
    pluginv2::QueryDataResponse resp;
    const auto t0 = std::chrono::steady_clock::now();
    std::string err = plugin->query(modelOf(s), framesOf(s), &resp);
    firstCall = seconds(std::chrono::steady_clock::now() - t0);
    if (err.empty()) {
      s == shape::Channels ? decodeSeconds<plugin::ResultChannel>(body, 100, &err)
                           : decodeSeconds<plugin::EventData>(body, 100000, &err);
    }
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  std::vector<double> calls, decodes;
  for (auto _ : state) {
    pluginv2::QueryDataResponse resp;
    const auto t0 = std::chrono::steady_clock::now();
    std::string err = plugin->query(modelOf(s), framesOf(s), &resp);
    const auto t1 = std::chrono::steady_clock::now();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const double call = seconds(t1 - t0);
    const double decode = s == shape::Channels
                              ? decodeSeconds<plugin::ResultChannel>(body, 100, &err)
                              : decodeSeconds<plugin::EventData>(body, 100000, &err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    calls.push_back(call);
    decodes.push_back(decode);
    state.SetIterationTime(call);
  }
  timing& t = gTiming[static_cast<int>(s)];
  t.callMs = median(calls) * 1e3;
  t.decodeMs = median(decodes) * 1e3;
  t.ratio = t.callMs / t.decodeMs;
  t.firstCallMs = firstCall * 1e3;
  t.measured = true;
  state.counters["call_ms"] = t.callMs;
  state.counters["decode_ms"] = t.decodeMs;
  state.counters["ratio"] = t.ratio;
  state.counters["first_call_ms"] = t.firstCallMs;
  state.counters["reply_MB"] = static_cast<double>(body.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}
BENCHMARK_CAPTURE(BM_QueryData, channels, shape::Channels)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryData, events, shape::Events)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The week's last instant: the query's range ends there, so that the panel's
// buckets span the points (the reply has a few gaps of minutes).
int64_t weekEndMs() {
  static const int64_t end = [] {
    std::vector<plugin::ResultChannel> channels;
    if (!sdk::json::Unmarshal(*bodies().week(), &channels).Ok()) return int64_t{0};
    int64_t last = kStartMs;
    for (const plugin::ResultChannel& c : channels) {
      if (!c.Datapoints.empty()) last = std::max(last, c.Datapoints.back().T);
    }
    return last + 1000;
  }();
  return end;
}

enum class rule { All, Fit };

void BM_LongRange(benchmark::State& state, rule r) {
  runningPlugin* plugin = timingPlugin();
  if (plugin == nullptr) {
    state.SkipWithError("the plug-in did not start");
    return;
  }
  const std::string model = std::string(R"({"QueryStyle":"Trend","QueryText":"week","Points":")") +
                            (r == rule::Fit ? "Fit" : "All") + "\"}";
  const int64_t toMs = weekEndMs();
  double frames = 0;
  // One call: its wall and the plug-in's CPU time, or what went wrong.
  auto call = [&](double* wall, double* cpu) {
    pluginv2::QueryDataResponse resp;
    const double cpu0 = cpuSeconds(plugin->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::string err = plugin->query(model, kWeekChannels, &resp, toMs, kPanelPoints);
    *wall = seconds(std::chrono::steady_clock::now() - t0);
    *cpu = cpuSeconds(plugin->pid()) - cpu0;
    frames = 0;
    if (err.empty()) {
      for (const std::string& f : resp.responses().at("A").frames()) frames += static_cast<double>(f.size());
    }
    return err;
  };
  // One untimed round first, as for BM_QueryData.
  double wall = 0, cpu = 0;
  if (std::string err = call(&wall, &cpu); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<double> calls, cpus;
  for (auto _ : state) {
    if (std::string err = call(&wall, &cpu); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(wall);
    calls.push_back(wall);
    cpus.push_back(cpu);
  }
  longRange& l = gLongRange[static_cast<int>(r)];
  l.callMs = median(calls) * 1e3;
  l.cpuMs = median(cpus) * 1e3;
  l.framesMB = frames / 1e6;
  l.measured = true;
  state.counters["call_ms"] = l.callMs;
  state.counters["plugin_cpu_ms"] = l.cpuMs;
  state.counters["frames_MB"] = l.framesMB;
  state.counters["reply_MB"] = static_cast<double>(bodies().week()->size()) / 1e6;
}
BENCHMARK_CAPTURE(BM_LongRange, all, rule::All)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongRange, fit, rule::Fit)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The fitting alone against the decode it follows, both per point of the
// week: decoding the reply into the data source's records, and fitting each
// decoded channel to the panel (decoded afresh each round).
void BM_FitCost(benchmark::State& state) {
  const std::string& body = *bodies().week();
  const int64_t toMs = weekEndMs();
  std::vector<double> decodes, fits;
  for (auto _ : state) {
    std::string err;
    decodes.push_back(decodeSeconds<plugin::ResultChannel>(body, kWeekChannels, &err));
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::vector<plugin::ResultChannel> channels;
    if (!sdk::json::Unmarshal(body, &channels).Ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    double fit = 0;
    std::size_t kept = 0;
    for (plugin::ResultChannel& c : channels) {
      const auto t0 = std::chrono::steady_clock::now();
      plugin::FitPoints(&c.Datapoints, kPanelPoints, kStartMs, toMs);
      fit += seconds(std::chrono::steady_clock::now() - t0);
      kept += c.Datapoints.size();
    }
    benchmark::DoNotOptimize(kept);
    fits.push_back(fit);
    state.SetIterationTime(fit);
  }
  const double points = static_cast<double>(kWeekChannels) * kWeekPoints;
  gFitCost.decodeNs = median(decodes) * 1e9 / points;
  gFitCost.fitNs = median(fits) * 1e9 / points;
  gFitCost.measured = true;
  state.counters["decode_ns_per_point"] = gFitCost.decodeNs;
  state.counters["fit_ns_per_point"] = gFitCost.fitNs;
}
BENCHMARK(BM_FitCost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A fresh plug-in for each run, so its high-water mark belongs to the big
// query alone.
void BM_PeakMemory(benchmark::State& state, shape s) {
  const std::string& body = bodies().of(s);
  double idle = 0, peak = 0, rest = 0, frames = 0;
  for (auto _ : state) {
    std::unique_ptr<runningPlugin> plugin = runningPlugin::start();
    if (plugin == nullptr) {
      state.SkipWithError("the plug-in did not start");
      return;
    }
    pluginv2::QueryDataResponse resp;
    if (std::string err = plugin->query(kTinyModel, 1, &resp); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const long long idleKB = statusKB(plugin->pid(), "VmRSS");
    resp.Clear();
    if (std::string err = plugin->query(modelOf(s), framesOf(s), &resp); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    const long long peakKB = statusKB(plugin->pid(), "VmHWM");
    frames = 0;
    for (const auto& [refId, r] : resp.responses()) {
      for (const std::string& f : r.frames()) frames += static_cast<double>(f.size());
    }
    std::this_thread::sleep_for(kRestAfter);
    const long long restKB = statusKB(plugin->pid(), "VmRSS");
    if (idleKB < 0 || peakKB < 0 || restKB < 0) {
      state.SkipWithError("cannot read the plug-in's /proc status");
      return;
    }
    idle = static_cast<double>(idleKB) * 1024;
    peak = static_cast<double>(peakKB) * 1024;
    rest = static_cast<double>(restKB) * 1024;
  }
  memory& m = gMemory[static_cast<int>(s)];
  m.idleMB = idle / 1e6;
  m.peakMB = peak / 1e6;
  m.restMB = rest / 1e6;
  m.replyMB = static_cast<double>(body.size()) / 1e6;
  m.ratio = (peak - idle) / static_cast<double>(body.size());
  m.measured = true;
  state.counters["idle_MB"] = m.idleMB;
  state.counters["peak_MB"] = m.peakMB;
  state.counters["rest_MB"] = m.restMB;
  state.counters["reply_MB"] = m.replyMB;
  state.counters["mem_ratio"] = m.ratio;
  // What the answer's frames take on the wire (the Arrow files).
  state.counters["frames_MB"] = frames / 1e6;
}
BENCHMARK_CAPTURE(BM_PeakMemory, channels, shape::Channels)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, events, shape::Events)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void printLongRange() {
  const longRange& all = gLongRange[static_cast<int>(rule::All)];
  const longRange& fit = gLongRange[static_cast<int>(rule::Fit)];
  for (rule r : {rule::All, rule::Fit}) {
    const longRange& l = gLongRange[static_cast<int>(r)];
    if (!l.measured) continue;
    std::printf(
        "  week %-3s %d channels x %d points, panel %lld points: frames %7.2f MB, call %7.1f ms, "
        "plug-in CPU %7.1f ms\n",
        r == rule::All ? "All" : "Fit", kWeekChannels, kWeekPoints,
        static_cast<long long>(kPanelPoints), l.framesMB, l.callMs, l.cpuMs);
  }
  if (all.measured && fit.measured) {
    const bool cheaper = fit.callMs < all.callMs && fit.cpuMs < all.cpuMs;
    std::printf("  week Fit/All: frames %.4f, call %.2f, CPU %.2f (target: Fit cheaper: %s)\n",
                fit.framesMB / all.framesMB, fit.callMs / all.callMs, fit.cpuMs / all.cpuMs,
                cheaper ? "met" : "MISSED");
  }
  if (gFitCost.measured) {
    std::printf("  week fitting %.2f ns per point, decode %.2f ns per point (fit/decode %.2f)\n",
                gFitCost.fitNs, gFitCost.decodeNs, gFitCost.fitNs / gFitCost.decodeNs);
  }
}

// ---- A dashboard's burst -----------------------------------------------------

constexpr int kBurst = 40;          // panel queries at once, and lone ones per round
constexpr double kBurstTarget = 1.25;  // burst CPU per query / lone CPU per query
constexpr double kRestSlackMB = 2.0;   // resident after a burst, above idle
// Past the heap keeper's release.
constexpr auto kBurstRest = sdk::backend::KeepFreedMemoryFor + std::chrono::milliseconds(300);

struct burstTarget {
  int cores = 0;
  bool baseline = false;  // the executable named by QUERYDATA_BENCH_BASELINE
  std::unique_ptr<runningPlugin> plugin;
  long long idleKB = 0, restKB = 0;
  long long idleAnonKB = 0, restAnonKB = 0;  // of those, not backed by files
  long long idleThreads = 0, restThreads = 0;
  std::vector<double> loneCpu, loneWall, burstCpu, burstWall;  // seconds
  std::vector<double> restedCpu, restedWall;  // bursts that find the plug-in rested
  cpu_set_t cpus;                      // the cores it is pinned to
  std::vector<double> machineFactor;   // see machineFactorOf
  std::string load;  // the load average when measured
};

// firstCores is the first n cores this process may run on.
cpu_set_t firstCores(const cpu_set_t& allowed, int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < CPU_SETSIZE && n > 0; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &set);
      --n;
    }
  }
  return set;
}

// burstTargets starts the pinned plug-ins: 2, 4 and all cores (those this
// machine has). Each answers a tiny query and a few panel queries alone,
// then rests past the heap keeper's release: its idle memory and threads.
// QUERYDATA_BENCH_BASELINE may name another build of the executable (an
// earlier one, say): it is then measured beside this one, interleaved.
bool gBurstStarted = false;

std::vector<burstTarget>& burstTargets(std::string* err) {
  gBurstStarted = true;
  static std::string startErr;
  static std::vector<burstTarget> targets = [] {
    std::vector<burstTarget> out;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
      startErr = "cannot read this process's cores";
      return out;
    }
    const int all = CPU_COUNT(&allowed);
    std::vector<int> counts;
    for (int n : {2, 4, all}) {
      if (n <= all && (counts.empty() || counts.back() < n)) counts.push_back(n);
    }
    const char* baseline = std::getenv("QUERYDATA_BENCH_BASELINE");
    std::vector<std::pair<int, bool>> runs;
    for (int n : counts) {
      runs.emplace_back(n, false);
      if (baseline != nullptr && *baseline != '\0') runs.emplace_back(n, true);
    }
    for (const auto& [n, isBaseline] : runs) {
      const cpu_set_t set = firstCores(allowed, n);
      burstTarget t;
      t.cores = n;
      t.baseline = isBaseline;
      t.cpus = set;
      t.plugin = runningPlugin::start(&set, isBaseline ? baseline : kExecutable);
      if (t.plugin == nullptr) {
        startErr = "the plug-in did not start";
        return std::vector<burstTarget>{};
      }
      pluginv2::QueryDataResponse resp;
      std::string e = t.plugin->query(kTinyModel, 1, &resp);
      for (int i = 0; i < 5 && e.empty(); ++i) {
        resp.Clear();
        e = t.plugin->query(kPanelModel, kPanelFrames, &resp);
      }
      if (!e.empty()) {
        startErr = e;
        return std::vector<burstTarget>{};
      }
      std::fprintf(stderr, "burst: plug-in %d on %d cores%s\n",
                   static_cast<int>(t.plugin->pid()), n, isBaseline ? " (baseline)" : "");
      out.push_back(std::move(t));
    }
    std::this_thread::sleep_for(kRestAfter);
    for (burstTarget& t : out) {
      t.idleKB = statusKB(t.plugin->pid(), "VmRSS");
      t.idleAnonKB = statusKB(t.plugin->pid(), "RssAnon");
      t.idleThreads = statusKB(t.plugin->pid(), "Threads");
    }
    return out;
  }();
  *err = startErr;
  return targets;
}

// lonePanels sends kBurst panel queries one after the other.
std::string lonePanels(burstTarget* t) {
  for (int i = 0; i < kBurst; ++i) {
    pluginv2::QueryDataResponse resp;
    const double cpu0 = t->plugin->cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string err = t->plugin->query(kPanelModel, kPanelFrames, &resp);
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = t->plugin->cpuSeconds();
    if (!err.empty()) return err;
    if (cpu0 < 0 || cpu1 < 0) return "cannot read the plug-in's CPU time";
    t->loneCpu.push_back(cpu1 - cpu0);
    t->loneWall.push_back(seconds(t1 - t0));
  }
  return "";
}

// burstOfPanels sends kBurst panel queries at once, each on a thread of its
// own, all let go together; returns the round's wall time (0 on failure).
double burstOfPanels(burstTarget* t, bool rested, std::string* err) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> errs(kBurst);
  std::vector<std::thread> senders;
  senders.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    senders.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> hold(mu);
        cv.wait(hold, [&] { return go; });
      }
      pluginv2::QueryDataResponse resp;
      errs[static_cast<std::size_t>(i)] = t->plugin->query(kPanelModel, kPanelFrames, &resp);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every sender waiting
  const double cpu0 = t->plugin->cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& s : senders) s.join();
  const double wall = seconds(std::chrono::steady_clock::now() - t0);
  const double cpu1 = t->plugin->cpuSeconds();
  for (const std::string& e : errs) {
    if (!e.empty()) {
      *err = e;
      return 0;
    }
  }
  if (cpu0 < 0 || cpu1 < 0) {
    *err = "cannot read the plug-in's CPU time";
    return 0;
  }
  (rested ? t->restedCpu : t->burstCpu).push_back(cpu1 - cpu0);
  (rested ? t->restedWall : t->burstWall).push_back(wall);
  return wall;
}

// threadCpuSeconds is the calling thread's CPU time so far.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// decodePanels decodes the panel reply `times` times on the calling thread
// and returns the CPU time that took.
double decodePanels(int times) {
  const std::string& body = *bodies().panel;
  const double t0 = threadCpuSeconds();
  for (int i = 0; i < times; ++i) {
    std::vector<plugin::ResultChannel> out;
    sdk::json::TextArena texts;
    sdk::json::Unmarshal(body, &out, &texts).IgnoreError();
    benchmark::DoNotOptimize(out.data());
  }
  return threadCpuSeconds() - t0;
}

// machineFactorOf is what the machine itself makes of a burst on these
// cores, with no plug-in and nothing shared: the panel reply's decode on as
// many threads at once as there are cores (at most kBurst), its CPU per
// decode over that of the same decode on one thread alone. Cores that share
// a physical core, a cache or a memory channel (or a virtual machine's
// neighbours) make work that runs at the same time cost more CPU time; a
// burst's figure above this one is the plug-in's own.
double machineFactorOf(const cpu_set_t& cpus) {
  constexpr int kTimes = 20;
  const int n = std::min(CPU_COUNT(&cpus), kBurst);
  auto pinned = [&cpus](auto&& fn) {
    std::thread th([&] {
      ::sched_setaffinity(0, sizeof cpus, &cpus);
      fn();
    });
    th.join();
  };
  double lone = 0;
  pinned([&] { lone = decodePanels(kTimes); });
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<double> cpu(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ::sched_setaffinity(0, sizeof cpus, &cpus);
      {
        std::unique_lock<std::mutex> hold(mu);
        cv.wait(hold, [&] { return go; });
      }
      cpu[static_cast<std::size_t>(i)] = decodePanels(kTimes);
    });
  }
  {
    std::lock_guard<std::mutex> hold(mu);
    go = true;
  }
  cv.notify_all();
  for (std::thread& th : threads) th.join();
  double all = 0;
  for (double c : cpu) all += c;
  return lone > 0 ? all / n / lone : 0;
}

// One iteration: a round of lone queries and a burst on each plug-in in
// turn, so that a slow spell of the machine hits every core count alike;
// then, once every plug-in has rested past the heap keeper's release (as
// between two refreshes of a dashboard), a burst on each again.
void BM_Burst(benchmark::State& state) {
  std::string err;
  std::vector<burstTarget>& targets = burstTargets(&err);
  if (targets.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    double wall = 0;
    for (burstTarget& t : targets) {
      if (err = lonePanels(&t); err.empty()) wall += burstOfPanels(&t, false, &err);
      if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    std::this_thread::sleep_for(kBurstRest);
    for (burstTarget& t : targets) {
      wall += burstOfPanels(&t, true, &err);
      if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
      t.load = loadAverage();
      t.machineFactor.push_back(machineFactorOf(t.cpus));
    }
    state.SetIterationTime(wall);
  }
  std::this_thread::sleep_for(kRestAfter);
  for (burstTarget& t : targets) {
    t.restKB = statusKB(t.plugin->pid(), "VmRSS");
    t.restAnonKB = statusKB(t.plugin->pid(), "RssAnon");
    t.restThreads = statusKB(t.plugin->pid(), "Threads");
    const double lone = median(t.loneCpu);
    const double burst = median(t.burstCpu);
    const std::string c = std::to_string(t.cores) + (t.baseline ? "c_base_" : "c_");
    state.counters[c + "lone_cpu_ms"] = lone * 1e3;
    state.counters[c + "burst_cpu_ms"] = burst * 1e3;
    state.counters[c + "ratio"] = burst / kBurst / lone;
    state.counters[c + "rested_ratio"] = median(t.restedCpu) / kBurst / lone;
    state.counters[c + "machine"] = median(t.machineFactor);
  }
}
BENCHMARK(BM_Burst)->UseManualTime()->Unit(benchmark::kMillisecond);

void printBurstSummary() {
  if (!gBurstStarted) return;
  std::string err;
  std::vector<burstTarget>& targets = burstTargets(&err);
  for (burstTarget& t : targets) {
    if (t.burstCpu.empty()) continue;
    const double lone = median(t.loneCpu);
    const double burst = median(t.burstCpu);
    const double ratio = burst / kBurst / lone;
    const double restAbove = static_cast<double>(t.restKB - t.idleKB) / 1024;
    std::printf(
        "  %sburst on %2d cores (load %s): lone call %.2f ms wall, %.2f ms CPU; %d at once %.1f ms "
        "CPU a round (%.1f ms wall), per query / lone %.2f (target <= %.2f: %s)\n",
        t.baseline ? "baseline " : "", t.cores, t.load.c_str(), median(t.loneWall) * 1e3, lone * 1e3, kBurst, burst * 1e3,
        median(t.burstWall) * 1e3, ratio, kBurstTarget, ratio <= kBurstTarget ? "met" : "MISSED");
    const double rested = median(t.restedCpu);
    const double restedRatio = rested / kBurst / lone;
    std::printf(
        "           after a rest: %.1f ms CPU a round (%.1f ms wall), per query / lone %.2f "
        "(target <= %.2f: %s)\n",
        rested * 1e3, median(t.restedWall) * 1e3, restedRatio, kBurstTarget,
        restedRatio <= kBurstTarget ? "met" : "MISSED");
    std::printf(
        "           idle: %lld threads, %.1f MB; after the bursts, rested: %lld threads, %.1f MB "
        "(%+.1f MB, target within %.0f: %s; anonymous %+.1f MB); %zu rounds; the machine "
        "alone: %.2f\n",
        t.idleThreads, static_cast<double>(t.idleKB) / 1024, t.restThreads,
        static_cast<double>(t.restKB) / 1024, restAbove, kRestSlackMB,
        restAbove <= kRestSlackMB ? "met" : "MISSED",
        static_cast<double>(t.restAnonKB - t.idleAnonKB) / 1024, t.burstCpu.size(),
        median(t.machineFactor));
  }
}

void printSummary(const std::string& loadBefore) {
  std::printf("\nQueryData end to end (load average %s before, %s after)\n", loadBefore.c_str(),
              loadAverage().c_str());
  for (shape s : {shape::Channels, shape::Events}) {
    const timing& t = gTiming[static_cast<int>(s)];
    if (t.measured) {
      std::printf(
          "  %-8s reply %6.2f MB: call %7.1f ms, decode %7.1f ms, call/decode %.2f "
          "(target <= %.1f: %s); untimed first call %.1f ms\n",
          shapeName(s), static_cast<double>(bodies().of(s).size()) / 1e6, t.callMs, t.decodeMs,
          t.ratio, kCallTarget, t.ratio <= kCallTarget ? "met" : "MISSED", t.firstCallMs);
    }
  }
  for (shape s : {shape::Channels, shape::Events}) {
    const memory& m = gMemory[static_cast<int>(s)];
    if (m.measured) {
      std::printf(
          "  %-8s memory: idle %.1f MB, peak %.1f MB, (peak - idle) / reply %.2f "
          "(target <= %.1f: %s); %.1f MB once idle again\n",
          shapeName(s), m.idleMB, m.peakMB, m.ratio, kMemoryTarget,
          m.ratio <= kMemoryTarget ? "met" : "MISSED", m.restMB);
    }
  }
  printLongRange();
  printBurstSummary();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The decode alone runs with the allocator policy the plug-in runs with,
  // so that both reuse freed memory rather than fault in fresh pages.
  if (!sdk::backend::KeepFreedMemory()) std::fprintf(stderr, "cannot set the allocator's policy\n");
  const std::string loadBefore = loadAverage();
  bodies();  // generate the replies before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary(loadBefore);
  return 0;
}
