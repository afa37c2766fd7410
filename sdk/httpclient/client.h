// The HTTP exchange with an outside server: one POST, its reply read whole.
//
// Post behaves like a Go net/http client with its defaults, as Grafana
// plug-in users expect:
//   - The URL is used verbatim: no dot-segment or doubled-slash clean-up.
//     Only http and https are spoken, on the first request and on redirects.
//   - The request carries the body with its Content-Length, Host and
//     "Accept-Encoding: gzip", and no header of its own otherwise (no
//     Content-Type, Expect, Accept or User-Agent). A gzip-coded reply is
//     undone before the body is kept.
//   - User information in the URL ("http://user:pass@host/") is sent as basic
//     authentication, to the URL's own host and port only, never to another
//     host after a redirect. Error texts show the URL with the password
//     replaced by "xxxxx" and nothing else of it changed.
//   - Redirects (301, 302, 303, 307 and 308 with a Location) are followed,
//     each by a request of its own: libcurl reads every reply head, and its
//     status and redirect target decide (redirect_internal.h). 307 and 308
//     repeat the request as it was; 301, 302 and 303 go on as a GET without
//     a body, and every later request stays a GET. At most ten requests are
//     made in a row; when the tenth is redirected again, its reply stands
//     with an empty body (Outcome::RedirectLimit). Other 3xx replies are
//     final.
//   - Options::Headers are added to every request to the URL's own scheme,
//     host and port (host names in any letter case, a default port written
//     or not), and left off every request once a redirect left that origin,
//     even one that comes back to it; so are the credentials.
//   - https peers are verified against the system's trusted roots, or against
//     the certificates given in Options::CACertificates instead, or not at
//     all when Options::InsecureSkipVerify says so; against the URL's host,
//     or Options::ServerName instead. A client certificate
//     (Options::ClientCertificate) is presented to servers that ask for one.
//   - Proxies come from HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
//     NO_PROXY/no_proxy, read at each call, by Go's rules (proxy_internal.h);
//     "localhost" and loopback addresses are never proxied. The choice is
//     made for the URL given; redirect targets go through the same proxy
//     unless they are loopback or named in NO_PROXY.
//   - Connections are kept open after an exchange and reused by later ones,
//     from any thread, through one process-wide pool. Each exchange first
//     closes the pooled connections their servers closed.
//
// Threads: Post may be called from any number of threads at once. The pool
// holds at most a few idle connection caches; an exchange never shares one
// with another exchange while it runs.
#ifndef SDK_HTTPCLIENT_CLIENT_H_
#define SDK_HTTPCLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/base/error.h"
#include "sdk/base/memory_limits.h"
#include "sdk/httpclient/reply_body.h"
#include "sdk/httpclient/reply_budget.h"
#include "sdk/httpclient/tls_material.h"

