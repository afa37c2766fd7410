// The reply side of one request: what libcurl's header and body callbacks
// make of the bytes a server sends (the headers that size the body, the body
// up to its limit). The status is libcurl's own reading of the head, handed
// in by the caller; nothing here reads it from the bytes again. Internal to the HTTP client; its own header so that the
// fuzz target can feed it any bytes. Used by one thread at a time.
#ifndef SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_
#define SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_

#include <atomic>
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
  int status = 0;            // libcurl's CURLINFO_RESPONSE_CODE at its end
  std::string statusLine;    // "<code> <reason>", once the block is complete
  std::string firstLine;     // the status line as libcurl passed it on
  int64_t contentLength = -1;
  bool coded = false;        // Content-Encoding other than identity
  bool inBody = false;       // the header block of the final reply is complete
  bool atBlockStart = true;  // the next header line begins a header block
  int replies = 0;           // header blocks begun, interim 1xx ones included
  // Set when a callback failed (an exception caught at the C boundary); the
  // transfer is abandoned and the exchange fails with this cause.
  const char* fault = nullptr;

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

// Head is libcurl's reading of the reply head being received: its status
// (CURLINFO_RESPONSE_CODE). Whether a reply is a redirect is known only once
// its transfer ended (libcurl gives the target then), so the body of every
// final-status reply is received alike and a redirect's is dropped after.
struct Head {
  int status = 0;
};

// StartReply begins a new header block at its status line.
void StartReply(Transfer* t, std::string_view line);

// EndOfHeaders runs at the blank line that ends a header block, with
// libcurl's reading of it. Returns false to abandon the exchange (a body
// announced over the limit, or no memory for it).
bool EndOfHeaders(Transfer* t, const Head& head);

// OnHeader takes one header line as libcurl hands it over (the status line,
// a header, the blank line), head as libcurl has read the block so far.
// OnBody is libcurl's CURLOPT_WRITEFUNCTION; userdata is the Transfer. Both
// return the bytes taken, fewer to abandon the exchange.
size_t OnHeader(Transfer* t, std::string_view line, const Head& head);
size_t OnBody(char* data, size_t size, size_t count, void* userdata);

// HeaderHookForTesting, when set, is called with every header line inside
// libcurl's header callback, before the line is read: tests throw from it
// to see that a failure there ends only its own exchange.
extern std::atomic<void (*)(std::string_view line)> HeaderHookForTesting;

// StatusLine gives "<code> <reason>" for a status libcurl read off
// firstLine: the reason phrase the server sent after that code, or the
// usual one for the code when it sent none; empty for status 0.
std::string StatusLine(int status, std::string_view firstLine);

}  // namespace sdk::httpclient::internal

#endif  // SDK_HTTPCLIENT_TRANSFER_INTERNAL_H_
