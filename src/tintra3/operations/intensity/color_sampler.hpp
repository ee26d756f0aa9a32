// ColorSampler: the Sampler for one source colour type. RgbSampler and RgbaSampler always
// convert the resampled pixel with the print transform, and RgbaSampler gives no ink where the
// resampled alpha is 0; CmykSampler converts only when `icc_transformation` is set and otherwise
// takes the resampled C, M, Y, K as the ink values.
//
// Immutable after construction, but for the memo of converted colours that the batch form
// shares between threads through atomics (ColorTable for RGB and RGBA, taken over by the next job
// of the same transform: color_table_cache.hpp; CMYK sources, whose 2^32
// colours are too many to tabulate, keep a small memo per thread). `ink_values` and `sample` run
// on any number of threads at once without locks or allocation (the transform has no cache, the
// image is read-only); the batch form allocates only when a thread's scratch first grows.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "primitive/color_type.hpp"
#include "primitive/image_buffer.hpp"
#include "tintra3/operations/intensity/color_table.hpp"
#include "tintra3/operations/intensity/color_table_cache.hpp"
#include "tintra3/operations/intensity/row_kernels.hpp"
#include "tintra3/operations/intensity/sampler.hpp"
#include "tintra3/operations/intensity/source_resampler.hpp"
#include "tintra3/print_transform.hpp"

namespace engine::tintra3 {

template <primitive::ColorType kType>
class ColorSampler final : public Sampler {
 public:
  static constexpr std::size_t kChannels = primitive::channel_count(kType);

  ColorSampler(SamplerSettings settings, PrintTransform transform)
      : Sampler(settings),
        factors_(intensity_factors(settings.intensities)),
        intensity_(intensity_table(factors_)),
        image_(std::move(settings.image)),
        resampler_(image_->data().data(), image_->width(), image_->height(), settings.x_scale,
                   settings.y_scale),
        transform_(std::move(transform)) {
    if constexpr (kType != primitive::ColorType::CMYK) {
      table_ = shared_color_table(transform_.identity());
    }
  }

  InkValues ink_values(std::uint64_t row, std::uint64_t column) const override {
    const auto source = resampler_.resample(row, column);
    CmykaPixel cmyka{};
    if constexpr (kType == primitive::ColorType::CMYK) {
      cmyka = this->icc_transformation()
                  ? convert_pixel(transform_, source)
                  : CmykaPixel{source[0], source[1], source[2], source[3], 0};
    } else {
      cmyka = convert_pixel(transform_, source);
      if constexpr (kType == primitive::ColorType::RGBA) {
        if (source[3] == 0) cmyka = CmykaPixel{};
      }
    }
    InkValues ink;
    for (std::size_t k = 0; k < kInkCount; ++k) {
      ink[k] = clamp_to_byte(factors_[k] * static_cast<float>(cmyka[k]));
    }
    return ink;
  }

  void prepare_columns(std::span<const std::uint64_t> columns, SampleColumns& out) const override {
    const std::size_t count = columns.size();
    out.kernels = &row_kernels();
    out.serial = next_columns_serial();
    out.columns.assign(columns.begin(), columns.end());
    std::vector<std::uint64_t> taps(4 * count);
    std::vector<float> t(count), half_t(count);
    for (std::size_t i = 0; i < count; ++i) {
      const TapAxis axis = resampler_.column_axis(columns[i]);
      t[i] = axis.t;
      half_t[i] = axis.half_t;
      for (std::size_t j = 0; j < 4; ++j) taps[4 * i + j] = axis.index[j];
    }
    out.sources = taps;
    std::sort(out.sources.begin(), out.sources.end());
    out.sources.erase(std::unique(out.sources.begin(), out.sources.end()), out.sources.end());
    std::vector<std::uint32_t> tap_sources(taps.size());
    for (std::size_t k = 0; k < taps.size(); ++k) {
      tap_sources[k] = static_cast<std::uint32_t>(
          std::lower_bound(out.sources.begin(), out.sources.end(), taps[k]) - out.sources.begin());
    }
    byte_runs(out.sources, kChannels, out.runs);
    lay_out_columns(out.kernels->lanes, kChannels, count, tap_sources.data(), t.data(),
                    half_t.data(), out.lanes);
  }

