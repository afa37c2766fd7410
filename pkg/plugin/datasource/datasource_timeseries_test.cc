#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "pkg/plugin/datasource/timeseries.h"
#include "sdk/data/field_config.h"
#include "sdk/backend/convert.h"

namespace plugin {
namespace {

using sdk::backend::DataResponse;
using sdk::data::Field;
using sdk::data::Frame;

const std::vector<int64_t>& nanos(const Field& f) { return std::get<sdk::data::TimeValues>(f.Values).Nanos; }
const std::vector<double>& values(const Field& f) { return std::get<std::vector<double>>(f.Values); }

TEST(TimeSeriesQuery, OneFramePerChannelInReplyOrder) {
  const std::string body = R"([
    {"Refid":"A","Target":"Boiler temp","Unit":"celsius","Min":1,"Max":2,"Places":3,
     "Map":{"10":"High","0":"Normal"},"Colours":{"10":"red","99":"ignored"},
     "Datapoints":[{"T":1000,"V":1.5},{"T":-1,"V":-2.25},{"T":1700000000123,"V":16777217},
                   {"T":1700000000124,"V":0.1}]},
    {"Target":"Pressure","Unit":"bar"}
  ])";
  const DataResponse r = TimeSeriesQuery(body, DataResponse());
  EXPECT_TRUE(r.Error.empty());
  EXPECT_EQ(0, r.Status);
  ASSERT_EQ(2u, r.Frames.size());

  const Frame& first = r.Frames[0];
  EXPECT_EQ("results", first.Name);
  EXPECT_EQ("", first.RefID);
  ASSERT_EQ(2u, first.Fields.size());
  EXPECT_EQ("time", first.Fields[0].Name);
  EXPECT_FALSE(first.Fields[0].Config.has_value());
  EXPECT_FALSE(first.Fields[0].Labels.has_value());
  EXPECT_EQ((std::vector<int64_t>{1'000'000'000, -1'000'000, 1'700'000'000'123'000'000,
                                  1'700'000'000'124'000'000}),
            nanos(first.Fields[0]));
  EXPECT_EQ("Boiler temp", first.Fields[1].Name);
  // 64-bit floats holding exactly the values read as 32-bit floats: 16777217
  // has no 32-bit float and 0.1 becomes 0.100000001490116...
  EXPECT_EQ((std::vector<double>{1.5, -2.25, 16777216.0, static_cast<double>(0.1f)}),
            values(first.Fields[1]));
  EXPECT_NE(0.1, values(first.Fields[1])[3]);

  ASSERT_TRUE(first.Fields[1].Config.has_value());
  const sdk::data::FieldConfig& config = *first.Fields[1].Config;
  EXPECT_EQ("Boiler temp", config.DisplayNameFromDS);
  EXPECT_EQ("celsius", config.Unit);
  ASSERT_TRUE(config.Thresholds.has_value());
  EXPECT_EQ(sdk::data::ThresholdsMode::Absolute, config.Thresholds->Mode);
  ASSERT_EQ(2u, config.Thresholds->Steps.size());
  // Ascending by value, whatever order the reply listed them in.
  EXPECT_EQ(0.0, config.Thresholds->Steps[0].Value);
  EXPECT_EQ("", config.Thresholds->Steps[0].Color);
  EXPECT_EQ("Normal", config.Thresholds->Steps[0].State);
  EXPECT_EQ(10.0, config.Thresholds->Steps[1].Value);
  EXPECT_EQ("red", config.Thresholds->Steps[1].Color);
  EXPECT_EQ("High", config.Thresholds->Steps[1].State);

  // A channel without points still gives a frame, with empty columns.
  const Frame& second = r.Frames[1];
  EXPECT_EQ("Pressure", second.Fields[1].Name);
  EXPECT_TRUE(nanos(second.Fields[0]).empty());
  EXPECT_TRUE(values(second.Fields[1]).empty());
  ASSERT_TRUE(second.Fields[1].Config.has_value());
  EXPECT_EQ("Pressure", second.Fields[1].Config->DisplayNameFromDS);
  EXPECT_EQ("bar", second.Fields[1].Config->Unit);
  EXPECT_FALSE(second.Fields[1].Config->Thresholds.has_value());
}

