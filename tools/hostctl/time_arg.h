// Reading the time range arguments of the host tool the way Grafana's time
// picker writes them. Stateless; safe from any thread.
#ifndef TOOLS_HOSTCTL_TIME_ARG_H_
#define TOOLS_HOSTCTL_TIME_ARG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace hostctl {

// ParseTimeArg returns milliseconds since the epoch for text, which is one of:
//   - "now", or "now" followed by one or more signed offsets such as "-1h",
//     "+30m", "-2d-12h" (units ms, s, m, h, d, w; a month or year is not a
//     fixed span and is refused);
//   - an integer: milliseconds since the epoch (may be negative);
//   - RFC 3339: "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.250+02:00"
//     (also with a space for "T" or lower-case "t"/"z"), or a bare date
//     "2024-05-01" (midnight UTC).
// nowMs is the instant "now" stands for. Fails with a message naming the
// text when it is none of these or lies outside the host's range of
// instants (years 1678 to 2262, what fits in int64 nanoseconds).
sdk::Result<int64_t> ParseTimeArg(std::string_view text, int64_t nowMs);

// FormatTimeMs writes ms since the epoch as RFC 3339 in UTC with millisecond
// digits: "2024-05-01T12:00:00.000Z".
std::string FormatTimeMs(int64_t ms);

// FormatTimeNs writes ns since the epoch the same way, with the digits below
// a millisecond only when they are not zero.
std::string FormatTimeNs(int64_t ns);

}  // namespace hostctl

#endif  // TOOLS_HOSTCTL_TIME_ARG_H_
