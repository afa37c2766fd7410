#include "pkg/plugin/datasource/events.h"

#include <charconv>
#include <utility>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/instant.h"
#include "pkg/plugin/datasource/reply.h"
#include "sdk/data/frame.h"

namespace plugin {
namespace {

void appendInt(std::string* out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

}  // namespace

std::string formatEvents(const std::vector<EventData>& events) {
  std::size_t size = 2;
  for (const EventData& e : events) size += e.Text.size() + e.Tags.size() + 3 * 21 + 7;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventData& e = events[i];
    if (i > 0) out.push_back(' ');
    out.push_back('{');
    appendInt(&out, e.AlertID);
    out.push_back(' ');
    appendInt(&out, e.Time);
    out.push_back(' ');
    appendInt(&out, e.TimeEnd);
    out.push_back(' ');
    out.append(e.Text);
    out.push_back(' ');
    out.append(e.Tags);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

sdk::backend::DataResponse EventQuery(std::string_view body, sdk::backend::DataResponse response) {
  std::vector<EventData> events;
  decodeReply(body, &events, &response);
  // A diagnostic aid only: a dump that cannot be written must not fail the query.
  writeDump(kEventDump, formatEvents(events)).IgnoreError();

  const std::size_t n = events.size();
  sdk::data::TimeValues start;
  sdk::data::TimeValues end;
  start.Nanos.resize(n);
  end.Nanos.resize(n);
  sdk::data::StringValues text;
  sdk::data::StringValues tags;
  text.Offsets.reserve(n + 1);
  tags.Offsets.reserve(n + 1);
  std::size_t textBytes = 0;
  std::size_t tagBytes = 0;
  for (const EventData& e : events) {
    textBytes += e.Text.size();
    tagBytes += e.Tags.size();
  }
  text.Bytes.reserve(textBytes);
  tags.Bytes.reserve(tagBytes);
  for (std::size_t i = 0; i < n; ++i) {
    start.Nanos[i] = nanosFromMillis(events[i].Time);
    end.Nanos[i] = nanosFromMillis(events[i].TimeEnd);
    text.Append(events[i].Text);
    tags.Append(events[i].Tags);
  }
  std::vector<EventData>().swap(events);

  sdk::data::Frame frame;
  frame.Name = "results";
  frame.Fields.reserve(5);
  frame.Fields.push_back(sdk::data::Field{"time", start, std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"start", std::move(start), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"end", std::move(end), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"text", std::move(text), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"tags", std::move(tags), std::nullopt, std::nullopt});
  response.Frames.push_back(std::move(frame));
  return response;
}

}  // namespace plugin
