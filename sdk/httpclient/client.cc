#include "sdk/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/base/civil_time.h"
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

// appendHeader adds one "Name: value" line to r's headers.
bool appendHeader(request* r, const char* line) {
  curl_slist* next = curl_slist_append(r->headers.get(), line);
  if (next == nullptr) return false;
  r->headers.release();
  r->headers.reset(next);
  return true;
}

// givenHeader finds the last entry of opts.Headers called name (any letter
// case), or nullptr.
const std::pair<std::string, std::string>* givenHeader(const Options& opts, std::string_view name) {
  const std::pair<std::string, std::string>* found = nullptr;
  for (const auto& h : opts.Headers) {
    if (EqualFold(h.first, name)) found = &h;
  }
  return found;
}

// headerLines gives the request's own header lines: libcurl's Content-Type,
// Expect and Accept are suppressed unless Options::Headers gives them;
// basic authentication unless Options::Headers gives an Authorization; then
// Options::Headers, each name once with its last value. For a request to
// another origin than the URL's (ownOrigin false), neither basic
// authentication nor Options::Headers.
std::vector<std::string> headerLines(const Options& opts, bool ownOrigin) {
  std::vector<std::string> lines;
  for (const char* suppressed : {"Content-Type", "Expect", "Accept"}) {
    if (!ownOrigin || givenHeader(opts, suppressed) == nullptr) {
      lines.push_back(std::string(suppressed) + ":");
    }
  }
  if (!ownOrigin) return lines;
  if (opts.BasicAuth && givenHeader(opts, "Authorization") == nullptr) {
    lines.push_back(basicAuthHeader(opts.BasicAuthUser, opts.BasicAuthPassword));
  }
  for (const auto& h : opts.Headers) {
    if (givenHeader(opts, h.first) != &h) continue;  // a later entry replaces it
    const std::string_view value = internal::TrimSpace(h.second);
    if (value.empty()) {
      // "Name:" would tell libcurl to leave out a header of its own; "Name;"
      // sends it empty. An empty Host means the URL's host.
      if (!EqualFold(h.first, "Host")) lines.push_back(h.first + ";");
      continue;
    }
    lines.push_back(h.first + ": " + std::string(value));
  }
  return lines;
}

// prepare fills in r for url: the headers (see headerLines) and the proxy
// the environment asks for. A header given here also keeps libcurl from
// sending the URL's own credentials; libcurl drops Authorization on a
// redirect to another host, and exchange() the rest of Options::Headers.
sdk::Error prepare(const target& tgt, std::string_view url, const Options& opts, bool ownOrigin,
                   request* r) {
  r->url = std::string(url);
  std::vector<std::string> lines = headerLines(opts, ownOrigin);
  bool ok = true;
  for (std::string& line : lines) {
    ok = ok && appendHeader(r, line.c_str());
    OPENSSL_cleanse(line.data(), line.size());
  }
  if (!ok) return sdk::Error::Make("out of memory: " + r->where);

  const internal::ProxyEnv env = internal::ProxyEnvFromEnvironment();
  r->proxy = internal::ProxyFor(env, tgt.scheme, tgt.host, tgt.port);
  // Redirect hops go through the same proxy except to loopback or what
  // NO_PROXY names; libcurl must not read the environment itself.
  r->noProxy = r->proxy.empty() ? std::string() : "localhost,127.0.0.0/8,::1," + env.NoProxy;
  return sdk::Error();
}

// ---- TLS server name -------------------------------------------------------

int serverNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool isIPAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// sendServerName puts the server name into the ClientHello in place of the
// URL's host: it runs as the handshake starts, after libcurl set its own.
void sendServerName(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  const auto* name = static_cast<const std::string*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverNameIndex()));
  if (name == nullptr || isIPAddress(*name)) return;
  // OpenSSL hands the callback a const SSL, but the handshake it belongs to
  // is this exchange's own and has not written its ClientHello yet.
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

