/*
 * Reads the process's own figures from Linux's /proc and its resource limits and turns them into
 * metric families. CollectProcess does the reading and passes the text to the three parsers, which
 * touch no files and so can be tested on literal strings. A parser returns nullopt for text it
 * cannot fully use, and the families that depend on it are then left out while the rest are still
 * reported. Nothing is cached between calls.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "sdk/metrics/process_internal.h"

namespace sdk::metrics::internal {

namespace {

// Accepts a token only if all of it is a number in range for T: "12x" stops before the end and
// fails, as do an empty token and an overflow. A minus sign is accepted only when T is signed.
template <typename T>
bool parseNumber(std::string_view s, T* out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// readFile reads a small /proc file whole; /proc files report size 0, so it
// reads until the end, up to a bound.
bool readFile(const char* path, std::string* out) {
  // The "e" flag opens the file close-on-exec, so a program started meanwhile by another thread
  // does not inherit the descriptor.
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n = 0;
  // The size is checked before each append, so the text can pass 1 MiB by less than one buffer.
  // The result only tells whether the file could be opened; judging the text is left to the
  // parsers.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < (1u << 20)) {
    out->append(buf, n);
  }
  std::fclose(f);
  return true;
}

// Makes a family with one unlabelled sample. Every type but Counter is stored in the gauge slot,
// so only Counter and Gauge may be passed; WriteText would look elsewhere for other types.
prometheus::MetricFamily single(const char* name, const char* help,
                                prometheus::MetricType type, double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

std::optional<int64_t> countOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers. The one opendir holds is among
    // them, so with 0, 1 and 2 open the result is 4.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // The command name may itself contain spaces and parentheses, so fields can be counted reliably
  // only after the last closing one.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) is the first after the name; we need 14, 15, 22, 23, 24.
  ProcStat stat;
  // The pid and the name are already passed, and the counter goes up before each token is looked
  // at, so the state letter becomes field 3.
  int field = 2;
  bool ok = true;
  int found = 0;
  size_t i = 0;
  while (i < rest.size() && ok) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    // Only separators were left, such as the final newline, so there is no further token.
    if (start == i) break;
    ++field;
    std::string_view token = rest.substr(start, i - start);
    switch (field) {
      case 14: ok = parseNumber(token, &stat.UserTicks); ++found; break;
      case 15: ok = parseNumber(token, &stat.SystemTicks); ++found; break;
      case 22: ok = parseNumber(token, &stat.StartTicks); ++found; break;
      case 23: ok = parseNumber(token, &stat.VirtualBytes); ++found; break;
      case 24: ok = parseNumber(token, &stat.ResidentPages); ++found; break;
      default: break;
    }
  }
  // All five fields are required. A line that ends early leaves found below 5, and a bad number
  // has already stopped the loop through ok; fields after 24 are ignored.
  if (!ok || found != 5) return std::nullopt;
  return stat;
}

std::optional<ProcStatm> ParseProcStatm(std::string_view text) {
  ProcStatm m;
  std::size_t pos = 0;
  // The order of the pointers must match the order of the fields in the file.
  uint64_t* fields[] = {&m.SizePages, &m.ResidentPages};
  for (uint64_t* field : fields) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::size_t end = text.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = text.size();
    // An empty token means that the field is missing: for "12" the second round starts at the end
    // of the text and fails here.
    if (end == pos || !parseNumber(text.substr(pos, end - pos), field)) return std::nullopt;
    pos = end;
  }
  return m;
}

std::optional<int64_t> ParseBootTime(std::string_view procStat) {
  size_t pos = 0;
  while (pos < procStat.size()) {
    size_t eol = procStat.find('\n', pos);
    if (eol == std::string_view::npos) eol = procStat.size();
    std::string_view line = procStat.substr(pos, eol - pos);
    if (line.substr(0, 6) == "btime ") {
      int64_t seconds = 0;
      if (parseNumber(line.substr(6), &seconds)) return seconds;
      // The first btime line decides; a bad number there ends the search.
      return std::nullopt;
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

std::vector<prometheus::MetricFamily> CollectProcess() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;

  // sysconf returns -1 on failure, which is why both values are tested for being positive before
  // use.
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const long pageSize = sysconf(_SC_PAGESIZE);
  std::string statText;
  std::optional<ProcStat> stat;
  if (readFile("/proc/self/stat", &statText)) stat = ParseProcStat(statText);
  // The memory figures come from statm where it can be read: the same values
  // on a real kernel, and real ones under user-mode emulation, which fills
  // the memory fields of stat with zeros.
  std::string statmText;
  std::optional<ProcStatm> statm;
  if (readFile("/proc/self/statm", &statmText)) statm = ParseProcStatm(statmText);
  std::optional<uint64_t> virtualBytes;
  std::optional<int64_t> residentPages;
  if (statm && pageSize > 0) {
    virtualBytes = statm->SizePages * static_cast<uint64_t>(pageSize);
    residentPages = static_cast<int64_t>(statm->ResidentPages);
  } else if (stat) {
    // The size in stat is already in bytes, unlike that in statm, while the resident figure is in
    // pages in both.
    virtualBytes = stat->VirtualBytes;
    residentPages = stat->ResidentPages;
  }

  if (stat && ticksPerSecond > 0) {
    const double ticks = static_cast<double>(ticksPerSecond);
    families.push_back(single("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter,
                              static_cast<double>(stat->UserTicks + stat->SystemTicks) / ticks));
  }
  if (std::optional<int64_t> fds = countOpenFds()) {
    families.push_back(single("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(*fds)));
  }
  struct rlimit64 limit {};
  if (getrlimit64(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit is reported, and -1 stands for "unlimited".
    double value = limit.rlim_cur == RLIM64_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
    families.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, value));
  }
  if (virtualBytes) {
    families.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(*virtualBytes)));
  }
  if (getrlimit64(RLIMIT_AS, &limit) == 0) {
    double value = limit.rlim_cur == RLIM64_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
    families.push_back(single("process_virtual_memory_max_bytes",
                              "Maximum amount of virtual memory available in bytes.",
                              MetricType::Gauge, value));
  }
  // The page size is tested again because the figures may have come from stat, a branch that is
  // also taken when the page size is unknown.
  if (residentPages && pageSize > 0) {
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge,
                              static_cast<double>(*residentPages * int64_t{pageSize})));
  }
  std::string systemStat;
  if (stat && ticksPerSecond > 0 && readFile("/proc/stat", &systemStat)) {
    if (std::optional<int64_t> boot = ParseBootTime(systemStat)) {
      // Start ticks count from boot, so the boot time is added: 1700000000 with 333 ticks at 100
      // per second gives 1700000003.33.
      double start = static_cast<double>(*boot) +
                     static_cast<double>(stat->StartTicks) / static_cast<double>(ticksPerSecond);
      families.push_back(single("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge, start));
    }
  }
  return families;
}

}  // namespace sdk::metrics::internal
