#include "pkg/plugin/datasource/points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace plugin {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Points at the given instants with the values 0, 1, 2, ... or the values
// given.
std::vector<ResultData> points(const std::vector<int64_t>& t, const std::vector<float>& v = {}) {
  std::vector<ResultData> out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    out.push_back({t[i], v.empty() ? static_cast<float>(i) : v[i]});
  }
  return out;
}

// The points as text, NaN included, for comparisons that show what differs.
std::string text(const std::vector<ResultData>& p) {
  std::string out;
  for (const ResultData& d : p) {
    out += (out.empty() ? "" : " ") + std::to_string(d.T) + ":" +
           (std::isnan(d.V) ? std::string("NaN") : std::to_string(d.V));
  }
  return out;
}

TEST(PointRule, NamedInAnyLetterCase) {
  const struct {
    const char* name;
    pointRule want;
  } cases[] = {
      {"Fit", pointRule::Fit},         {"fit", pointRule::Fit},         {"FIT", pointRule::Fit},
      {"Changes", pointRule::Changes}, {"cHANGES", pointRule::Changes}, {"All", pointRule::All},
      {"all", pointRule::All},         {"", pointRule::All},            {"Fit ", pointRule::All},
      {"Change", pointRule::All},      {"Fitted", pointRule::All},      {"Everything", pointRule::All},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, pointRuleNamed(c.name)) << '"' << c.name << '"';
}