// onSslContext makes OpenSSL verify the peer's certificate against the
// server name (userptr, a std::string) while it checks the chain: libcurl's
// own host check is off for such exchanges.
CURLcode onSslContext(CURL* /*easy*/, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* name = static_cast<const std::string*>(userptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const int set = isIPAddress(*name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str())
                                     : X509_VERIFY_PARAM_set1_host(param, name->data(), name->size());
  if (set != 1 || SSL_CTX_set_ex_data(ctx, serverNameIndex(), const_cast<std::string*>(name)) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_info_callback(ctx, sendServerName);
  return CURLE_OK;
}

// leg is one run of libcurl: the first request and the redirects it follows.
struct leg {
  bool get = false;  // a GET without a body instead of the POST
  long maxRedirects = 0;
  std::chrono::milliseconds timeout{0};
};

// configure sets every option of one exchange on easy.
void configure(CURL* easy, std::string_view body, const Options& opts, const leg& how, request* r,
               Transfer* t) {
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (how.get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r->headers.get());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, how.maxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROXY, r->proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, r->noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts.InsecureSkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!opts.ServerName.empty()) {
    // OpenSSL checks the name while it verifies the chain (onSslContext).
    // libcurl would reuse connections and TLS sessions checked against the
    // URL's host, and share these with exchanges that check the URL's host,
    // since it does not know of the name: such exchanges keep to their own.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&opts.ServerName));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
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
  if (!opts.ClientCertificate.empty()) {
    // libcurl copies both blobs and keeps connections made with this
    // certificate apart from others.
    curl_blob cert{const_cast<char*>(opts.ClientCertificate.data()), opts.ClientCertificate.size(),
                   CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(opts.ClientKey.data()), opts.ClientKey.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
  }
  if (how.timeout.count() > 0) {
    // CURLOPT_TIMEOUT_MS takes a long, which is 32 bits on ARM.
    const auto ms = std::min<int64_t>(how.timeout.count(), LONG_MAX);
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

Response redirectLimit(Response r, const std::string& where) {
  r.Kind = Outcome::RedirectLimit;
  r.HaveReply = true;
  r.Err = sdk::Error::Make("redirect limit reached: stopped after " +
                           std::to_string(maxRedirects + 1) + " requests: " + where);
  r.ErrStatus = 502;
  return r;
}

// chargeTo charges t's body to the exchange's reply budget, with what is
// left of the exchange's time (from start) to wait for it.
void chargeTo(Transfer* t, const Options& opts, std::chrono::steady_clock::time_point start) {
  t->body = ReplyBody(opts.Budget != nullptr ? opts.Budget : &ProcessReplyBudget());
  if (opts.Timeout.count() > 0) t->wait.Deadline = start + opts.Timeout;
  if (opts.Cancelled) t->wait.Cancelled = &opts.Cancelled;
}

// budgetFault says why the reply budget could not hold t's body; OK when it
// could.
sdk::Error budgetFault(const Transfer& t, const Options& opts, const std::string& where) {
  const ReplyBudget& b = opts.Budget != nullptr ? *opts.Budget : ProcessReplyBudget();
  const std::string mib = std::to_string(b.Limit() >> 20) + " MiB";
  switch (t.refused) {
    case ReplyBody::Growth::OverBudget:
      return sdk::Error::Make(
          "reply body too large for the memory left: the replies of the queries running at once "
          "hold the plug-in's reply budget of " + mib + " (environment variable " +
          kReplyMemoryEnv + "), and this one needed more after " + std::to_string(t.bodyWhenRefused) +
          " bytes: " + where);
    case ReplyBody::Growth::TimedOut:
      return sdk::Error::Make("timed out after " + std::to_string(opts.Timeout.count()) +
                              " ms waiting for memory for the reply body (reply budget " + mib +
                              ", held by other queries): " + where);
    case ReplyBody::Growth::Cancelled:
      return sdk::Error::Make("cancelled while waiting for memory for the reply body: " + where);
    default: return sdk::Error();
  }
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
  if (sdk::Error err = budgetFault(t, opts, where); !err.Ok()) {
    const bool waitEnded = t.refused != ReplyBody::Growth::OverBudget;
    if (waitEnded && t.refused == ReplyBody::Growth::Cancelled) {
      return failWith(Outcome::Cancelled, 504, err.Message());
    }
    return failWith(waitEnded ? Outcome::Timeout : Outcome::OverBudget, waitEnded ? 504 : 502,
                    err.Message());
  }
  if (t.noMemory) {
    return failWith(Outcome::TransportError, 502,
                    "out of memory for a reply body of " + std::to_string(t.bodyWhenRefused) +
                        " bytes or more: " + where);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (opts.Timeout.count() > 0) {
      return failWith(Outcome::Timeout, 504,
                      "timed out after " + std::to_string(opts.Timeout.count()) + " ms: " + where);
    }
    return failWith(Outcome::Timeout, 504, "timed out: " + where + ": " + detail);
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) return redirectLimit(std::move(r), where);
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

// departure watches the redirects of an exchange with Options::Headers:
// libcurl would send them to any host it is redirected to, so the transfer
// is stopped at the first redirect that leaves the URL's origin, and
// exchange() goes on from there without them.
struct departure {
  Transfer* t = nullptr;
  const target* origin = nullptr;
  std::string base;  // the URL asked for
  std::string next;  // where the redirect that left the origin points
  int status = 0;    // and its status
};

// resolve reads a Location against base as libcurl does when it follows one.
sdk::Result<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, urlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return sdk::Error::Make("invalid redirect target");
  }
  char* p = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &p, 0) != CURLUE_OK) {
    return sdk::Error::Make("invalid redirect target");
  }
  curlString owned(p);
  return std::string(p);
}

size_t onHeaderWatched(char* data, size_t size, size_t count, void* userdata) {
  auto* d = static_cast<departure*>(userdata);
  const size_t n = internal::OnHeader(data, size, count, d->t);
  if (n != size * count || d->t->inBody || !d->t->hasLocation ||
      !internal::TrimSpace(std::string_view(data, n)).empty()) {
    return n;
  }
  // A redirect libcurl is about to follow. The hops so far stayed at the
  // origin, so a Location that leaves it is absolute or scheme-relative, and
  // reads the same against the URL asked for.
  sdk::Result<std::string> next = resolve(d->base, d->t->location);
  if (!next.Ok()) return n;  // libcurl reports it
  sdk::Result<target> to = parseTarget(*next);
  if (!to.Ok()) return n;
  if (to->scheme == d->origin->scheme && EqualFold(to->host, d->origin->host) &&
      to->port == d->origin->port) {
    return n;
  }
  d->next = std::move(next).value();
  d->status = d->t->status;
  return 0;
}

Response exchange(std::string_view url, std::string_view body, const Options& opts) {
  const auto start = std::chrono::steady_clock::now();
  sdk::Result<target> tgt = parseTarget(url);
  if (!tgt.Ok()) return fail(Outcome::InvalidUrl, 500, tgt.error().Message());
  request req;
  req.where = "POST \"" + redact(url) + "\"";
  for (const auto& h : opts.Headers) {
    if (sdk::Error err = CheckHeader(h.first, h.second); !err.Ok()) {
      return fail(Outcome::InvalidHeader, 500, err.Message() + ": " + req.where);
    }
  }
  if (opts.Cancelled && opts.Cancelled()) {
    return fail(Outcome::Cancelled, 504, "cancelled: " + req.where);
  }
  if (sdk::Error err = prepare(*tgt, url, opts, true, &req); !err.Ok()) {
    return fail(Outcome::TransportError, 502, err.Message());
  }
  sdk::Result<lease> leased = lease::Acquire();
  if (!leased.Ok()) {
    return fail(Outcome::TransportError, 502, leased.error().Message() + ": " + req.where);
  }
  CURL* easy = leased->easy();
  Transfer t;
  chargeTo(&t, opts, start);
  t.limit = std::clamp<int64_t>(opts.MaxBodyBytes, 0,
                                static_cast<int64_t>(std::numeric_limits<std::size_t>::max() / 2));
  configure(easy, body, opts, leg{false, maxRedirects, opts.Timeout}, &req, &t);
  departure watch;
  if (!opts.Headers.empty()) {
    watch.t = &t;
    watch.origin = &*tgt;
    watch.base = req.url;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderWatched);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &watch);
  }
  ran how = run(leased->multi(), easy, opts);
  if (watch.next.empty() || !how.done || how.rc != CURLE_WRITE_ERROR) {
    return classify(how, t, easy, opts, req);
  }

  // The redirect left the origin: go on from its target as libcurl would
  // have, without the origin's headers and credentials, through the same
  // proxy, within what is left of the redirects and the time.
  long followed = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed);
  const long left = maxRedirects - followed - 1;
  if (left < 0) {
    Response r;
    r.StatusCode = t.status;
    r.StatusLine = t.statusLine;
    return redirectLimit(std::move(r), req.where);
  }
  leg next{watch.status >= 301 && watch.status <= 303, left, opts.Timeout};
  if (opts.Timeout.count() > 0) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    next.timeout = std::max(opts.Timeout - spent, std::chrono::milliseconds(1));
  }
  request onward;
  onward.where = req.where;
  sdk::Result<target> onwardTarget = parseTarget(watch.next);
  if (!onwardTarget.Ok()) return fail(Outcome::TransportError, 502, "invalid redirect target: " + req.where);
  if (sdk::Error err = prepare(*onwardTarget, watch.next, opts, false, &onward); !err.Ok()) {
    return fail(Outcome::TransportError, 502, err.Message());
  }
  onward.proxy = req.proxy;
  onward.noProxy = req.noProxy;
  curl_easy_reset(easy);
  if (state().share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, state().share);
  Transfer rest;
  chargeTo(&rest, opts, start);
  rest.limit = t.limit;
  configure(easy, body, opts, next, &onward, &rest);
  how = run(leased->multi(), easy, opts);
  return classify(how, rest, easy, opts, onward);
}

