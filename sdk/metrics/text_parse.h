// A strict reader of Prometheus text exposition 0.0.4, used by the tests and
// the host tool to check what Gather() and the plug-in's metrics collection
// give. Stateless; safe from any thread.
#ifndef SDK_METRICS_TEXT_PARSE_H_
#define SDK_METRICS_TEXT_PARSE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/base/error.h"

namespace sdk::metrics {

struct Sample {
  std::string Name;  // with its suffix, e.g. "x_bucket"
  std::map<std::string, std::string> Labels;
  double Value = 0;
};

struct Family {
  std::string Name;
  std::string Help;
  std::string Type;  // "counter", "gauge", "histogram", "summary", "untyped"
  std::vector<Sample> Samples;
};

// ParseText reads text into *out and checks it: every family opens with
// "# HELP" then "# TYPE" lines, families are sorted by name and appear once,
// metric and label names are valid, label values are well escaped, every
// sample belongs to the family above it, counters are not negative, and each
// histogram series has buckets with rising "le" ending in "+Inf", cumulative
// counts, and _sum and _count with _count equal to the +Inf bucket. On
// failure *out holds the families read so far and the error names the line.
Error ParseText(std::string_view text, std::vector<Family>* out);

// FindSample returns the value of the sample with this exact name whose
// labels include all of the given ones, or nothing.
std::optional<double> FindSample(const std::vector<Family>& families, std::string_view name,
                                 const std::map<std::string, std::string>& labels);

}  // namespace sdk::metrics

#endif  // SDK_METRICS_TEXT_PARSE_H_
