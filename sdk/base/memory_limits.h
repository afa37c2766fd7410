// How much memory the plug-in plans for, and the bounds it derives from that
// figure together: what reply bodies may hold at once across every query
// running (the reply budget), what one reply body may hold, and what the
// frames of one query and of one call's answer may take.
//
// The figure planned for is the least of the machine's physical memory, the
// memory limit of the process's control group (a container's or a systemd
// unit's MemoryMax), the address-space limit (RLIMIT_AS), and on a 32-bit
// system 3 GiB, the address space a process has there. The bounds then are
//   reply budget     memory / 8, at least 16 MiB, at most 384 MiB (room
//                    for one body at its bound and 128 MiB beside it)
//   one reply body   the reply budget, at most 256 MiB
//   one call's frames memory / 8, at least 16 MiB, at most 256 MiB
//   one query's frames half of one call's
// so a board of 512 MiB gives 64, 64, 64 and 32 MiB, one of 1 GiB 128, 128,
// 128 and 64 MiB, one of 2 GiB 256, 256, 256 and 128 MiB, and a server of
// 8 GiB (or a 32-bit process, 3 GiB) 384, 256, 256 and 128 MiB.
// The environment variable GF_PLUGIN_REPLY_MEMORY_MIB (a whole number of
// MiB, 1 or more; Grafana sets it from `reply_memory_mib` in the plug-in's
// `[plugin.<id>]` section of grafana.ini) sets the reply budget instead;
// one reply body may then hold that budget, at most 256 MiB.
//
// Stateless apart from ProcessMemoryLimits, which is computed once and safe
// from any thread.
#ifndef SDK_BASE_MEMORY_LIMITS_H_
#define SDK_BASE_MEMORY_LIMITS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sdk {

struct MemoryLimits {
  uint64_t PlannedMemory = 0;   // the figure the others derive from
  uint64_t ReplyBudget = 0;     // reply bodies held at once, every query together
  uint64_t ReplyBodyBytes = 0;  // one reply body
  uint64_t QueryFrameBytes = 0; // the frames of one query
  uint64_t CallFrameBytes = 0;  // the frames of one call's answer
  // Where ReplyBudget came from: "GF_PLUGIN_REPLY_MEMORY_MIB" or "memory".
  std::string ReplyBudgetFrom;
  // Why the environment variable was not used (empty when it was, or was not
  // set): a text for the log.
  std::string EnvFault;
};

// The name of the environment variable that sets the reply budget.
inline constexpr const char* kReplyMemoryEnv = "GF_PLUGIN_REPLY_MEMORY_MIB";

// LimitsFor derives the bounds from memory bytes as above; replyBudgetMiB,
// when given, replaces the derived reply budget.
MemoryLimits LimitsFor(uint64_t memory, std::optional<uint64_t> replyBudgetMiB = std::nullopt);

// ParseReplyMemory reads the value of GF_PLUGIN_REPLY_MEMORY_MIB: a whole
// number of MiB from 1 to 1048576 (1 TiB), blanks around it allowed. Returns
// nullopt and sets *fault otherwise.
std::optional<uint64_t> ParseReplyMemory(std::string_view text, std::string* fault);

// PlannedMemory is the memory figure of this process as described above.
uint64_t PlannedMemory();

// ProcessMemoryLimits is LimitsFor(PlannedMemory()) with the environment
// variable applied, read once, on first use.
const MemoryLimits& ProcessMemoryLimits();

}  // namespace sdk

#endif  // SDK_BASE_MEMORY_LIMITS_H_
