#include "pkg/plugin/datasource/reply.h"

#include "sdk/backend/convert.h"

namespace plugin {

std::size_t countElements(std::string_view body) {
  std::size_t i = 0;
  const std::size_t n = body.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skipSpace = [&] {
    while (i < n && isSpace(body[i])) ++i;
  };
  skipSpace();
  if (i == n || body[i] != '[') return 0;
  ++i;
  skipSpace();
  if (i == n || body[i] == ']') return 0;
  std::size_t count = 1;
  std::size_t depth = 0;
  bool value = false;  // a value began since the last top-level comma
  for (; i < n; ++i) {
    const char c = body[i];
    if (depth == 0 && c != ',' && c != ']' && !isSpace(c)) value = true;
    switch (c) {
      case '"':
        for (++i; i < n && body[i] != '"'; ++i) {
          if (body[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return value ? count : 0;
        --depth;
        break;
      case ',':
        if (depth > 0) break;
        if (!value) return 0;  // an empty element: not JSON, which decoding reports
        value = false;
        ++count;
        break;
      default:
        break;
    }
  }
  return count;
}

void setTooLarge(sdk::backend::DataResponse* response, std::size_t framesBefore,
                 const std::string& what, uint64_t need, const frameBudget& budget) {
  response->Frames.resize(framesBefore);
  std::string text = "the answer is too large: the reply's " + what + " would take " +
                     sdk::backend::FormatBytes(need) + " or more as frames, over the " +
                     sdk::backend::FormatBytes(budget.Bytes) + " left for this query (one query may take " +
                     sdk::backend::FormatBytes(sdk::backend::MaxQueryFrameBytes) + ", one call " +
                     sdk::backend::FormatBytes(sdk::backend::MaxAnswerFrameBytes) +
                     "); narrow the query: a shorter time range, a larger interval or fewer assets";
  if (response->Error.empty()) {
    response->Error = std::move(text);
  } else {
    response->Error += "; " + text;
  }
  response->Status = sdk::backend::StatusBadGateway;
}

}  // namespace plugin
