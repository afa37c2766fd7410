/*
 * Works out how much memory the process may plan for and splits that figure into bounds for reply
 * bodies and frames. PlannedMemory starts from the physical memory and lowers it by each limit it
 * can read; a source that cannot be read leaves the figure as it was. LimitsFor does the
 * arithmetic alone, without looking at the system. ProcessMemoryLimits joins the two with the
 * environment variable and keeps the result for the life of the process.
 */
#include "sdk/base/memory_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sdk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// readLimitFile reads a control group's memory limit: a number of bytes, or
// "max" (cgroup v2) / a huge number (v1) for none.
std::optional<uint64_t> readLimitFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const std::string_view t = trim(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // "max" fails to parse and so counts as no limit, as do 0, trailing text and a number beyond 64
  // bits. A huge v1 figure is returned as it is and loses to the physical memory in PlannedMemory.
  if (ec != std::errc() || end != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

// cgroupLimit finds the memory limit of the process's own control group
// (v2: memory.max of the group in /proc/self/cgroup, and its parents; v1:
// memory.limit_in_bytes), or nothing when there is none.
std::optional<uint64_t> cgroupLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<uint64_t> least;
  auto take = [&least](std::optional<uint64_t> v) {
    if (v && (!least || *v < *least)) least = v;
  };
  for (std::string line; std::getline(in, line);) {
    // "0::/system.slice/grafana-server.service" (v2) or
    // "4:memory:/docker/<id>" (v1).
    const std::size_t first = line.find(':');
    // Without the test for npos, first + 1 would wrap to 0 and search the line from its start.
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // For "4:memory:/docker/x" the colons are at 1 and 8, giving "memory"; for a "0::/" line they
    // are at 1 and 2, giving the empty text that marks v2.
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      // The group's own limit and every parent's: the least of them binds.
      for (;;) {
        take(readLimitFile("/sys/fs/cgroup" + group + "/memory.max"));
        const std::size_t slash = group.find_last_of('/');
        if (slash == std::string::npos || group == "/") break;
        // "/a/b" is cut to "/a", then to "/", which is read as well before the loop ends.
        group.resize(slash == 0 ? 1 : slash);
      }
    } else if (controllers.find("memory") != std::string::npos) {
      take(readLimitFile("/sys/fs/cgroup/memory" + group + "/memory.limit_in_bytes"));
      // The group's path may not exist under this mount, in which case the read above gives
      // nothing and the top file still counts.
      take(readLimitFile("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
    }
  }
  return least;
}

uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  // Widened before multiplying, since the product can exceed a 32-bit long.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace

MemoryLimits LimitsFor(uint64_t memory, std::optional<uint64_t> replyBudgetMiB) {
  MemoryLimits l;
  l.PlannedMemory = memory;
  const uint64_t eighth = memory / 8;
  if (replyBudgetMiB) {
    l.ReplyBudget = *replyBudgetMiB * kMiB;
    l.ReplyBudgetFrom = kReplyMemoryEnv;
  } else {
    // With 100 MiB an eighth is 12.5 MiB, so the budget, one body and a call's frames each get 16
    // MiB, and a query's frames 8 MiB.
    l.ReplyBudget = std::clamp(eighth, 16 * kMiB, 384 * kMiB);
    l.ReplyBudgetFrom = "memory";
  }
  l.ReplyBodyBytes = std::min(l.ReplyBudget, 256 * kMiB);
  l.CallFrameBytes = std::clamp(eighth, 16 * kMiB, 256 * kMiB);
  l.QueryFrameBytes = l.CallFrameBytes / 2;
  return l;
}

std::optional<uint64_t> ParseReplyMemory(std::string_view text, std::string* fault) {
  const std::string_view t = trim(text);
  uint64_t mib = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mib);
  // The end check refuses "64MB", where parsing stops at the M. The upper bound keeps the later
  // product with kMiB at 2^40 or less, far from overflow.
  if (ec != std::errc() || end != t.data() + t.size() || mib < 1 || mib > (uint64_t{1} << 20)) {
    *fault = std::string(kReplyMemoryEnv) + " must be a whole number of MiB from 1 to 1048576, not \"" +
             std::string(t.substr(0, 40)) + "\"";
    return std::nullopt;
  }
  return mib;
}

uint64_t PlannedMemory() {
  uint64_t memory = physicalMemory();
  if (memory == 0) memory = kGiB;  // unknown: plan for a small board
  if (std::optional<uint64_t> group = cgroupLimit()) memory = std::min(memory, *group);
  struct rlimit as {};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, static_cast<uint64_t>(as.rlim_cur));
  }
  if (sizeof(void*) == 4) memory = std::min(memory, 3 * kGiB);
  return memory;
}

const MemoryLimits& ProcessMemoryLimits() {
  static const MemoryLimits limits = [] {
    std::optional<uint64_t> mib;
    std::string fault;
    if (const char* v = std::getenv(kReplyMemoryEnv); v != nullptr && *v != '\0') {
      mib = ParseReplyMemory(v, &fault);
    }
    // A faulty setting leaves mib empty, so the budget is derived from memory and the fault text
    // is kept beside it.
    MemoryLimits l = LimitsFor(PlannedMemory(), mib);
    l.EnvFault = std::move(fault);
    return l;
  }();
  return limits;
}

}  // namespace sdk