  void ink_values_row(std::uint64_t row, const SampleColumns& columns, std::span<InkValues> out,
                      std::optional<std::uint64_t> next_row) const override {
    const std::size_t count = columns.columns.size();
    if (count == 0) return;
    const RowKernels& kernels = *columns.kernels;
    RowScratch& scratch = row_scratch();
    // A block's two-vector window may reach 2 × lanes results past the last one.
    scratch.rows_done.resize(columns.sources.size() * kChannels + 2 * kernels.lanes);
    // The colour lookups read up to 64 bytes past the last pixel.
    scratch.pixels.resize(columns.lanes.blocks * kernels.lanes + 64);
    scratch.pixels_ahead.resize(scratch.pixels.size());
    scratch.cmyk.resize(count);
    if (scratch.ahead_serial == columns.serial && scratch.ahead_row == row) {
      std::swap(scratch.pixels, scratch.pixels_ahead);
    } else {
      resample_row(row, columns, kernels, scratch, scratch.pixels.data());
    }
    scratch.ahead_serial = 0;
    if (next_row) resample_ahead(*next_row, columns, kernels, scratch);
    convert_row(kernels, scratch, count);
    if (identity_intensity_) {
      write_ink_values<true>(scratch, count, out);
    } else {
      write_ink_values<false>(scratch, count, out);
    }
  }

 private:
  struct RowScratch;

  // The resampled source pixels of print row `row` at the prepared columns, into `pixels`.
  void resample_row(std::uint64_t row, const SampleColumns& columns, const RowKernels& kernels,
                    RowScratch& scratch, std::uint8_t* pixels) const {
    const auto taps = resampler_.tap_rows(row);
    const float* units[4];
    bool converted = false;
    for (std::size_t i = 0; i < 4; ++i) {
      units[i] = unit_row(taps.index[i], taps.rows[i], columns, kernels, scratch, converted);
    }
    kernels.interpolate_units(units, columns.sources.size() * kChannels, taps.t, taps.half_t,
                              scratch.rows_done.data());
    // Source rows lie a whole image row apart, a stride that the processor's prefetchers do not
    // follow: the bytes that the next rows down will read are asked for now, once for each
    // source row: when this row's taps brought a row not kept yet (an enlarged image's print
    // rows share their tap rows).
    if (taps.next && converted) {
      for (const ByteRun& run : columns.runs) {
        for (std::uint64_t b = 0; b < run.length; b += 64)
          __builtin_prefetch(taps.next + run.offset + b);
      }
    }
    kernels.interpolate_columns(scratch.rows_done.data(), view(columns.lanes), pixels);
  }

  // Source row `index` (at `bytes`) ÷ 255 at the prepared columns' runs: kept for the few rows
  // that the print rows around it tap (an enlarged image's print rows share their tap rows), so
  // that each is converted once per preparation, not once for every print row that reads it.
  // Sets `converted` when it was not kept yet.
  const float* unit_row(std::uint64_t index, const std::uint8_t* bytes,
                        const SampleColumns& columns, const RowKernels& kernels,
                        RowScratch& scratch, bool& converted) const {
    UnitRow* oldest = &scratch.unit_rows[0];
    for (UnitRow& kept : scratch.unit_rows) {
      if (kept.serial == columns.serial && kept.index == index) {
        kept.used = ++scratch.unit_clock;
        return kept.units.data();
      }
      if (kept.used < oldest->used) oldest = &kept;
    }
    // The least recently used: never one of the rows this print row has taken already.
    oldest->serial = columns.serial;
    oldest->index = index;
    oldest->used = ++scratch.unit_clock;
    // interpolate_units may read a vector's worth past the last result.
    oldest->units.resize(columns.sources.size() * kChannels + kernels.lanes);
    kernels.unit_runs(bytes, columns.runs.data(), columns.runs.size(), oldest->units.data());
    converted = true;
    return oldest->units.data();
  }

