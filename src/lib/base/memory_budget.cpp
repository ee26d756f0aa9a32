/*
 * Settles how many bytes the daemon may hold and tests the estimate of a piece of work against
 * that. The first daemon_memory_budget() call gathers the environment setting, the smallest cgroup
 * limit and the physical memory, lets choose_memory_budget() pick one, and keeps the result for
 * the life of the process. The readers of system files answer with nothing or 0 instead of
 * failing, so an unreadable cgroup file only moves the choice to the next source.
 */
#include "lib/base/memory_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/base/log.hpp"
#include "lib/base/physical_memory.hpp"

namespace engine {
namespace {

std::optional<std::uint64_t> read_memory_max(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<void, RuntimeError> MemoryBudget::admit(std::uint64_t work) const {
  std::uint64_t needs = 0;
  // A sum beyond 64 bits counts as kUnlimited, so every smaller budget refuses it, while an
  // unlimited budget still admits it.
  if (__builtin_add_overflow(held, work, &needs)) needs = kUnlimited;
  if (needs <= bytes) return {};
  return std::unexpected(RuntimeError::memory_budget_exceeded(
      fmt::format("needs {} bytes, budget {} (ENGINE_MEMORY_BUDGET)", needs, bytes)));
}

std::optional<std::uint64_t> parse_memory_size(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (std::toupper(static_cast<unsigned char>(text.back()))) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    // Only a known suffix is cut off: "64X" keeps its X and is refused below, and a lone "K"
    // leaves an empty text, refused too.
    if (shift != 0) text.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  // Checked before the shift, which would silently drop high bits: with G the largest number
  // accepted is 2^34 − 1.
  if (shift != 0 && value > (MemoryBudget::kUnlimited >> shift)) return std::nullopt;
  return value << shift;
}

MemoryBudgetSetting choose_memory_budget(const char* setting,
                                         std::optional<std::uint64_t> cgroup_max,
                                         std::uint64_t physical) {
  MemoryBudgetSetting chosen;
  if (setting != nullptr) {
    if (auto bytes = parse_memory_size(setting)) {
      chosen.bytes = *bytes;
      chosen.origin = "ENGINE_MEMORY_BUDGET";
      return chosen;
    }
    chosen.warning = fmt::format(
        "ENGINE_MEMORY_BUDGET={:?} is not a size (bytes, or a number with K, M or G); using the "
        "default",
        setting);
  }
  if (cgroup_max) {
    chosen.bytes = *cgroup_max;
    chosen.origin = "the cgroup's memory.max";
  } else if (physical != 0) {
    chosen.bytes = physical / 2;
    chosen.origin = "half of physical memory";
  } else {
    chosen.origin = "no bound: physical memory unknown";
  }
  return chosen;
}

std::optional<std::uint64_t> cgroup_memory_max(const std::filesystem::path& proc_self_cgroup,
                                               const std::filesystem::path& cgroup_root) {
  // cgroup v2 lists this process as "0::/path/of/its/cgroup".
  std::ifstream in(proc_self_cgroup);
  std::string line;
  std::optional<std::filesystem::path> own;
  while (std::getline(in, line)) {
    // Cutting the leading slash keeps the path relative; joining an absolute path would replace
    // cgroup_root. The root cgroup, "0::/", becomes an empty path.
    if (line.starts_with("0::/")) own = line.substr(4);
  }
  if (!own) return std::nullopt;
  std::optional<std::uint64_t> smallest;
  std::filesystem::path group = own->lexically_normal();
  // A path that climbs out of the hierarchy names no cgroup of ours.
  if (!group.empty() && *group.begin() == "..") return std::nullopt;
  while (true) {
    // A parent's limit also binds its children, so every level counts: for "a/b" the loop reads
    // a/b, then a, then cgroup_root itself, where the empty path ends it.
    if (auto max = read_memory_max(cgroup_root / group / "memory.max")) {
      smallest = std::min(smallest.value_or(*max), *max);
    }
    if (group.empty() || group == group.parent_path()) break;
    group = group.parent_path();
  }
  return smallest;
}

std::uint64_t daemon_memory_budget() {
  static const std::uint64_t bytes = [] {
    const MemoryBudgetSetting chosen = choose_memory_budget(
        std::getenv("ENGINE_MEMORY_BUDGET"), cgroup_memory_max(), physical_memory_bytes());
    if (chosen.warning) log::warn(log::kEngineTarget, "{}", *chosen.warning);
    log::info(log::kEngineTarget, "Memory budget: {} bytes ({})", chosen.bytes, chosen.origin);
    return chosen.bytes;
  }();
  return bytes;
}

std::uint64_t resident_memory_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      std::uint64_t kib = 0;
      // The kernel's kB here are units of 1024 bytes, so a field of 2048 gives 2097152.
      if (fields >> kib) return kib * 1024;
    }
  }
  return 0;
}

}  // namespace engine
