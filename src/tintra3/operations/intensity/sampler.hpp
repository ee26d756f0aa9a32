// Sampler: answers, for one print position, which of the four inks fire a dot there. It
// resamples the source image at the position, converts the result to printer CMYK with the
// job's colour transform, scales each ink by its intensity and screens the four ink values.
//
// One implementation per source colour type (RGB, RGBA, CMYK; see color_sampler.hpp), built by
// make_sampler during the device set-up. All state is fixed at construction: `sample` and
// `ink_values` only read it, take no lock and allocate nothing, so any number of threads call
// them on one sampler at once. The batch form (`prepare_columns`, `ink_values_row`) gives the
// same ink values for many positions of one raster row at a fraction of the cost; it keeps a
// per-thread scratch and a memo of converted colours that threads share through atomics, so it
// too runs on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "primitive/image_buffer.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "tintra3/operations/intensity/screen.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

struct SamplerSettings {
  primitive::SharedImage image;     // not empty, at least 1 × 1 pixels
  double x_scale = 0;               // source columns per print column
  double y_scale = 0;               // source rows per print row
  bool icc_transformation = false;  // convert CMYK sources (RGB and RGBA are always converted)
  std::array<std::int32_t, kInkCount> intensities{};  // percent per ink, ink order
  std::uint8_t no_filter = 0;                         // screening mode
};

// The print columns of a batch of samples along one raster row, with the part of the resampling
// that depends on the column alone, laid out for the row kernels chosen when it was prepared.
// Prepared once by Sampler::prepare_columns, then used for any number of rows.
struct SampleColumns {
  std::vector<std::uint64_t> columns;  // the print columns, in the caller's order
  std::vector<std::uint64_t> sources;  // the distinct source columns that their taps read
  std::vector<ByteRun> runs;           // the runs of adjacent columns among `sources`
  ColumnLanes lanes;                   // per position and channel, the taps it reads across
  const RowKernels* kernels = nullptr;
  std::uint64_t serial = 0;  // new for every preparation, never 0 once prepared
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // The dot byte for print position (row, column): bit k is set when ink k fires (cyan 0,
  // magenta 1, yellow 2, black 3); bits 4 to 7 are 0.
  std::uint8_t sample(std::uint64_t row, std::uint64_t column) const {
    return screen(row, column, ink_values(row, column), no_filter_);
  }

  // The four ink values at (row, column) after colour conversion and intensity, before
  // screening.
  virtual InkValues ink_values(std::uint64_t row, std::uint64_t column) const = 0;

  // Prepares `columns` for ink_values_row (reusing the storage of `out`), with the row kernels
  // that row_kernels() gives now.
  virtual void prepare_columns(std::span<const std::uint64_t> columns,
                               SampleColumns& out) const = 0;

  // out[i] = ink_values(row, columns.columns[i]) for every prepared column, byte for byte: the
  // rows' taps are interpolated once per source column and shared by every column that reads
  // it, and colours are converted once each and remembered. `out` has one entry per column.
  // `next_row` is the row the caller will ask for next with the same columns, if it knows:
  // that row is resampled now and its colours fetched from memory while this one is finished
  // (on the calling thread; a next call for another row or other columns does not use it).
  virtual void ink_values_row(std::uint64_t row, const SampleColumns& columns,
                              std::span<InkValues> out,
                              std::optional<std::uint64_t> next_row) const = 0;

  double x_scale() const { return x_scale_; }
  double y_scale() const { return y_scale_; }
  bool icc_transformation() const { return icc_transformation_; }
  const std::array<std::int32_t, kInkCount>& intensities() const { return intensities_; }
  std::uint8_t no_filter() const { return no_filter_; }

 protected:
  explicit Sampler(const SamplerSettings& settings)
      : intensities_(settings.intensities),
        x_scale_(settings.x_scale),
        y_scale_(settings.y_scale),
        icc_transformation_(settings.icc_transformation),
        no_filter_(settings.no_filter) {}

 private:
  std::array<std::int32_t, kInkCount> intensities_;
  double x_scale_;
  double y_scale_;
  bool icc_transformation_;
  std::uint8_t no_filter_;
};

// The sampler for the image's colour type. `transform` must convert from that colour type.
std::unique_ptr<const Sampler> make_sampler(SamplerSettings settings, PrintTransform transform);

}  // namespace engine::tintra3
