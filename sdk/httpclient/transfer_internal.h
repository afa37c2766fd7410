// The reply side of one exchange: what libcurl's header and body callbacks
// make of the bytes a server sends (status lines, the headers that matter,
// the body up to its limit). Internal to the HTTP client; its own header so
// that the fuzz target can feed it any bytes. Used by one thread at a time.
#ifndef SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_
#define SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/httpclient/reply_body.h"

namespace sdk::httpclient::internal {

// Transfer is the state the callbacks fill in for one exchange.
struct Transfer {
  int64_t limit = 0;
  ReplyBody body;

  // The reply whose header block is being (or was last) read.
  int status = 0;
  std::string statusLine;
  int64_t contentLength = -1;
  bool coded = false;        // Content-Encoding other than identity
  bool hasLocation = false;  // a redirect libcurl follows
  std::string location;      // its Location, as sent
  bool inBody = false;       // the header block of the final reply is complete
  int replies = 0;           // header blocks begun, interim 1xx ones included

  bool tooLarge = false;
  int64_t announced = -1;  // the Content-Length that was over the limit
  bool noMemory = false;
  // How long growing the body may wait for the reply budget it is charged
  // to, and why it could not grow (Ok while it could).
  BudgetWait wait;
  ReplyBody::Growth refused = ReplyBody::Growth::Ok;
  uint64_t bodyWhenRefused = 0;  // the body's size when growing failed

  // reserve grows the body to capacity, waiting for the budget as wait
  // allows; false (with refused set) when it cannot.
  bool reserve(int64_t capacity) {
    const ReplyBody::Growth g = body.Grow(static_cast<std::size_t>(capacity), &wait);
    if (g == ReplyBody::Growth::Ok) return true;
    refused = g;
    noMemory = g == ReplyBody::Growth::NoMemory;
    bodyWhenRefused = body.size();
    return false;
  }
};

// StartReply begins a new header block at its status line ("HTTP/1.1 404
// Not Found", "HTTP/2 404"); a line it cannot read leaves the status 0.
void StartReply(Transfer* t, std::string_view line);

// EndOfHeaders runs at the blank line that ends a header block. Returns
// false to abandon the exchange (a body announced over the limit, or no
// memory for it).
bool EndOfHeaders(Transfer* t);

// OnHeader and OnBody are libcurl's CURLOPT_HEADERFUNCTION and
// CURLOPT_WRITEFUNCTION; userdata is the Transfer. They return the bytes
// taken, fewer to abandon the exchange.
size_t OnHeader(char* data, size_t size, size_t count, void* userdata);
size_t OnBody(char* data, size_t size, size_t count, void* userdata);

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_
