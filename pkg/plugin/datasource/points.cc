#include "pkg/plugin/datasource/points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "sdk/base/ascii.h"

namespace plugin {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// What one bucket keeps so far: the indices of its first, last, lowest and
// highest point and of its first NaN (kNone while it has no such point).
struct bucketPoints {
  std::size_t first = kNone, last = kNone, low = kNone, high = kNone, nan = kNone;
};

// keepBucket moves the points b keeps, in time order and each once, to
// (*p)[*out] on. They all lie at or after *out: no point read later is
// written over.
void keepBucket(const bucketPoints& b, std::vector<ResultData>* p, std::size_t* out) {
  std::array<std::size_t, 5> keep{b.first, b.low, b.high, b.last, b.nan};
  std::sort(keep.begin(), keep.end());  // kNone sorts last
  std::size_t previous = kNone;
  for (std::size_t i : keep) {
    if (i == kNone || i == previous) continue;
    (*p)[(*out)++] = (*p)[i];
    previous = i;
  }
}

bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

pointRule pointRuleNamed(std::string_view name) {
  if (sdk::EqualFold(name, "Fit")) return pointRule::Fit;
  if (sdk::EqualFold(name, "Changes")) return pointRule::Changes;
  return pointRule::All;
}

void FitPoints(std::vector<ResultData>* points, uint64_t maxPoints, int64_t fromMs, int64_t toMs) {
  std::vector<ResultData>& p = *points;
  const std::size_t n = p.size();
  // No channel held in memory has 2^32 points; below that the bucket edges
  // are computed exactly in 64 bits.
  if (maxPoints == 0 || n <= maxPoints || maxPoints >= (uint64_t{1} << 32)) return;
  for (std::size_t i = 1; i < n; ++i) {
    if (p[i].T < p[i - 1].T) return;
  }
  if (toMs <= fromMs) {
    fromMs = p.front().T;
    toMs = p.back().T;
  }
  // The range's length in milliseconds (0 when every point has one
  // instant), and its split into maxPoints buckets: bucket k starts at
  // ceil(k * width / maxPoints) = k * q + ceil(k * r / maxPoints) from
  // fromMs, where k * r < maxPoints^2 < 2^64.
  const uint64_t buckets = maxPoints;
  const uint64_t width = static_cast<uint64_t>(toMs) - static_cast<uint64_t>(fromMs);
  const uint64_t q = width / buckets;
  const uint64_t r = width % buckets;
  auto bucketStart = [&](uint64_t k) { return k * q + (k * r + buckets - 1) / buckets; };

  std::size_t out = 0;
  bucketPoints current;
  uint64_t k = 0;  // the bucket of the point last seen
  uint64_t nextStart = bucketStart(1);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t t = p[i].T;
    const uint64_t d = t <= fromMs ? 0 : static_cast<uint64_t>(t) - static_cast<uint64_t>(fromMs);
    uint64_t b = k;
    if (d >= width) {
      b = buckets - 1;
    } else {
      while (b + 1 < buckets && d >= nextStart) nextStart = bucketStart(++b + 1);
    }
    if (b != k && current.first != kNone) {
      keepBucket(current, &p, &out);
      current = bucketPoints();
    }
    k = b;
    if (current.first == kNone) current.first = i;
    current.last = i;
    const float v = p[i].V;
    if (std::isnan(v)) {
      if (current.nan == kNone) current.nan = i;
    } else {
      if (current.low == kNone || v < p[current.low].V) current.low = i;
      if (current.high == kNone || v > p[current.high].V) current.high = i;
    }
  }
  keepBucket(current, &p, &out);
  p.resize(out);
}

void KeepChanges(std::vector<ResultData>* points) {
  std::vector<ResultData>& p = *points;
  const std::size_t n = p.size();
  if (n <= 2) return;
  std::size_t out = 1;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!sameValue(p[i].V, p[out - 1].V)) p[out++] = p[i];
  }
  p[out++] = p[n - 1];
  p.resize(out);
}

}  // namespace plugin
