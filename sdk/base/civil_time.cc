#include "sdk/base/civil_time.h"

namespace sdk {
namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

// H. Hinnant's days-from-civil and its inverse, in 64 bits.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime CivilFromUnixSeconds(int64_t unixSeconds) {
  const int64_t days = floorDiv(unixSeconds, 86400);
  // Computed as a remainder, not as unixSeconds - days * 86400, which
  // overflows near the ends of the range.
  int64_t secOfDay = unixSeconds % 86400;
  if (secOfDay < 0) secOfDay += 86400;
  const int64_t z = days + 719468;  // days is at most about 1.1e14: no overflow
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.Year = yoe + era * 400 + (t.Month <= 2 ? 1 : 0);
  t.Hour = static_cast<int>(secOfDay / 3600);
  t.Minute = static_cast<int>(secOfDay / 60 % 60);
  t.Second = static_cast<int>(secOfDay % 60);
  return t;
}

}  // namespace sdk
