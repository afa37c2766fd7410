// The reference our JSON reader's speed is measured against: simdjson's
// On-Demand API reading every member of a channel or event reply into
// columns (points as T and V columns, texts as concatenated bytes with end
// offsets), with the parser and the columns kept from one call to the next.
// Benchmarks only; the plug-in itself never uses simdjson.
#ifndef SDK_JSON_SIMDJSON_REFERENCE_BENCH_UTIL_H_
#define SDK_JSON_SIMDJSON_REFERENCE_BENCH_UTIL_H_

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sdk::json::benchref {

// Holds one channel's own fields, while its points sit in the shared Columns::T and Columns::V at
// indexes first to first + count - 1. Channels with 3 and 2 points get first 0, count 3 and first
// 3, count 2.
struct ChannelMeta {
  std::string Refid, Target, Unit;
  float Min = 0, Max = 0;
  int16_t Places = 0;
  // Entries stay in reply order and a repeated key is kept twice, as nothing here sorts or looks
  // up.
  std::vector<std::pair<int32_t, std::string>> Map, Colours;
  std::size_t first = 0, count = 0;  // the channel's slice of the point columns
};

// One object serves both reply shapes; a read fills its own group and leaves the other empty,
// since clear() empties both. Clearing keeps the capacity of the flat columns for the next call,
// but destroys each ChannelMeta with its strings.
struct Columns {
  // Channel replies.
  std::vector<ChannelMeta> channels;
  std::vector<int64_t> T;
  std::vector<float> V;
  // Event replies.
  std::vector<int64_t> alert, time, timeEnd;
  std::string text, tags;
  // Entry i is where event i's text ends; it starts at entry i - 1, or at 0 for the first. Texts
  // "ab", "" and "c" give the bytes "abc" and the ends 2, 2, 3.
  std::vector<uint32_t> textEnd, tagsEnd;

  void clear() {
    channels.clear();
    T.clear();
    V.clear();
    alert.clear();
    time.clear();
    timeEnd.clear();
    text.clear();
    tags.clear();
    textEnd.clear();
    tagsEnd.clear();
  }
};

namespace detail {

using simdjson::error_code;
namespace od = simdjson::ondemand;

// Out of line, so that both callers run the same code for the points.
[[gnu::noinline]] inline error_code readPoints(od::array points, Columns& c) {
  for (auto item : points) {
    od::object p;
    SIMDJSON_TRY(item.get_object().get(p));
    // Reset for each point, so a missing member is stored as 0 and T and V keep the same length.
    int64_t t = 0;
    double v = 0;
    for (auto f : p) {
      // The raw key is compared without unescaping, which is enough for plain names such as these.
      od::raw_json_string k;
      SIMDJSON_TRY(f.key().get(k));
      if (k == "T") {
        SIMDJSON_TRY(f.value().get_int64().get(t));
      } else if (k == "V") {
        SIMDJSON_TRY(f.value().get_double().get(v));
      }
    }
    // Both pushes wait until the whole point has been read, so an error inside it leaves the
    // columns equally long.
    c.T.push_back(t);
    c.V.push_back(static_cast<float>(v));
  }
  return simdjson::SUCCESS;
}

// Appends the members of an object whose keys are integers written as strings. A value that is not
// a string ends the read with an error, whereas an unsuitable key only drops its entry.
inline error_code readStateMap(od::value val, std::vector<std::pair<int32_t, std::string>>& out) {
  od::object o;
  SIMDJSON_TRY(val.get_object().get(o));
  for (auto f : o) {
    std::string_view k, s;
    SIMDJSON_TRY(f.unescaped_key().get(k));
    SIMDJSON_TRY(f.value().get_string().get(s));
    int32_t key = 0;
    const auto res = std::from_chars(k.data(), k.data() + k.size(), key);
    // The key must be used up entirely and fit int32_t: "12" is kept as 12, while "12a", "" and
    // "3000000000" are skipped.
    if (res.ec == std::errc() && res.ptr == k.data() + k.size()) out.emplace_back(key, s);
  }
  return simdjson::SUCCESS;
}

}  // namespace detail

// readChannels reads a channel reply into c (cleared first).
inline simdjson::error_code readChannels(simdjson::ondemand::parser& parser,
                                         const simdjson::padded_string& body, Columns& c) {
  namespace od = simdjson::ondemand;
  c.clear();
  od::document doc;
  // The document is read lazily from body through the parser's buffers, so both must stay alive
  // and the parser must not start another document until the loop ends.
  SIMDJSON_TRY(parser.iterate(body).get(doc));
  od::array channels;
  SIMDJSON_TRY(doc.get_array().get(channels));
  for (auto item : channels) {
    od::object ch;
    SIMDJSON_TRY(item.get_object().get(ch));
    // The reference stays valid for the whole iteration because channels grows only here.
    ChannelMeta& m = c.channels.emplace_back();
    m.first = c.T.size();
    for (auto f : ch) {
      std::string_view k;
      SIMDJSON_TRY(f.unescaped_key().get(k));
      od::value val;
      // The value is taken once and then read by at most one branch, since On-Demand moves forward
      // only; a value no branch reads is skipped by the loop.
      SIMDJSON_TRY(f.value().get(val));
      std::string_view s;
      double d = 0;
      int64_t i = 0;
      if (k == "Datapoints") {
        od::array points;
        SIMDJSON_TRY(val.get_array().get(points));
        SIMDJSON_TRY(detail::readPoints(points, c));
      } else if (k == "Target") {
        SIMDJSON_TRY(val.get_string().get(s));
        m.Target.assign(s);
      } else if (k == "Unit") {
        SIMDJSON_TRY(val.get_string().get(s));
        m.Unit.assign(s);
      } else if (k == "Refid") {
        SIMDJSON_TRY(val.get_string().get(s));
        m.Refid.assign(s);
      } else if (k == "Min") {
        SIMDJSON_TRY(val.get_double().get(d));
        m.Min = static_cast<float>(d);
      } else if (k == "Max") {
        SIMDJSON_TRY(val.get_double().get(d));
        m.Max = static_cast<float>(d);
      } else if (k == "Places") {
        SIMDJSON_TRY(val.get_int64().get(i));
        m.Places = static_cast<int16_t>(i);
      } else if (k == "Map") {
        SIMDJSON_TRY(detail::readStateMap(val, m.Map));
      } else if (k == "Colours") {
        SIMDJSON_TRY(detail::readStateMap(val, m.Colours));
      }
    }
    // Counted after the last member, so Datapoints may come anywhere in the object; without it the
    // count is 0.
    m.count = c.T.size() - m.first;
  }
  return simdjson::SUCCESS;
}

// readEvents reads an event reply into c (cleared first).
inline simdjson::error_code readEvents(simdjson::ondemand::parser& parser,
                                       const simdjson::padded_string& body, Columns& c) {
  namespace od = simdjson::ondemand;
  c.clear();
  od::document doc;
  SIMDJSON_TRY(parser.iterate(body).get(doc));
  od::array events;
  SIMDJSON_TRY(doc.get_array().get(events));
  for (auto item : events) {
    od::object o;
    SIMDJSON_TRY(item.get_object().get(o));
    int64_t a = 0, t = 0, te = 0;
    // These views point into the parser's string buffer and hold until its next document, so both
    // can wait for the appends below.
    std::string_view text, tags;
    for (auto f : o) {
      od::raw_json_string k;
      SIMDJSON_TRY(f.key().get(k));
      if (k == "Time") {
        SIMDJSON_TRY(f.value().get_int64().get(t));
      } else if (k == "TimeEnd") {
        SIMDJSON_TRY(f.value().get_int64().get(te));
      } else if (k == "AlertID") {
        SIMDJSON_TRY(f.value().get_int64().get(a));
      } else if (k == "Text") {
        SIMDJSON_TRY(f.value().get_string().get(text));
      } else if (k == "Tags") {
        SIMDJSON_TRY(f.value().get_string().get(tags));
      }
    }
    // A row is added only once its event has been read completely, so index i means the same event
    // in all columns, even after an error.
    c.alert.push_back(a);
    c.time.push_back(t);
    c.timeEnd.push_back(te);
    c.text.append(text);
    c.textEnd.push_back(static_cast<uint32_t>(c.text.size()));
    c.tags.append(tags);
    c.tagsEnd.push_back(static_cast<uint32_t>(c.tags.size()));
  }
  return simdjson::SUCCESS;
}

}  // namespace sdk::json::benchref

#endif  // SDK_JSON_SIMDJSON_REFERENCE_BENCH_UTIL_H_
