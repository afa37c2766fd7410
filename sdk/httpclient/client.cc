#include "sdk/httpclient/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/ca_bundle.h"
#include "sdk/httpclient/proxy_internal.h"
#include "sdk/httpclient/redirect_internal.h"
#include "sdk/httpclient/status_text.h"
#include "sdk/httpclient/transfer_internal.h"
#include "sdk/tls/pem.h"

namespace sdk::httpclient {
namespace {

using internal::EqualFold;
using internal::Leg;
using internal::Target;
using internal::TrimSpace;
using internal::Transfer;
constexpr std::size_t maxIdleHandles = 8;
constexpr long maxConnectsPerHandle = 2;
constexpr int maxWatched = 4;
constexpr long receiveStep = 64 * 1024;

std::atomic<ExchangeObserver*> observer{nullptr};

// ---- process-wide libcurl state ----------------------------------------

// handles is one connection cache (the multi handle) with the transfer that
// uses it. Idle ones wait in the pool with their connections kept open.
struct handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // The sockets of the connections its last transfers left open in the
  // cache, newest last.
  curl_socket_t watched[maxWatched] = {};
  int watchedCount = 0;
};

// watch remembers s as a socket of a connection kept in h's cache.
void watch(handles* h, curl_socket_t s) {
  for (int i = 0; i < h->watchedCount; ++i) {
    if (h->watched[i] == s) return;
  }
  if (h->watchedCount == maxWatched) {
    std::copy(h->watched + 1, h->watched + maxWatched, h->watched);
    --h->watchedCount;
  }
  h->watched[h->watchedCount++] = s;
}

// stale tells whether an idle handle keeps a connection its server closed
// (or that has bytes nobody asked for): such a socket reads as ready. libcurl
// would notice only when that very handle connects again, and until then the
// socket sits in CLOSE_WAIT. A socket libcurl closed itself is not ready
// (POLLNVAL), and a number since given to another socket at worst costs the
// handle's other connection.
bool stale(const handles& h) {
  pollfd fds[maxWatched];
  for (int i = 0; i < h.watchedCount; ++i) fds[i] = pollfd{h.watched[i], POLLIN | POLLRDHUP, 0};
  if (::poll(fds, static_cast<nfds_t>(h.watchedCount), 0) <= 0) return false;
  return std::any_of(fds, fds + h.watchedCount, [](const pollfd& p) {
    return (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
}

void destroy(handles h) {
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
}

// shared is one libcurl share: a DNS cache and TLS sessions.
struct shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// These run inside libcurl; a lock that throws ends the process here
// (noexcept) rather than unwinding through C frames.
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* userptr) noexcept {
  static_cast<shared*>(userptr)->locks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void* userptr) noexcept {
  static_cast<shared*>(userptr)->locks[data].unlock();
}

// newShare makes s's share; s must never move or go away.
void newShare(shared* s) {
  s->share = curl_share_init();
  if (s->share == nullptr) return;
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, lockShare);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, unlockShare);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, static_cast<void*>(s));
  curl_share_setopt(s->share, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_DNS));
  curl_share_setopt(s->share, CURLSHOPT_SHARE, static_cast<long>(CURL_LOCK_DATA_SSL_SESSION));
}

// maxNamedShares bounds the TLS session caches kept for server names: one
// per name, as many as a plant has data sources with a name of their own.
constexpr std::size_t maxNamedShares = 64;

// global is made once and never destroyed: exchanges may still run on other
// threads while the process exits.
struct global {
  CURLcode initCode = CURLE_OK;
  shared common;  // for every exchange without a server name
  // Per server name: libcurl keys TLS sessions by host, port and its own TLS
  // settings, but does not know of the name OpenSSL checks; a session kept
  // apart per name was verified against that name.
  std::mutex namedMu;
  std::map<std::string, std::unique_ptr<shared>> named;
  std::mutex poolMu;
  std::vector<handles> idle;
};

global& state() {
  static global* const g = [] {
    auto* s = new global;
    s->initCode = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (s->initCode == CURLE_OK) newShare(&s->common);
    // A handle going back to the pool never allocates (~lease).
    s->idle.reserve(maxIdleHandles);
    return s;
  }();
  return *g;
}

