// A bounded load run of the real executable on loopback: several callers,
// several data sources whose settings are renewed while it runs, and an asset
// server that mixes gzip, redirects, 500 pages, slow, cut-off and
// never-ending replies. Every call must be answered, every answer must belong
// to its own query, the raw reply dump must always hold one whole reply, the
// plug-in's memory and descriptors must stay flat, and once it is idle its
// query threads and the memory they freed must be given back.
//
// PLUGIN_LOAD_SECONDS sets the length of the run (default 4; the long run is
// 60). The figures (calls, latency per kind of reply, memory, descriptors)
// are printed at the end.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/backend/hostclient/host_client.h"
#include "sdk/testing/http_server.h"

namespace {

using sdk::backend::hostclient::PluginProcess;
using sdk::backend::hostclient::StartOptions;
using sdk::testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 8;
constexpr int kDataSources = 4;
constexpr const char* kDump = "c:\\tmp\\grafana.data";

// The kinds of reply the asset server gives, chosen per query.
enum Kind { Plain, Gzipped, Redirected, ServerError, Slow, CutOff, NeverEnds, kKinds };
const char* const kKindNames[kKinds] = {"plain", "gzip",    "redirect",  "500 page",
                                        "slow",  "cut off", "never ends"};

const std::string kHtml = "<html><body><h1>500 Internal Server Error</h1></body></html>";
const std::string kCutHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
const std::string kCutBody = R"([{"Target":"cut","Datapoints":[{"T":1,"V":1})";

// token names one query: "tok" and eight digits, unique in the run.
std::string tokenFor(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "tok%08d", n);
  return buf;
}

// channelBody is a reply of one channel named by the token, with the token
// again at its very end, so a dump that mixes two replies shows.
std::string channelBody(const std::string& token) {
  std::string body = R"([{"Target":")" + token + R"(","Datapoints":[)";
  for (int i = 0; i < 2000; ++i) {
    body += (i ? "," : "") + std::string(R"({"T":)") + std::to_string(1700000000000 + i * 1000) +
            R"(,"V":)" + std::to_string(i % 97) + "}";
  }
  return body + R"(],"Unit":")" + token + R"("}])";
}

// valueOf returns the text of "member":"..." in s, or "".
std::string valueOf(const std::string& s, const std::string& member) {
  const std::string key = "\"" + member + "\":\"";
  const std::size_t at = s.find(key);
  if (at == std::string::npos) return "";
  const std::size_t end = s.find('"', at + key.size());
  return end == std::string::npos ? "" : s.substr(at + key.size(), end - at - key.size());
}

int64_t statusField(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::atoll(line.c_str() + std::strlen(name));
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// queryWorkers counts the threads that run the plug-in's query calls.
int queryWorkers(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "query_worker") ++n;
  }
  return n;
}

