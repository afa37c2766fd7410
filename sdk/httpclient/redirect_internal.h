// Where a redirect goes and what travels with it: the URL's origin, the
// comparison of origins, and the rules that carry one request of an exchange
// to the next. Internal to the HTTP client; the exchange (client.cc) asks
// libcurl for each reply's status and redirect target and follows every
// redirect itself by these rules, so that nothing else reads a reply head.
#ifndef SDK_HTTPCLIENT_REDIRECT_INTERNAL_H_
#define SDK_HTTPCLIENT_REDIRECT_INTERNAL_H_

#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace sdk::httpclient::internal {

// Target is an absolute http or https URL taken apart.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without the brackets of an IPv6 address
  std::string port;    // always set: the scheme's default when the URL has none
};

// ParseTarget checks that url is an absolute http or https URL with a host,
// as libcurl reads it. The error says what is wrong, with the URL shown as
// Redacted gives it.
sdk::Result<Target> ParseTarget(std::string_view url);

// SameOrigin tells whether two targets are one origin: the same scheme, the
// same host in any letter case, the same port ("http://h" and "http://h:80"
// are one).
bool SameOrigin(const Target& a, const Target& b);

// Redacted gives url with the password of its user information replaced by
// "xxxxx", as Go's URL.Redacted does: "http://operator:xxxxx@host/q". The
// password is found by reading the URL (RFC 3986: the authority ends at the
// first '/', '?' or '#', the user information at its last '@'), checked
// against what libcurl reads there; nothing else of url changes. A URL that
// does not parse has everything from the first ':' after the scheme to its
// last '@' replaced, since its parts cannot be told apart.
std::string Redacted(std::string_view url);

// maxRequests is how many requests an exchange makes in a row at most.
inline constexpr int maxRequests = 10;

// Follows tells whether a reply with this status is a redirect to follow
// (when it names a target): 301, 302, 303, 307 and 308, as Go's client has
// it. Other 3xx replies are final.
bool Follows(int status);

// Leg says how one request of an exchange is made.
struct Leg {
  int number = 1;           // 1 for the first request, up to maxRequests
  bool get = false;         // a GET without a body instead of the POST
  bool leftOrigin = false;  // a redirect left the URL's origin before this request
};

// NextLeg gives the request that follows a redirect with status from the
// request made as `from` to a target whose origin is (sameOrigin) or is not
// the URL's: 301, 302 and 303 turn the POST into a GET without a body, and
// once turned it stays a GET; once the exchange left the origin, every later
// request counts as away from it, even one that comes back.
Leg NextLeg(const Leg& from, int status, bool sameOrigin);

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_REDIRECT_INTERNAL_H_
