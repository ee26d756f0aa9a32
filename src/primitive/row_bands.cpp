#include "primitive/row_bands.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "lib/base/processors.hpp"

namespace engine::primitive {
namespace {

// More threads than this gain nothing on pictures of thumbnail size.
constexpr unsigned kMaxBands = 8;

}  // namespace

unsigned row_band_count() {
  return static_cast<unsigned>(std::min<std::size_t>(logical_processors(), kMaxBands));
}

void for_row_bands(std::uint64_t rows, unsigned bands,
                   const std::function<void(std::uint64_t begin, std::uint64_t end)>& band) {
  const std::uint64_t count = std::min<std::uint64_t>(std::max(bands, 1u), rows);
  if (count == 0) return;
  // Band i covers [rows × i / count, rows × (i + 1) / count): sizes differ by at most one row.
  const auto edge = [&](std::uint64_t i) { return rows / count * i + rows % count * i / count; };
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::jthread> helpers;
  helpers.reserve(count - 1);
  const auto run = [&](std::uint64_t i) {
    try {
      band(edge(i), edge(i + 1));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  try {
    for (std::uint64_t i = 1; i < count; ++i) helpers.emplace_back(run, i);
  } catch (...) {
    // A thread that could not be started: the bands not handed out run here instead.
    for (std::uint64_t i = helpers.size() + 1; i < count; ++i) run(i);
  }
  run(0);
  helpers.clear();  // joins
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace engine::primitive
