#include "pkg/plugin/datasource/events.h"

#include <charconv>
#include <utility>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/instant.h"
#include "pkg/plugin/datasource/reply.h"
#include "sdk/data/arrow.h"
#include "sdk/data/frame.h"

namespace plugin {
namespace {

// The event dump is written in pieces of about this size, so that the text
// of a large event list is never held whole.
constexpr std::size_t kDumpPiece = 64 * 1024;

void appendInt(std::string* out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, res.ptr);
}

// appendEvent appends event i of the dump text: the separating space, then
// "{AlertID Time TimeEnd Text Tags}".
void appendEvent(std::string* out, std::size_t i, const EventData& e) {
  if (i > 0) out->push_back(' ');
  out->push_back('{');
  appendInt(out, e.AlertID);
  out->push_back(' ');
  appendInt(out, e.Time);
  out->push_back(' ');
  appendInt(out, e.TimeEnd);
  out->push_back(' ');
  out->append(e.Text);
  out->push_back(' ');
  out->append(e.Tags);
  out->push_back('}');
}

void writeEventDump(const std::vector<EventData>& events) {
  dumpFile file(kEventDump);
  std::string piece;
  piece.reserve(kDumpPiece + 256);
  piece.push_back('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    appendEvent(&piece, i, events[i]);
    if (piece.size() >= kDumpPiece) {
      file.Write(piece);
      piece.clear();
    }
  }
  piece.push_back(']');
  file.Write(piece);
  // A diagnostic aid only: a dump that cannot be written must not fail the query.
  file.Close().IgnoreError();
}

// What one event adds to the frame at the least: three instants and two
// text offsets; and what the frame of no events takes.
constexpr uint64_t kEventRowBytes = 3 * sizeof(int64_t) + 2 * sizeof(uint32_t);

uint64_t emptyEventFrameBytes() {
  static const uint64_t bytes = [] {
    sdk::data::Frame frame;
    frame.Name = "results";
    for (const char* name : {"time", "start", "end"}) {
      frame.Fields.push_back(sdk::data::NewField(name, sdk::data::TimeValues{}));
    }
    for (const char* name : {"text", "tags"}) {
      frame.Fields.push_back(sdk::data::NewField(name, sdk::data::StringValues{}));
    }
    return sdk::data::ArrowFileSizeBound(frame);
  }();
  return bytes;
}

std::string eventsText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " event" : " events");
}

sdk::backend::DataResponse eventQuery(std::string_view body, sdk::httpclient::ReplyBody* owned,
                                      sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes) {
  const frameBudget budget{maxFrameBytes};
  const std::size_t framesBefore = response.Frames.size();
  if (const std::size_t n = countElements(body);
      n > 0 && emptyEventFrameBytes() + uint64_t{n} * kEventRowBytes > maxFrameBytes) {
    if (owned != nullptr) owned->Release();
    setTooLarge(&response, framesBefore, eventsText(n),
                emptyEventFrameBytes() + uint64_t{n} * kEventRowBytes, budget);
    return response;
  }
  std::vector<EventData> events;
  sdk::json::TextArena texts;
  decodeReply(body, &events, &response, &texts);
  if (owned != nullptr) owned->Release();
  uint64_t need = emptyEventFrameBytes();
  for (const EventData& e : events) need += kEventRowBytes + e.Text.size() + e.Tags.size();
  if (need > maxFrameBytes) {
    setTooLarge(&response, framesBefore, eventsText(events.size()), need, budget);
    return response;
  }
  writeEventDump(events);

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
  texts.Clear();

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

}  // namespace

std::string formatEvents(const std::vector<EventData>& events) {
  std::size_t size = 2;
  for (const EventData& e : events) size += e.Text.size() + e.Tags.size() + 3 * 21 + 7;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < events.size(); ++i) appendEvent(&out, i, events[i]);
  out.push_back(']');
  return out;
}

sdk::backend::DataResponse EventQuery(std::string_view body, sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes) {
  return eventQuery(body, nullptr, std::move(response), maxFrameBytes);
}

sdk::backend::DataResponse EventQuery(sdk::httpclient::ReplyBody body,
                                      sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes) {
  const std::string_view bytes = body.view();
  return eventQuery(bytes, &body, std::move(response), maxFrameBytes);
}

}  // namespace plugin