namespace sdk::httpclient {

struct Options {
  // Limit on the whole exchange, redirects and body included. Zero or less
  // means no limit.
  std::chrono::milliseconds Timeout{60000};
  // Largest reply body kept (after gzip is undone); a negative value counts
  // as 0. A reply announcing a larger Content-Length (without a content
  // coding) is refused before its body is read; memory is reserved up to the
  // limit and no further. By default the process's bound for one reply body
  // (sdk::ProcessMemoryLimits: 256 MiB at most, less on a small board).
  int64_t MaxBodyBytes = static_cast<int64_t>(sdk::ProcessMemoryLimits().ReplyBodyBytes);
  // The budget the reply body is charged to while it is received and for as
  // long as it is kept (see ReplyBudget); null: ProcessReplyBudget(). A body
  // that needs more than the budget has left waits, within Timeout and while
  // not Cancelled, for other exchanges to give memory back, or fails
  // (Outcome::OverBudget).
  ReplyBudget* Budget = nullptr;
  // Basic authentication from a data source's settings. When BasicAuth is
  // set, the request carries "Authorization: Basic <user:password in
  // base64>" built from these two, and user information written in the URL is
  // not sent. Like the URL's credentials, the header goes only to the URL's
  // own host, scheme and port, never to another one after a redirect. Neither
  // appears in any error text.
  bool BasicAuth = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  // PEM certificates (as ParseCACertificates gives them) that https peers are
  // verified against instead of the system's trusted roots. Empty: the
  // system's roots.
  std::string CACertificates;
  // Accept any https peer: neither its certificate chain nor its host name is
  // checked.
  bool InsecureSkipVerify = false;
  // Name the https peer's certificate is verified against instead of the
  // URL's host (a DNS name or an IP address); it is also sent as the TLS
  // server name (SNI), with InsecureSkipVerify too. A trailing dot is left
  // off for both ("assets.example." is "assets.example"). Empty: the URL's
  // host. Exchanges with a server name use connections of their own, and
  // resume only TLS sessions of exchanges with the same name.
  std::string ServerName;
  // Client certificate (PEM, the chain after it) and its private key (PEM,
  // unencrypted), as ParseClientCertificate gives them, presented to https
  // servers that ask for one. Both empty: none.
  std::string ClientCertificate;
  std::string ClientKey;
  // Further request headers, in order, sent only to the URL's own scheme,
  // host and port (see CheckHeader for what is refused). Where one is named
  // like a header the client sets itself:
  //   - Authorization takes the place of basic authentication (BasicAuth and
  //     the URL's user information);
  //   - Host takes the place of the URL's host in the Host header (the
  //     connection and the TLS checks still use the URL's host);
  //   - Content-Length, Transfer-Encoding and Accept-Encoding are refused:
  //     the client frames the body and undoes only the gzip it asks for.
  // The plug-in sends no Content-Type, Accept, Expect or User-Agent of its
  // own, so one given here goes out as given. A name given twice (any letter
  // case) is sent once, with the later value. Never part of an error text.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Polled about every 50 ms while the exchange runs (and once before it
  // starts); returning true abandons the exchange. May be empty. Called on
  // the thread that called Post.
  std::function<bool()> Cancelled;
};

// How an exchange ended; OutcomeName gives each its metric label.
enum class Outcome {
  Ok,              // "ok": a final reply with a 1xx, 2xx or 3xx status, body whole
  HttpError,       // "http_error": a final reply with a 4xx or 5xx status, body whole
  InvalidUrl,      // "invalid_url": the URL does not parse or is not http/https; nothing sent
  InvalidHeader,   // "invalid_header": an Options::Headers entry CheckHeader refuses; nothing sent
  TransportError,  // "transport_error": no reply (connection, name, TLS, malformed reply, bad
                   // redirect), or the client itself failed while reading one
  CutOff,          // "cut_off": the reply broke off while its body arrived
  TooLarge,        // "too_large": the body is over Options::MaxBodyBytes
  OverBudget,      // "over_budget": the reply budget could not hold the body
  RedirectLimit,   // "redirect_limit": the tenth request in a row was redirected again
  Timeout,         // "timeout": Options::Timeout passed
  Cancelled,       // "cancelled": Options::Cancelled returned true
};

std::string_view OutcomeName(Outcome outcome);

// Response is the result of one exchange; see the table under Post.
struct Response {
  Outcome Kind = Outcome::Ok;
  // A reply was received and Body is to be used (it may be cut off, or carry
  // an HTTP error status).
  bool HaveReply = false;
  // Status code and "<code> <reason>" of the last reply, when one was read
  // (also for most failures); 0 and empty otherwise.
  int StatusCode = 0;
  std::string StatusLine;
  ReplyBody Body;
  // Why the exchange failed; OK for Outcome::Ok.
  sdk::Error Err;
  // The HTTP-style status to report Err with: 500, 502 or 504; 0 when Err is OK.
  int ErrStatus = 0;
};

// Post sends body to url and reads the reply. It never throws: a failure of
// its own (out of memory, say), also inside libcurl's callbacks, ends only
// this exchange, as a TransportError with ErrStatus 500.
//
//   Kind            HaveReply  Body            Err, ErrStatus
//   Ok              true       whole           OK, 0
//   HttpError       true       whole           "asset server replied <status line>", 502
//   InvalidUrl      false      empty           error, 500
//   InvalidHeader   false      empty           error, 500
//   TransportError  false      empty           error naming the cause, 502
//   CutOff          true       what was read   error, 502
//   RedirectLimit   true       empty           error naming the limit, 502
//   TooLarge        false      empty           error naming the limit, 502
//   OverBudget      false      empty           error naming the budget, 502
//   Timeout         false      empty           error, 504
//   Cancelled       false      empty           error, 504
Response Post(std::string_view url, std::string_view body, const Options& opts);

// CheckURL tells whether Post would send anything to url: it must parse, be
// http or https, and name a host. The error says what is wrong, with any
// password in the URL hidden.
sdk::Error CheckURL(std::string_view url);

// CheckHeader tells whether a request header may be given in
// Options::Headers: the name must be an HTTP token (RFC 9110: letters,
// digits and !#$%&'*+-.^_`|~), the value must hold no control character
// but the tab (CR, LF, NUL, DEL and the rest, as Go's net/http refuses
// them), and the name must not be Content-Length, Transfer-Encoding or
// Accept-Encoding. The error names the fault but never shows the value.
sdk::Error CheckHeader(std::string_view name, std::string_view value);

// ExchangeObserver hears of every finished Post, e.g. to count exchanges in
// metrics. OnExchange runs on the thread that called Post, possibly on
// several threads at once, and must be quick and must not call Post.
class ExchangeObserver {
 public:
  // outcome is OutcomeName of the exchange's Kind; replyBytes the size of the
  // body handed back (0 when none); seconds the exchange's duration.
  virtual void OnExchange(std::string_view outcome, int64_t replyBytes, double seconds) = 0;

 protected:
  ~ExchangeObserver() = default;
};

// SetExchangeObserver installs observer for every later exchange (nullptr for
// none). The observer is borrowed and must outlive every Post that may still
// see it; an exchange already running may report to the previous observer.
void SetExchangeObserver(ExchangeObserver* observer);

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_CLIENT_H_
