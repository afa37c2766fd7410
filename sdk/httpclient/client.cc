#include "sdk/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/proxy_internal.h"
#include "sdk/httpclient/status_text.h"
#include "sdk/httpclient/transfer_internal.h"

namespace sdk::httpclient {
namespace {

using internal::EqualFold;
using internal::TrimSpace;
using internal::Transfer;

constexpr long maxRedirects = 9;  // ten requests in a row at most
constexpr std::size_t maxIdleHandles = 8;
constexpr long maxConnectsPerHandle = 2;
constexpr long receiveStep = 64 * 1024;

std::atomic<ExchangeObserver*> observer{nullptr};

// ---- process-wide libcurl state ----------------------------------------

// handles is one connection cache (the multi handle) with the transfer that
// uses it. Idle ones wait in the pool with their connections kept open.
struct handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void destroy(handles h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
}

// global is made once and never destroyed: exchanges may still run on other
// threads while the process exits.
struct global {
  CURLcode initCode = CURLE_OK;
  CURLSH* share = nullptr;  // DNS cache and TLS sessions, shared by every transfer
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];
  std::mutex poolMu;
  std::vector<handles> idle;
};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<global*>(userptr)->shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userptr) {
  static_cast<global*>(userptr)->shareLocks[data].unlock();
}

global& state() {
  static global* const g = [] {
    auto* s = new global;
    s->initCode = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (s->initCode != CURLE_OK) return s;
    s->share = curl_share_init();
    if (s->share != nullptr) {
      curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, lockShare);
      curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
      curl_share_setopt(s->share, CURLSHOPT_USERDATA, static_cast<void*>(s));
      curl_share_setopt(s->share, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_DNS));
      curl_share_setopt(s->share, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_SSL_SESSION));
    }
    return s;
  }();
  return *g;
}

// lease holds one pooled pair of handles for the length of an exchange and
// gives it back, connections and all, when it goes.
class lease {
 public:
  static sdk::Result<lease> Acquire() {
    global& g = state();
    if (g.initCode != CURLE_OK) {
      return sdk::Error::Make(std::string("libcurl start-up failed: ") +
                              curl_easy_strerror(g.initCode));
    }
    {
      std::lock_guard<std::mutex> lock(g.poolMu);
      if (!g.idle.empty()) {
        handles h = g.idle.back();
        g.idle.pop_back();
        return lease(h);
      }
    }
    handles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (h.easy == nullptr || h.multi == nullptr) {
      destroy(h);
      return sdk::Error::Make("libcurl could not make a transfer handle");
    }
    if (g.share != nullptr) curl_easy_setopt(h.easy, CURLOPT_SHARE, g.share);
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, maxConnectsPerHandle);
    return lease(h);
  }

  lease(lease&& other) noexcept : h_(std::exchange(other.h_, handles{})) {}
  lease& operator=(lease&&) = delete;
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  // The handles go back with every option reset: an idle transfer handle
  // keeps no pointer to the exchange's buffers, headers or callback state,
  // which are gone by then. The connections stay in the multi handle.
  ~lease() {
    if (h_.easy == nullptr) return;
    global& g = state();
    curl_easy_reset(h_.easy);
    if (g.share != nullptr) curl_easy_setopt(h_.easy, CURLOPT_SHARE, g.share);
    {
      std::lock_guard<std::mutex> lock(g.poolMu);
      if (g.idle.size() < maxIdleHandles) {
        g.idle.push_back(h_);
        return;
      }
    }
    destroy(h_);
  }

  CURL* easy() const { return h_.easy; }
  CURLM* multi() const { return h_.multi; }

 private:
  explicit lease(handles h) : h_(h) {}
  handles h_;
};

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slist = std::unique_ptr<curl_slist, slistDeleter>;

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct curlFree {
  void operator()(char* p) const { curl_free(p); }
};
using curlString = std::unique_ptr<char, curlFree>;

// ---- text helpers --------------------------------------------------------

