// The demo asset server's data: made-up but plausible readings and events for
// a few plant assets, computed from the request alone. The same request
// always gives the same reply, and a point's value depends only on the
// channel and its instant, so overlapping ranges agree. Stateless; safe from
// any thread.
#ifndef TOOLS_DEMO_ASSET_SERVER_GENERATOR_H_
#define TOOLS_DEMO_ASSET_SERVER_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace demo {

// The request body the plug-in posts to /grafana/api/query2.
struct AssetRequest {
  std::string QueryAsset, QueryProperty, QueryText, QueryStyle, QueryContext, RefId;
  int32_t MaxDataPoints = 0;
  int32_t IntervalMs = 0;
  int64_t Start = 0;  // seconds since the epoch
  int64_t End = 0;
};

// Bounds that keep every reply small.
inline constexpr size_t kMaxPointsPerChannel = 2000;
inline constexpr size_t kMaxEvents = 200;

// PointInterval returns the spacing of points in milliseconds for a range of
// rangeMs: intervalMs when it is positive and gives at most
// kMaxPointsPerChannel points, else range/500 (at least 1 ms), widened so
// that no more than kMaxPointsPerChannel points fit in the range.
int64_t PointInterval(int64_t rangeMs, int32_t intervalMs);

// Reply returns the JSON reply for req: an array of events when QueryStyle is
// exactly "Events", else an array of channels. A range whose end lies before
// its start gives channels without points, or no events.
std::string Reply(const AssetRequest& req);

}  // namespace demo

#endif  // TOOLS_DEMO_ASSET_SERVER_GENERATOR_H_
