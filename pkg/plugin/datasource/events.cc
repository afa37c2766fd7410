#include "pkg/plugin/datasource/events.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/instant.h"
#include "pkg/plugin/datasource/reply.h"
#include "sdk/base/decimal.h"
#include "sdk/data/arrow.h"
#include "sdk/data/frame.h"

namespace plugin {
namespace {

// The event dump is written in pieces of this size, so that the text of a
// large event list is never held whole.
constexpr std::size_t kDumpPiece = 64 * 1024;

// The most an event's numbers take with what is around them, " {1 2 3 ",
// with the room sdk::WriteDecimal needs.
constexpr std::size_t kEventHead = 2 + 3 * sdk::kDecimalRoom;

// pieceWriter fills a buffer of kDumpPiece bytes and writes each full one to
// the dump; a text larger than a piece goes to the dump directly.
class pieceWriter {
 public:
  explicit pieceWriter(dumpFile* file) : buf_(new char[kDumpPiece]), p_(buf_.get()), file_(file) {}

  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end() - p_) < n) Flush();
    return p_;
  }
  void Advance(char* to) { p_ = to; }
  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Put(std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data to copy from
    if (s.size() > static_cast<std::size_t>(end() - p_)) {
      Flush();
      if (s.size() > kDumpPiece) return file_->Write(s);
    }
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void Flush() {
    file_->Write(std::string_view(buf_.get(), static_cast<std::size_t>(p_ - buf_.get())));
    p_ = buf_.get();
  }

 private:
  char* end() const { return buf_.get() + kDumpPiece; }
  std::unique_ptr<char[]> buf_;
  char* p_;
  dumpFile* file_;
};

// writeEventDumpNow writes the dump text of events: "[", the events
// separated by spaces, "]"; each event "{AlertID Time TimeEnd Text Tags}".
void writeEventDumpNow(const std::vector<EventData>& events) {
  dumpFile file(kEventDump);
  pieceWriter out(&file);
  out.Put('[');
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventData& e = events[i];
    char* p = out.Room(kEventHead);
    if (i > 0) *p++ = ' ';
    *p++ = '{';
    p = sdk::WriteDecimal(p, e.AlertID);
    *p++ = ' ';
    p = sdk::WriteDecimal(p, e.Time);
    *p++ = ' ';
    p = sdk::WriteDecimal(p, e.TimeEnd);
    *p++ = ' ';
    out.Advance(p);
    out.Put(e.Text);
    out.Put(' ');
    out.Put(e.Tags);
    out.Put('}');
  }
  out.Put(']');
  out.Flush();
  // A diagnostic aid only: a dump that cannot be written must not fail the query.
  file.Close().IgnoreError();
}

// writeEventDump writes the event dump in turn with the other queries.
void writeEventDump(const std::vector<EventData>& events) {
  writeInTurn(kEventDump, [&events] { writeEventDumpNow(events); });
}

// eventFrame makes the frame of events: "time" and "start" (both the
// start), "end", "text" and "tags", a row per event.
sdk::data::Frame eventFrame(const std::vector<EventData>& events) {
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
  sdk::data::Frame frame;
  frame.Name = "results";
  frame.Fields.reserve(5);
  frame.Fields.push_back(sdk::data::Field{"time", start, std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"start", std::move(start), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"end", std::move(end), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"text", std::move(text), std::nullopt, std::nullopt});
  frame.Fields.push_back(sdk::data::Field{"tags", std::move(tags), std::nullopt, std::nullopt});
  return frame;
}

// What one event adds to the frame at the least: three instants and two
// text offsets; and what the frame of no events takes.
constexpr uint64_t kEventRowBytes = 3 * sizeof(int64_t) + 2 * sizeof(uint32_t);

uint64_t emptyEventFrameBytes() {
  static const uint64_t bytes = sdk::data::ArrowFileSizeBound(eventFrame({}));
  return bytes;
}

sdk::backend::DataResponse eventQuery(const replyInput& in, sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes) {
  const frameBudget budget{maxFrameBytes};
  const std::size_t framesBefore = response.Frames.size();
  // No more events are kept than their fixed part lets fit in the frame.
  const elementCost cost{emptyEventFrameBytes(), kEventRowBytes, "event", "events"};
  std::vector<EventData> events;
  sdk::json::TextArena texts;
  if (!decodeWithin(in, cost, budget, &events, &response, &texts)) return response;
  // With their texts the events may be known to be too many before the
  // frame is built.
  uint64_t need = cost.Fixed;
  for (const EventData& e : events) need += kEventRowBytes + e.Text.size() + e.Tags.size();
  if (need > maxFrameBytes) {
    setTooLarge(&response, framesBefore, countText(events.size(), cost.One, cost.Many), need,
                budget);
    return response;
  }
  sdk::data::Frame frame = eventFrame(events);
  // What the frame takes as the host gets it is checked against the budget,
  // as for the frames of channels.
  const uint64_t bound = sdk::data::ArrowFileSizeBound(frame);
  if (bound > maxFrameBytes) {
    setTooLarge(&response, framesBefore, countText(events.size(), cost.One, cost.Many), bound,
                budget);
    return response;
  }
  if (in.Dump != replyDump::None) writeEventDump(events);
  std::vector<EventData>().swap(events);
  texts.Clear();
  response.Frames.push_back(std::move(frame));
  return response;
}

}  // namespace

sdk::backend::DataResponse EventQuery(std::string_view body, sdk::backend::DataResponse response,
                                      uint64_t maxFrameBytes) {
  return eventQuery(replyInput{body, nullptr, replyDump::Skip}, std::move(response), maxFrameBytes);
}

sdk::backend::DataResponse EventQuery(sdk::httpclient::ReplyBody body,
                                      sdk::backend::DataResponse response, uint64_t maxFrameBytes,
                                      replyDump dumpReply) {
  return eventQuery(replyInput{body.view(), &body, dumpReply}, std::move(response), maxFrameBytes);
}

}  // namespace plugin