// passwordSpan finds the password of a URL's user information: from the
// first ':' after the scheme to the last '@'. That is wider than the URL
// grammar, on purpose: a password with an unescaped '/', '?', '#' or '@'
// still counts as one (at the price of hiding a little too much of a URL
// whose path holds an '@'). Returns false when there is none.
bool passwordSpan(std::string_view url, std::size_t* begin, std::size_t* end) {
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

// redact hides the password of a URL's user information, as Go's
// URL.Redacted does: "http://user:xxxxx@host/".
std::string redact(std::string_view url) {
  std::string out(url);
  std::size_t begin = 0;
  std::size_t end = 0;
  if (passwordSpan(url, &begin, &end)) out.replace(begin, end - begin, "xxxxx");
  return out;
}

// hidePassword removes every trace of url's password from text: the
// password as written, percent-decoded, and the pieces that a parser may
// have split off it at '@', '/', '?', '#' or ':' (those of three bytes or
// more), each replaced by "xxxxx". Messages from libcurl may quote a host or
// path that holds part of a password that was not escaped.
std::string hidePassword(std::string text, std::string_view url) {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!passwordSpan(url, &begin, &end) || begin == end) return text;
  const std::string_view password = url.substr(begin, end - begin);
  std::vector<std::string> secrets{std::string(password)};
  std::string decoded;
  for (std::size_t i = 0; i < password.size(); ++i) {
    int hi = 0;
    int lo = 0;
    if (password[i] == '%' && i + 2 < password.size() &&
        std::from_chars(password.data() + i + 1, password.data() + i + 2, hi, 16).ec == std::errc() &&
        std::from_chars(password.data() + i + 2, password.data() + i + 3, lo, 16).ec == std::errc()) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(password[i]);
    }
  }
  secrets.push_back(decoded);
  for (const std::string_view whole : {password, std::string_view(decoded)}) {
    std::size_t from = 0;
    while (from <= whole.size()) {
      std::size_t cut = whole.find_first_of("@/?#:", from);
      if (cut == std::string_view::npos) cut = whole.size();
      if (cut - from >= 3) secrets.emplace_back(whole.substr(from, cut - from));
      from = cut + 1;
    }
  }
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  return text;
}

// basicAuthHeader gives "Authorization: Basic <user:password in base64>",
// as Go's Request.SetBasicAuth writes it.
std::string basicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);
  std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_cleanse(plain.data(), plain.size());
  return "Authorization: Basic " + encoded;
}

// ---- one exchange ---------------------------------------------------------

struct target {
  std::string scheme, host, port;
};

// parseTarget checks that url is an absolute http or https URL.
sdk::Result<target> parseTarget(std::string_view url) {
  const std::string shown = redact(url);
  if (url.empty()) return sdk::Error::Make("invalid URL: empty");
  if (url.find('\0') != std::string_view::npos) {
    return sdk::Error::Make("invalid URL \"" + shown + "\": holds a NUL byte");
  }
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u) return sdk::Error::Make("invalid URL: out of memory");
  const std::string text(url);
  CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
  // libcurl refuses a scheme it was built without before reading further (the
  // package's libcurl knows only http and https): read such a URL as any
  // well-formed one, so that the scheme check below names its scheme.
  if (uc == CURLUE_UNSUPPORTED_SCHEME &&
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                   CURLU_PATH_AS_IS | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    uc = CURLUE_OK;
  }
  if (uc != CURLUE_OK) {
    return sdk::Error::Make("invalid URL \"" + shown + "\": " + curl_url_strerror(uc));
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* p = nullptr;
    if (curl_url_get(u.get(), which, &p, flags) != CURLUE_OK) return std::string();
    curlString owned(p);
    return std::string(p);
  };
  target t;
  t.scheme = part(CURLUPART_SCHEME, 0);
  if (t.scheme != "http" && t.scheme != "https") {
    return sdk::Error::Make("invalid URL \"" + shown + "\": unsupported scheme \"" + t.scheme +
                            "\" (only http and https)");
  }
  t.host = part(CURLUPART_HOST, 0);
  if (t.host.empty()) return sdk::Error::Make("invalid URL \"" + shown + "\": no host");
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return t;
}

bool isTLSFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// transportCause names, in a few words, why no reply was had.
std::string transportCause(CURLcode rc, CURL* easy, const Transfer& t) {
  if (isTLSFailure(rc)) return "TLS failure";
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "unknown proxy host";
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ECONNREFUSED) return "connection refused";
      return "cannot connect";
    }
    case CURLE_URL_MALFORMAT:
      return "invalid redirect target";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return t.hasLocation ? "invalid redirect target" : "malformed reply";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
      return "malformed reply";
    case CURLE_GOT_NOTHING:
      return "connection closed without a reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection broken before the reply was complete";
    case CURLE_PROXY:
      return "proxy failure";
    default:
      return "exchange failed";
  }
}

bool isReadFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

Response fail(Outcome kind, int status, std::string message) {
  Response r;
  r.Kind = kind;
  r.Err = sdk::Error::Make(std::move(message));
  r.ErrStatus = status;
  return r;
}