// shareFor gives the share of the exchanges with this TLS server name (the
// common one for none); null when there is none to be had.
CURLSH* shareFor(const std::string& serverName) {
  global& g = state();
  if (serverName.empty()) return g.common.share;
  std::lock_guard<std::mutex> lock(g.namedMu);
  auto it = g.named.find(serverName);
  if (it != g.named.end()) return it->second->share;
  if (g.named.size() >= maxNamedShares) return nullptr;
  auto s = std::make_unique<shared>();
  newShare(s.get());
  if (s->share == nullptr) return nullptr;
  CURLSH* share = s->share;
  g.named.emplace(serverName, std::move(s));
  return share;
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
    // Every idle handle that keeps a connection its server closed goes,
    // closing its connections, whichever handle this exchange takes.
    std::vector<handles> gone;
    std::optional<handles> taken;
    {
      std::lock_guard<std::mutex> lock(g.poolMu);
      const auto kept = std::stable_partition(g.idle.begin(), g.idle.end(),
                                              [](const handles& h) { return !stale(h); });
      gone.assign(kept, g.idle.end());
      g.idle.erase(kept, g.idle.end());
      if (!g.idle.empty()) {
        taken = g.idle.back();
        g.idle.pop_back();
      }
    }
    for (const handles& h : gone) destroy(h);
    if (taken) return lease(*taken);
    handles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (h.easy == nullptr || h.multi == nullptr) {
      destroy(h);
      return sdk::Error::Make("libcurl could not make a transfer handle");
    }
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
  // Watch notes the socket of a connection the transfer left in the cache.
  void Watch(curl_socket_t s) { watch(&h_, s); }

 private:
  explicit lease(handles h) : h_(h) {}
  handles h_;
};

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slist = std::unique_ptr<curl_slist, slistDeleter>;

// ---- text helpers --------------------------------------------------------

// basicAuthHeader gives "Authorization: Basic <user:password in base64>",
// as Go's Request.SetBasicAuth writes it.
std::string basicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(1, ':').append(password);
  std::string line = "Authorization: Basic " + sdk::tls::EncodeBase64(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return line;
}

// ---- one exchange ---------------------------------------------------------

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
std::string transportCause(CURLcode rc, CURL* easy) {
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
      return "malformed reply";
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
  std::string url;    // of the request being made
  std::string where;  // "POST \"<url without password>\"", for error texts
  slist own;          // header lines for requests to the URL's origin
  slist away;         // and for requests once a redirect left it
  std::string proxy;
  std::string noProxy;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// appendHeader adds one "Name: value" line to list after *tail, its last
// entry (null while list is empty), and moves *tail on: curl_slist_append
// walks to the end of the list it is given, which would make a long list
// quadratic.
bool appendHeader(slist* list, curl_slist** tail, const char* line) {
  curl_slist* grown = curl_slist_append(*tail, line);
  if (grown == nullptr) return false;
  if (*tail == nullptr) {
    list->reset(grown);
    *tail = grown;
  } else {
    *tail = (*tail)->next;
  }
  return true;
}

// headerLines gives the request's own header lines: libcurl's Content-Type,
// Expect and Accept are suppressed unless Options::Headers gives them;
// basic authentication unless Options::Headers gives an Authorization; then
// Options::Headers, each name once with its last value. For a request to
// another origin than the URL's (ownOrigin false), neither basic
// authentication nor Options::Headers. Linear in the number of headers.
std::vector<std::string> headerLines(const Options& opts, bool ownOrigin) {
  std::vector<std::string> lines;
  // The last entry of each name (any letter case).
  std::unordered_map<std::string, std::size_t> last;
  if (ownOrigin) {
    last.reserve(opts.Headers.size());
    for (std::size_t i = 0; i < opts.Headers.size(); ++i) {
      last[internal::ToLowerASCII(opts.Headers[i].first)] = i;
    }
  }
  auto given = [&](const char* lowerName) { return last.count(lowerName) != 0; };
  for (const char* suppressed : {"Content-Type", "Expect", "Accept"}) {
    if (!given(internal::ToLowerASCII(suppressed).c_str())) {
      lines.push_back(std::string(suppressed) + ":");
    }
  }
  if (!ownOrigin) return lines;
  if (opts.BasicAuth && !given("authorization")) {
    lines.push_back(basicAuthHeader(opts.BasicAuthUser, opts.BasicAuthPassword));
  }
  for (std::size_t i = 0; i < opts.Headers.size(); ++i) {
    const auto& h = opts.Headers[i];
    if (last[internal::ToLowerASCII(h.first)] != i) continue;  // a later entry replaces it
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

// prepare fills in r for url: the header lines of both kinds (see
// headerLines) and the proxy the environment asks for. A header given here
// also keeps libcurl from sending the URL's own credentials.
sdk::Error prepare(const Target& tgt, std::string_view url, const Options& opts, request* r) {
  r->url = std::string(url);
  bool ok = true;
  for (const bool ownOrigin : {true, false}) {
    std::vector<std::string> lines = headerLines(opts, ownOrigin);
    curl_slist* tail = nullptr;
    for (std::string& line : lines) {
      ok = ok && appendHeader(ownOrigin ? &r->own : &r->away, &tail, line.c_str());
      OPENSSL_cleanse(line.data(), line.size());
    }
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

// tlsName is the server name of an exchange as OpenSSL is to use it.
struct tlsName {
  std::string name;  // without a trailing dot
  bool verify = false;  // the peer's certificate is checked against it
};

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
void sendServerName(const SSL* ssl, int where, int /*ret*/) noexcept {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  const auto* n = static_cast<const tlsName*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), serverNameIndex()));
  if (n == nullptr || isIPAddress(n->name)) return;
  // OpenSSL hands the callback a const SSL, but the handshake it belongs to
  // is this exchange's own and has not written its ClientHello yet.
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), n->name.c_str());
}

