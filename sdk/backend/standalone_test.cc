#include "sdk/backend/standalone.h"

#include <gtest/gtest.h>

#include <map>

namespace sdk::backend {
namespace {

constexpr const char* kVar = "GF_PLUGIN_GRPC_ADDRESS_KESTROVA_VELMOBINARY_DATASOURCE";

struct world {
  std::map<std::string, std::string> env, files;
  std::vector<pid_t> alive;

  StandaloneInput input(bool standalone, bool debug,
                        std::string exe = "/plugins/vb/gpx_velmobinary_linux_amd64") {
    StandaloneInput in;
    in.Standalone = standalone;
    in.Debug = debug;
    in.Executable = std::move(exe);
    in.WorkingDirectory = "/src/vb/pkg";
    in.PluginID = "kestrova-velmobinary-datasource";
    in.Getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    in.ReadFile = [this](const std::string& p) -> std::optional<std::string> {
      auto it = files.find(p);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    in.ProcessAlive = [this](pid_t pid) {
      return std::find(alive.begin(), alive.end(), pid) != alive.end();
    };
    in.FreePort = []() -> sdk::Result<uint16_t> { return uint16_t{51234}; };
    return in;
  }
};

TEST(ResolveStandalone, Modes) {
  struct Case {
    const char* name;
    world w;
    bool standalone, debug;
    StandaloneMode want;
    std::string wantAddress;
    std::string wantDir;
  };
  const std::string exeDir = "/plugins/vb";
  const Case cases[] = {
      {"plain start", {}, false, false, StandaloneMode::Serve, "", exeDir},
      {"variable without pid.txt: locator",
       {{{kVar, "127.0.0.1:7000"}}, {}, {}}, false, false, StandaloneMode::Locator,
       "127.0.0.1:7000", exeDir},
      {"variable with a dead pid: serve",
       {{{kVar, "127.0.0.1:7000"}}, {{exeDir + "/pid.txt", "4242"}}, {}}, false, false,
       StandaloneMode::Serve, "127.0.0.1:7000", exeDir},
      {"standalone.txt and a live pid: locator",
       {{}, {{exeDir + "/standalone.txt", " :7001\n"}, {exeDir + "/pid.txt", "4242\n"}}, {4242}},
       false, false, StandaloneMode::Locator, ":7001", exeDir},
      {"stray standalone.txt without pid.txt: serve",
       {{}, {{exeDir + "/standalone.txt", ":7001"}}, {}}, false, false, StandaloneMode::Serve,
       ":7001", exeDir},
      {"-standalone with the variable",
       {{{kVar, "127.0.0.1:7002"}}, {}, {}}, true, false, StandaloneMode::Standalone,
       "127.0.0.1:7002", exeDir},
      {"-standalone -debug: plugin.json beside the executable",
       {{}, {{exeDir + "/plugin.json", "{}"}}, {}}, true, true, StandaloneMode::Standalone,
       "127.0.0.1:51234", exeDir},
      {"-standalone -debug: plugin.json in ../dist of the working directory pkg",
       {{}, {{"/src/vb/pkg/../dist/plugin.json", "{}"}}, {}}, true, true,
       StandaloneMode::Standalone, "127.0.0.1:51234", "/src/vb/pkg/../dist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world w = c.w;
    sdk::Result<StandalonePlan> plan = ResolveStandalone(w.input(c.standalone, c.debug));
    ASSERT_TRUE(plan.Ok()) << plan.error().Message();
    EXPECT_EQ(c.want, plan->Mode);
    EXPECT_EQ(c.wantAddress, plan->Address);
    EXPECT_EQ(c.wantDir, plan->Dir);
    EXPECT_EQ(c.standalone && c.debug, plan->Debugger);
  }
}

TEST(ResolveStandalone, Errors) {
  struct Case {
    const char* name;
    world w;
    bool standalone, debug;
    const char* wantInError;
  };
  const Case cases[] = {
      {"-standalone without an address", {}, true, false, "standalone address must be specified"},
      {"pid.txt not a number", {{}, {{"/plugins/vb/pid.txt", "12x"}}, {}}, false, false,
       "could not parse pid"},
      {"-standalone -debug without plugin.json", {}, true, true, "could not find plugin.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world w = c.w;
    sdk::Result<StandalonePlan> plan = ResolveStandalone(w.input(c.standalone, c.debug));
    ASSERT_FALSE(plan.Ok());
    EXPECT_NE(std::string::npos, plan.error().Message().find(c.wantInError))
        << plan.error().Message();
  }
}

TEST(Standalone, Lines) {
  EXPECT_EQ("127.0.0.1:7000", ListenAddress(":7000"));
  EXPECT_EQ("127.0.0.1:7000", ListenAddress("7000"));
  EXPECT_EQ("0.0.0.0:7000", ListenAddress("0.0.0.0:7000"));
  EXPECT_EQ("[::1]:7000", ListenAddress("[::1]:7000"));
  EXPECT_EQ("1|2|tcp|127.0.0.1:7000|grpc\n", LocatorLine("127.0.0.1:7000"));
  const std::string line = UsingAddressLine(1714564800, ":7000");
  ASSERT_EQ(43u, line.size()) << line;
  EXPECT_EQ('[', line[0]);
  EXPECT_EQ("] using address: :7000\n", line.substr(20));
}

}  // namespace
}  // namespace sdk::backend
