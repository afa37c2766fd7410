// Shared by the two reply decoders.
#ifndef PKG_PLUGIN_DATASOURCE_REPLY_H_
#define PKG_PLUGIN_DATASOURCE_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "sdk/backend/types.h"
#include "sdk/json/reader.h"

namespace plugin {

// decodeReply decodes body, a JSON array, into *out, storing at most keep
// elements, and returns how many elements the array has
// (sdk::json::UnmarshalList). More than keep is all the caller needs to
// know: the reply is too large. Otherwise faults of kind (a member of the
// wrong type) are ignored: what was stored is used. A body that is not JSON
// at all is reported in response (status 502, the asset server as its
// source): a user then sees why the panel is empty.
// Texts of std::string_view members are kept in *texts.
template <typename T>
std::size_t decodeReply(std::string_view body, std::vector<T>* out, std::size_t keep,
                        sdk::backend::DataResponse* response,
                        sdk::json::TextArena* texts = nullptr) {
  bool malformed = false;
  std::size_t count = 0;
  const sdk::Error err = sdk::json::UnmarshalList(body, out, keep, &count, texts, &malformed);
  if (count > keep || !malformed) return count;
  const std::string text = "reply is not valid JSON: " + err.Message();
  if (response->Error.empty()) {
    response->Error = text;
    response->Status = sdk::backend::StatusBadGateway;
    response->Source = sdk::backend::ErrorSource::Downstream;
  } else {
    response->Error += "; " + text;
  }
  return count;
}

// keepAtMost is what of an element count bound may be kept in memory.
inline std::size_t keepAtMost(uint64_t n) {
  return n < SIZE_MAX ? static_cast<std::size_t>(n) : SIZE_MAX;
}

// rawDumpAlongside writes body to the raw reply dump when dumpReply says so:
// from a reply of a megabyte on, on a thread of its own while the reply is
// decoded. A failure is ignored: the dump is a diagnostic aid only.
inline dumpAlongside rawDumpAlongside(std::string_view body, replyDump dumpReply) {
  if (dumpReply != replyDump::Write) return dumpAlongside(nullptr, false);
  return dumpAlongside([body] { writeDump(kRawReplyDump, body).IgnoreError(); },
                       body.size() >= std::size_t{1} << 20);
}

// frameBudget is what the frames of one query may still take, as
// sdk::data::ArrowFileSizeBound counts them.
struct frameBudget {
  uint64_t Bytes = sdk::backend::MaxQueryFrameBytes;
};

// setTooLarge replaces response's frames by an error naming the size the
// frames would take (at least `need` bytes), the budget, and how to narrow
// the query; status 502, source downstream. what says what was too large ("2600000 channels").
void setTooLarge(sdk::backend::DataResponse* response, std::size_t framesBefore,
                 const std::string& what, uint64_t need, const frameBudget& budget);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_REPLY_H_
