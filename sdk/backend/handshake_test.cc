/*
 * Checks the start-up functions against exact texts and values, mostly through tables of cases
 * whose label or input is traced on failure. The flag, version and handshake tests work on plain
 * values. The environment test changes variables of the whole process and unsets them at the end,
 * and the socket test works on a real socket in a temporary directory of its own.
 */
#include "sdk/backend/handshake.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace sdk::backend {
namespace {

TEST(ParseFlags, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool standalone;
    bool debug;
  };
  // The two "stops" cases put an undefined flag after the stopping point. Had parsing gone on, it
  // would have set ExitStatus and failed the case.
  const Case cases[] = {
      {"none", {}, false, false},
      {"single dash", {"-standalone"}, true, false},
      {"double dash", {"--debug"}, false, true},
      {"explicit true", {"-standalone=true", "-debug=1"}, true, true},
      {"explicit false", {"-standalone=false"}, false, false},
      {"stops at a non-flag", {"x", "-nosuchflag"}, false, false},
      {"stops after --", {"-debug", "--", "-nosuchflag"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing starts at index 1, so a program name has to come first or the first flag would be
    // skipped.
    std::vector<std::string> argv{"/p/plugin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    FlagParse r = ParseFlags(argv);
    EXPECT_FALSE(r.ExitStatus.has_value()) << r.Output;
    EXPECT_EQ(c.standalone, r.Flags.Standalone);
    EXPECT_EQ(c.debug, r.Flags.Debug);
  }
}

TEST(ParseFlags, HelpAndBadFlags) {
  // Compared byte for byte, so a change to the order, wording or indentation of the flag table
  // must be repeated here.
  const std::string usage =
      "Usage of /p/plugin:\n"
      "  -debug\n    \trun the plug-in under a debugger (together with -standalone)\n"
      "  -standalone\n    \trun the plug-in as a standalone gRPC server\n";
  struct Case {
    const char* arg;
    int status;
    std::string output;
  };
  // Help exits with 0 and shows usage alone; errors exit with 2 and put a message first. An
  // unknown flag is reported by name with a single dash and without its value, so "--port=7"
  // appears as "-port".
  const Case cases[] = {
      {"-h", 0, usage},
      {"--help", 0, usage},
      {"-verbose", 2, "flag provided but not defined: -verbose\n" + usage},
      {"--port=7", 2, "flag provided but not defined: -port\n" + usage},
      {"-debug=maybe", 2, "invalid boolean value \"maybe\" for -debug: parse error\n" + usage},
      {"---x", 2, "bad flag syntax: ---x\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    FlagParse r = ParseFlags({"/p/plugin", c.arg});
    // Stops here if no status was set, since the next check dereferences it.
    ASSERT_TRUE(r.ExitStatus.has_value());
    EXPECT_EQ(c.status, *r.ExitStatus);
    EXPECT_EQ(c.output, r.Output);
  }
}

TEST(NegotiateVersion, AlwaysTwoAndReportsBadItems) {
  struct Case {
    const char* host;
    const char* notices;
  };
  // A list without 2, or an empty one, gives no notice, because only items that are not integers
  // are reported. In "a,,2" the empty middle item counts as one, and the two notices follow each
  // other with no separator.
  const Case cases[] = {
      {"2", ""},
      {"1,2", ""},
      {"", ""},
      {"3", ""},
      {"2,x", "server sent invalid plugin version \"x\""},
      {"a,,2", "server sent invalid plugin version \"a\"server sent invalid plugin version \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string notices;
    EXPECT_EQ(2, NegotiateVersion(c.host, &notices));
    EXPECT_EQ(c.notices, notices);
  }
}

TEST(Environment, ProfilerSwitchesAndStandaloneVariable) {
  const char* id = "kestrova-velmobinary-datasource";
  struct Case {
    const char* name;
    const char* legacy;   // GF_PLUGINS_PROFILER, null = unset
    const char* enabled;  // GF_PLUGIN_PROFILING_ENABLED
    const char* port1;    // GF_PLUGINS_PROFILER_PORT
    const char* port2;    // GF_PLUGIN_PROFILING_PORT
    bool wantOn;
    const char* wantPort;
  };
  // The legacy variable decides alone once set: naming another plug-in turns profiling off even
  // with the newer switch at "true". The two port variables are independent of that choice, and
  // the first one wins.
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, nullptr, false, "6060"},
      {"enabled by host setting", nullptr, "true", nullptr, "7070", true, "7070"},
      {"legacy names this plug-in", id, nullptr, "8080", "7070", true, "8080"},
      {"legacy names another, wins over enabled", "other", "true", nullptr, nullptr, false, "6060"},
      {"enabled must be exactly true", nullptr, "1", nullptr, nullptr, false, "6060"},
  };
  // Null unsets the variable, so each case fixes all four and inherits nothing from the one before
  // or from the environment the test started in.
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("GF_PLUGINS_PROFILER", c.legacy);
    set("GF_PLUGIN_PROFILING_ENABLED", c.enabled);
    set("GF_PLUGINS_PROFILER_PORT", c.port1);
    set("GF_PLUGIN_PROFILING_PORT", c.port2);
    ProfilerConfig p = ProfilerFromEnv(id);
    EXPECT_EQ(c.wantOn, p.Enabled);
    EXPECT_EQ(c.wantPort, p.Port);
  }
  for (const char* n : {"GF_PLUGINS_PROFILER", "GF_PLUGIN_PROFILING_ENABLED", "GF_PLUGINS_PROFILER_PORT",
                        "GF_PLUGIN_PROFILING_PORT"}) {
    unsetenv(n);
  }
  EXPECT_EQ("GF_PLUGIN_GRPC_ADDRESS_KESTROVA_VELMOBINARY_DATASOURCE", StandaloneAddressVariable(id));
}

TEST(Socket, PathNameLengthAndGroup) {
  char tmpl[] = "/tmp/sockdirXXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;

  // The trailing slash checks that the result has one slash before "plugin", not two.
  auto path = NewSocketPath(dir + "/");
  ASSERT_TRUE(path.Ok()) << path.error().Message();
  // 7 is the length of "/plugin"; what follows it must be digits only.
  ASSERT_EQ(dir + "/plugin", path.value().substr(0, dir.size() + 7));
  std::string digits = path.value().substr(dir.size() + 7);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(std::string::npos, digits.find_first_not_of("0123456789"));

  // The directory alone has 121 characters, too long for a socket address. It need not exist,
  // since the length is checked before the file system is asked.
  EXPECT_FALSE(NewSocketPath("/" + std::string(120, 'd')).Ok());

  // A real socket at the path: the group by number, then mode 0660.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.value().c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // Uses the process's own effective group, which the owner of a file may assign without special
  // privileges.
  const std::string gid = std::to_string(getegid());
  EXPECT_TRUE(SetSocketGroup(path.value(), gid).Ok());
  struct stat st {};
  ASSERT_EQ(0, stat(path.value().c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_EQ(getegid(), st.st_gid);
  // Not a number, so it goes to the group database, and the error must name the group that was not
  // found.
  sdk::Error bad = SetSocketGroup(path.value(), "no-such-group-here");
  EXPECT_FALSE(bad.Ok());
  EXPECT_NE(std::string::npos, bad.Message().find("no-such-group-here"));
  close(fd);
  // Closing a bound Unix socket leaves its file behind, and rmdir removes only an empty directory,
  // so the file goes first.
  unlink(path.value().c_str());
  rmdir(dir.c_str());
}

TEST(HandshakeLine, SixFieldsWithTrailingBar) {
  // With no certificate the line still ends in a bar before the newline.
  EXPECT_EQ("1|2|unix|/tmp/plugin123|grpc|\n", HandshakeLine(2, "unix", "/tmp/plugin123", ""));
  EXPECT_EQ("1|2|unix|/s|grpc|CERT\n", HandshakeLine(2, "unix", "/s", "CERT"));
}

}  // namespace
}  // namespace sdk::backend
