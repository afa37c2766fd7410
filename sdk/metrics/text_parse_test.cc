#include "sdk/metrics/text_parse.h"

#include <gtest/gtest.h>

namespace sdk::metrics {
namespace {

const char kGood[] =
    "# HELP a_total Things.\n"
    "# TYPE a_total counter\n"
    "a_total{code=\"OK\",m=\"x\\\"y\\\\z\\n\"} 3\n"
    "# HELP b_seconds Latency.\n"
    "# TYPE b_seconds histogram\n"
    "b_seconds_bucket{m=\"q\",le=\"0.1\"} 1\n"
    "b_seconds_bucket{m=\"q\",le=\"1\"} 2\n"
    "b_seconds_bucket{m=\"q\",le=\"+Inf\"} 2\n"
    "b_seconds_sum{m=\"q\"} 0.7\n"
    "b_seconds_count{m=\"q\"} 2\n"
    "# HELP c Gauge.\n"
    "# TYPE c gauge\n"
    "c -1\n";

TEST(ParseText, ReadsWellFormedText) {
  std::vector<Family> families;
  ASSERT_TRUE(ParseText(kGood, &families).Ok());
  ASSERT_EQ(3u, families.size());
  EXPECT_EQ("counter", families[0].Type);
  EXPECT_EQ("Things.", families[0].Help);
  EXPECT_EQ("x\"y\\z\n", families[0].Samples[0].Labels.at("m"));
  EXPECT_EQ(2, FindSample(families, "b_seconds_bucket", {{"le", "+Inf"}}));
  EXPECT_EQ(-1, FindSample(families, "c", {}));
  EXPECT_FALSE(FindSample(families, "c", {{"x", "y"}}).has_value());
}

TEST(ParseText, RejectsMalformedText) {
  const std::string help = "# HELP h x\n# TYPE h histogram\n";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"families not sorted", "# HELP b x\n# TYPE b gauge\nb 1\n# HELP a x\n# TYPE a gauge\na 1\n"},
      {"family repeated", "# HELP a x\n# TYPE a gauge\n# HELP a x\n# TYPE a gauge\n"},
      {"no TYPE", "# HELP a x\na 1\n"},
      {"TYPE of another family", "# HELP a x\n# TYPE b gauge\n"},
      {"unknown type", "# HELP a x\n# TYPE a thing\n"},
      {"sample of another family", "# HELP a x\n# TYPE a gauge\nb 1\n"},
      {"bad metric name", "# HELP 1a x\n# TYPE 1a gauge\n"},
      {"bad label name", "# HELP a x\n# TYPE a gauge\na{1x=\"v\"} 1\n"},
      {"unquoted label value", "# HELP a x\n# TYPE a gauge\na{x=v} 1\n"},
      {"bad escape", "# HELP a x\n# TYPE a gauge\na{x=\"\\t\"} 1\n"},
      {"bad value", "# HELP a x\n# TYPE a gauge\na one\n"},
      {"negative counter", "# HELP a x\n# TYPE a counter\na -1\n"},
      {"unterminated line", "# HELP a x\n# TYPE a gauge\na 1"},
      {"buckets not cumulative", help + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
                                        "h_sum 1\nh_count 1\n"},
      {"no +Inf bucket", help + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"le not rising", help + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n"
                               "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"count differs", help + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"},
      {"no _count", help + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\n"},
      {"bare histogram sample", help + "h 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Family> families;
    EXPECT_FALSE(ParseText(c.text, &families).Ok());
  }
}

}  // namespace
}  // namespace sdk::metrics
