// Instants from the asset server's millisecond counts.
#ifndef PKG_PLUGIN_DATASOURCE_INSTANT_H_
#define PKG_PLUGIN_DATASOURCE_INSTANT_H_

#include <cstdint>
#include <limits>

namespace plugin {

// nanosFromMillis turns milliseconds since 1970-01-01T00:00:00Z into the
// nanoseconds the host's frames carry. Nanoseconds in 64 bits reach from
// 1677-09-21 to 2262-04-11; a count outside that range is clamped to the
// nearest instant that can be carried instead of wrapping around into an
// unrelated one.
inline int64_t nanosFromMillis(int64_t ms) {
  constexpr int64_t kPerMilli = 1'000'000;
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / kPerMilli;
  constexpr int64_t kMinMillis = std::numeric_limits<int64_t>::min() / kPerMilli;
  if (ms > kMaxMillis) return std::numeric_limits<int64_t>::max();
  if (ms < kMinMillis) return std::numeric_limits<int64_t>::min();
  return ms * kPerMilli;
}

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_INSTANT_H_
