#include <gtest/gtest.h>

#include "sdk/httpclient/proxy_internal.h"

namespace sdk::httpclient::internal {
namespace {

TEST(ProxyFor, FollowsGoRules) {
  const ProxyEnv env{"http://hp:3128", "https://sp:3129", ""};
  struct Case {
    const char* name;
    const char* noProxy;
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  };
  const Case cases[] = {
      {"http uses the http proxy", "", "http", "asset.example", "80", "http://hp:3128"},
      {"https uses the https proxy", "", "https", "asset.example", "443", "https://sp:3129"},
      {"localhost is direct", "", "http", "localhost", "80", ""},
      {"localhost in capitals is direct", "", "http", "LocalHost", "80", ""},
      {"127.x is direct", "", "http", "127.8.9.10", "80", ""},
      {"::1 is direct", "", "http", "::1", "80", ""},
      {"IPv4-mapped loopback is direct", "", "http", "::ffff:127.0.0.1", "80", ""},
      {"a private address is proxied", "", "http", "10.0.0.1", "80", "http://hp:3128"},
      {"* bypasses all", " * ", "http", "asset.example", "80", ""},
      {"a name matches itself", "a.b,asset.example", "http", "asset.example", "80", ""},
      {"a name matches subdomains", "example", "http", "asset.example", "80", ""},
      {"a name does not match a longer label", "set.example", "http", "asset.example", "80",
       "http://hp:3128"},
      {"a leading dot matches subdomains only", ".example", "http", "example", "80",
       "http://hp:3128"},
      {"a leading dot matches a subdomain", ".example", "http", "a.example", "80", ""},
      {"*. is a leading dot", "*.example", "http", "a.example", "80", ""},
      {"entries ignore case", "ASSET.Example", "http", "asset.example", "80", ""},
      {"a name with the same port", "asset.example:8080", "http", "asset.example", "8080", ""},
      {"a name with another port", "asset.example:8080", "http", "asset.example", "80",
       "http://hp:3128"},
      {"an IP address", "10.0.0.1", "http", "10.0.0.1", "80", ""},
      {"an IP address with its port", "10.0.0.1:80", "http", "10.0.0.1", "80", ""},
      {"an IP address with another port", "10.0.0.1:81", "http", "10.0.0.1", "80",
       "http://hp:3128"},
      {"an IPv6 address with its port", "[fd00::1]:80", "http", "fd00::1", "80", ""},
      {"a CIDR block", "10.0.0.0/8", "http", "10.200.0.1", "80", ""},
      {"outside a CIDR block", "10.0.0.0/8", "http", "11.0.0.1", "80", "http://hp:3128"},
      {"an IPv6 CIDR block", "fd00::/8", "http", "fd12::5", "80", ""},
      {"a CIDR block does not match names", "10.0.0.0/8", "http", "ten.example", "80",
       "http://hp:3128"},
      {"blank entries are skipped", ",, ,", "http", "asset.example", "80", "http://hp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnv e = env;
    e.NoProxy = c.noProxy;
    EXPECT_EQ(c.want, ProxyFor(e, c.scheme, c.host, c.port));
  }
}

TEST(ProxyFor, CompletesOrOmitsTheProxyValue) {
  EXPECT_EQ("http://proxy:8080", ProxyFor({"proxy:8080", "", ""}, "http", "a.example", "80"));
  EXPECT_EQ("socks5://s:1080", ProxyFor({"socks5://s:1080", "", ""}, "http", "a.example", "80"));
  EXPECT_EQ("", ProxyFor({"", "http://sp", ""}, "http", "a.example", "80"));
  EXPECT_EQ("", ProxyFor({"http://hp", "", ""}, "https", "a.example", "443"));
}

TEST(ProxyEnvFromEnvironment, PrefersUpperCaseAndSkipsEmptyValues) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY",  "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
    ::unsetenv(n);
  }
  ::setenv("HTTP_PROXY", "upper", 1);
  ::setenv("http_proxy", "lower", 1);
  ::setenv("HTTPS_PROXY", "", 1);
  ::setenv("https_proxy", "lower-s", 1);
  ::setenv("no_proxy", "np", 1);
  ProxyEnv env = ProxyEnvFromEnvironment();
  EXPECT_EQ("upper", env.HTTPProxy);
  EXPECT_EQ("lower-s", env.HTTPSProxy);
  EXPECT_EQ("np", env.NoProxy);
  for (const char* n : names) ::unsetenv(n);
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
}

}  // namespace
}  // namespace sdk::httpclient::internal
