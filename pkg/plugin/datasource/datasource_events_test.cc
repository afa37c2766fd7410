#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pkg/plugin/datasource/dump.h"
#include "pkg/plugin/datasource/events.h"
#include "pkg/plugin/datasource/scratch_dir_test_util.h"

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

TEST_F(EventQueryTest, DumpKeepsTheModeOfAnExistingFileAndStaysWholeUnderConcurrentWriters) {
  ASSERT_TRUE(writeDump(kEventDump, "first").Ok());
  struct stat st {};
  ASSERT_EQ(0, ::stat(kEventDump, &st));
  EXPECT_EQ(0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }(), st.st_mode & 0777);
  ASSERT_EQ(0, ::chmod(kEventDump, 0600));

  // Two writers with bodies of different sizes: the file always ends up
  // holding one of them whole.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 19, 'b');
  for (int round = 0; round < 20; ++round) {
    std::thread ta([&] { writeDump(kEventDump, a).IgnoreError(); });
    std::thread tb([&] { writeDump(kEventDump, b).IgnoreError(); });
    ta.join();
    tb.join();
    const std::string got = readFile(kEventDump).value_or("");
    ASSERT_TRUE(got == a || got == b) << "mixed dump of " << got.size() << " bytes";
  }
  ASSERT_EQ(0, ::stat(kEventDump, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(EventQueryTest, UnwritableDumpDoesNotFailTheQuery) {
  ASSERT_EQ(0, ::mkdir(kEventDump, 0755));  // a directory where the file should go
  const DataResponse r = EventQuery(R"([{"Time":1}])", DataResponse());
  EXPECT_EQ("", r.Error);
  ASSERT_EQ(1u, r.Frames.size());
  EXPECT_EQ(1u, r.Frames[0].Rows());
}

}  // namespace
}  // namespace plugin
