// Shared by the two reply decoders.
#ifndef PKG_PLUGIN_DATASOURCE_REPLY_H_
#define PKG_PLUGIN_DATASOURCE_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "sdk/backend/types.h"
#include "sdk/httpclient/reply_body.h"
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

// callBudget keeps the account of what the frames of one call's queries
// take, per RefID: the host keeps one response per RefID, so the frames of a
// later query with the same RefID take the place of the earlier one's.
class callBudget {
 public:
  callBudget(uint64_t perQuery, uint64_t perCall) : perQuery_(perQuery), perCall_(perCall) {}

  // Next is what the frames of the next query, of refID, may take: what is
  // left of the call's bound (nothing, once it is used up), at most the
  // query's bound. The frames filed before under refID no longer count.
  uint64_t Next(const std::string& refID);

  // Filed counts the frames the query of refID was answered with.
  void Filed(const std::string& refID, uint64_t bytes);

 private:
  uint64_t perQuery_;
  uint64_t perCall_;
  uint64_t total_ = 0;
  std::map<std::string, uint64_t> taken_;
};

// setTooLarge replaces response's frames by an error naming the size the
// frames would take (at least `need` bytes), the budget, and how to narrow
// the query; status 502, source downstream. what says what was too large ("2600000 channels").
void setTooLarge(sdk::backend::DataResponse* response, std::size_t framesBefore,
                 const std::string& what, uint64_t need, const frameBudget& budget);

// countText is "1 channel", "2 channels": n and the noun for one or many.
std::string countText(std::size_t n, const char* one, const char* many);

// replyInput is a reply body as a decoder gets it. Owned, when set, holds
// the body's memory, which the decoder gives back once the body is decoded;
// Dump says whether the body also goes to the raw reply dump.
struct replyInput {
  std::string_view Body;
  sdk::httpclient::ReplyBody* Owned = nullptr;
  replyDump Dump = replyDump::Skip;
};

// elementCost is what a reply's frames take at the least: Fixed, and
// PerElement more for each element of the reply's array, named One or Many
// in messages.
struct elementCost {
  uint64_t Fixed = 0;
  uint64_t PerElement = 1;
  const char* One = "element";
  const char* Many = "elements";
};

// decodeWithin is how both decoders begin: it decodes in.Body into *out
// (decodeReply), with the raw reply dump written alongside when in.Dump says
// so, keeping no more elements than cost says could fit in the budget, and
// then gives the body's memory back. A reply with more elements than that
// gets the too-large error from their count alone (setTooLarge) and false;
// otherwise the elements are in *out and it returns true.
template <typename T>
bool decodeWithin(const replyInput& in, const elementCost& cost, const frameBudget& budget,
                  std::vector<T>* out, sdk::backend::DataResponse* response,
                  sdk::json::TextArena* texts = nullptr) {
  const std::size_t framesBefore = response->Frames.size();
  const std::size_t keep =
      keepAtMost(budget.Bytes > cost.Fixed ? (budget.Bytes - cost.Fixed) / cost.PerElement : 0);
  std::size_t n = 0;
  {
    dumpAlongside rawDump = rawDumpAlongside(in.Body, in.Dump);
    n = decodeReply(in.Body, out, keep, response, texts);
  }
  if (in.Owned != nullptr) in.Owned->Release();
  if (n <= keep) return true;
  setTooLarge(response, framesBefore, countText(n, cost.One, cost.Many),
              cost.Fixed + uint64_t{n} * cost.PerElement, budget);
  return false;
}

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_REPLY_H_
