// Event replies: one frame listing the events, and the event dump.
#ifndef PKG_PLUGIN_DATASOURCE_EVENTS_H_
#define PKG_PLUGIN_DATASOURCE_EVENTS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "sdk/backend/types.h"
#include "sdk/httpclient/reply_body.h"
#include "sdk/json/fields.h"

namespace plugin {

// One event: Time and TimeEnd in milliseconds since the epoch. AlertID is
// written to the event dump only. Text and Tags are kept in the
// sdk::json::TextArena the reply is decoded with (one store for all texts of
// a reply rather than one heap block each).
struct EventData {
  int64_t AlertID = 0;
  int64_t Time = 0;
  int64_t TimeEnd = 0;
  std::string_view Text;
  std::string_view Tags;
};
SDK_JSON_FIELDS(EventData, AlertID, Time, TimeEnd, Text, Tags);

// EventQuery decodes body as a JSON array of events, writes the decoded list
// to the event dump, and appends one frame "results" with the fields "time",
// "start", "end", "text" and "tags" (one row per event, also for none). A
// body that is not JSON at all gives the empty frame and puts an error
// naming the fault (status 502) into the response, after any error it
// already carried.
//
// The frame may take at most maxFrameBytes (as sdk::data::ArrowFileSizeBound
// counts it); a reply that needs more gets no frame, writes no event dump,
// and gets status 502 with an error naming the size and how to narrow the
// query. The check runs while decoding (from the number of events: no more
// are kept than could fit), once the events are decoded (from their texts),
// and on the frame once it is built, before the event dump is written.
sdk::backend::DataResponse EventQuery(std::string_view body, sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes = sdk::backend::MaxQueryFrameBytes);

// EventQuery for a body it takes over: the same, and the body's memory is
// given back as soon as it is decoded, before the dump and the frame are
// made, so a large reply and its frame are never held at once. With
// replyDump::Write the body also goes to the raw reply dump, written while
// it is decoded; with replyDump::None neither dump is written.
sdk::backend::DataResponse EventQuery(sdk::httpclient::ReplyBody body,
                                      sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes = sdk::backend::MaxQueryFrameBytes,
                                      replyDump dumpReply = replyDump::Skip);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_EVENTS_H_