// Every series of an answer has labels of its own (the host's expressions and
// alert rules tell series apart by them alone), the same on every refresh.
TEST(TimeSeriesQuery, LabelsTellChannelsApartAlsoWhenTheyShareAName) {
  using Labels = std::map<std::string, std::string>;
  const std::string body = R"([{"Target":"Pump"},{"Target":"Flow"},{"Target":"Pump"},
                               {},{"Target":"Pump"},{"Target":""}])";
  const std::vector<Labels> want = {
      {{"channel", "Pump"}},
      {{"channel", "Flow"}},
      {{"channel", "Pump"}, {"occurrence", "2"}},
      {{"channel", ""}},
      {{"channel", "Pump"}, {"occurrence", "3"}},
      {{"channel", ""}, {"occurrence", "2"}},
  };
  for (int refresh = 0; refresh < 2; ++refresh) {
    SCOPED_TRACE(refresh);
    const DataResponse r = TimeSeriesQuery(body, DataResponse());
    ASSERT_EQ(want.size(), r.Frames.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Field& value = r.Frames[i].Fields[1];
      ASSERT_TRUE(value.Labels.has_value());
      EXPECT_EQ(want[i], *value.Labels) << i;
      // Legends and overrides by name keep showing the channel's name alone.
      EXPECT_EQ(want[i].at("channel"), value.Config->DisplayNameFromDS) << i;
      EXPECT_EQ(want[i].at("channel"), value.Name) << i;
    }
  }
}

TEST(TimeSeriesQuery, ThresholdStepsAreSortedNumerically) {
  const DataResponse r = TimeSeriesQuery(
      R"([{"Map":{"10":"a","-5":"b","2":"c","-2147483648":"d"}}])", DataResponse());
  ASSERT_EQ(1u, r.Frames.size());
  const auto& steps = r.Frames[0].Fields[1].Config->Thresholds->Steps;
  ASSERT_EQ(4u, steps.size());
  EXPECT_EQ(-2147483648.0, steps[0].Value);
  EXPECT_EQ(-5.0, steps[1].Value);
  EXPECT_EQ(2.0, steps[2].Value);
  EXPECT_EQ(10.0, steps[3].Value);
}

TEST(TimeSeriesQuery, FaultyMembersKeepTheirZeroValues) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<int64_t> wantNanos;
    std::vector<double> wantValues;
    std::size_t wantSteps;
  };
  const Case cases[] = {
      {"T as text, V out of float32 range",
       R"([{"Datapoints":[{"T":"5","V":1},{"T":7,"V":1e39},{"T":1.5,"V":"x"}]}])",
       {0, 7'000'000, 0}, {1, 0, 0}, 0},
      {"map key that is not an integer is skipped", R"([{"Map":{"high":"High"}}])", {}, {}, 0},
      {"map key out of 32 bits is skipped, the rest kept",
       R"([{"Map":{"2147483648":"x","+7":"Seven"}}])", {}, {}, 1},
      {"Min, Max and Places of the wrong kind change nothing",
       R"([{"Min":"a","Max":[],"Places":100000,"Datapoints":[{"T":1,"V":2}]}])", {1'000'000}, {2},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = TimeSeriesQuery(c.body, DataResponse());
    EXPECT_TRUE(r.Error.empty()) << r.Error;
    ASSERT_EQ(1u, r.Frames.size());
    EXPECT_EQ(c.wantNanos, nanos(r.Frames[0].Fields[0]));
    EXPECT_EQ(c.wantValues, values(r.Frames[0].Fields[1]));
    const auto& thresholds = r.Frames[0].Fields[1].Config->Thresholds;
    EXPECT_EQ(c.wantSteps, thresholds ? thresholds->Steps.size() : 0u);
  }
}

TEST(TimeSeriesQuery, InstantsOutsideTheNanosecondRangeAreClamped) {
  const DataResponse r = TimeSeriesQuery(
      R"([{"Datapoints":[{"T":9223372036854775807},{"T":-9223372036854775808},
                         {"T":9223372036854},{"T":-9223372036855},{"T":-62135596800000}]}])",
      DataResponse());
  ASSERT_EQ(1u, r.Frames.size());
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ((std::vector<int64_t>{kMax, kMin, 9'223'372'036'854'000'000, kMin, kMin}),
            nanos(r.Frames[0].Fields[0]));
}