// onSslContext sends the server name (userptr, a tlsName) as SNI and, unless
// verification is off, makes OpenSSL verify the peer's certificate against
// it while it checks the chain: libcurl's own host check is off for such
// exchanges. Connections of such exchanges are never reused (see
// configure), so the context does not outlive the exchange's tlsName.
CURLcode onSslContext(CURL* /*easy*/, void* sslctx, void* userptr) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* n = static_cast<tlsName*>(userptr);
  if (n->verify) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const int set = isIPAddress(n->name)
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, n->name.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, n->name.data(), n->name.size());
    if (set != 1) {
      ERR_clear_error();
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  if (SSL_CTX_set_ex_data(ctx, serverNameIndex(), n) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_info_callback(ctx, sendServerName);
  return CURLE_OK;
}

// ---- the callbacks of a transfer ------------------------------------------

// faultOf names an exception caught at the C boundary.
const char* faultOf(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (...) {
    return "internal failure";
  }
}

// legState is what the header callback of one request needs.
struct legState {
  CURL* easy = nullptr;
  Transfer* t = nullptr;
};

// onHeader is CURLOPT_HEADERFUNCTION: each line with libcurl's reading of
// the head so far. No exception leaves it: one ends the transfer, and the
// exchange fails with Transfer::fault.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto* x = static_cast<legState*>(userdata);
  try {
    const std::string_view line(data, size * count);
    if (auto hook = internal::HeaderHookForTesting.load(std::memory_order_acquire)) hook(line);
    internal::Head head;
    long code = 0;
    if (curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
        code >= 0 && code <= 999) {
      head.status = static_cast<int>(code);
    }
    return internal::OnHeader(x->t, line, head);
  } catch (...) {
    x->t->fault = faultOf(std::current_exception());
    return 0;
  }
}

// onBody is CURLOPT_WRITEFUNCTION, with the same guard.
size_t onBody(char* data, size_t size, size_t count, void* userdata) noexcept {
  try {
    return internal::OnBody(data, size, count, userdata);
  } catch (...) {
    static_cast<Transfer*>(userdata)->fault = faultOf(std::current_exception());
    return 0;
  }
}

