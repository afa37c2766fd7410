#include "pkg/plugin/datasource/reply.h"

#include <algorithm>

#include "sdk/backend/convert.h"

namespace plugin {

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
  // More was asked of the asset server than a query may carry: not a fault
  // of the plug-in.
  response->Source = sdk::backend::ErrorSource::Downstream;
}

uint64_t callBudget::Next(const std::string& refID) {
  if (auto it = taken_.find(refID); it != taken_.end()) {
    total_ -= it->second;
    taken_.erase(it);
  }
  const uint64_t left = total_ < perCall_ ? perCall_ - total_ : 0;
  return std::min(perQuery_, left);
}

void callBudget::Filed(const std::string& refID, uint64_t bytes) {
  taken_[refID] = bytes;
  total_ += bytes;
}

std::string countText(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace plugin