  // Resamples row `row` into scratch.pixels_ahead and asks for its colours' table entries, so
  // that their cache misses (the table is 64 MiB) resolve while the caller finishes the row
  // before; the next call for that row takes the pixels over. CMYK sources have no table, so
  // nothing is gained there.
  void resample_ahead(std::uint64_t row, const SampleColumns& columns, const RowKernels& kernels,
                      RowScratch& scratch) const {
    if constexpr (kType != primitive::ColorType::CMYK) {
      resample_row(row, columns, kernels, scratch, scratch.pixels_ahead.data());
      const std::uint32_t* stored = table_->stored_entries();
      const std::uint8_t* pixel = scratch.pixels_ahead.data();
      for (std::size_t i = 0; i < columns.columns.size(); ++i, pixel += kChannels) {
        __builtin_prefetch(stored + ColorTable::key(pixel));
      }
      scratch.ahead_serial = columns.serial;
      scratch.ahead_row = row;
    }
  }

  // The ink values of a converted batch: each ink's byte through its intensity table, which
  // `kIdentity` says maps every byte to itself (every intensity 100).
  // Each position's four bytes go out in one store: the screening reads them back at once,
  // in vectors, which stores of single bytes would make wait for the bytes to reach the cache.
  template <bool kIdentity>
  void write_ink_values(const RowScratch& scratch, std::size_t count,
                        std::span<InkValues> out) const {
    static_assert(sizeof(InkValues) == sizeof(std::uint32_t));
    if constexpr (kIdentity && kType != primitive::ColorType::RGBA) {
      std::memcpy(out.data(), scratch.cmyk.data(), count * sizeof(std::uint32_t));
      return;
    }
    const std::uint8_t* pixel = scratch.pixels.data();
    for (std::size_t i = 0; i < count; ++i, pixel += kChannels) {
      std::uint32_t cmyk = scratch.cmyk[i];
      if constexpr (kType == primitive::ColorType::RGBA) {
        if (pixel[3] == 0) cmyk = 0;
      }
      if constexpr (!kIdentity) {
        std::uint32_t scaled = 0;
        for (std::size_t k = 0; k < kInkCount; ++k) {
          const auto byte = static_cast<std::uint8_t>(cmyk >> (8 * k));
          scaled |= static_cast<std::uint32_t>(intensity_[k][byte]) << (8 * k);
        }
        cmyk = scaled;
      }
      std::memcpy(&out[i], &cmyk, sizeof cmyk);
    }
  }

  // A source row ÷ 255 at the runs of the columns prepared as `serial` (0: none).
  struct UnitRow {
    std::uint64_t serial = 0;
    std::uint64_t index = 0;
    std::uint64_t used = 0;  // RowScratch::unit_clock when last used
    std::vector<float> units;
  };

  // Per-thread storage of the batch form.
  struct RowScratch {
    // The source rows the last print rows tapped: the four of a row and of the row ahead, and
    // room to spare.
    std::array<UnitRow, 8> unit_rows;
    std::uint64_t unit_clock = 0;
    std::vector<float> rows_done;      // the row kernels' results down the columns
    std::vector<std::uint8_t> pixels;  // resampled source pixels, kChannels bytes each
    // Row ahead_row, resampled ahead for the columns prepared as ahead_serial (0: none).
    std::vector<std::uint8_t> pixels_ahead;
    std::uint64_t ahead_serial = 0;
    std::uint64_t ahead_row = 0;
    std::vector<std::uint32_t> cmyk;    // their converted C, M, Y, K, ink k in byte k
    std::vector<std::uint32_t> misses;  // positions whose colour is not remembered yet
    std::vector<std::uint8_t> miss_pixels;
    std::vector<std::uint8_t> miss_cmyka;
    std::vector<std::uint32_t> miss_keys;    // RGB and RGBA: the table's keys of the misses
    std::vector<std::uint32_t> miss_values;  // and their converted C, M, Y, K
    // CMYK sources: a direct-mapped memo of this thread's recent colours, for the sampler
    // whose serial number is `owner`.
    std::uint64_t owner = 0;
    std::vector<std::uint32_t> memo_keys;
    std::vector<std::uint32_t> memo_values;  // kMemoEmpty where nothing is stored
  };
  static constexpr std::size_t kMemoBits = 14;

