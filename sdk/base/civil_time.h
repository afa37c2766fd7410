// Dates and the wall clock in 64 bits: right past 2038 also where the C
// library's time_t has 32 bits (32-bit ARM). Stateless; safe from any thread.
#ifndef SDK_BASE_CIVIL_TIME_H_
#define SDK_BASE_CIVIL_TIME_H_

#include <cstdint>

namespace sdk {

// A date of the proleptic Gregorian calendar and a time of day.
struct CivilTime {
  int64_t Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0, Minute = 0, Second = 0;
};

// DaysFromCivil returns the days since 1970-01-01 of a date (negative
// before it). Exact for every year whose day count fits in 64 bits.
int64_t DaysFromCivil(int64_t year, int month, int day);

// CivilFromUnixSeconds returns the date and time of day (UTC) of seconds
// since 1970-01-01T00:00:00Z, for every int64_t value.
CivilTime CivilFromUnixSeconds(int64_t unixSeconds);

// UnixNanosNow returns the wall clock as nanoseconds since the epoch.
int64_t UnixNanosNow();

// LocalUtcOffsetSeconds returns the offset of local time from UTC (east
// positive) at the given instant, by the process's time zone rules; 0 when
// they cannot tell.
int32_t LocalUtcOffsetSeconds(int64_t unixSeconds);

}  // namespace sdk

#endif  // SDK_BASE_CIVIL_TIME_H_