TEST(FitPoints, KeepsFirstLowestHighestAndLastOfEachBucket) {
  struct Case {
    const char* name;
    uint64_t maxPoints;
    int64_t fromMs, toMs;
    std::vector<ResultData> in, want;
  };
  const std::vector<ResultData> sorted10 = points({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const Case cases[] = {
      {"no limit", 0, 0, 10, sorted10, sorted10},
      {"as many points as columns", 10, 0, 10, sorted10, sorted10},
      {"fewer points than columns", 11, 0, 10, sorted10, sorted10},
      {"no points", 1, 0, 10, {}, {}},
      {"out of time order: left whole", 2, 0, 10, points({0, 1, 2, 4, 3, 5}),
       points({0, 1, 2, 4, 3, 5})},
      // Buckets [0, 500) and [500, 1000]; the range's end falls into the last.
      {"two buckets",
       2, 0, 1000,
       points({0, 100, 200, 300, 499, 500, 600, 700, 800, 999, 1000},
              {5, 9, 1, 4, 3, 2, 2, 0, 8, 7, 6}),
       points({0, 100, 200, 499, 500, 700, 800, 1000}, {5, 9, 1, 3, 2, 0, 8, 6})},
      // Bucket k holds floor(T * 3 / 10) == k: [0, 4), [4, 7), [7, 10]. Rising
      // values: each bucket's first is its lowest, its last its highest.
      {"edges that fall between milliseconds", 3, 0, 10, points({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       points({0, 3, 4, 6, 7, 10}, {0, 3, 4, 6, 7, 10})},
      {"ties keep the first lowest and highest", 1, 0, 10,
       points({0, 1, 2, 3, 4, 5, 6}, {3, 1, 9, 1, 9, 1, 3}), points({0, 1, 2, 6}, {3, 1, 9, 3})},
      // Points before the range join the first bucket, those past its end
      // the last: the channel's first and last point stay.
      {"points outside the range", 2, 100, 200,
       points({0, 50, 60, 120, 160, 250, 260, 300, 310}, {5, 1, 2, 4, 3, 9, 8, 2, 6}),
       points({0, 50, 120, 160, 250, 300, 310}, {5, 1, 4, 3, 9, 2, 6})},
      {"all points outside the range", 1, 100, 200, points({300, 400, 500}, {2, 1, 3}),
       points({300, 400, 500}, {2, 1, 3})},
      // An empty or reversed range: the channel's own, 1000 to 1009, in two
      // buckets [1000, 1005) and [1005, 1009].
      {"empty range", 2, 0, 0, points({1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}),
       points({1000, 1004, 1005, 1009}, {0, 4, 5, 9})},
      {"reversed range", 2, 5000, 10, points({1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}),
       points({1000, 1004, 1005, 1009}, {0, 4, 5, 9})},
      {"every point at one instant", 2, 0, 0, points({5, 5, 5, 5, 5, 5, 5}, {3, 1, 4, 1, 5, 9, 2}),
       points({5, 5, 5, 5}, {3, 1, 9, 2})},
      {"several points at one instant are in order", 1, 0, 10, points({1, 1, 2, 2, 3, 3}, {4, 2, 7, 7, 1, 5}),
       points({1, 2, 3, 3}, {4, 7, 1, 5})},
      // NaN is never the lowest or highest; a bucket keeps its first NaN.
      {"NaN first and last", 1, 0, 10, points({0, 1, 2, 3, 4, 5}, {kNaN, 5, kNaN, 1, 3, kNaN}),
       points({0, 1, 3, 5}, {kNaN, 5, 1, kNaN})},
      {"NaN inside a bucket", 1, 0, 10, points({0, 1, 2, 3, 4, 5, 6}, {1, 5, kNaN, 0, kNaN, 3, 2}),
       points({0, 1, 2, 3, 6}, {1, 5, kNaN, 0, 2})},
      {"a bucket of NaN only", 2, 0, 10, points({0, 1, 2, 6, 7, 8, 9}, {kNaN, kNaN, kNaN, 1, 2, 3, 0}),
       points({0, 2, 6, 8, 9}, {kNaN, kNaN, 1, 3, 0})},
      {"infinities are values", 1, 0, 10,
       points({0, 1, 2, 3, 4}, {0, -std::numeric_limits<float>::infinity(), 1,
                                std::numeric_limits<float>::infinity(), 2}),
       points({0, 1, 3, 4}, {0, -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity(), 2})},
      // The whole span of instants: the range's length is 2^64 - 1 ms, the
      // second bucket starts at 2^63 ms from its start, i.e. at 0.
      {"the widest range", 2, kMin, kMax, points({kMin, -1, 0, 1, kMax}),
       points({kMin, -1, 0, kMax}, {0, 1, 2, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultData> p = c.in;
    FitPoints(&p, c.maxPoints, c.fromMs, c.toMs);
    EXPECT_EQ(text(c.want), text(p));
  }
}

// fitReference is the rule written out plainly, for ranges small enough that
// T * maxPoints fits in 64 bits.
std::vector<ResultData> fitReference(const std::vector<ResultData>& in, uint64_t maxPoints,
                                     int64_t fromMs, int64_t toMs) {
  const int64_t width = toMs - fromMs;
  std::vector<std::vector<std::size_t>> buckets(maxPoints);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const int64_t d = std::clamp<int64_t>(in[i].T - fromMs, 0, width);
    buckets[std::min<uint64_t>(static_cast<uint64_t>(d) * maxPoints / width, maxPoints - 1)]
        .push_back(i);
  }
  std::vector<ResultData> out;
  for (const std::vector<std::size_t>& b : buckets) {
    if (b.empty()) continue;
    std::vector<std::size_t> keep{b.front(), b.back()};
    auto lowest = std::min_element(b.begin(), b.end(), [&](std::size_t x, std::size_t y) { return in[x].V < in[y].V; });
    auto highest = std::max_element(b.begin(), b.end(), [&](std::size_t x, std::size_t y) { return in[x].V < in[y].V; });
    keep.push_back(*lowest);  // the first of the lowest, as min_element finds it
    keep.push_back(*highest);
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    for (std::size_t i : keep) out.push_back(in[i]);
  }
  return out;
}

TEST(FitPoints, AgreesWithThePlainRuleOnRandomChannels) {
  std::mt19937_64 rng(25);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = std::uniform_int_distribution<std::size_t>(2, 400)(rng);
    const uint64_t maxPoints = std::uniform_int_distribution<uint64_t>(1, n - 1)(rng);
    const int64_t fromMs = std::uniform_int_distribution<int64_t>(-5000, 5000)(rng);
    const int64_t toMs = fromMs + std::uniform_int_distribution<int64_t>(1, 20000)(rng);
    std::vector<ResultData> in;
    int64_t t = fromMs - std::uniform_int_distribution<int64_t>(0, 200)(rng);
    for (std::size_t i = 0; i < n; ++i) {
      t += std::uniform_int_distribution<int64_t>(0, 120)(rng);
      in.push_back({t, static_cast<float>(std::uniform_int_distribution<int>(-20, 20)(rng))});
    }
    std::vector<ResultData> p = in;
    FitPoints(&p, maxPoints, fromMs, toMs);
    EXPECT_EQ(text(fitReference(in, maxPoints, fromMs, toMs)), text(p));
    EXPECT_LE(p.size(), 4 * maxPoints);  // no NaN here
    EXPECT_EQ(in.front().T, p.front().T);
    EXPECT_EQ(in.back().T, p.back().T);
  }
}

TEST(KeepChanges, KeepsEachChangeAndTheLastPoint) {
  struct Case {
    const char* name;
    std::vector<ResultData> in, want;
  };
  const Case cases[] = {
      {"no points", {}, {}},
      {"a single point", points({7}, {3}), points({7}, {3})},
      {"two equal points", points({1, 2}, {4, 4}), points({1, 2}, {4, 4})},
      {"all equal", points({1, 2, 3, 4, 5}, {4, 4, 4, 4, 4}), points({1, 5}, {4, 4})},
      {"runs of states", points({1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 1, 1, 2, 2, 0, 0}),
       points({1, 3, 5, 7, 8}, {0, 1, 2, 0, 0})},
      {"every point a change", points({1, 2, 3}, {1, 2, 3}), points({1, 2, 3}, {1, 2, 3})},
      {"the last point a change", points({1, 2, 3}, {1, 1, 2}), points({1, 3}, {1, 2})},
      {"NaN is one value", points({1, 2, 3, 4, 5, 6}, {kNaN, kNaN, 1, kNaN, kNaN, kNaN}),
       points({1, 3, 4, 6}, {kNaN, 1, kNaN, kNaN})},
      {"0 and -0 are one value", points({1, 2, 3, 4}, {0, -0.0f, 0, 1}), points({1, 4}, {0, 1})},
      {"the reply's order, whatever the instants", points({5, 1, 3, 2}, {1, 1, 2, 2}),
       points({5, 3, 2}, {1, 2, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultData> p = c.in;
    KeepChanges(&p);
    EXPECT_EQ(text(c.want), text(p));
  }
}

}  // namespace
}  // namespace plugin