// forEachPemBlock calls fn(name, header, data, len) for each PEM block of in
// until fn returns false or no further block reads; the block's memory is
// wiped and freed after each call. Clears the errors the reading leaves.
template <typename Fn>
void forEachPemBlock(BIO* in, Fn fn) {
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    const bool more = fn(std::string_view(name), header, data, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    if (!more) break;
  }
  ERR_clear_error();
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::HttpError: return "http_error";
    case Outcome::InvalidUrl: return "invalid_url";
    case Outcome::InvalidHeader: return "invalid_header";
    case Outcome::TransportError: return "transport_error";
    case Outcome::CutOff: return "cut_off";
    case Outcome::TooLarge: return "too_large";
    case Outcome::OverBudget: return "over_budget";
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
  forEachPemBlock(in.get(), [&](std::string_view name, const char*, const unsigned char* data,
                                long len) {
    if (name != "CERTIFICATE") return true;
    const unsigned char* p = data;
    if (X509* cert = d2i_X509(nullptr, &p, len); cert != nullptr) {
      if (p == data + len && PEM_write_bio_X509(out.get(), cert) == 1) ++kept;
      X509_free(cert);
    }
    return true;
  });
  // Reading ends at the first read that finds no further block; that and any
  // skipped block leave errors behind that are not this caller's, which
  // forEachPemBlock clears.
  if (kept == 0) return sdk::Error::Make("CA certificate: no certificate found in the PEM text");
  char* text = nullptr;
  const long n = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(n));
}

