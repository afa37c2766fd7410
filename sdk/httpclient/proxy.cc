#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/proxy_internal.h"

namespace sdk::httpclient::internal {
namespace {

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An IP address in 16-byte form; IPv4 addresses are held IPv4-mapped, so the
// two spellings of one IPv4 address compare equal.
using ipAddr = std::array<uint8_t, 16>;

std::optional<ipAddr> parseIP(std::string_view text) {
  std::string s(text);
  ipAddr ip{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const ipAddr& ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, sizeof prefix) == 0;
}

bool isLoopback(const ipAddr& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const ipAddr one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

bool prefixMatch(const ipAddr& a, const ipAddr& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// splitHostPort follows Go's net.SplitHostPort: "host:port" or "[v6]:port".
bool splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return port->find(':') == std::string_view::npos;
  }
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

// bypass reports whether NO_PROXY names host:port.
bool bypass(std::string_view noProxy, const std::string& host, std::string_view port,
            const std::optional<ipAddr>& ip) {
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string entry = ToLowerASCII(TrimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      std::optional<ipAddr> net = parseIP(entry.substr(0, slash));
      int bits = 0;
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      if (!net || bitsText.empty() || bitsText.size() > 3) continue;
      for (char c : bitsText) {
        if (c < '0' || c > '9') bits = 1000;
        else bits = bits * 10 + (c - '0');
      }
      const bool v4 = isV4(*net);
      if (bits > (v4 ? 32 : 128)) continue;
      if (ip && isV4(*ip) == v4 && prefixMatch(*ip, *net, bits + (v4 ? 96 : 0))) return true;
      continue;
    }

    std::string_view entryHost = entry, entryPort;
    if (std::string_view h, p; splitHostPort(entry, &h, &p)) {
      if (h.empty()) continue;
      entryHost = h;
      entryPort = p;
    }
    if (std::optional<ipAddr> entryIP = parseIP(entryHost)) {
      if (ip && *ip == *entryIP && (entryPort.empty() || entryPort == port)) return true;
      continue;
    }
    if (entryHost.empty()) continue;
    std::string domain(entryHost);
    if (domain.rfind("*.", 0) == 0) domain.erase(0, 1);
    bool matchHost = false;
    if (domain.front() != '.') {
      matchHost = true;
      domain.insert(0, ".");
    }
    if ((endsWith(host, domain) || (matchHost && host == domain.substr(1))) &&
        (entryPort.empty() || entryPort == port)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  ProxyEnv env;
  env.HTTPProxy = envAny("HTTP_PROXY", "http_proxy");
  env.HTTPSProxy = envAny("HTTPS_PROXY", "https_proxy");
  env.NoProxy = envAny("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string& proxy = scheme == "https" ? env.HTTPSProxy : env.HTTPProxy;
  if (proxy.empty() || (scheme != "http" && scheme != "https")) return {};
  const std::string h = ToLowerASCII(host);
  if (h == "localhost") return {};
  const std::optional<ipAddr> ip = parseIP(h);
  if (ip && isLoopback(*ip)) return {};
  if (bypass(env.NoProxy, h, port, ip)) return {};
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace sdk::httpclient::internal