  static RowScratch& row_scratch() {
    thread_local RowScratch scratch;
    return scratch;
  }

  static std::uint32_t pack(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  }

  // Converts the resampled pixels of a batch to C, M, Y, K (scratch.cmyk); what no memo holds
  // yet goes through the transform in one call.
  void convert_row(const RowKernels& kernels, RowScratch& scratch, std::size_t count) const {
    const std::uint8_t* pixels = scratch.pixels.data();
    if constexpr (kType == primitive::ColorType::CMYK) {
      if (!this->icc_transformation()) {
        for (std::size_t i = 0; i < count; ++i) scratch.cmyk[i] = pack(pixels + kChannels * i);
        return;
      }
    }
    scratch.misses.clear();
    if constexpr (kType == primitive::ColorType::CMYK) {
      if (scratch.owner != serial_) {
        scratch.owner = serial_;
        scratch.memo_keys.assign(std::size_t{1} << kMemoBits, 0);
        scratch.memo_values.assign(std::size_t{1} << kMemoBits, kMemoEmpty);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t key = pack(pixels + kChannels * i);
        const std::size_t slot = memo_slot(key);
        if (scratch.memo_keys[slot] == key && scratch.memo_values[slot] != kMemoEmpty) {
          scratch.cmyk[i] = scratch.memo_values[slot];
        } else {
          scratch.misses.push_back(static_cast<std::uint32_t>(i));
        }
      }
    } else {
      const ColorTable& table = *table_;
      std::uint32_t* cmyk = scratch.cmyk.data();
      const std::uint32_t* stored = table.stored_entries();
      // Whole vectors through the processor's gathers, which keep many of the table's cache
      // misses in flight at once without a branch between them.
      std::size_t done = 0;
      if (kernels.look_up_colors) {
        bool missed = false;
        done = kernels.look_up_colors(pixels, kChannels, count, stored, cmyk, missed);
        if (missed) {
          // Without a branch per position: each position is written, and kept when it missed.
          scratch.misses.resize(done);
          std::size_t found = 0;
          for (std::size_t i = 0; i < done; ++i) {
            scratch.misses[found] = static_cast<std::uint32_t>(i);
            found += cmyk[i] == ColorTable::kNotFilled ? 1 : 0;
          }
          scratch.misses.resize(found);
        }
      }
      // The rest one at a time. Neighbouring positions of an enlarged image often have the same
      // colour: a key equal to the last one found takes its value without going to the table.
      std::uint32_t last_key = kNoKey, last_cmyk = 0;
      for (std::size_t i = done; i < count; ++i) {
        if (i + kLookAhead < count) {
          __builtin_prefetch(stored + ColorTable::key(pixels + kChannels * (i + kLookAhead)));
        }
        const std::uint32_t key = ColorTable::key(pixels + kChannels * i);
        if (key == last_key) {
          cmyk[i] = last_cmyk;
        } else if (table.find(key, cmyk[i])) {
          last_key = key;
          last_cmyk = cmyk[i];
        } else {
          scratch.misses.push_back(static_cast<std::uint32_t>(i));
        }
      }
    }
    const std::size_t missed = scratch.misses.size();
    if (missed == 0) return;
    scratch.miss_pixels.resize(missed * kChannels);
    scratch.miss_cmyka.resize(missed * sizeof(CmykaPixel));
    for (std::size_t m = 0; m < missed; ++m) {
      std::memcpy(&scratch.miss_pixels[m * kChannels], pixels + kChannels * scratch.misses[m],
                  kChannels);
    }
    convert_pixels(transform_, scratch.miss_pixels.data(), scratch.miss_cmyka.data(), missed);
    if constexpr (kType != primitive::ColorType::CMYK) {
      scratch.miss_keys.resize(missed);
      scratch.miss_values.resize(missed);
    }
    for (std::size_t m = 0; m < missed; ++m) {
      const std::uint32_t cmyk = pack(&scratch.miss_cmyka[m * sizeof(CmykaPixel)]);
      const std::uint32_t i = scratch.misses[m];
      scratch.cmyk[i] = cmyk;
      if constexpr (kType == primitive::ColorType::CMYK) {
        const std::uint32_t key = pack(pixels + kChannels * i);
        scratch.memo_keys[memo_slot(key)] = key;
        scratch.memo_values[memo_slot(key)] = cmyk;
      } else {
        scratch.miss_keys[m] = ColorTable::key(pixels + kChannels * i);
        scratch.miss_values[m] = cmyk;
      }
    }
    if constexpr (kType != primitive::ColorType::CMYK) {
      table_->fill(scratch.miss_keys.data(), scratch.miss_values.data(), missed);
    }
  }

