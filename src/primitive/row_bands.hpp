// for_row_bands: runs a loop over the rows of a picture on several threads at once, each thread
// over one contiguous band of rows, so that work whose rows are independent (the thumbnail's
// resampling, colour conversion and Y'CbCr planes) uses every core and gives the same bytes as one
// loop over all rows.
//
// The calling thread runs the first band itself and joins the threads of the others before the
// call returns: nothing outlives the call. `band` is called at once from several threads, so it
// may write only the rows it is given.
#pragma once

#include <cstdint>
#include <functional>

namespace engine::primitive {

// The number of bands a picture's rows are cut into: one per processor this process may run on
// (logical_processors), at most 8.
unsigned row_band_count();

// Calls band(begin, end) for `bands` contiguous ranges that cover [0, rows) in order (fewer when
// there are fewer rows than bands; none when rows is 0). An exception thrown by one band is
// rethrown here once every band has ended.
void for_row_bands(std::uint64_t rows, unsigned bands,
                   const std::function<void(std::uint64_t begin, std::uint64_t end)>& band);

}  // namespace engine::primitive
