// The colour table kept from one job to the next: a print shop prints the same image again and
// again with other settings, and every job with the same transform (the same colour type and
// profiles) converts the same colours to the same bytes, so the next such job looks up what the
// last one converted instead of asking Little CMS again. At most one table is kept: a job with
// another transform gets a new table, which replaces the kept one (the old one is freed once the
// jobs holding it end). A kept table takes the memory of the entries its jobs touched, at most
// 66 MiB.
//
// Thread-safe: one mutex guards the kept table; the table itself is shared between threads
// through its atomics.
#pragma once

#include <memory>
#include <string>

#include "tintra3/operations/intensity/color_table.hpp"

namespace engine::tintra3 {

// The kept table when it was made for a transform of `identity` (PrintTransform::identity()),
// else a new empty one, kept from now on.
std::shared_ptr<const ColorTable> shared_color_table(const std::string& identity);

}  // namespace engine::tintra3