// request holds what the transfer handle points at while it runs: it must
// outlive the transfer.
struct request {
  std::string url;
  std::string where;  // "POST \"<url without password>\"", for error texts
  slist headers;
  std::string proxy;
  std::string noProxy;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// prepare fills in r for url: the headers (none of libcurl's own, basic
// authentication from the options) and the proxy the environment asks for.
sdk::Error prepare(const target& tgt, std::string_view url, const Options& opts, request* r) {
  r->url = std::string(url);
  // libcurl would add Content-Type and, for large bodies, Expect, and always
  // Accept: the request carries none of them.
  // A header given here also keeps libcurl from sending the URL's own
  // credentials; libcurl drops it on a redirect to another host.
  std::string authorization;
  if (opts.BasicAuth) authorization = basicAuthHeader(opts.BasicAuthUser, opts.BasicAuthPassword);
  for (const char* h : {"Content-Type:", "Expect:", "Accept:", authorization.c_str()}) {
    if (*h == '\0') continue;
    curl_slist* next = curl_slist_append(r->headers.get(), h);
    if (next == nullptr) {
      OPENSSL_cleanse(authorization.data(), authorization.size());
      return sdk::Error::Make("out of memory: " + r->where);
    }
    r->headers.release();
    r->headers.reset(next);
  }
  OPENSSL_cleanse(authorization.data(), authorization.size());

  const internal::ProxyEnv env = internal::ProxyEnvFromEnvironment();
  r->proxy = internal::ProxyFor(env, tgt.scheme, tgt.host, tgt.port);
  // Redirect hops go through the same proxy except to loopback or what
  // NO_PROXY names; libcurl must not read the environment itself.
  r->noProxy = r->proxy.empty() ? std::string() : "localhost,127.0.0.0/8,::1," + env.NoProxy;
  return sdk::Error();
}

// configure sets every option of one exchange on easy.
void configure(CURL* easy, std::string_view body, const Options& opts, request* r, Transfer* t) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers.get());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROXY, r->proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, r->noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts.InsecureSkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (!opts.CACertificates.empty()) {
    // Only the given authorities, as Grafana's HTTP data sources do with a CA
    // certificate: the bundle file and the certificate folder are both left
    // out. libcurl copies the blob and keeps connections verified against
    // other roots apart from this one's.
    curl_blob ca{const_cast<char*>(opts.CACertificates.data()), opts.CACertificates.size(),
                 CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (opts.Timeout.count() > 0) {
    // CURLOPT_TIMEOUT_MS takes a long, which is 32 bits on ARM.
    const auto ms = std::min<int64_t>(opts.Timeout.count(), LONG_MAX);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, internal::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, internal::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  // libcurl reads 16 KiB at a step by default: a 15 MB reply took about a
  // thousand reads and body callbacks, and twice as long to receive as with
  // 64 KiB steps. The buffer stays with the pooled handle (at most
  // maxIdleHandles of them).
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveStep);
}

// ran is how the poll loop ended.
struct ran {
  bool cancelled = false;
  bool done = false;       // libcurl finished the transfer; rc says how
  CURLcode rc = CURLE_OK;
  CURLMcode mc = CURLM_OK;  // a failure of the multi interface itself
};

// run drives the transfer to its end, polling for cancellation.
ran run(CURLM* multi, CURL* easy, const Options& opts) {
  ran out;
  if (out.mc = curl_multi_add_handle(multi, easy); out.mc != CURLM_OK) return out;
  // Polling in short steps lets a cancellation end the exchange promptly even
  // while the server sends nothing.
  const int pollMs = opts.Cancelled ? 50 : 1000;
  for (;;) {
    int running = 0;
    out.mc = curl_multi_perform(multi, &running);
    if (out.mc != CURLM_OK || running == 0) break;
    if (opts.Cancelled && opts.Cancelled()) {
      out.cancelled = true;
      break;
    }
    out.mc = curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    if (out.mc != CURLM_OK) break;
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      out.rc = msg->data.result;
      out.done = true;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return out;
}

// classify turns how the transfer ended into the Response of Post's table.
Response classify(const ran& how, Transfer& t, CURL* easy, const Options& opts,
                  const request& req) {
  const std::string& where = req.where;
  if (how.cancelled) return fail(Outcome::Cancelled, 504, "cancelled: " + where);
  if (!how.done) {
    return fail(Outcome::TransportError, 502,
                "exchange failed: " + where + ": " + curl_multi_strerror(how.mc));
  }
  const CURLcode rc = how.rc;

  Response r;
  r.StatusCode = t.status;
  r.StatusLine = t.statusLine;
  const std::string detail = req.errbuf[0] != '\0' ? req.errbuf : curl_easy_strerror(rc);
  auto failWith = [&](Outcome kind, int status, std::string message) {
    Response f = fail(kind, status, std::move(message));
    f.StatusCode = r.StatusCode;
    f.StatusLine = r.StatusLine;
    return f;
  };

  if (rc == CURLE_OK) {
    r.HaveReply = true;
    r.Body = std::move(t.body);
    if (t.status >= 400) {
      r.Kind = Outcome::HttpError;
      r.Err = sdk::Error::Make("asset server replied " + t.statusLine);
      r.ErrStatus = 502;
    }
    return r;
  }
  if (t.tooLarge) {
    const std::string limit = std::to_string(t.limit);
    if (t.announced >= 0) {
      return failWith(Outcome::TooLarge, 502,
                      "reply body too large: Content-Length " + std::to_string(t.announced) +
                          " is over the limit of " + limit + " bytes: " + where);
    }
    return failWith(Outcome::TooLarge, 502,
                    "reply body too large: over the limit of " + limit + " bytes: " + where);
  }
  if (t.noMemory) {
    return failWith(Outcome::TransportError, 502,
                    "out of memory for a reply body of " + std::to_string(t.body.size()) +
                        " bytes or more: " + where);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (opts.Timeout.count() > 0) {
      return failWith(Outcome::Timeout, 504,
                      "timed out after " + std::to_string(opts.Timeout.count()) + " ms: " + where);
    }
    return failWith(Outcome::Timeout, 504, "timed out: " + where + ": " + detail);
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    r.Kind = Outcome::RedirectLimit;
    r.HaveReply = true;
    r.Err = sdk::Error::Make("redirect limit reached: stopped after " +
                             std::to_string(maxRedirects + 1) + " requests: " + where);
    r.ErrStatus = 502;
    return r;
  }
  if (t.inBody && isReadFailure(rc)) {
    r.Kind = Outcome::CutOff;
    r.HaveReply = true;
    r.Err = sdk::Error::Make("reply cut off after " + std::to_string(t.body.size()) +
                             " body bytes: " + where + ": " + detail);
    r.ErrStatus = 502;
    r.Body = std::move(t.body);
    return r;
  }
  return failWith(Outcome::TransportError, 502,
                  transportCause(rc, easy, t) + ": " + where + ": " + detail);
}

Response exchange(std::string_view url, std::string_view body, const Options& opts) {
  sdk::Result<target> tgt = parseTarget(url);
  if (!tgt.Ok()) return fail(Outcome::InvalidUrl, 500, tgt.error().Message());
  request req;
  req.where = "POST \"" + redact(url) + "\"";
  if (opts.Cancelled && opts.Cancelled()) {
    return fail(Outcome::Cancelled, 504, "cancelled: " + req.where);
  }
  if (sdk::Error err = prepare(*tgt, url, opts, &req); !err.Ok()) {
    return fail(Outcome::TransportError, 502, err.Message());
  }
  sdk::Result<lease> leased = lease::Acquire();
  if (!leased.Ok()) {
    return fail(Outcome::TransportError, 502, leased.error().Message() + ": " + req.where);
  }
  Transfer t;
  t.limit = std::clamp<int64_t>(opts.MaxBodyBytes, 0,
                                static_cast<int64_t>(std::numeric_limits<std::size_t>::max() / 2));
  configure(leased->easy(), body, opts, &req, &t);
  const ran how = run(leased->multi(), leased->easy(), opts);
  return classify(how, t, leased->easy(), opts, req);
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::HttpError: return "http_error";
    case Outcome::InvalidUrl: return "invalid_url";
    case Outcome::TransportError: return "transport_error";
    case Outcome::CutOff: return "cut_off";
    case Outcome::TooLarge: return "too_large";
    case Outcome::RedirectLimit: return "redirect_limit";
    case Outcome::Timeout: return "timeout";
    case Outcome::Cancelled: return "cancelled";
  }
  return "transport_error";
}

sdk::Error CheckURL(std::string_view url) {
  sdk::Result<target> t = parseTarget(url);
  return t.Ok() ? sdk::Error() : t.error();
}

sdk::Result<std::string> ParseCACertificates(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return sdk::Error::Make("CA certificate: PEM text too large");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (in == nullptr || out == nullptr) return sdk::Error::Make("CA certificate: out of memory");
  int kept = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) {
        if (p == data + len && PEM_write_bio_X509(out.get(), cert) == 1) ++kept;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends at the first read that finds no further block; that and
  // any skipped block leave errors behind that are not this caller's.
  ERR_clear_error();
  if (kept == 0) return sdk::Error::Make("CA certificate: no certificate found in the PEM text");
  char* text = nullptr;
  const long n = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(n));
}

Response Post(std::string_view url, std::string_view body, const Options& opts) {
  const auto start = std::chrono::steady_clock::now();
  Response r = exchange(url, body, opts);
  if (!r.Err.Ok()) {
    r.Err = sdk::Error::Make(hidePassword(r.Err.Message(), url));
  }
  if (ExchangeObserver* o = observer.load(std::memory_order_acquire)) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    o->OnExchange(OutcomeName(r.Kind), static_cast<int64_t>(r.Body.size()), took.count());
  }
  return r;
}

void SetExchangeObserver(ExchangeObserver* o) { observer.store(o, std::memory_order_release); }

}  // namespace sdk::httpclient
