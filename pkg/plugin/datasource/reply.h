// Shared by the two reply decoders.
#ifndef PKG_PLUGIN_DATASOURCE_REPLY_H_
#define PKG_PLUGIN_DATASOURCE_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/backend/types.h"
#include "sdk/json/reader.h"

namespace plugin {

// decodeReply decodes body into *out. Faults of kind (a member of the wrong
// type) are ignored: what was stored is used. A body that is not JSON at all
// is reported in response: a user then sees why the panel is empty.
// Texts of std::string_view members are kept in *texts.
template <typename T>
void decodeReply(std::string_view body, T* out, sdk::backend::DataResponse* response,
                 sdk::json::TextArena* texts = nullptr) {
  bool malformed = false;
  const sdk::Error err = sdk::json::Unmarshal(body, out, texts, &malformed);
  if (!malformed) return;
  const std::string text = "reply is not valid JSON: " + err.Message();
  if (response->Error.empty()) {
    response->Error = text;
    response->Status = sdk::backend::StatusBadGateway;
  } else {
    response->Error += "; " + text;
  }
}

// countElements returns the number of elements of the JSON array that body
// holds, counting the commas at the array's top level without decoding
// anything. It gives 0 when body does not start with an array and when it
// meets an empty element ("[,", ",,", ",]"): such a body is not JSON, which
// decoding reports as such and stores nothing of. Used only as a lower
// bound of what decoding would produce, before decoding.
std::size_t countElements(std::string_view body);

// frameBudget is what the frames of one query may still take, as
// sdk::data::ArrowFileSizeBound counts them.
struct frameBudget {
  uint64_t Bytes = sdk::backend::MaxQueryFrameBytes;
};

// setTooLarge replaces response's frames by an error naming the size the
// frames would take (at least `need` bytes), the budget, and how to narrow
// the query. what says what was too large ("2600000 channels").
void setTooLarge(sdk::backend::DataResponse* response, std::size_t framesBefore,
                 const std::string& what, uint64_t need, const frameBudget& budget);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_REPLY_H_
