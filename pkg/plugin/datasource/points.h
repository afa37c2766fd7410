// Which of a channel's points reach its frame: all of them, those that draw
// the same line in a panel of a given width, or those where the value
// changes. The rules work in place, without a second copy of the points.
#ifndef PKG_PLUGIN_DATASOURCE_POINTS_H_
#define PKG_PLUGIN_DATASOURCE_POINTS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "pkg/plugin/datasource/timeseries.h"

namespace plugin {

// pointRuleNamed reads the query model's Points text: "Fit" and "Changes" in
// any letter case; anything else (none given included) is All.
pointRule pointRuleNamed(std::string_view name);

// FitPoints fits the points of one channel, in ascending time order, to a
// panel maxPoints columns wide showing fromMs to toMs: the range is cut into
// maxPoints buckets of equal length (point T falls into bucket
// floor((T - fromMs) * maxPoints / (toMs - fromMs)); points before the range
// into the first, from its end on into the last) and each bucket keeps its
// first, lowest, highest and last point, in time order, each point once. The
// channel's first and last point are always kept. Lowest and highest are of
// the values that are numbers; a bucket with NaN values also keeps its first
// NaN, so that a gap stays a gap and a reduction that fails on NaN still sees
// one. At most 4 * maxPoints points remain, 5 * maxPoints with NaN. The
// points are left as they are when maxPoints is 0, when there are no more
// than maxPoints of them, or when a point's instant is earlier than that of
// the point before it (several at one instant are in order). A range that
// is empty or reversed is taken from the channel's own first and last
// instant.
void FitPoints(std::vector<ResultData>* points, uint64_t maxPoints, int64_t fromMs, int64_t toMs);

// KeepChanges keeps, in the order given, each point whose value differs from
// that of the point kept before it, and always the first and the last point:
// a step line or a state timeline of what remains is the same as of all.
// NaN counts as one value (a run of NaN keeps its first), and 0 and -0 as
// one.
void KeepChanges(std::vector<ResultData>* points);

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_POINTS_H_
