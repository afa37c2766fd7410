#include "sdk/httpclient/transfer_internal.h"

#include <algorithm>
#include <charconv>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/status_text.h"

namespace sdk::httpclient::internal {
namespace {

constexpr int64_t minGrowth = 64 * 1024;

}  // namespace

void StartReply(Transfer* t, std::string_view line) {
  t->status = 0;
  t->statusLine.clear();
  t->contentLength = -1;
  t->coded = false;
  t->hasLocation = false;
  t->location.clear();
  t->inBody = false;
  ++t->replies;
  // "HTTP/1.1 404 Not Found", "HTTP/2 404"
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = TrimSpace(line.substr(sp + 1));
  std::string_view code = rest.substr(0, rest.find(' '));
  // Three digits from 100 up, as HTTP has them; anything else leaves the
  // status 0.
  if (code.size() != 3) return;
  int status = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return;
    status = status * 10 + (c - '0');
  }
  if (status < 100) return;  // "000": no status at all
  t->status = status;
  std::string_view reason =
      code.size() < rest.size() ? TrimSpace(rest.substr(code.size())) : std::string_view();
  if (reason.empty()) reason = StatusText(status);
  t->statusLine = std::string(code);
  if (!reason.empty()) t->statusLine += " " + std::string(reason);
}

// endOfHeaders runs at the blank line that ends a header block. Returns false
// to abandon the exchange.
bool EndOfHeaders(Transfer* t) {
  if (t->status < 200 || (t->status >= 300 && t->status < 400 && t->hasLocation)) return true;
  t->inBody = true;
  if (t->contentLength < 0) return true;
  if (!t->coded && t->contentLength > t->limit) {
    t->tooLarge = true;
    t->announced = t->contentLength;
    return false;
  }
  // A coded body's length says little about its decoded size; it is still
  // a fair first guess.
  return t->reserve(std::min(t->contentLength, t->limit));
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t->inBody) return n;  // trailers after a chunked body
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    StartReply(t, line);
    return n;
  }
  if (TrimSpace(line).empty()) return EndOfHeaders(t) ? n : 0;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = TrimSpace(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (EqualFold(name, "Content-Length")) {
    int64_t length = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    t->contentLength = (ec == std::errc() && end == value.data() + value.size()) ? length : -1;
  } else if (EqualFold(name, "Content-Encoding")) {
    t->coded = !value.empty() && !EqualFold(value, "identity");
  } else if (EqualFold(name, "Location")) {
    // libcurl follows a 3xx reply with a Location that is not empty.
    t->hasLocation = t->status >= 300 && t->status < 400 && !value.empty();
    if (t->hasLocation) t->location = std::string(value);
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  if (!t->inBody) return n;  // the body of a redirect that is being followed
  const int64_t need = static_cast<int64_t>(t->body.size()) + static_cast<int64_t>(n);
  if (need > t->limit) {
    t->tooLarge = true;
    t->body.Release();  // not kept: its memory goes back to the budget now
    return 0;
  }
  const auto capacity = static_cast<int64_t>(t->body.capacity());
  if (need > capacity) {
    // Double, but never past the limit: the last step before refusing a body
    // must not reserve far more than the limit allows. When the reply
    // budget has not that much to spare at once, the least step that will
    // do, waiting for it if need be.
    const int64_t grown = std::min(std::max({need, capacity * 2, minGrowth}), t->limit);
    const int64_t least = std::min(std::max(need, capacity + minGrowth), t->limit);
    if (grown <= least || !t->body.Reserve(static_cast<std::size_t>(grown))) {
      if (!t->reserve(least)) {
        t->body.Release();
        return 0;
      }
    }
  }
  if (!t->body.Append(std::string_view(data, n))) {
    t->noMemory = true;
    return 0;
  }
  return n;
}

}  // namespace sdk::httpclient::internal
