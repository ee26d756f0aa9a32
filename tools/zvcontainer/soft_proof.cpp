/*
 * Converts ink coverages to sRGB bytes through a Little CMS transform. create() opens the CMYK
 * profile, checks it and builds the transform once; convert() then scales the coverages to 16 bits
 * and runs them through it in chunks.
 */
#include "zvcontainer/soft_proof.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

#include "primitive/stored_profiles.hpp"

namespace zvcontainer {

std::expected<SoftProof, std::string> SoftProof::create(
    std::span<const std::uint8_t> cmyk_profile) {
  namespace primitive = engine::primitive;
  // Declared before the profiles and the transform so that it is destroyed after them on every
  // return, as they are made in it.
  primitive::LcmsContext context = primitive::create_lcms_context();
  if (!context) return std::unexpected("Little CMS could not make a context");
  const std::span<const std::uint8_t> bytes =
      cmyk_profile.empty() ? primitive::cmyk_profile() : cmyk_profile;
  primitive::LcmsProfile device = primitive::open_profile_from_memory(context.get(), bytes);
  if (!device) return std::unexpected("not an ICC profile that Little CMS can read");
  // The transform below reads four-channel CMYK pixels, so the profile has to be of that colour
  // space.
  if (cmsGetColorSpace(device.get()) != cmsSigCmykData) {
    return std::unexpected("not the profile of a CMYK device");
  }
  // Little CMS's own sRGB (the IEC 61966-2-1 matrix and curve), the display's colour space.
  primitive::LcmsProfile display(cmsCreate_sRGBProfileTHR(context.get()));
  if (!display) return std::unexpected("Little CMS could not make its sRGB profile");
  primitive::LcmsTransform transform(cmsCreateTransformTHR(
      context.get(), device.get(), TYPE_CMYK_16, display.get(), TYPE_RGB_8,
      INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE));
  if (!transform) {
    return std::unexpected("Little CMS could not make a transform from this profile to sRGB");
  }
  return SoftProof(std::move(context), std::move(transform));
}

void SoftProof::convert(std::span<const float> coverage, std::span<std::uint8_t> rgb) const {
  assert(coverage.size() % 4 == 0 && rgb.size() == coverage.size() / 4 * 3);
  // Sixteen bits per ink keep a coverage to 1/65535; Little CMS reads 65535 as 100 % ink.
  constexpr std::size_t kChunk = 4096;
  // The buffer is local, so concurrent calls share no scratch memory. With 10000 pixels the chunks
  // are 4096, 4096 and 1808.
  std::vector<std::uint16_t> cmyk(4 * kChunk);
  for (std::size_t start = 0; start < coverage.size() / 4; start += kChunk) {
    const std::size_t count = std::min(kChunk, coverage.size() / 4 - start);
    for (std::size_t i = 0; i < 4 * count; ++i) {
      // A coverage slightly above 1 would not fit in 16 bits after scaling; 0.5 becomes 32768.
      const float c = std::clamp(coverage[4 * start + i], 0.0f, 1.0f);
      cmyk[i] = static_cast<std::uint16_t>(std::lround(c * 65535.0f));
    }
    cmsDoTransform(transform_.get(), cmyk.data(), rgb.data() + 3 * start,
                   static_cast<cmsUInt32Number>(count));
  }
}

}  // namespace zvcontainer
