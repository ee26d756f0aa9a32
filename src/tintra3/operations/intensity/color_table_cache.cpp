/*
 * Hands successive callers one table for as long as they pass the same identity. The lock is held
 * through comparison and replacement, so two callers bringing the same new identity cannot each
 * create a table.
 */
#include "tintra3/operations/intensity/color_table_cache.hpp"

#include <mutex>

#include "lib/base/log.hpp"

namespace engine::tintra3 {
namespace {

struct KeptTable {
  std::mutex mutex;
  std::string identity;
  std::shared_ptr<const ColorTable> table;
};

KeptTable& kept() {
  static KeptTable instance;
  return instance;
}

}  // namespace

std::shared_ptr<const ColorTable> shared_color_table(const std::string& identity) {
  KeptTable& kept_table = kept();
  std::lock_guard lock(kept_table.mutex);
  if (kept_table.table && kept_table.identity == identity) {
    const std::size_t colours = kept_table.table->filled_count();
    log::debug(log::kEngineTarget,
               "Colour table of the last job's transform reused: {} colours converted already, "
               "{:.1f} MiB",
               colours, static_cast<double>(ColorTable::resident_bytes(colours)) / (1 << 20));
    return kept_table.table;
  }
  // Replaced before the identity: if either step throws, the old identity is left with its own
  // table or an empty one, not another transform's colours.
  kept_table.table = std::make_shared<const ColorTable>();
  kept_table.identity = identity;
  return kept_table.table;
}

}  // namespace engine::tintra3
