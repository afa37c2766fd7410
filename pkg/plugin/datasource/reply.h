// Shared by the two reply decoders.
#ifndef PKG_PLUGIN_DATASOURCE_REPLY_H_
#define PKG_PLUGIN_DATASOURCE_REPLY_H_

#include <string>
#include <string_view>

#include "sdk/backend/types.h"
#include "sdk/json/reader.h"

namespace plugin {

// decodeReply decodes body into *out. Faults of kind (a member of the wrong
// type) are ignored: what was stored is used. A body that is not JSON at all
// is reported in response: a user then sees why the panel is empty.
template <typename T>
void decodeReply(std::string_view body, T* out, sdk::backend::DataResponse* response) {
  bool malformed = false;
  const sdk::Error err = sdk::json::Unmarshal(body, out, &malformed);
  if (!malformed) return;
  const std::string text = "reply is not valid JSON: " + err.Message();
  if (response->Error.empty()) {
    response->Error = text;
    response->Status = sdk::backend::StatusBadGateway;
  } else {
    response->Error += "; " + text;
  }
}

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_REPLY_H_
