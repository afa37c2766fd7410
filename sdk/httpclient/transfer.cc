#include "sdk/httpclient/transfer_internal.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "sdk/httpclient/ascii_internal.h"
#include "sdk/httpclient/status_text.h"

namespace sdk::httpclient::internal {
namespace {

constexpr int64_t minGrowth = 64 * 1024;

}  // namespace

std::atomic<void (*)(std::string_view line)> HeaderHookForTesting{nullptr};

void StartReply(Transfer* t, std::string_view line) {
  t->status = 0;
  t->statusLine.clear();
  t->firstLine.assign(TrimSpace(line));
  t->contentLength = -1;
  t->coded = false;
  t->inBody = false;
  t->atBlockStart = false;
  ++t->replies;
}

std::string StatusLine(int status, std::string_view firstLine) {
  if (status < 100 || status > 999) return std::string();
  const std::string code = std::to_string(status);
  // "HTTP/1.1 404 Not Found", "HTTP/1.1 200\tOK", "HTTP/2 404": the reason
  // is what follows the code libcurl read, when the line has that code.
  std::string_view reason;
  const std::size_t gap = firstLine.find_first_of(" \t");
  if (gap != std::string_view::npos) {
    const std::string_view rest = TrimSpace(firstLine.substr(gap));
    if (rest.substr(0, 3) == code &&
        (rest.size() == 3 || rest[3] == ' ' || rest[3] == '\t')) {
      reason = TrimSpace(rest.substr(3));
    }
  }
  if (reason.empty()) reason = StatusText(status);
  return reason.empty() ? code : code + " " + std::string(reason);
}

bool EndOfHeaders(Transfer* t, const Head& head) {
  t->atBlockStart = true;
  t->status = head.status;
  t->statusLine = StatusLine(head.status, t->firstLine);
  if (t->status < 200) return true;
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

size_t OnHeader(Transfer* t, std::string_view line, const Head& head) {
  const size_t n = line.size();
  if (t->inBody) return n;  // trailers after a chunked body
  // libcurl hands over each header block from its status line on, and only
  // lines it accepted as such.
  if (t->atBlockStart) {
    StartReply(t, line);
    return n;
  }
  if (TrimSpace(line).empty()) return EndOfHeaders(t, head) ? n : 0;
  // Content-Length and Content-Encoding only size the buffer for the body
  // and refuse one announced over the limit early; libcurl frames the body.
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
