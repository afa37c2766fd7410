#include "sdk/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sdk/json/fields.h"
#include "sdk/json/records_test_util.h"
#include "sdk/json/reader.h"

namespace sdk::json {
namespace {

struct requestModel {
  std::string QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext, RefId;
  int32_t MaxDataPoints = 0;
  int32_t IntervalMs = 0;
  int64_t Start = 0;
  int64_t End = 0;
};
SDK_JSON_FIELDS(requestModel, QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext, RefId,
                MaxDataPoints, IntervalMs, Start, End);

using sdk::json::testrecords::ResultChannel;
using sdk::json::testrecords::ResultData;

struct misc {
  bool On = false;
  double D = 0;
  std::map<std::string, std::string> Labels;
  std::vector<int16_t> Small;
};
SDK_JSON_FIELDS(misc, On, D, Labels, Small);

TEST(Marshal, RequestBodyByteForByte) {
  requestModel req;
  req.QueryAsset = "Pump <1> & \"2\"";
  req.QueryProperty = "Temp\u2028";
  req.QueryText = "line\nbreak\x01";
  req.QueryStyle = "Events";
  req.QueryContext = "bad \xff byte";
  req.RefId = "A";
  req.IntervalMs = -2147483647 - 1;
  req.Start = -9223372036854775807LL - 1;
  req.End = 1700000000;
  EXPECT_EQ(
      R"({"QueryAsset":"Pump \u003c1\u003e \u0026 \"2\"","QueryProperty":"Temp\u2028",)"
      R"("QueryText":"line\nbreak\u0001","QueryStyle":"Events","QueryContext":"bad \ufffd byte",)"
      R"("RefId":"A","MaxDataPoints":0,"IntervalMs":-2147483648,)"
      R"("Start":-9223372036854775808,"End":1700000000})",
      Marshal(req));
  EXPECT_EQ(
      R"({"QueryAsset":"","QueryProperty":"","QueryText":"","QueryStyle":"","QueryContext":"",)"
      R"("RefId":"","MaxDataPoints":0,"IntervalMs":0,"Start":0,"End":0})",
      Marshal(requestModel{}));
}

TEST(Marshal, Float32AsTheHostWritesIt) {
  struct Case {
    float in;
    const char* want;
  };
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {21.578987f, "21.578987"},
      {-0.23945054f, "-0.23945054"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {1.5e38f, "1.5e+38"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {9.9999e-7f, "9.9999e-7"},
      {2.3500945e-07f, "2.3500945e-7"},
      {1e-10f, "1e-10"},
      {1.4e-45f, "1e-45"},
      {123456.79f, "123456.79"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJSON(&out, c.in);
    EXPECT_EQ(c.want, out);
  }
}

TEST(Marshal, Float64AsTheHostWritesIt) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1234.5678, "-1234.5678"},
      {0.000123, "0.000123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, Marshal(c.in));
  }
}

TEST(Marshal, NonFiniteNumbersBecomeNull) {
  misc m;
  m.D = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(R"({"On":false,"D":null,"Labels":{},"Small":[]})", Marshal(m));
  ResultData p{1, std::numeric_limits<float>::infinity()};
  EXPECT_EQ(R"({"T":1,"V":null})", Marshal(p));
  p.V = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(R"({"T":1,"V":null})", Marshal(p));
}

TEST(Marshal, ContainersAndMapKeyOrder) {
  ResultChannel ch;
  ch.Target = "Temp";
  ch.Unit = "\u00b0C";
  ch.Places = -3;
  ch.Map = {{10, "High"}, {-1, "Off"}, {2, "Low"}, {0, "Normal"}, {-10, "x"}};
  ch.Colours = {{10, "red"}};
  ch.Datapoints = {{-1, 1.5f}, {1700000000000, 0.1f}};
  EXPECT_EQ(
      R"({"Refid":"","Target":"Temp","Unit":"°C","Min":0,"Max":0,"Places":-3,)"
      R"("Map":{"-1":"Off","-10":"x","0":"Normal","10":"High","2":"Low"},)"
      R"("Colours":{"10":"red"},"Datapoints":[{"T":-1,"V":1.5},{"T":1700000000000,"V":0.1}]})",
      Marshal(ch));

  misc m;
  m.On = true;
  m.Labels = {{"b", "2"}, {"a<", "1"}, {"B", "3"}};
  m.Small = {-32768, 32767};
  EXPECT_EQ(R"({"On":true,"D":0,"Labels":{"B":"3","a\u003c":"1","b":"2"},"Small":[-32768,32767]})",
            Marshal(m));

  std::string out = "prefix:";
  AppendJSON(&out, std::vector<ResultData>{});
  EXPECT_EQ("prefix:[]", out);
}

TEST(Marshal, ReadsBackToTheSameValues) {
  std::vector<ResultChannel> in(2);
  in[0].Target = "a\"b\\c\t\u20ac";
  in[0].Min = -1e-30f;
  in[0].Max = 3.4028235e38f;
  in[0].Map = {{-5, "neg"}, {7, "pos"}};
  for (int i = 0; i < 100; ++i) {
    in[0].Datapoints.push_back({int64_t{1700000000000} + i * 1000, std::nextafter(1.0f, 2.0f) * i});
  }
  in[1].Unit = "%";
  std::vector<ResultChannel> out;
  ASSERT_TRUE(Unmarshal(Marshal(in), &out).Ok());
  EXPECT_EQ(Marshal(in), Marshal(out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(in[0].Datapoints[99].V, out[0].Datapoints[99].V);
  EXPECT_EQ(in[0].Min, out[0].Min);
}

}  // namespace
}  // namespace sdk::json
