// PngLoader: the ImageLoader for PNG files, on libpng.
//
// Opening reads the signature and every chunk up to the image data (ancillary chunks other
// than tRNS are skipped unread), with the output settings applied: palettes and samples below
// 8 bits expanded, a transparency chunk turned into alpha, 16-bit samples reduced to their
// high byte, no gamma or colour correction. Decoding sees a requested stop before every row.
// libpng's errors become Decoding Png errors with its message; its warnings are kept only to
// explain an error and nothing is printed. libpng reports errors by longjmp, so every libpng call
// that can fail runs inside a small function whose frame holds no object with a destructor. One
// thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/image_file.hpp"
#include "primitive/loaders/image_loader.hpp"

namespace engine::primitive {

class PngLoader final : public ImageLoader {
 public:
  static std::expected<std::unique_ptr<PngLoader>, LoadError> open(ImageFile file,
                                                                   DecodeLimits limits = {});
  ~PngLoader() override;

  std::expected<ColorType, LoadError> color_type() override;
  ImageDimensions dimensions() const override;
  std::expected<SharedImage, EngineError> decode(std::stop_token stop) override;

  struct Reader;  // the libpng structures with their file and captured messages

 private:
  PngLoader(std::unique_ptr<Reader> reader, DecodeLimits limits);
  // Refuses a header whose image data could not fit in the file even at zlib's largest
  // expansion, before the decoded buffer is allocated.
  std::optional<std::string> check_claim_fits_file() const;

  std::unique_ptr<Reader> reader_;
  DecodeLimits limits_;
};

}  // namespace engine::primitive
