// Proxy choice for one request, by the rules of Go's net/http
// (ProxyFromEnvironment), which Grafana plug-in users already know from the
// standard variables:
//   - http URLs use HTTP_PROXY, else http_proxy; https URLs use HTTPS_PROXY,
//     else https_proxy (the first that is set and not empty);
//   - NO_PROXY, else no_proxy, lists hosts to reach directly, separated by
//     commas: "*" for all; an IP address or CIDR block; a domain name, which
//     matches itself and its subdomains, or only its subdomains with a
//     leading "." (or "*."); each IP address or name may end in ":port";
//   - "localhost" and loopback addresses are never proxied;
//   - a proxy value without "scheme://" is taken as "http://" + value.
// Stateless; safe from any thread.
#ifndef SDK_HTTPCLIENT_PROXY_INTERNAL_H_
#define SDK_HTTPCLIENT_PROXY_INTERNAL_H_

#include <string>
#include <string_view>

namespace sdk::httpclient::internal {

struct ProxyEnv {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
};

// ProxyEnvFromEnvironment reads the process environment.
ProxyEnv ProxyEnvFromEnvironment();

// ProxyFor returns the proxy URL for a request to scheme ("http" or "https")
// on host (a name, or an IP address without brackets) and port (decimal
// text), or an empty text when the request goes directly.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_PROXY_INTERNAL_H_
