#include "tools/demo-asset-server/generator.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

#include "sdk/json/fields.h"
#include "sdk/json/reader.h"

namespace demo {
namespace {

struct point {
  int64_t T = 0;
  float V = 0;
};
SDK_JSON_FIELDS(point, T, V);

struct channelRecord {
  std::string Refid, Target, Unit;
  float Min = 0, Max = 0;
  int16_t Places = 0;
  std::map<int32_t, std::string> Map, Colours;
  std::vector<point> Datapoints;
};
SDK_JSON_FIELDS(channelRecord, Refid, Target, Unit, Min, Max, Places, Map, Colours, Datapoints);

struct eventRecord {
  int64_t AlertID = 0, Time = 0, TimeEnd = 0;
  std::string Text, Tags;
};
SDK_JSON_FIELDS(eventRecord, AlertID, Time, TimeEnd, Text, Tags);

constexpr int64_t kDay = 86400;
constexpr int64_t kStart = 1699999980;  // 2023-11-14T22:13:00Z, a whole minute

AssetRequest request(int64_t start, int64_t end, int32_t intervalMs = 0) {
  AssetRequest req;
  req.RefId = "A";
  req.Start = start;
  req.End = end;
  req.IntervalMs = intervalMs;
  return req;
}

std::vector<channelRecord> channels(const AssetRequest& req) {
  std::vector<channelRecord> out;
  sdk::Error err = sdk::json::Unmarshal(Reply(req), &out);
  EXPECT_TRUE(err.Ok()) << err.Message();
  return out;
}

std::vector<eventRecord> events(AssetRequest req) {
  req.QueryStyle = "Events";
  std::vector<eventRecord> out;
  sdk::Error err = sdk::json::Unmarshal(Reply(req), &out);
  EXPECT_TRUE(err.Ok()) << err.Message();
  return out;
}

TEST(Reply, ChannelsWithUnitsStatesAndPointsInRange) {
  AssetRequest req = request(kStart, kStart + 3600, 60000);
  EXPECT_EQ(Reply(req), Reply(req));
  std::vector<channelRecord> got = channels(req);
  ASSERT_EQ(5u, got.size());
  std::vector<std::string> units;
  for (const channelRecord& c : got) {
    SCOPED_TRACE(c.Target);
    units.push_back(c.Unit);
    EXPECT_EQ("A", c.Refid);
    EXPECT_FALSE(c.Target.empty());
    for (const auto& [value, name] : c.Map) EXPECT_EQ(1u, c.Colours.count(value)) << name;
    ASSERT_EQ(61u, c.Datapoints.size());  // every minute of the hour, both ends
    EXPECT_EQ(kStart * 1000, c.Datapoints.front().T);
    EXPECT_EQ((kStart + 3600) * 1000, c.Datapoints.back().T);
    for (size_t i = 1; i < c.Datapoints.size(); ++i) {
      EXPECT_EQ(60000, c.Datapoints[i].T - c.Datapoints[i - 1].T);
      if (c.Unit == "kWh") {
        EXPECT_GE(c.Datapoints[i].V, c.Datapoints[i - 1].V);
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"°C", "bar", "m³/h", "kWh", ""}), units);
  EXPECT_FALSE(got[0].Map.empty());
  EXPECT_TRUE(got[3].Map.empty());  // a meter has no states
}

TEST(Reply, StateChannelHoldsItsStatesValues) {
  AssetRequest req = request(kStart, kStart + kDay, 60000);
  req.QueryAsset = "Feed pump";
  std::vector<channelRecord> got = channels(req);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Feed pump 4 state", got[0].Target);
  EXPECT_EQ((std::map<int32_t, std::string>{{0, "Stopped"}, {1, "Running"}, {2, "Tripped"}}),
            got[0].Map);
  std::map<float, size_t> seen;
  size_t changes = 0;
  for (size_t i = 0; i < got[0].Datapoints.size(); ++i) {
    const float v = got[0].Datapoints[i].V;
    ++seen[v];
    EXPECT_EQ(1u, got[0].Map.count(static_cast<int32_t>(v))) << v;
    EXPECT_EQ(static_cast<float>(static_cast<int32_t>(v)), v);
    if (i > 0 && v != got[0].Datapoints[i - 1].V) ++changes;
  }
  // Every state shows up in a day; a state is held for a while, not minute by minute.
  EXPECT_EQ(3u, seen.size());
  EXPECT_GT(changes, 5u);
  EXPECT_LT(changes, got[0].Datapoints.size() / 10);
}

TEST(Reply, PointSpacing) {
  struct Case {
    const char* name;
    int64_t rangeSeconds;
    int32_t intervalMs;
    size_t wantPoints;
  };
  const Case cases[] = {
      {"interval given", 3600, 10000, 361},
      {"no interval: range/500", 5000, 0, 501},
      {"interval too fine: bounded", 30 * kDay, 1, kMaxPointsPerChannel},
      {"negative interval: range/500", 5000, -5, 501},
      {"end before start", -10, 1000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<channelRecord> got = channels(request(kStart, kStart + c.rangeSeconds, c.intervalMs));
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got[0].Datapoints.size(), kMaxPointsPerChannel);
    if (c.wantPoints == kMaxPointsPerChannel) {
      EXPECT_GE(got[0].Datapoints.size(), kMaxPointsPerChannel - 1);
    } else {
      EXPECT_EQ(c.wantPoints, got[0].Datapoints.size());
    }
  }
}

TEST(Reply, OverlappingRangesAgree) {
  std::vector<channelRecord> a = channels(request(kStart, kStart + 3600, 60000));
  std::vector<channelRecord> b = channels(request(kStart + 1800, kStart + 7200, 60000));
  ASSERT_EQ(a.size(), b.size());
  for (size_t c = 0; c < a.size(); ++c) {
    std::map<int64_t, float> first;
    for (const point& p : a[c].Datapoints) first[p.T] = p.V;
    size_t common = 0;
    for (const point& p : b[c].Datapoints) {
      auto it = first.find(p.T);
      if (it == first.end()) continue;
      ++common;
      EXPECT_EQ(it->second, p.V);
    }
    EXPECT_EQ(31u, common);
  }
}

TEST(Reply, AssetFilter) {
  AssetRequest req = request(kStart, kStart + 600);
  req.QueryAsset = "boiler";
  std::vector<channelRecord> got = channels(req);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Boiler 1 temperature", got[0].Target);

  req.QueryAsset = "Tank 9";
  req.QueryProperty = "Level";
  got = channels(req);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("Tank 9 Level", got[0].Target);
  EXPECT_FALSE(got[0].Datapoints.empty());
}

TEST(Reply, ExtremeRangesStayBounded) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  for (AssetRequest req : {request(-big, big), request(0, big, 1), request(big, -big)}) {
    std::string body = Reply(req);
    EXPECT_LT(body.size(), 4u * kMaxPointsPerChannel * 64);
    std::vector<channelRecord> got = channels(req);
    for (const channelRecord& c : got) {
      for (const point& p : c.Datapoints) {
        EXPECT_GE(p.T, req.Start < 0 ? int64_t{-9000000000000} : 0);
        EXPECT_LE(p.T, int64_t{9000000000000});
      }
    }
    EXPECT_LE(events(req).size(), kMaxEvents);
  }
}

TEST(Reply, EventsAcrossTheRange) {
  AssetRequest req = request(kStart, kStart + kDay);
  req.QueryText = "shift A";
  std::vector<eventRecord> got = events(req);
  ASSERT_GE(got.size(), 5u);
  EXPECT_LE(got.size(), kMaxEvents);
  for (const eventRecord& e : got) {
    EXPECT_GE(e.Time, kStart * 1000);
    EXPECT_LE(e.Time, (kStart + kDay) * 1000);
    EXPECT_GT(e.TimeEnd, e.Time);
    EXPECT_NE(std::string::npos, e.Text.find("(shift A)"));
    EXPECT_NE(std::string::npos, e.Tags.find(','));
  }
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].Time, got[i - 1].Time - 86400000);
  EXPECT_TRUE(events(request(kStart, kStart - 1)).empty());
  // "events" in lower case is not the event style.
  req.QueryStyle = "events";
  EXPECT_EQ('{', Reply(req)[1]);
  EXPECT_EQ(5u, channels(req).size());
}

}  // namespace
}  // namespace demo
