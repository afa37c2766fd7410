// Reading the process figures behind the process_* families. Exposed for the
// tests only; callers use sdk::metrics::Gather().
#ifndef SDK_METRICS_PROCESS_INTERNAL_H_
#define SDK_METRICS_PROCESS_INTERNAL_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <prometheus/metric_family.h>

namespace sdk::metrics::internal {

// The fields of /proc/<pid>/stat that the process families need, in the
// kernel's units (clock ticks, bytes, pages). 64 bits wide on every target.
struct ProcStat {
  uint64_t UserTicks = 0;
  uint64_t SystemTicks = 0;
  uint64_t StartTicks = 0;  // since boot
  uint64_t VirtualBytes = 0;
  int64_t ResidentPages = 0;
};

// Memory from /proc/<pid>/statm: total program size and resident set, in
// pages.
struct ProcStatm {
  uint64_t SizePages = 0;
  uint64_t ResidentPages = 0;
};

// ParseProcStatm reads the first two fields of /proc/<pid>/statm. Returns
// nothing when they are missing or not numbers.
std::optional<ProcStatm> ParseProcStatm(std::string_view text);

// ParseProcStat reads the text of /proc/<pid>/stat. The command name in
// parentheses may hold spaces and parentheses; fields are counted after the
// last ")". Returns nothing when a needed field is missing or not a number.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// ParseBootTime returns the "btime" line of /proc/stat (seconds since the
// epoch), or nothing when there is none.
std::optional<int64_t> ParseBootTime(std::string_view procStat);

// CollectProcess returns the process families for the running process. A
// figure that cannot be read is left out.
std::vector<prometheus::MetricFamily> CollectProcess();

}  // namespace sdk::metrics::internal

#endif  // SDK_METRICS_PROCESS_INTERNAL_H_
