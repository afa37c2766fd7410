#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/events.h"
#include "pkg/plugin/datasource/scratch_dir_test_util.h"
#include "sdk/backend/convert.h"
#include "sdk/data/arrow.h"
#include "sdk/json/text_arena.h"
#include "sdk/json/writer.h"

namespace plugin {
namespace {

using sdk::backend::DataResponse;
using sdk::data::Field;

const std::vector<int64_t>& nanos(const Field& f) { return std::get<sdk::data::TimeValues>(f.Values).Nanos; }
std::vector<std::string> texts(const Field& f) {
  const auto& v = std::get<sdk::data::StringValues>(f.Values);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.emplace_back(v.at(i));
  return out;
}

using EventQueryTest = ScratchDir;

TEST_F(EventQueryTest, OneFrameWithARowPerEventAndTheDump) {
  const std::string body = R"([
    {"AlertID":7,"Time":500,"TimeEnd":900,"Text":"Boiler 2 over 90 °C","Tags":"boiler,heat"},
    {"AlertID":8,"Time":-1500,"Text":"no end","Tags":""}
  ])";
  const DataResponse r = EventQuery(body, DataResponse());
  EXPECT_EQ("", r.Error);
  EXPECT_EQ(0, r.Status);
  ASSERT_EQ(1u, r.Frames.size());
  const sdk::data::Frame& f = r.Frames[0];
  EXPECT_EQ("results", f.Name);
  ASSERT_EQ(5u, f.Fields.size());
  const char* names[] = {"time", "start", "end", "text", "tags"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(names[i], f.Fields[i].Name);
    EXPECT_FALSE(f.Fields[i].Config.has_value());
    EXPECT_FALSE(f.Fields[i].Labels.has_value());
  }
  EXPECT_EQ((std::vector<int64_t>{500'000'000, -1'500'000'000}), nanos(f.Fields[0]));
  EXPECT_EQ(nanos(f.Fields[0]), nanos(f.Fields[1]));
  EXPECT_EQ((std::vector<int64_t>{900'000'000, 0}), nanos(f.Fields[2]));
  EXPECT_EQ((std::vector<std::string>{"Boiler 2 over 90 °C", "no end"}), texts(f.Fields[3]));
  EXPECT_EQ((std::vector<std::string>{"boiler,heat", ""}), texts(f.Fields[4]));

  EXPECT_EQ("[{7 500 900 Boiler 2 over 90 °C boiler,heat} {8 -1500 0 no end }]",
            readFile(kEventDump).value_or("<missing>"));
}

// Larger than one piece of the dump, with texts larger than a piece among
// the events, from a body the query takes over.
TEST_F(EventQueryTest, LargeListIsDumpedWholeFromATakenOverBody) {
  std::vector<EventData> events;
  sdk::json::TextArena eventTexts;
  std::string want = "[";
  for (int64_t i = 0; i < 5000; ++i) {
    const bool large = i % 1000 == 999;
    const std::string text = large ? std::string(100'000 + i, 't')
                                   : "Pump " + std::to_string(i) + " over 90 °C, check seal";
    const std::string tags = large ? std::string(70'000, 'g') : "pump,heat";
    const int64_t alert = i == 1 ? INT64_MIN : i * 1'000'000'007;
    events.push_back({alert, 1000 * i - 7, 1000 * i + 500, eventTexts.Add(text),
                      eventTexts.Add(tags)});
    if (i > 0) want += ' ';
    want += "{" + std::to_string(alert) + " " + std::to_string(1000 * i - 7) + " " +
            std::to_string(1000 * i + 500) + " " + text + " " + tags + "}";
  }
  want += "]";
  sdk::httpclient::ReplyBody body;
  ASSERT_TRUE(body.Append(sdk::json::Marshal(events)));
  const DataResponse r = EventQuery(std::move(body), DataResponse());

  const std::string dump = readFile(kEventDump).value_or("<missing>");
  EXPECT_EQ(want.size(), dump.size());
  EXPECT_TRUE(want == dump);  // not printed: about a megabyte
  ASSERT_EQ(1u, r.Frames.size());
  ASSERT_EQ(5000u, r.Frames[0].Rows());
  EXPECT_EQ(events[4321].Text, texts(r.Frames[0].Fields[3])[4321]);
  EXPECT_EQ(-7'000'000, nanos(r.Frames[0].Fields[1])[0]);
}

TEST_F(EventQueryTest, BodiesWithoutEventsGiveTheEmptyFrame) {
  struct Case {
    const char* name;
    std::string body;
    bool wantError;
  };
  const Case cases[] = {
      {"empty array", "[]", false},
      {"null", "null", false},
      {"an object", R"({"Text":"x"})", false},
      {"html error page", "<!DOCTYPE html><html></html>", true},
      {"truncated", R"([{"AlertID":1,"Text":"cut)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = EventQuery(c.body, DataResponse());
    ASSERT_EQ(1u, r.Frames.size());
    ASSERT_EQ(5u, r.Frames[0].Fields.size());
    for (const Field& field : r.Frames[0].Fields) EXPECT_EQ(0u, field.Len());
    EXPECT_EQ("[]", readFile(kEventDump).value_or("<missing>"));
    EXPECT_EQ(c.wantError ? 502 : 0, r.Status);
    EXPECT_EQ(c.wantError, !r.Error.empty()) << r.Error;
  }
}

TEST_F(EventQueryTest, MembersOfTheWrongKindStayZero) {
  const DataResponse r = EventQuery(
      R"([{"AlertID":"7","Time":1.5,"TimeEnd":2000,"Text":5,"Tags":"t"}])", DataResponse());
  ASSERT_EQ(1u, r.Frames.size());
  EXPECT_EQ(std::vector<int64_t>{0}, nanos(r.Frames[0].Fields[0]));
  EXPECT_EQ(std::vector<int64_t>{2'000'000'000}, nanos(r.Frames[0].Fields[2]));
  EXPECT_EQ(std::vector<std::string>{""}, texts(r.Frames[0].Fields[3]));
  EXPECT_EQ("[{0 0 2000  t}]", readFile(kEventDump).value_or("<missing>"));
}

TEST_F(EventQueryTest, UnwritableDumpDoesNotFailTheQuery) {
  ASSERT_EQ(0, ::mkdir(kEventDump, 0755));  // a directory where the file should go
  const DataResponse r = EventQuery(R"([{"Time":1}])", DataResponse());
  EXPECT_EQ("", r.Error);
  ASSERT_EQ(1u, r.Frames.size());
  EXPECT_EQ(1u, r.Frames[0].Rows());
}


TEST_F(EventQueryTest, AFramePastTheBoundGivesAnErrorAndNoDump) {
  std::string body = "[";
  for (int i = 0; i < 3000; ++i) body += (i == 0 ? "" : ",") + std::string(R"({"Text":"boiler over 90 degrees"})");
  body += "]";
  ASSERT_TRUE(writeDump(kEventDump, "previous").Ok());
  struct Case {
    const char* name;
    uint64_t maxFrameBytes;
  };
  // The first bound is under what the count alone asks for, the second only
  // under what the decoded texts add.
  const Case cases[] = {{"from the count", 32 * 1024}, {"from the texts", 128 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = EventQuery(body, DataResponse(), c.maxFrameBytes);
    EXPECT_EQ(502, r.Status);
    EXPECT_NE(std::string::npos, r.Error.find("3000 events")) << r.Error;
    EXPECT_NE(std::string::npos, r.Error.find("narrow the query")) << r.Error;
    EXPECT_TRUE(r.Frames.empty());
    EXPECT_EQ("previous", readFile(kEventDump).value_or("<missing>"));
  }
  const DataResponse fits = EventQuery(body, DataResponse(), 1 << 20);
  EXPECT_EQ("", fits.Error);
  ASSERT_EQ(1u, fits.Frames.size());
  EXPECT_EQ(3000u, fits.Frames[0].Rows());
}

// The frame as built is held to the budget, as the host will get it: a
// budget a byte under the frame's bound refuses it (and leaves the event
// dump alone), the bound itself takes it. Between the two lie the few bytes
// that the decoded texts alone do not account for.
TEST_F(EventQueryTest, TheBuiltFrameIsHeldToItsBound) {
  for (const char* body : {R"([{"AlertID":1,"Time":2,"TimeEnd":3,"Text":"t","Tags":"g"}])", "[]",
                           R"([{"Text":"a"},{"Text":"bb","Tags":"ccc"},{}])"}) {
    SCOPED_TRACE(body);
    const DataResponse free = EventQuery(body, DataResponse());
    ASSERT_EQ(1u, free.Frames.size());
    const uint64_t bound = sdk::data::ArrowFileSizeBound(free.Frames[0]);
    ASSERT_TRUE(writeDump(kEventDump, "previous").Ok());

    const DataResponse under = EventQuery(body, DataResponse(), bound - 1);
    EXPECT_EQ(502, under.Status);
    EXPECT_NE(std::string::npos, under.Error.find(sdk::backend::FormatBytes(bound))) << under.Error;
    EXPECT_TRUE(under.Frames.empty());
    EXPECT_EQ("previous", readFile(kEventDump).value_or("<missing>"));

    const DataResponse at = EventQuery(body, DataResponse(), bound);
    EXPECT_EQ("", at.Error);
    ASSERT_EQ(1u, at.Frames.size());
    EXPECT_EQ(free.Frames[0].Rows(), at.Frames[0].Rows());
    EXPECT_NE("previous", readFile(kEventDump).value_or("<missing>"));
  }
}

}  // namespace
}  // namespace plugin