// configure sets every option of one request on easy, a handle fresh from
// curl_easy_reset. Redirects are not followed by libcurl: exchange() follows
// each itself.
void configure(CURL* easy, std::string_view body, const Options& opts, const Leg& leg,
               std::chrono::milliseconds timeout, request* r, tlsName* name, legState* x) {
  if (CURLSH* share = shareFor(name->name)) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(easy, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends (time limit, cancel) while its name is still being
  // looked up leaves the resolver thread to finish alone instead of waiting
  // for it: an unanswering DNS server must not hold the exchange past its
  // time limit.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  if (leg.get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, leg.leftOrigin ? r->away.get() : r->own.get());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, r->proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, r->noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!name->name.empty()) {
    // The name goes out as SNI (and, when verifying, OpenSSL checks the
    // peer against it: onSslContext). libcurl would reuse connections
    // made for another name, since it does not know of this one: such
    // exchanges keep to connections of their own, and to the TLS sessions of
    // their name (shareFor).
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(name));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  if (opts.InsecureSkipVerify) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!name->name.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  // The system's roots wherever the distribution keeps them (ca_bundle.h),
  // never libcurl's built-in paths.
  internal::UseSystemCA(easy);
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
  if (timeout.count() > 0) {
    // CURLOPT_TIMEOUT_MS takes a long, which is 32 bits on ARM.
    const auto ms = std::min<int64_t>(timeout.count(), LONG_MAX);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(x));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(x->t));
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

// cancelled asks Options::Cancelled; one that throws counts as a yes, so
// that the transfer is never left inside the multi handle.
bool cancelled(const Options& opts) noexcept {
  try {
    return opts.Cancelled && opts.Cancelled();
  } catch (...) {
    return true;
  }
}

// run drives the transfer to its end, polling for cancellation.
ran run(lease& leased, const Options& opts) {
  CURLM* multi = leased.multi();
  CURL* easy = leased.easy();
  ran out;
  if (out.mc = curl_multi_add_handle(multi, easy); out.mc != CURLM_OK) return out;
  // Polling in short steps lets a cancellation end the exchange promptly even
  // while the server sends nothing.
  const int pollMs = opts.Cancelled ? 50 : 1000;
  for (;;) {
    int running = 0;
    out.mc = curl_multi_perform(multi, &running);
    if (out.mc != CURLM_OK || running == 0) break;
    if (cancelled(opts)) {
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
  // The connection is found in the cache only while the transfer is still
  // part of the multi handle.
  curl_socket_t kept = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK && kept != CURL_SOCKET_BAD) {
    leased.Watch(kept);
  }
  curl_multi_remove_handle(multi, easy);
  return out;
}

Response redirectLimit(Response r, const std::string& where) {
  r.Kind = Outcome::RedirectLimit;
  r.HaveReply = true;
  r.Err = sdk::Error::Make("redirect limit reached: stopped after " +
                           std::to_string(internal::maxRequests) + " requests: " + where);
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

  if (t.fault != nullptr) {
    // The plug-in's own failure while it read the reply: no fault of the
    // server's, and only this exchange's.
    return failWith(Outcome::TransportError, 500,
                    std::string("reading the reply failed: ") + t.fault + ": " + where);
  }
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
  if (isTLSFailure(rc) && opts.CACertificates.empty() && !opts.InsecureSkipVerify) {
    if (std::string missing = internal::MissingSystemCA(); !missing.empty()) {
      return failWith(Outcome::TransportError, 502, "TLS failure: " + missing + ": " + where);
    }
  }
  return failWith(Outcome::TransportError, 502,
                  transportCause(rc, easy) + ": " + where + ": " + detail);
}

// exchange makes the requests of one Post: the first, then one for each
// redirect, each a transfer of its own with libcurl's redirect following
// off. libcurl reads every reply head; its status and redirect target
// (CURLINFO_RESPONSE_CODE, CURLINFO_REDIRECT_URL) decide where the next
// request goes and, by the rules of redirect_internal.h, what it carries.
Response exchange(std::string_view url, std::string_view body, const Options& opts) {
  const auto start = std::chrono::steady_clock::now();
  sdk::Result<Target> origin = internal::ParseTarget(url);
  if (!origin.Ok()) return fail(Outcome::InvalidUrl, 500, origin.error().Message());
  request req;
  req.where = "POST \"" + internal::Redacted(url) + "\"";
  for (const auto& h : opts.Headers) {
    if (sdk::Error err = CheckHeader(h.first, h.second); !err.Ok()) {
      return fail(Outcome::InvalidHeader, 500, err.Message() + ": " + req.where);
    }
  }
  if (cancelled(opts)) {
    return fail(Outcome::Cancelled, 504, "cancelled: " + req.where);
  }
  if (sdk::Error err = prepare(*origin, url, opts, &req); !err.Ok()) {
    return fail(Outcome::TransportError, 502, err.Message());
  }
  sdk::Result<lease> leased = lease::Acquire();
  if (!leased.Ok()) {
    return fail(Outcome::TransportError, 502, leased.error().Message() + ": " + req.where);
  }
  CURL* easy = leased->easy();
  tlsName name;
  name.name = opts.ServerName;
  // "assets.example." names the same host as "assets.example"; certificates
  // and SNI carry the name without the dot.
  if (name.name.size() > 1 && name.name.back() == '.') name.name.pop_back();
  name.verify = !opts.InsecureSkipVerify;
  const int64_t limit = std::clamp<int64_t>(
      opts.MaxBodyBytes, 0, static_cast<int64_t>(std::numeric_limits<std::size_t>::max() / 2));

  Leg leg;
  for (;;) {
    std::chrono::milliseconds left{0};
    if (opts.Timeout.count() > 0) {
      left = opts.Timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        return fail(Outcome::Timeout, 504,
                    "timed out after " + std::to_string(opts.Timeout.count()) + " ms: " +
                        req.where);
      }
    }
    Transfer t;
    chargeTo(&t, opts, start);
    t.limit = limit;
    legState x{easy, &t};
    if (leg.number > 1) curl_easy_reset(easy);
    req.errbuf[0] = '\0';
    configure(easy, body, opts, leg, left, &req, &name, &x);
    const ran how = run(*leased, opts);
    // libcurl gives the target it would follow once the transfer is done: a
    // 3xx reply's first Location that is not empty, resolved against the
    // request's URL.
    char* target = nullptr;
    if (how.done && how.rc == CURLE_OK && t.fault == nullptr && internal::Follows(t.status) &&
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK) {
      target = nullptr;
    }
    if (target == nullptr || target[0] == '\0') return classify(how, t, easy, opts, req);
    if (leg.number >= internal::maxRequests) {
      Response r;
      r.StatusCode = t.status;
      r.StatusLine = t.statusLine;
      return redirectLimit(std::move(r), req.where);
    }
    std::string location(target);
    sdk::Result<Target> next = internal::ParseTarget(location);
    if (!next.Ok()) {
      Response r = fail(Outcome::TransportError, 502, "invalid redirect target: " + req.where);
      r.StatusCode = t.status;
      r.StatusLine = t.statusLine;
      return r;
    }
    leg = internal::NextLeg(leg, t.status, internal::SameOrigin(*next, *origin));
    req.url = std::move(location);
  }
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
  sdk::Result<Target> t = internal::ParseTarget(url);
  return t.Ok() ? sdk::Error() : t.error();
}

