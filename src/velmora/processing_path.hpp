// ProcessingPath: which of two equivalent ways a job's dots are computed.
//
// kFast is what jobs use: sampling a region row by row in batches (shared resampling, memoised
// colour conversion) and compressing the head files while they are written. kReference keeps
// the literal form, one sampler call per ink group and position and packing after the last
// swath; tests and benchmarks run it to check and measure the fast path, which must give the
// same head files and ink counts byte for byte. A plain value.
#pragma once

namespace engine::velmora {

enum class ProcessingPath { kFast, kReference };

}  // namespace engine::velmora
