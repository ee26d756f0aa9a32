// TiffLoader: the ImageLoader for TIFF files, on libtiff.
//
// Reads the first image of the file only. libtiff's messages are captured per handle (never
// printed by the library) and become the texts of Decoding Tiff errors. The three limits of
// DecodeLimits are checked by this code: the value data of every entry of the first directory
// before libtiff reads it, the decoded buffer (and, with the strip or tile buffers, the memory
// budget) before it is allocated, and every strip or tile before it is read. Uncompressed strips or
// tiles whose byte counts fall short of their data are refused, and associated alpha is made
// straight. The file is read with plain reads, never mapped, so a file truncated while it is read
// gives a read error instead of a fault. One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/image_file.hpp"
#include "primitive/loaders/image_loader.hpp"

namespace engine::primitive {

struct TiffHandle;  // the libtiff handle with its file and captured messages

class TiffLoader final : public ImageLoader {
 public:
  // Reads the header and the first directory of `file`. `name` prefixes libtiff's messages
  // that concern the file as a whole, as libtiff itself would print them.
  static std::expected<std::unique_ptr<TiffLoader>, LoadError> open(ImageFile file,
                                                                    const std::string& name,
                                                                    DecodeLimits limits = {});
  ~TiffLoader() override;

  std::expected<ColorType, LoadError> color_type() override;
  ImageDimensions dimensions() const override;
  std::expected<SharedImage, EngineError> decode(std::stop_token stop) override;

 private:
  TiffLoader(std::unique_ptr<TiffHandle> handle, DecodeLimits limits);
  // Refuses a header whose image data could not fit in the file even at the largest expansion
  // of its compression (where that is bounded), before the decoded buffer is allocated.
  std::optional<std::string> check_claim_fits_file(std::uint32_t width, std::uint32_t height,
                                                   std::size_t channels) const;
  // The strip or tile buffers that decoding holds beside the image: ours (a tile, or one plane's
  // strip) and libtiff's raw one, each at most the strip or tile limit.
  std::uint64_t working_bytes() const;

  std::unique_ptr<TiffHandle> handle_;
  DecodeLimits limits_;
};

}  // namespace engine::primitive