  // How far ahead of its lookup a position's table entry is asked for.
  static constexpr std::size_t kLookAhead = 12;
  // No colour's key (keys have 24 bits).
  static constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;

  // Marks an empty memo slot. A colour that converts to these bytes (full ink everywhere) is
  // simply converted again each time it is met.
  static constexpr std::uint32_t kMemoEmpty = 0xFFFFFFFFu;
  static std::size_t memo_slot(std::uint32_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B1u) >> (32 - kMemoBits));
  }

  static std::uint64_t next_columns_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
  }

  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    return ++serial;
  }

  // value × factor, clamped and truncated, for every byte value of each ink.
  static std::array<std::array<std::uint8_t, 256>, kInkCount> intensity_table(
      const std::array<float, kInkCount>& factors) {
    std::array<std::array<std::uint8_t, 256>, kInkCount> table;
    for (std::size_t k = 0; k < kInkCount; ++k) {
      for (int b = 0; b < 256; ++b) table[k][b] = clamp_to_byte(factors[k] * static_cast<float>(b));
    }
    return table;
  }

  static bool is_identity(const std::array<std::array<std::uint8_t, 256>, kInkCount>& table) {
    for (const auto& ink : table) {
      for (int b = 0; b < 256; ++b) {
        if (ink[b] != b) return false;
      }
    }
    return true;
  }

  // Intensity in percent, as a single-precision factor: intensity ÷ 100.
  static std::array<float, kInkCount> intensity_factors(
      const std::array<std::int32_t, kInkCount>& percent) {
    std::array<float, kInkCount> factors;
    for (std::size_t k = 0; k < kInkCount; ++k) {
      factors[k] = static_cast<float>(percent[k]) / 100.0f;
    }
    return factors;
  }

  // Destroyed bottom up: the transform (and its context) first, then the image reference, then
  // the settings the base holds.
  std::array<float, kInkCount> factors_;
  std::array<std::array<std::uint8_t, 256>, kInkCount> intensity_;
  bool identity_intensity_ = is_identity(intensity_);
  std::uint64_t serial_ = next_serial();
  // RGB and RGBA sources: the table of this transform's converted colours, which the next job
  // with the same transform takes over.
  std::shared_ptr<const ColorTable> table_;
  primitive::SharedImage image_;
  SourceResampler<kChannels> resampler_;
  PrintTransform transform_;
};

using RgbSampler = ColorSampler<primitive::ColorType::RGB>;
using RgbaSampler = ColorSampler<primitive::ColorType::RGBA>;
using CmykSampler = ColorSampler<primitive::ColorType::CMYK>;

}  // namespace engine::tintra3
