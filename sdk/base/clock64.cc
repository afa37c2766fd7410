// The only file that asks the C library for the time. It is compiled with
// a 64-bit time_t on every platform (glibc's _TIME_BITS=64; no other library
// is called from here, so nothing else sees the different time_t), and
// hands out plain 64-bit integers.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <time.h>

#include "sdk/base/civil_time.h"

static_assert(sizeof(time_t) == 8, "the clock needs a 64-bit time_t");

namespace sdk {

int64_t UnixNanosNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

int32_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace sdk
