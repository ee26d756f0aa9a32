#include "tintra3/print_transform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <vector>

#include "primitive/stored_profiles.hpp"

namespace engine::tintra3 {
namespace {

using primitive::ColorType;
using primitive::LcmsProfile;

// No ICC profile a printer workflow uses comes near this; a larger file (or an endless device
// such as /dev/zero) is refused as too large instead of being read into memory.
constexpr std::size_t kMaxProfileFileBytes = std::size_t{256} << 20;

struct FileDescriptor {
  explicit FileDescriptor(int fd) : fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// The whole file at `path`, or the errno value of the failure.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::string& path) {
  // O_NONBLOCK: a FIFO would otherwise hold the engine at the opening until some writer came,
  // and at every read after it. A FIFO without data reads as empty (not a profile) or fails
  // with EAGAIN. It has no effect on regular files.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return std::unexpected(errno);
  if (S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) > kMaxProfileFileBytes) {
    return std::unexpected(EFBIG);
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) + 1 : 65536);
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) {
        if (bytes.size() > kMaxProfileFileBytes) return std::unexpected(EFBIG);
        bytes.resize(bytes.size() * 2);
      }
      const ssize_t got = ::read(file.fd, bytes.data() + filled, bytes.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxProfileFileBytes) return std::unexpected(EFBIG);
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ENOMEM);
  }
  return bytes;
}

bool source_fits(ColorType color_type, cmsColorSpaceSignature space) {
  return color_type == ColorType::CMYK ? space == cmsSigCmykData : space == cmsSigRgbData;
}

cmsUInt32Number input_format(ColorType color_type) {
  switch (color_type) {
    case ColorType::RGB:
      return TYPE_RGB_8;
    case ColorType::RGBA:
      return TYPE_RGBA_8;
    case ColorType::CMYK:
      return TYPE_CMYK_8;
  }
  return 0;
}

}  // namespace

std::expected<LcmsProfile, IccError> load_profile(bool icc_transformation, const std::string& path,
                                                  ColorType color_type, ProfileRole role,
                                                  cmsContext context) {
  return load_profile(icc_transformation, path, color_type, role, context, nullptr);
}

std::expected<LcmsProfile, IccError> load_profile(bool icc_transformation, const std::string& path,
                                                  ColorType color_type, ProfileRole role,
                                                  cmsContext context, std::string* identity) {
  if (icc_transformation) {
    auto bytes = read_file(path);
    if (!bytes)
      return std::unexpected(IccError::profile_load_failed(role, os_error_text(bytes.error())));
    LcmsProfile profile = primitive::open_profile_from_memory(context, *bytes);
    if (!profile) return std::unexpected(IccError::profile_load_failed(role, "other os error"));
    if (identity) identity->append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return profile;
  }
  std::span<const std::uint8_t> stored;
  if (role == ProfileRole::Device) {
    stored = primitive::cmyk_profile();
  } else {
    switch (color_type) {
      case ColorType::RGB:
      case ColorType::RGBA:
        stored = primitive::srgb_profile();
        break;
      case ColorType::CMYK:
        stored = primitive::cmyk_profile();
        break;
    }
    // Every colour type has a stored profile (the compiler checks the switch covers them all).
    if (stored.empty()) return std::unexpected(IccError::invalid_color_space());
  }
  LcmsProfile profile = primitive::open_profile_from_memory(context, stored);
  if (!profile) return std::unexpected(IccError::profile_fallback_failed());
  if (identity) identity->append(reinterpret_cast<const char*>(stored.data()), stored.size());
  return profile;
}

std::expected<PrintTransform, IccError> create_print_transform(ColorType color_type,
                                                               bool icc_transformation,
                                                               const std::string& input_profile,
                                                               const std::string& output_profile) {
  primitive::LcmsContext context = primitive::create_lcms_context();
  if (!context) {
    return std::unexpected(IccError::transformation_creation_failed(
        std::string(primitive::kTransformCreationFailedText)));
  }
  // What makes the transform what it is: the colour type and the bytes of both profiles (the
  // intent and flags are fixed). Each profile's bytes are preceded by their count.
  std::string identity(1, static_cast<char>(color_type));
  auto append_profile = [&](ProfileRole role, const std::string& path) {
    std::string bytes;
    auto profile = load_profile(icc_transformation, path, color_type, role, context.get(), &bytes);
    identity += std::to_string(bytes.size()) + ':';
    identity += bytes;
    return profile;
  };
  // Declared after the context, so that on every early return the profiles close first.
  auto source = append_profile(ProfileRole::Source, input_profile);
  if (!source) return std::unexpected(source.error());
  auto device = append_profile(ProfileRole::Device, output_profile);
  if (!device) return std::unexpected(device.error());

  if (cmsGetColorSpace(device->get()) != cmsSigCmykData) {
    return std::unexpected(IccError::invalid_output_color_space("CMYK"));
  }
  if (!source_fits(color_type, cmsGetColorSpace(source->get()))) {
    return std::unexpected(
        IccError::invalid_input_color_space(color_type == ColorType::CMYK ? "CMYK" : "RGB"));
  }

  primitive::LcmsTransform transform(
      cmsCreateTransformTHR(context.get(), source->get(), input_format(color_type), device->get(),
                            TYPE_CMYKA_8, primitive::kTransformIntent, primitive::kTransformFlags));
  device->reset();
  source->reset();
  if (!transform) {
    return std::unexpected(IccError::transformation_creation_failed(
        std::string(primitive::kTransformCreationFailedText)));
  }
  return PrintTransform(color_type, std::move(context), std::move(transform), std::move(identity));
}

CmykaPixel convert_pixel(const PrintTransform& transform, std::span<const std::uint8_t> source) {
  assert(source.size() >= primitive::channel_count(transform.color_type_));
  CmykaPixel out{};
  cmsDoTransform(transform.transform_.get(), source.data(), out.data(), 1);
  return out;
}

void convert_pixels(const PrintTransform& transform, const std::uint8_t* source, std::uint8_t* out,
                    std::size_t count) {
  // Little CMS takes a 32-bit pixel count.
  constexpr std::size_t kMaxCall = std::size_t{1} << 30;
  const std::size_t in_size = primitive::channel_count(transform.color_type_);
  while (count > 0) {
    const std::size_t now = std::min(count, kMaxCall);
    cmsDoTransform(transform.transform_.get(), source, out, static_cast<cmsUInt32Number>(now));
    source += now * in_size;
    out += now * sizeof(CmykaPixel);
    count -= now;
  }
}

}  // namespace engine::tintra3
