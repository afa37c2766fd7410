// Fuzz target: any bytes as what a server sends back, through the HTTP
// client's header and body callbacks as libcurl hands them over (one header
// line at a time, then the body in pieces). The body never passes its limit
// and the status is libcurl's (here: made up from the input), whatever the
// status line says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdk/httpclient/transfer_internal.h"

using sdk::httpclient::internal::Transfer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Transfer t;
  t.limit = 1 + data[0] * 64;  // a small limit, so that it is reached
  const size_t piece = 1 + data[1] % 97;
  sdk::httpclient::internal::Head head;
  head.status = 100 + data[2] * 2;
  std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t at = 0;
  while (at < input.size() && !t.inBody) {
    size_t end = input.find('\n', at);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(at, end - at);
    if (sdk::httpclient::internal::OnHeader(&t, line, head) != line.size()) {
      return 0;  // the exchange is abandoned here
    }
    at = end;
  }
  while (at < input.size()) {
    std::string chunk = input.substr(at, piece);
    const size_t taken = sdk::httpclient::internal::OnBody(chunk.data(), 1, chunk.size(), &t);
    if (t.body.size() > static_cast<size_t>(t.limit)) std::abort();
    if (taken != chunk.size()) break;
    at += chunk.size();
  }
  if (t.replies > 0 && t.atBlockStart && t.status != head.status) std::abort();
  if ((t.status == 0) != t.statusLine.empty()) std::abort();
  return 0;
}