namespace {

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

using bioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bioPtr memoryBio(std::string_view text) {
  return bioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// asn1Seconds gives an ASN1_TIME as seconds since the epoch, in 64 bits.
bool asn1Seconds(const ASN1_TIME* t, int64_t* seconds) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *seconds = sdk::DaysFromCivil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return true;
}

std::string civilDate(int64_t seconds) {
  const sdk::CivilTime c = sdk::CivilFromUnixSeconds(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d UTC",
                static_cast<long long>(c.Year), c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return text;
}

// checkKeyBlocks finds the private-key block of PEM text and refuses an encrypted
// one; OpenSSL would ask for a passphrase there is no one to give.
sdk::Error checkKeyBlocks(std::string_view pem) {
  bioPtr in = memoryBio(pem);
  if (in == nullptr) return sdk::Error::Make("TLS client key: out of memory");
  bool found = false;
  bool encrypted = false;
  forEachPemBlock(in.get(), [&](std::string_view n, const char* header, const unsigned char*, long) {
    const bool key = n.size() >= 11 && n.substr(n.size() - 11) == "PRIVATE KEY";
    found = found || key;
    encrypted = n == "ENCRYPTED PRIVATE KEY" || (key && std::strstr(header, "ENCRYPTED") != nullptr);
    return !encrypted;
  });
  if (encrypted) {
    return sdk::Error::Make(
        "TLS client key: the key is encrypted; save it without a passphrase (e.g. "
        "openssl pkey -in key.pem -out plain-key.pem)");
  }
  if (!found) return sdk::Error::Make("TLS client key: no private key found in the PEM text");
  return sdk::Error();
}

}  // namespace

sdk::Error CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return sdk::Error::Make("header name is empty");
  if (holdsLineBreak(name)) {
    return sdk::Error::Make("header name holds a line break or a NUL byte");
  }
  for (const char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) {
      const bool printable = std::all_of(name.begin(), name.end(), [](char ch) {
        return static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f;
      });
      return sdk::Error::Make(
          (printable ? "\"" + std::string(name) + "\" is not" : std::string("not")) +
          " a valid header name (letters, digits and !#$%&'*+-.^_`|~ only)");
    }
  }
  if (holdsLineBreak(value)) {
    return sdk::Error::Make("the value of header \"" + std::string(name) +
                            "\" holds a line break or a NUL byte");
  }
  if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
    return sdk::Error::Make("header \"" + std::string(name) +
                            "\" cannot be set: the plug-in frames the request body itself");
  }
  if (EqualFold(name, "Accept-Encoding")) {
    return sdk::Error::Make("header \"" + std::string(name) +
                            "\" cannot be set: the plug-in asks for gzip and undoes only that");
  }
  return sdk::Error();
}

