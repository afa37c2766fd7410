#include "tools/hostctl/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace hostctl {
namespace {

constexpr int64_t kNow = 1714564800000;

sdk::Result<Options> parse(std::vector<const char*> args) {
  return ParseOptions(static_cast<int>(args.size()), args.data(), kNow);
}

TEST(ParseOptions, QueryWithSeveralQueries) {
  sdk::Result<Options> o = parse({"--plugin", "/p/gpx", "query", "--url=http://127.0.0.1:1",
                                  "--from", "now-6h", "--to", "now", "--query", "{\"a\":1}",
                                  "--ref-id", "X", "--query", "{}", "--query", "[]",
                                  "--env", "A=b=c", "--json", "--log-level", "warn"});
  ASSERT_TRUE(o.Ok()) << o.error().Message();
  EXPECT_EQ("query", o->Command);
  EXPECT_EQ("/p/gpx", o->Plugin);
  EXPECT_EQ("http://127.0.0.1:1", o->URL);
  EXPECT_EQ(kNow - 6 * 3600000, o->FromMs);
  EXPECT_EQ(kNow, o->ToMs);
  EXPECT_EQ(6 * 3600000 / 500, o->IntervalMs);
  ASSERT_EQ(3u, o->Queries.size());
  EXPECT_EQ("A", o->Queries[0].RefID);
  EXPECT_EQ("{\"a\":1}", o->Queries[0].JSON);
  EXPECT_EQ("X", o->Queries[1].RefID);
  EXPECT_EQ("C", o->Queries[2].RefID);
  ASSERT_EQ(1u, o->Env.size());
  EXPECT_EQ("A", o->Env[0].first);
  EXPECT_EQ("b=c", o->Env[0].second);
  EXPECT_TRUE(o->JSON);
  EXPECT_EQ(LogLevel::Warn, o->MinLogLevel);
}

TEST(ParseOptions, ConnectionSettings) {
  sdk::Result<Options> o =
      parse({"--plugin", "p", "health", "--client-cert", "c.pem", "--client-key=k.pem",
             "--server-name", "assets.internal", "--http-timeout", "45", "--header", "X-Api-Key",
             "--header-file", "X-Tenant=/run/tenant", "--header=x.b", "--oauth-pass-thru"});
  ASSERT_TRUE(o.Ok()) << o.error().Message();
  EXPECT_EQ("c.pem", o->ClientCertFile);
  EXPECT_EQ("k.pem", o->ClientKeyFile);
  EXPECT_EQ("assets.internal", o->ServerName);
  EXPECT_EQ(45, o->DatasourceTimeoutSeconds);
  EXPECT_TRUE(o->OAuthPassThru);
  ASSERT_EQ(3u, o->Headers.size());
  EXPECT_EQ("X-Api-Key", o->Headers[0].Name);
  EXPECT_EQ("", o->Headers[0].File);
  EXPECT_EQ("X-Tenant", o->Headers[1].Name);
  EXPECT_EQ("/run/tenant", o->Headers[1].File);
  EXPECT_EQ("x.b", o->Headers[2].Name);
  for (const HeaderArg& h : o->Headers) EXPECT_EQ("", h.Value);  // read later, not parsed
  // The call outlasts the plug-in's own timeout, unless told otherwise.
  EXPECT_EQ(55000, o->CallTimeoutMs);
  o = parse({"--plugin", "p", "health", "--http-timeout", "45", "--timeout", "5"});
  ASSERT_TRUE(o.Ok()) << o.error().Message();
  EXPECT_EQ(5000, o->CallTimeoutMs);
  o = parse({"--plugin", "p", "health", "--http-timeout", "5"});
  ASSERT_TRUE(o.Ok()) << o.error().Message();
  EXPECT_EQ(30000, o->CallTimeoutMs);

  EXPECT_EQ("HOSTCTL_HEADER_X_API_KEY", HeaderEnvName("X-Api-Key"));
  EXPECT_EQ("HOSTCTL_HEADER_X_B9", HeaderEnvName("x.b9"));
}

TEST(ParseOptions, Mistakes) {
  struct Case {
    std::vector<const char*> args;
    const char* wantInError;
  };
  const Case cases[] = {
      {{"--plugin", "p"}, "no command"},
      {{"--plugin", "p", "ping"}, "unknown command"},
      {{"health"}, "exactly one of"},
      {{"--plugin", "p", "--attach", "127.0.0.1:1", "health"}, "exactly one of"},
      {{"--attach", "127.0.0.1:1", "--mtls", "health"}, "--mtls needs --plugin"},
      {{"--plugin", "p", "query"}, "at least one --query"},
      {{"--plugin", "p", "query", "--query", "{}", "--from", "soon"}, "--from"},
      {{"--plugin", "p", "health", "--bogus"}, "unknown option --bogus"},
      {{"--plugin", "p", "health", "--timeout", "0"}, "--timeout"},
      {{"--plugin", "p", "health", "--timeout"}, "needs a value"},
      {{"--plugin", "p", "health", "--env", "novalue"}, "NAME=VALUE"},
      {{"--plugin", "p", "query", "--query", "{}", "--ref-id", "Z"}, "not followed by --query"},
      {{"--plugin", "p", "health", "extra"}, "unexpected argument"},
      {{"--plugin", "p", "health", "--log-level", "trace"}, "--log-level"},
      {{"--plugin", "p", "health", "--ca-cert="}, "--ca-cert needs a file name"},
      {{"--plugin", "p", "health", "--basic-auth"}, "needs a value"},
      {{"--plugin", "p", "health", "--client-cert", "c.pem"}, "go together"},
      {{"--plugin", "p", "health", "--client-key", "k.pem"}, "go together"},
      {{"--plugin", "p", "health", "--server-name="}, "--server-name needs a value"},
      {{"--plugin", "p", "health", "--http-timeout", "1.5"}, "--http-timeout"},
      {{"--plugin", "p", "health", "--http-timeout", "86401"}, "at most 86400"},
      {{"--plugin", "p", "health", "--header-file", "X-Api-Key"}, "NAME=FILE"},
      {{"--plugin", "p", "health", "--header-file", "X-Api-Key="}, "NAME=FILE"},
      {{"--plugin", "p", "health", "--header="}, "needs a header name"},
      // A header's value on the command line is refused and never repeated.
      {{"--plugin", "p", "health", "--header", "X-Api-Key=s3cret"}, "HOSTCTL_HEADER_X_API_KEY"},
      {{"--plugin", "p", "health", "--header=X-Api-Key=s3cret"}, "never from the command line"},
      {{"--plugin", "p", "health", "--header", "X-Api-Key: s3cret"}, "HOSTCTL_HEADER_X_API_KEY"},
      {{"--plugin", "p", "--header", "X-Api-Key", "s3cret", "health"},
       "unexpected argument after --header X-Api-Key"},
      {{"--plugin", "p", "health", "--header", "X-Api-Key", "-s3cret"}, "--header-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wantInError);
    sdk::Result<Options> o = parse(c.args);
    ASSERT_FALSE(o.Ok());
    EXPECT_NE(std::string::npos, o.error().Message().find(c.wantInError)) << o.error().Message();
    EXPECT_EQ(std::string::npos, o.error().Message().find("s3cret")) << o.error().Message();
  }
}

}  // namespace
}  // namespace hostctl