struct latencies {
  std::mutex mu;
  std::vector<double> ms[kKinds];
  void add(Kind k, double v) {
    std::lock_guard<std::mutex> lock(mu);
    ms[k].push_back(v);
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

TEST(LoadTest, ConcurrentCallersWithMixedFaultsAreAllAnsweredAndStayFlat) {
  const char* secondsEnv = std::getenv("PLUGIN_LOAD_SECONDS");
  const int seconds = secondsEnv != nullptr ? std::max(1, std::atoi(secondsEnv)) : 4;

  char tmpl[] = "/tmp/plugin-load-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;

  auto server = sdk::testing::HttpServer::Start([](const sdk::testing::Request& req) {
    const std::string token = valueOf(req.Body, "RefId");
    const int kind = std::atoi(valueOf(req.Body, "QueryText").c_str());
    const std::string wantPath = "/" + valueOf(req.Body, "QueryContext") + "/grafana/api/query2";
    if (req.Target != wantPath && req.Target != wantPath + "?again") {
      return Reply::Make(404, "wrong data source: " + req.Target);
    }
    switch (kind) {
      case Gzipped:
        return Reply::Make(200, sdk::testing::Gzip(channelBody(token)),
                           {{"Content-Encoding", "gzip"}});
      case Redirected:
        if (req.Target == wantPath)
          return Reply::Make(307, "", {{"Location", wantPath + "?again"}});
        return Reply::Make(200, channelBody(token));
      case ServerError:
        return Reply::Make(500, kHtml);
      case Slow:
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return Reply::Make(200, channelBody(token));
      case CutOff:
        return Reply::RawBytes(kCutHead + kCutBody, Reply::End::Close);
      case NeverEnds:
        return Reply::RawBytes(kCutHead + "[", Reply::End::Hang);
      default:
        return Reply::Make(200, channelBody(token));
    }
  });
  ASSERT_TRUE(server.Ok()) << server.error().Message();

  StartOptions opts;
  opts.Executable = PLUGIN_EXECUTABLE_PATH;
  opts.WorkingDirectory = dir;
  auto started = PluginProcess::Start(opts);
  ASSERT_TRUE(started.Ok()) << started.error().Message();
  std::unique_ptr<PluginProcess> plugin = std::move(started).value();
  const pid_t pid = plugin->Pid();

  std::atomic<int64_t> settingsVersion[kDataSources];
  for (auto& v : settingsVersion) v = 1;
  std::atomic<int> nextToken{0};
  std::atomic<int> calls{0}, failures{0}, mixedDumps{0}, dumpReads{0};
  latencies took;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};

  auto caller = [&](int id) {
    std::mt19937 rng(static_cast<unsigned>(id) * 7919u + 1u);
    while (Clock::now() < end) {
      const int ds = static_cast<int>(rng() % kDataSources);
      if (rng() % 50 == 0) ++settingsVersion[ds];  // the data source was edited
      pluginv2::QueryDataRequest req;
      auto* s = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
      s->set_id(ds + 1);
      s->set_url(server.value()->URL() + "/ds" + std::to_string(ds));
      s->set_lastupdatedms(settingsVersion[ds].load());
      // A call with a never-ending reply is one the host gives up on; others
      // carry one to three queries of any other kind.
      const bool hang = rng() % 20 == 0;
      const int n = hang ? 1 : 1 + static_cast<int>(rng() % 3);
      std::vector<std::pair<std::string, Kind>> queries;
      for (int i = 0; i < n; ++i) {
        const Kind kind = hang ? NeverEnds : static_cast<Kind>(rng() % NeverEnds);
        const std::string token = tokenFor(nextToken++);
        queries.emplace_back(token, kind);
        auto* q = req.add_queries();
        q->set_refid(token);
        q->mutable_timerange()->set_fromepochms(1700000000000);
        q->mutable_timerange()->set_toepochms(1700003600000);
        q->set_json(R"({"RefId":")" + token + R"(","QueryText":")" + std::to_string(kind) +
                    R"(","QueryContext":"ds)" + std::to_string(ds) + R"("})");
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() +
                       (hang ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000)));
      pluginv2::QueryDataResponse resp;
      const auto t0 = Clock::now();
      const grpc::Status st = plugin->Data().QueryData(&ctx, req, &resp);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++calls;
      if (hang) {
        // The host gives up; the plug-in's answer (504 "cancelled") may
        // still beat the deadline.
        const bool cancelled = st.ok() && resp.responses_size() == 1 &&
                               resp.responses().begin()->second.status() == 504;
        if (st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED && !cancelled) {
          ADD_FAILURE() << "a call given up on ended with " << st.error_code() << " "
                        << st.error_message() << " after " << ms << " ms: "
                        << (resp.responses_size() ? resp.responses().begin()->second.error() : "");
          ++failures;
        }
        took.add(NeverEnds, ms);
        continue;
      }
      if (!st.ok() || resp.responses_size() != n) {
        ADD_FAILURE() << "call failed: " << st.error_message();
        ++failures;
        continue;
      }
      for (const auto& [token, kind] : queries) {
        took.add(kind, ms);
        const auto it = resp.responses().find(token);
        if (it == resp.responses().end()) {
          ADD_FAILURE() << token << " missing";
          ++failures;
          continue;
        }
        const pluginv2::DataResponse& r = it->second;
        bool ok = false;
        switch (kind) {
          case ServerError:
            ok = r.status() == 502 && r.frames_size() == 0 &&
                 r.error().find("500 Internal Server Error") != std::string::npos;
            break;
          case CutOff:
            // The body breaks off; depending on when the close arrives the
            // client sees the cut or a broken connection.
            ok = r.status() == 502 && r.frames_size() == 0 &&
                 (r.error().find("cut off") != std::string::npos ||
                  r.error().find("connection broken") != std::string::npos);
            break;
          default: {
            // One frame, named after its own query's token and no other.
            ok = r.status() == 200 && r.error().empty() && r.frames_size() == 1;
            if (ok) {
              const std::string& f = r.frames(0);
              std::size_t own = 0, any = 0;
              for (std::size_t at = f.find("tok"); at != std::string::npos;
                   at = f.find("tok", at + 1)) {
                ++any;
                if (f.compare(at, token.size(), token) == 0) ++own;
              }
              ok = own > 0 && own == any;
            }
          }
        }
        if (!ok) {
          ADD_FAILURE() << kKindNames[kind] << " " << token << ": status " << r.status() << " "
                        << r.error() << " frames " << r.frames_size();
          ++failures;
        }
      }
    }
  };

  // Readers of the dump see one whole reply at every moment.
  std::thread dumpReader([&] {
    const std::string path = dir + "/" + kDump;
    while (!stop.load()) {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        const std::string d = text.str();
        ++dumpReads;
        const bool whole = d == kHtml || d == kCutBody ||
                           (!valueOf(d, "Target").empty() &&
                            valueOf(d, "Target") == valueOf(d, "Unit") && d.back() == ']');
        if (!whole) ++mixedDumps;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const int64_t idleRss = statusField(pid, "VmRSS:");
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(caller, i);
  // Memory and descriptors once warmed up (a quarter into the run), at the
  // end, and the peak.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 250));
  const int64_t warmRss = statusField(pid, "VmRSS:");
  const int warmFds = openDescriptors(pid);
  const int warmWorkers = queryWorkers(pid);
  for (std::thread& t : callers) t.join();
  stop = true;
  dumpReader.join();
  // Exchanges that the host gave up on close within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t endRss = statusField(pid, "VmRSS:");
  const int64_t peakRss = statusField(pid, "VmHWM:");
  const int endFds = openDescriptors(pid);

  std::printf("load run: %d s, %d calls, %d failures, %d dump reads (%d mixed)\n", seconds,
              calls.load(), failures.load(), dumpReads.load(), mixedDumps.load());
  for (int k = 0; k < kKinds; ++k) {
    std::printf("  %-10s %6zu queries  p50 %7.1f ms  p99 %7.1f ms\n", kKindNames[k],
                took.ms[k].size(), percentile(took.ms[k], 0.5), percentile(took.ms[k], 0.99));
  }
  std::printf(
      "  memory: %lld kB once warm, %lld kB at the end, %lld kB peak; descriptors: %d, %d\n",
      static_cast<long long>(warmRss), static_cast<long long>(endRss),
      static_cast<long long>(peakRss), warmFds, endFds);

  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mixedDumps.load());
  EXPECT_GT(calls.load(), kCallers);
  // The pool keeps up to 16 connections open; a leak over hundreds of
  // exchanges would be far more.
  EXPECT_LE(endFds, warmFds + 32) << "descriptors grew";
  // Under an emulator the resident size is the emulator's, which grows with
  // the code it translates, and under AddressSanitizer freed memory is held
  // in quarantine; natively it is the plug-in's own.
  if (std::string(PLUGIN_TEST_EMULATOR).empty() && std::getenv("PLUGIN_SANITIZED") == nullptr) {
    EXPECT_LE(endRss, warmRss + std::max<int64_t>(warmRss / 2, 64 * 1024)) << "memory grew";
  }

  // The workers the calls ran on are kept while calls come, and end once
  // the plug-in is idle, but for one kept warm.
  int restWorkers = queryWorkers(pid);
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       restWorkers > 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    restWorkers = queryWorkers(pid);
  }
  // By then the heap keeper has also given the freed memory back.
  const int64_t restRss = statusField(pid, "VmRSS:");
  std::printf("  query workers: %d once warm, %d once idle again; memory: %lld kB before the run, "
              "%lld kB once idle again\n",
              warmWorkers, restWorkers, static_cast<long long>(idleRss),
              static_cast<long long>(restRss));
  EXPECT_GE(warmWorkers, 2) << "calls waited for each other's thread";
  EXPECT_EQ(1, restWorkers) << "workers stayed";
  if (std::string(PLUGIN_TEST_EMULATOR).empty() && std::getenv("PLUGIN_SANITIZED") == nullptr) {
    // Once idle, what the calls freed is back with the system: less than at
    // the end of the run, and no more than while warm (the instances, pools
    // and caches the run made stay).
    EXPECT_LE(restRss, endRss - 1024) << "freed memory kept once idle";
    EXPECT_LE(restRss, warmRss + 2048) << "memory grew once idle";
  }

  ASSERT_TRUE(plugin->Shutdown().ok());
  auto exit = plugin->Wait(std::chrono::milliseconds(5000));
  ASSERT_TRUE(exit.Ok());
  EXPECT_EQ(0, exit.value().Status.value_or(-1));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