TEST(TimeSeriesQuery, BodiesWithoutChannels) {
  struct Case {
    const char* name;
    std::string body;
    bool wantError;
  };
  const Case cases[] = {
      {"empty array", "[]", false},
      {"null", "null", false},
      {"an object", R"({"Target":"x"})", false},
      {"html error page", "<html><body>Internal Server Error</body></html>", true},
      {"truncated", R"([{"Target":"x","Datapoints":[{"T":1,)", true},
      {"empty body", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = TimeSeriesQuery(c.body, DataResponse());
    EXPECT_TRUE(r.Frames.empty());
    if (c.wantError) {
      EXPECT_EQ(502, r.Status);
      EXPECT_EQ(0u, r.Error.rfind("reply is not valid JSON: ", 0)) << r.Error;
    } else {
      EXPECT_EQ(0, r.Status);
      EXPECT_EQ("", r.Error);
    }
  }
}

TEST(TimeSeriesQuery, KeepsEarlierFramesAndErrors) {
  DataResponse earlier;
  earlier.Frames.push_back(sdk::data::NewFrame("earlier", {}));
  earlier.Error = "asset server replied 500 Internal Server Error";
  earlier.Status = 502;
  const DataResponse r = TimeSeriesQuery("<html>", std::move(earlier));
  ASSERT_EQ(1u, r.Frames.size());
  EXPECT_EQ("earlier", r.Frames[0].Name);
  EXPECT_EQ(502, r.Status);
  EXPECT_EQ(0u, r.Error.find("asset server replied 500 Internal Server Error; reply is not valid JSON: "))
      << r.Error;

  DataResponse withFrame;
  withFrame.Frames.push_back(sdk::data::NewFrame("earlier", {}));
  const DataResponse appended = TimeSeriesQuery(R"([{"Target":"x"}])", std::move(withFrame));
  ASSERT_EQ(2u, appended.Frames.size());
  EXPECT_EQ("x", appended.Frames[1].Fields[1].Name);
}


// What one query's frames may take is bounded; past the bound the query gets
// an error naming the size and how to narrow it, and keeps the frames it had.
TEST(TimeSeriesQuery, FramesPastTheBoundGiveAnErrorInsteadOfFrames) {
  // Many empty channels are refused from their count alone, and no more of
  // them are kept than could have a frame each: 100,000 of them would take
  // about 200 MiB as frames.
  std::string manyEmpty = "[";
  for (int i = 0; i < 100000; ++i) manyEmpty += i == 0 ? "{}" : ",{}";
  manyEmpty += "]";
  std::string manyPoints = R"([{"Target":"a","Datapoints":[)";
  for (int i = 0; i < 20000; ++i) manyPoints += (i == 0 ? "" : ",") + std::string(R"({"T":1,"V":2})");
  manyPoints += R"(]},{"Target":"b"}])";
  struct Case {
    const char* name;
    const std::string& body;
    uint64_t maxFrameBytes;
    const char* wantCount;
    std::string wantBound;
  };
  // The bound of one query derives from the machine's memory (128 MiB from
  // 2 GiB on).
  const Case cases[] = {
      {"100,000 empty channels", manyEmpty, sdk::backend::MaxQueryFrameBytes, "100000 channels",
       sdk::backend::FormatBytes(sdk::backend::MaxQueryFrameBytes)},
      {"one channel of 20,000 points over 64 KiB", manyPoints, 64 * 1024, "2 channels",
       "65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataResponse before;
    before.Frames.push_back(sdk::data::NewFrame("kept", {}));
    const DataResponse r = TimeSeriesQuery(c.body, std::move(before), c.maxFrameBytes);
    EXPECT_EQ(502, r.Status);
    EXPECT_EQ(0u, r.Error.rfind("the answer is too large: the reply's ", 0)) << r.Error;
    EXPECT_NE(std::string::npos, r.Error.find(c.wantCount)) << r.Error;
    EXPECT_NE(std::string::npos, r.Error.find(c.wantBound)) << r.Error;
    EXPECT_NE(std::string::npos, r.Error.find("narrow the query")) << r.Error;
    ASSERT_EQ(1u, r.Frames.size());
    EXPECT_EQ("kept", r.Frames[0].Name);
  }
  // Just under the bound everything is kept.
  const DataResponse fits = TimeSeriesQuery(manyPoints, DataResponse(), 1 << 20);
  EXPECT_EQ("", fits.Error);
  EXPECT_EQ(2u, fits.Frames.size());
  // The bound applies to the points kept: fitted to 100 columns the same
  // reply fits in 64 KiB.
  seriesShape fit;
  fit.Points = pointRule::Fit;
  fit.MaxPoints = 100;
  const DataResponse fitted = TimeSeriesQuery(manyPoints, DataResponse(), 64 * 1024, fit);
  EXPECT_EQ("", fitted.Error);
  ASSERT_EQ(2u, fitted.Frames.size());
  EXPECT_EQ(2u, fitted.Frames[0].Rows());  // every point at one instant, all of one value
}

std::string configText(const Field& f) {
  std::string out;
  if (f.Config) sdk::data::AppendFieldConfigJSON(&out, *f.Config);
  return out;
}

// With state names, each state is also a value mapping, in ascending order of
// value, coloured where the channel gives the state a colour; the thresholds
// stay as they are, and channels without states get no mappings.
TEST(TimeSeriesQuery, StateNamesBecomeValueMappings) {
  const std::string body = R"([
    {"Target":"Pump","Map":{"2":"Tripped","0":"Stopped","-1":"Fault","1":""},
     "Colours":{"2":"red","-1":"#C4162A","9":"blue"},"Datapoints":[{"T":1,"V":2}]},
    {"Target":"Flow","Unit":"m3/h","Colours":{"1":"red"},"Datapoints":[{"T":1,"V":2}]}
  ])";
  const DataResponse plain = TimeSeriesQuery(body, DataResponse());
  seriesShape names;
  names.StateNames = true;
  const DataResponse named = TimeSeriesQuery(body, DataResponse(), sdk::backend::MaxQueryFrameBytes, names);
  ASSERT_EQ(2u, plain.Frames.size());
  ASSERT_EQ(2u, named.Frames.size());
  const Field& pump = named.Frames[0].Fields[1];
  EXPECT_TRUE(plain.Frames[0].Fields[1].Config->Mappings.empty());
  ASSERT_EQ(4u, pump.Config->Mappings.size());
  const struct {
    const char *value, *text, *color;
  } want[] = {{"-1", "Fault", "#C4162A"}, {"0", "Stopped", ""}, {"1", "", ""}, {"2", "Tripped", "red"}};
  for (uint32_t i = 0; i < 4; ++i) {
    const sdk::data::ValueMapping& m = pump.Config->Mappings[i];
    EXPECT_EQ(want[i].value, m.Value) << i;
    EXPECT_EQ(want[i].text, m.Text) << i;
    EXPECT_EQ(want[i].color, m.Color) << i;
    EXPECT_EQ(i, m.Index);
  }
  // Apart from the mappings, the configuration is the same.
  sdk::data::FieldConfig withoutMappings = *pump.Config;
  withoutMappings.Mappings.clear();
  std::string text;
  sdk::data::AppendFieldConfigJSON(&text, withoutMappings);
  EXPECT_EQ(configText(plain.Frames[0].Fields[1]), text);
  EXPECT_EQ(configText(plain.Frames[1].Fields[1]), configText(named.Frames[1].Fields[1]));
}

