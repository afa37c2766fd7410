#include <curl/curl.h>

#include <memory>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/redirect_internal.h"

namespace sdk::httpclient::internal {
namespace {

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlPtr = std::unique_ptr<CURLU, urlDeleter>;

// parse reads url as libcurl does when it is given one; null when it does
// not parse. libcurl refuses a scheme it was built without before reading
// further (the package's libcurl knows only http and https): such a URL is
// read as any well-formed one, so that callers can name its scheme.
urlPtr parse(const std::string& url, CURLUcode* uc) {
  urlPtr u(curl_url());
  if (!u) {
    *uc = CURLUE_OUT_OF_MEMORY;
    return nullptr;
  }
  *uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  if (*uc == CURLUE_UNSUPPORTED_SCHEME &&
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    *uc = CURLUE_OK;
  }
  return *uc == CURLUE_OK ? std::move(u) : nullptr;
}

// part gives one part of a parsed URL as stored, or "" when it has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags, bool* present = nullptr) {
  char* p = nullptr;
  const bool got = curl_url_get(u, which, &p, flags) == CURLUE_OK && p != nullptr;
  if (present != nullptr) *present = got;
  if (!got) return std::string();
  std::string out(p);
  curl_free(p);
  return out;
}

// widePasswordSpan finds, in a URL that does not parse, everything that may
// be its password: from the first ':' after the scheme to the last '@'.
bool widePasswordSpan(std::string_view url, std::size_t* begin, std::size_t* end) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return false;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return false;
  *begin = colon + 1;
  *end = at;
  return true;
}

}  // namespace

sdk::Result<Target> ParseTarget(std::string_view url) {
  if (url.empty()) return sdk::Error::Make("invalid URL: empty");
  const std::string shown = Redacted(url);
  if (url.find('\0') != std::string_view::npos) {
    return sdk::Error::Make("invalid URL \"" + shown + "\": holds a NUL byte");
  }
  CURLUcode uc = CURLUE_OK;
  urlPtr u = parse(std::string(url), &uc);
  if (!u) {
    return sdk::Error::Make("invalid URL \"" + shown + "\": " + curl_url_strerror(uc));
  }
  Target t;
  t.scheme = part(u.get(), CURLUPART_SCHEME, 0);
  if (t.scheme != "http" && t.scheme != "https") {
    return sdk::Error::Make("invalid URL \"" + shown + "\": unsupported scheme \"" + t.scheme +
                            "\" (only http and https)");
  }
  t.host = part(u.get(), CURLUPART_HOST, 0);
  if (t.host.empty()) return sdk::Error::Make("invalid URL \"" + shown + "\": no host");
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return t;
}

bool SameOrigin(const Target& a, const Target& b) {
  return EqualFold(a.scheme, b.scheme) && EqualFold(a.host, b.host) && a.port == b.port;
}

std::string Redacted(std::string_view url) {
  std::string out(url);
  std::size_t begin = 0;
  std::size_t end = 0;
  CURLUcode uc = CURLUE_OK;
  if (urlPtr u = url.find('\0') == std::string_view::npos ? parse(out, &uc) : nullptr) {
    bool hasPassword = false;
    const std::string password = part(u.get(), CURLUPART_PASSWORD, 0, &hasPassword);
    if (!hasPassword) return out;
    // The authority runs from "//" to the first '/', '?' or '#'; its user
    // information up to its last '@'; the password from the first ':' in it.
    const std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
      const std::size_t from = scheme + 3;
      std::size_t to = url.find_first_of("/?#", from);
      if (to == std::string_view::npos) to = url.size();
      const std::size_t at = url.substr(0, to).rfind('@');
      const std::size_t colon = url.find(':', from);
      if (at != std::string_view::npos && at >= from && colon < at &&
          url.substr(colon + 1, at - colon - 1) == password) {
        out.replace(colon + 1, at - colon - 1, "xxxxx");
        return out;
      }
    }
  }
  if (widePasswordSpan(url, &begin, &end)) out.replace(begin, end - begin, "xxxxx");
  return out;
}

bool Follows(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Leg NextLeg(const Leg& from, int status, bool sameOrigin) {
  Leg next;
  next.number = from.number + 1;
  next.get = from.get || status == 301 || status == 302 || status == 303;
  next.leftOrigin = from.leftOrigin || !sameOrigin;
  return next;
}

}  // namespace sdk::httpclient::internal