namespace {

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool holdsLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// holdsControl tells whether a header value holds a byte Go's client refuses
// there (httpguts.ValidHeaderFieldValue): a control character other than
// the tab, DEL included.
bool holdsControl(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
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
  if (holdsControl(value)) {
    return sdk::Error::Make("the value of header \"" + std::string(name) +
                            "\" holds a control character (only a tab is allowed)");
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

Response Post(std::string_view url, std::string_view body, const Options& opts) {
  const auto start = std::chrono::steady_clock::now();
  Response r;
  try {
    r = exchange(url, body, opts);
  } catch (...) {
    // Out of memory (or worse) outside the transfer's callbacks: this
    // exchange fails, the process goes on.
    r = Response();
    r.Kind = Outcome::TransportError;
    r.ErrStatus = 500;
    try {
      r.Err = sdk::Error::Make(std::string("exchange failed: ") +
                               faultOf(std::current_exception()));
    } catch (...) {
      static const sdk::Error noMemory = sdk::Error::Make("exchange failed: out of memory");
      r.Err = noMemory;
    }
  }
  if (ExchangeObserver* o = observer.load(std::memory_order_acquire)) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    try {
      o->OnExchange(OutcomeName(r.Kind), static_cast<int64_t>(r.Body.size()), took.count());
    } catch (...) {
      // A metric that could not be counted is no reason to lose the reply.
    }
  }
  return r;
}

void SetExchangeObserver(ExchangeObserver* o) { observer.store(o, std::memory_order_release); }

}  // namespace sdk::httpclient