sdk::Result<ClientIdentity> ParseClientCertificate(std::string_view certPem,
                                                   std::string_view keyPem,
                                                   int64_t nowUnixSeconds) {
  if (certPem.size() > static_cast<std::size_t>(INT_MAX) ||
      keyPem.size() > static_cast<std::size_t>(INT_MAX)) {
    return sdk::Error::Make("TLS client certificate: PEM text too large");
  }
  // The certificate first, then any chain given with it.
  bioPtr certIn = memoryBio(certPem);
  bioPtr certOut(BIO_new(BIO_s_mem()), BIO_free);
  if (certIn == nullptr || certOut == nullptr) {
    return sdk::Error::Make("TLS client certificate: out of memory");
  }
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, X509_free);
  while (X509* cert = PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> owned(cert, X509_free);
    if (PEM_write_bio_X509(certOut.get(), cert) != 1) {
      ERR_clear_error();
      return sdk::Error::Make("TLS client certificate: out of memory");
    }
    if (leaf == nullptr) leaf = std::move(owned);
  }
  ERR_clear_error();
  if (leaf == nullptr) {
    return sdk::Error::Make("TLS client certificate: no certificate found in the PEM text");
  }
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  if (!asn1Seconds(X509_get0_notBefore(leaf.get()), &notBefore) ||
      !asn1Seconds(X509_get0_notAfter(leaf.get()), &notAfter)) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client certificate: its validity period does not parse");
  }
  if (nowUnixSeconds > notAfter) {
    return sdk::Error::Make("TLS client certificate: expired on " + civilDate(notAfter));
  }
  if (nowUnixSeconds < notBefore) {
    return sdk::Error::Make("TLS client certificate: not valid before " + civilDate(notBefore));
  }

  if (sdk::Error err = checkKeyBlocks(keyPem); !err.Ok()) return err;
  bioPtr keyIn = memoryBio(keyPem);
  bioPtr keyOut(BIO_new(BIO_s_mem()), BIO_free);
  if (keyIn == nullptr || keyOut == nullptr) return sdk::Error::Make("TLS client key: out of memory");
  // No passphrase callback: an encrypted key was refused above, and OpenSSL
  // must never prompt on the terminal.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (key == nullptr) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: the private key does not parse");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: the key does not belong to the client certificate");
  }
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: out of memory");
  }
  ClientIdentity id;
  char* text = nullptr;
  long n = BIO_get_mem_data(certOut.get(), &text);
  id.CertificatePem.assign(text, static_cast<std::size_t>(n));
  n = BIO_get_mem_data(keyOut.get(), &text);
  id.KeyPem.assign(text, static_cast<std::size_t>(n));
  OPENSSL_cleanse(text, static_cast<std::size_t>(n));
  return id;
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
