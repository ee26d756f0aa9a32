/*
 * Encodes 8-bit planes as one AV1 still picture through rav1e's C interface. The two public
 * functions pick the planes and the monochrome flag, and a shared routine does the rest:
 * configuration, context, sequence header, one frame, flush, then packets until the encoder
 * reports its end. The first step that fails ends the call with a text saying which one it was.
 * Each rav1e object belongs to a unique_ptr, so every early return releases what exists by then.
 */
#include "primitive/av1_encoder.hpp"

#include <fmt/format.h>
#include <rav1e/rav1e.h>

#include <memory>
#include <span>
#include <string>

namespace engine::primitive {
namespace {

// unique_ptr skips its deleter for a null pointer, so a failed create call leads to no unref.
struct ConfigDeleter {
  void operator()(RaConfig* config) const { rav1e_config_unref(config); }
};
struct ContextDeleter {
  void operator()(RaContext* context) const { rav1e_context_unref(context); }
};
struct FrameDeleter {
  void operator()(RaFrame* frame) const { rav1e_frame_unref(frame); }
};
struct PacketDeleter {
  void operator()(RaPacket* packet) const { rav1e_packet_unref(packet); }
};
struct DataDeleter {
  void operator()(RaData* data) const { rav1e_data_unref(data); }
};

EncodingError rav1e_failure(std::string text) { return EncodingError{std::move(text)}; }

// The position of a plane in the span is its rav1e plane number. Every plane must hold width ×
// height bytes without row padding, as one stride serves them all.
std::expected<Av1Image, EncodingError> encode(
    std::span<const std::vector<std::uint8_t>* const> planes, std::uint64_t width,
    std::uint64_t height, bool monochrome) {
  std::unique_ptr<RaConfig, ConfigDeleter> config(rav1e_config_default());
  if (!config) return std::unexpected(rav1e_failure("rav1e could not create a configuration"));

  struct Setting {
    const char* key;
    std::string value;
  };
  // rav1e_config_parse takes keys and values as text, hence the strings, which must outlive the
  // call that reads them.
  for (const Setting& setting :
       {Setting{"width", std::to_string(width)}, Setting{"height", std::to_string(height)},
        Setting{"quantizer", std::to_string(kAv1Quantizer)},
        Setting{"speed", std::to_string(kAv1Speed)}, Setting{"tiles", std::to_string(kAv1Tiles)},
        Setting{"still_picture", "true"}}) {
    if (rav1e_config_parse(config.get(), setting.key, setting.value.c_str()) < 0) {
      return std::unexpected(rav1e_failure(
          fmt::format("rav1e refused the setting {} = {}", setting.key, setting.value)));
    }
  }
  // Alpha uses the full range, so 0 and 255 remain the end points; colour is marked as limited
  // range.
  if (rav1e_config_set_pixel_format(
          config.get(), 8, monochrome ? RA_CHROMA_SAMPLING_CS400 : RA_CHROMA_SAMPLING_CS444,
          RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
          monochrome ? RA_PIXEL_RANGE_FULL : RA_PIXEL_RANGE_LIMITED) < 0) {
    return std::unexpected(rav1e_failure("rav1e refused the pixel format"));
  }
  if (!monochrome && rav1e_config_set_color_description(config.get(), RA_MATRIX_COEFFICIENTS_BT709,
                                                        RA_COLOR_PRIMARIES_BT709,
                                                        RA_TRANSFER_CHARACTERISTICS_SRGB) < 0) {
    return std::unexpected(rav1e_failure("rav1e refused the colour description"));
  }

  std::unique_ptr<RaContext, ContextDeleter> context(rav1e_context_new(config.get()));
  // Settings that each parsed can still be refused together here, so the message gives the picture
  // size.
  if (!context) {
    return std::unexpected(rav1e_failure(
        fmt::format("rav1e rejected the configuration for a {} × {} picture", width, height)));
  }

  Av1Image image;
  std::unique_ptr<RaData, DataDeleter> header(rav1e_container_sequence_header(context.get()));
  if (!header) return std::unexpected(rav1e_failure("rav1e gave no sequence header"));
  // Copied, because the header's memory is released when this function returns.
  image.config.assign(header->data, header->data + header->len);

  {
    std::unique_ptr<RaFrame, FrameDeleter> frame(rav1e_frame_new(context.get()));
    if (!frame) return std::unexpected(rav1e_failure("rav1e could not create a frame"));
    for (std::size_t i = 0; i < planes.size(); ++i) {
      // The stride is the width for chroma too, since 4:4:4 does not subsample it; the final 1 is
      // the bytes per sample.
      rav1e_frame_fill_plane(frame.get(), static_cast<int>(i), planes[i]->data(), planes[i]->size(),
                             static_cast<std::ptrdiff_t>(width), 1);
    }
    const RaEncoderStatus sent = rav1e_send_frame(context.get(), frame.get());
    if (sent != RA_ENCODER_STATUS_SUCCESS) {
      return std::unexpected(
          rav1e_failure(fmt::format("rav1e refused the frame: {}", rav1e_status_to_str(sent))));
    }
  }
  // No more frames: flush.
  const RaEncoderStatus flushed = rav1e_send_frame(context.get(), nullptr);
  if (flushed != RA_ENCODER_STATUS_SUCCESS) {
    return std::unexpected(
        rav1e_failure(fmt::format("rav1e could not be flushed: {}", rav1e_status_to_str(flushed))));
  }

  for (;;) {
    RaPacket* raw = nullptr;
    const RaEncoderStatus status = rav1e_receive_packet(context.get(), &raw);
    // Owned before the status is looked at, so that every way out of this pass releases the
    // packet.
    std::unique_ptr<RaPacket, PacketDeleter> packet(raw);
    if (status == RA_ENCODER_STATUS_SUCCESS) {
      // The status ENCODED brings no packet and just loops again; only LIMIT_REACHED ends the loop
      // normally.
      if (packet) image.data.insert(image.data.end(), packet->data, packet->data + packet->len);
    } else if (status == RA_ENCODER_STATUS_LIMIT_REACHED) {
      break;
    } else if (status != RA_ENCODER_STATUS_ENCODED) {
      // Everything else, NeedMoreData included (the encoder has been flushed), is a failure.
      return std::unexpected(rav1e_failure(
          fmt::format("rav1e failed while encoding: {}", rav1e_status_to_str(status))));
    }
  }
  // Success therefore always means at least one byte of picture data.
  if (image.data.empty()) return std::unexpected(rav1e_failure("rav1e put out no data"));
  return image;
}

}  // namespace

std::expected<Av1Image, EncodingError> encode_color_av1(const YCbCrPlanes& planes) {
  const std::vector<std::uint8_t>* color[] = {&planes.y, &planes.cb, &planes.cr};
  return encode(color, planes.width, planes.height, false);
}

std::expected<Av1Image, EncodingError> encode_alpha_av1(const YCbCrPlanes& planes) {
  // Alpha travels as plane 0, the only plane a 4:0:0 picture has.
  const std::vector<std::uint8_t>* alpha[] = {&planes.alpha};
  return encode(alpha, planes.width, planes.height, true);
}

}  // namespace engine::primitive
