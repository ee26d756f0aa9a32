/*
 * Multiplies the page count by the page size; sysconf's -1 for either one turns into 0, unknown.
 */
#include "lib/base/physical_memory.hpp"

#include <unistd.h>

namespace engine {

std::uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace engine
