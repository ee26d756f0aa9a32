// MemoryBudget: the bytes the whole daemon may hold, and the check that refuses a piece of work
// (a load, a thumbnail, a print job) before it allocates when its estimated peak does not fit
// beside what the daemon already holds (itself, the loaded image, the kept thumbnail, the colour
// table kept between jobs).
//
// The budget comes from ENGINE_MEMORY_BUDGET (bytes, or with a K, M or G suffix for KiB, MiB,
// GiB); without it, from the cgroup's memory.max where one is set (a service unit can set it),
// else half of physical memory. A setting that cannot be read is warned about and the default
// used. MemoryBudget is a plain value, copied freely between threads; daemon_memory_budget()
// reads the environment once, thread-safely, on first use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace engine {

struct MemoryBudget {
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  // The whole daemon's budget in bytes.
  std::uint64_t bytes = kUnlimited;
  // What the daemon holds beside the work being checked, and keeps while that work runs.
  std::uint64_t held = 0;

  // Nothing when `work` more bytes fit beside `held`, else MemoryBudgetExceeded with the bytes
  // the daemon would need in all and the budget.
  std::expected<void, RuntimeError> admit(std::uint64_t work) const;
};

// "1073741824", "512K", "64M", "2G" (KiB, MiB, GiB; upper or lower case) as bytes; nothing for
// any other text, for zero, and for a value beyond 2^64 − 1.
std::optional<std::uint64_t> parse_memory_size(std::string_view text);

// The budget in bytes and where it came from, for the start-up log line.
struct MemoryBudgetSetting {
  std::uint64_t bytes = MemoryBudget::kUnlimited;
  std::string origin;
  // Set when ENGINE_MEMORY_BUDGET was given but could not be read.
  std::optional<std::string> warning;
};

// Chooses the budget: `setting` (ENGINE_MEMORY_BUDGET's value, null when unset), else
// `cgroup_max`, else half of `physical` (0: unknown, no bound).
MemoryBudgetSetting choose_memory_budget(const char* setting,
                                         std::optional<std::uint64_t> cgroup_max,
                                         std::uint64_t physical);

// The smallest memory.max (cgroup v2) on the way from this process's cgroup, as
// `proc_self_cgroup` names it, up to `cgroup_root`; nothing where none is set ("max") or the
// files cannot be read.
std::optional<std::uint64_t> cgroup_memory_max(
    const std::filesystem::path& proc_self_cgroup = "/proc/self/cgroup",
    const std::filesystem::path& cgroup_root = "/sys/fs/cgroup");

// The daemon's budget, chosen from the environment and the system on the first call, which logs
// it (and the warning, if any) at level Info under the `engine` target.
std::uint64_t daemon_memory_budget();

// This process's resident memory in bytes now (VmRSS), 0 when it cannot be read.
std::uint64_t resident_memory_bytes();

}  // namespace engine
