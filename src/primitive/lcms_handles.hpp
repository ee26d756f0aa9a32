// Owning handles for Little CMS objects: contexts, profiles and transforms, each released with
// its own Little CMS function, plus the helpers that open the stored profiles.
//
// A handle belongs to one owner. Little CMS objects themselves may be used from several
// threads only as Little CMS allows (a transform made with cmsFLAGS_NOCACHE may be applied
// concurrently; contexts and profiles are not shared).
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace engine::primitive {

struct LcmsContextDeleter {
  void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct LcmsProfileDeleter {
  void operator()(cmsHPROFILE profile) const { cmsCloseProfile(profile); }
};
struct LcmsTransformDeleter {
  void operator()(cmsHTRANSFORM transform) const { cmsDeleteTransform(transform); }
};

using LcmsContext = std::unique_ptr<std::remove_pointer_t<cmsContext>, LcmsContextDeleter>;
using LcmsProfile = std::unique_ptr<std::remove_pointer_t<cmsHPROFILE>, LcmsProfileDeleter>;
using LcmsTransform = std::unique_ptr<std::remove_pointer_t<cmsHTRANSFORM>, LcmsTransformDeleter>;

// Every transform of the program: perceptual intent, no one-pixel cache (so that a transform
// can be applied from many threads at once), extra channels never copied.
inline constexpr cmsUInt32Number kTransformIntent = INTENT_PERCEPTUAL;
inline constexpr cmsUInt32Number kTransformFlags = cmsFLAGS_NOCACHE;

// The text reported when Little CMS returns no transform; it gives no reason of its own.
inline constexpr std::string_view kTransformCreationFailedText =
    "Could not create the object.\nThe reason is not known, but it's usually caused by wrong "
    "input parameters.";

// A new Little CMS context without plug-ins or user data; empty if it cannot be created.
inline LcmsContext create_lcms_context() { return LcmsContext(cmsCreateContext(nullptr, nullptr)); }

// Opens profile bytes in `context`; empty if Little CMS refuses them or they are longer than a
// profile can be (its header counts its size in 32 bits). Little CMS keeps its own copy of the
// bytes.
inline LcmsProfile open_profile_from_memory(cmsContext context,
                                            std::span<const std::uint8_t> bytes) {
  if (bytes.size() > std::numeric_limits<cmsUInt32Number>::max()) return nullptr;
  return LcmsProfile(
      cmsOpenProfileFromMemTHR(context, bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

}  // namespace engine::primitive