// The point rules change the points and nothing else of a frame.
TEST(TimeSeriesQuery, PointRulesChangeOnlyThePoints) {
  const std::string body = R"([
    {"Target":"Pump","Unit":"state","Map":{"0":"Off","1":"On"},"Colours":{"1":"green"},
     "Datapoints":[{"T":1000,"V":0},{"T":2000,"V":0},{"T":3000,"V":1},{"T":4000,"V":1},
                   {"T":5000,"V":0},{"T":6000,"V":0}]},
    {"Target":"Pump","Datapoints":[{"T":1000,"V":5},{"T":2000,"V":7},{"T":3000,"V":6},
                                   {"T":4000,"V":1},{"T":5000,"V":3},{"T":6000,"V":2}]}
  ])";
  const DataResponse all = TimeSeriesQuery(body, DataResponse());
  ASSERT_EQ(2u, all.Frames.size());
  struct Case {
    const char* name;
    seriesShape shape;
    std::vector<std::vector<int64_t>> wantMs;
  };
  const Case cases[] = {
      {"fitted to one column over 0 to 7 s", {pointRule::Fit, 1, 0, 7000, false},
       {{1000, 3000, 6000}, {1000, 2000, 4000, 6000}}},
      {"changes only", {pointRule::Changes, 2, 0, 7000, false},
       {{1000, 3000, 5000, 6000}, {1000, 2000, 3000, 4000, 5000, 6000}}},
      {"all, whatever the width", {pointRule::All, 2, 0, 7000, false},
       {{1000, 2000, 3000, 4000, 5000, 6000}, {1000, 2000, 3000, 4000, 5000, 6000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DataResponse r = TimeSeriesQuery(body, DataResponse(), sdk::backend::MaxQueryFrameBytes, c.shape);
    ASSERT_EQ(2u, r.Frames.size());
    for (std::size_t i = 0; i < 2; ++i) {
      const sdk::data::Frame& f = r.Frames[i];
      std::vector<int64_t> ms;
      for (int64_t ns : nanos(f.Fields[0])) ms.push_back(ns / 1'000'000);
      EXPECT_EQ(c.wantMs[i], ms) << i;
      ASSERT_EQ(ms.size(), values(f.Fields[1]).size());
      EXPECT_EQ(all.Frames[i].Name, f.Name);
      EXPECT_EQ(all.Frames[i].Fields[1].Name, f.Fields[1].Name);
      EXPECT_EQ(*all.Frames[i].Fields[1].Labels, *f.Fields[1].Labels);
      EXPECT_EQ(configText(all.Frames[i].Fields[1]), configText(f.Fields[1]));
    }
  }
}

}  // namespace
}  // namespace plugin
