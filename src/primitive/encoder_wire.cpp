/*
 * Turns encode requests and replies into bytes and back. A request is streamed straight to or from
 * a descriptor, with write_all and read_exactly coping with partial transfers, while a reply is
 * built and parsed as one block in memory, so its caller does the transport. Cursor walks that
 * block and shortens its span with each field, so fields must be taken in the order
 * encode_reply_bytes puts them. Failures travel up as texts in std::expected, and no state is kept
 * between calls.
 */
#include "primitive/encoder_wire.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "primitive/av1_encoder.hpp"

namespace engine::primitive {
namespace {

// The length of each mark comes from its view, which leaves out the terminating null, so 8 bytes
// go out and 8 are compared.
constexpr std::string_view kRequestMagic = "ENGTHQ01";
constexpr std::string_view kReplyMagic = "ENGTHR01";

// These values travel in the reply. The text for an unknown status in parse_encode_reply names 0,
// 1 and 2, so it has to follow any addition here.
enum Status : std::uint64_t { kPictures = 0, kEncodingError = 1, kOutOfMemory = 2 };

void put_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_number(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads exactly `size` bytes unless the input ends first: how many were read, or the errno.
std::expected<std::size_t, int> read_up_to(int fd, std::uint8_t* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, into + done, size - done);
    if (got < 0) {
      // A signal that interrupts the call before any byte has come is no failure; `done` is
      // unchanged, so the same read is made again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The end of the input is not an error at this level: the short count lets read_exactly report
    // a truncation and read_encode_request confirm that nothing follows the planes.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, std::string> read_exactly(int fd, std::uint8_t* into, std::size_t size,
                                              std::string_view what) {
  const auto got = read_up_to(fd, into, size);
  if (!got)
    return std::unexpected(fmt::format("cannot read {}: {}", what, std::strerror(got.error())));
  if (*got != size) {
    return std::unexpected(fmt::format("{} ends after {} of {} bytes", what, *got, size));
  }
  return {};
}

// A reading position in a reply, every length checked against what is left.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<std::uint64_t, std::string> number(std::string_view what) {
    std::uint64_t value = 0;
    if (bytes_.size() < sizeof value) return std::unexpected(fmt::format("no {}", what));
    // Copied rather than cast, since a number may start at any offset: after a 5-byte
    // configuration record the next length is unaligned.
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_ = bytes_.subspan(sizeof value);
    return value;
  }

  std::expected<std::span<const std::uint8_t>, std::string> bytes(std::string_view what) {
    auto size = number(fmt::format("length of the {}", what));
    if (!size) return std::unexpected(size.error());
    // The length itself is already consumed, so it is compared with the bytes that really follow
    // it. This keeps first() and subspan() in range: a claim of 100 with 40 left ends here.
    if (*size > bytes_.size()) {
      return std::unexpected(
          fmt::format("the {} claims {} bytes, but only {} follow", what, *size, bytes_.size()));
    }
    const auto taken = bytes_.first(*size);
    bytes_ = bytes_.subspan(*size);
    // Points into the caller's bytes without copying them, so it is valid only as long as they
    // are.
    return taken;
  }

  std::expected<Av1Image, std::string> picture(std::string_view which) {
    Av1Image image;
    auto config = bytes(fmt::format("{} picture's configuration", which));
    if (!config) return std::unexpected(config.error());
    auto data = bytes(fmt::format("{} picture's data", which));
    if (!data) return std::unexpected(data.error());
    // bytes() accepts a length of zero, which an error text may have, so a picture's two parts are
    // checked for emptiness here.
    if (config->empty() || data->empty()) {
      return std::unexpected(fmt::format("the {} picture is empty", which));
    }
    image.config.assign(config->begin(), config->end());
    image.data.assign(data->begin(), data->end());
    return image;
  }

  std::size_t left() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // write() may take only part of the bytes, for example into a pipe that is nearly full; the
    // part taken is dropped and the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, std::string> write_encode_request(int fd, const YCbCrPlanes& planes) {
  // The header is gathered first so that its 32 bytes (8 for the mark, 3 × 8 for the numbers) go
  // out together.
  std::vector<std::uint8_t> header(kRequestMagic.begin(), kRequestMagic.end());
  put_number(header, planes.width);
  put_number(header, planes.height);
  put_number(header, planes.alpha_used ? 1 : 0);
  if (auto put = write_all(fd, header); !put) return put;
  // The planes carry no lengths: the reader takes width × height bytes for each, so each vector
  // must hold exactly that many. Alpha stands last so that the break can leave it out;
  // read_encode_request goes through the same order.
  for (const auto* plane : {&planes.y, &planes.cb, &planes.cr, &planes.alpha}) {
    if (plane == &planes.alpha && !planes.alpha_used) break;
    if (auto put = write_all(fd, *plane); !put) return put;
  }
  return {};
}

std::expected<YCbCrPlanes, std::string> read_encode_request(int fd) {
  std::uint8_t header[kRequestMagic.size() + 3 * sizeof(std::uint64_t)];
  if (auto read = read_exactly(fd, header, sizeof header, "the request's header"); !read) {
    return std::unexpected(read.error());
  }
  if (std::memcmp(header, kRequestMagic.data(), kRequestMagic.size()) != 0) {
    return std::unexpected("the request does not start with " + std::string(kRequestMagic));
  }
  std::uint64_t fields[3];
  std::memcpy(fields, header + kRequestMagic.size(), sizeof fields);
  YCbCrPlanes planes;
  planes.width = fields[0];
  planes.height = fields[1];
  if (planes.width < 1 || planes.width > kAv1MaxSide || planes.height < 1 ||
      planes.height > kAv1MaxSide || fields[2] > 1) {
    return std::unexpected(fmt::format("the request's header is not sound: {} × {}, alpha {}",
                                       planes.width, planes.height, fields[2]));
  }
  planes.alpha_used = fields[2] == 1;
  // The sides are bounded above before they are multiplied, so neither this product nor the one
  // with 4 planes can wrap: 4 × 65,535 × 65,535 is about 17.2 billion.
  const std::size_t plane_bytes = planes.width * planes.height;
  // Nothing is allocated for planes that a file does not hold.
  const std::uint64_t claimed = plane_bytes * (planes.alpha_used ? 4 : 3);
  struct stat input {};
  // Only a regular file tells its size beforehand; for a pipe, missing bytes show up in
  // read_exactly instead. The size includes the header, so 2 × 2 pixels without alpha need 32 + 12
  // = 44 bytes. Testing `held` against the header first keeps the unsigned subtraction from
  // wrapping.
  if (::fstat(fd, &input) == 0 && S_ISREG(input.st_mode)) {
    const auto held = static_cast<std::uint64_t>(input.st_size);
    if (held < sizeof header || held - sizeof header < claimed) {
      return std::unexpected(fmt::format("the request claims {} bytes of planes but holds {}",
                                         claimed, held < sizeof header ? 0 : held - sizeof header));
    }
  }
  for (auto* plane : {&planes.y, &planes.cb, &planes.cr, &planes.alpha}) {
    if (plane == &planes.alpha && !planes.alpha_used) break;
    plane->resize(plane_bytes);
    if (auto read = read_exactly(fd, plane->data(), plane_bytes, "a plane"); !read) {
      return std::unexpected(read.error());
    }
  }
  // Asks for one byte more to see that the input has ended. On a blocking pipe this waits until
  // the writer closes its end, so a writer that keeps it open holds up the reader.
  std::uint8_t extra = 0;
  const auto more = read_up_to(fd, &extra, 1);
  if (!more || *more != 0) return std::unexpected("the request goes on after its planes");
  return planes;
}

std::vector<std::uint8_t> encode_reply_bytes(const EncoderReply& reply) {
  std::vector<std::uint8_t> out(kReplyMagic.begin(), kReplyMagic.end());
  if (const auto* pictures = std::get_if<ThumbnailPictures>(&reply)) {
    put_number(out, kPictures);
    put_number(out, pictures->alpha ? 1 : 0);
    // The null pointer stands for an absent alpha picture and ends the loop; the flag written
    // before it tells the reader whether a second picture follows.
    for (const Av1Image* image :
         {&pictures->color, pictures->alpha ? &*pictures->alpha : nullptr}) {
      if (image == nullptr) break;
      put_bytes(out, image->config);
      put_bytes(out, image->data);
    }
  } else if (const auto* error = std::get_if<EncodingError>(&reply)) {
    put_number(out, kEncodingError);
    put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(error->text.data()),
                             error->text.size()));
  } else {
    put_number(out, kOutOfMemory);
  }
  return out;
}

std::expected<EncoderReply, std::string> parse_encode_reply(std::span<const std::uint8_t> bytes,
                                                            bool alpha_expected) {
  // The size is tested first because memcmp would read past the end of a shorter reply, such as an
  // empty one.
  if (bytes.size() < kReplyMagic.size() ||
      std::memcmp(bytes.data(), kReplyMagic.data(), kReplyMagic.size()) != 0) {
    return std::unexpected(
        fmt::format("it does not start with {} ({} bytes)", kReplyMagic, bytes.size()));
  }
  Cursor cursor(bytes.subspan(kReplyMagic.size()));
  const auto status = cursor.number("status");
  if (!status) return std::unexpected(status.error());
  // Starts out holding empty ThumbnailPictures; each case that reaches the end replaces it.
  EncoderReply reply;
  switch (*status) {
    case kPictures: {
      const auto alpha = cursor.number("alpha flag");
      if (!alpha) return std::unexpected(alpha.error());
      // The flag must agree with the caller, not merely be 0 or 1. After this check
      // `alpha_expected` can stand in for it below.
      if (*alpha > 1 || (*alpha == 1) != alpha_expected) {
        return std::unexpected(fmt::format("its alpha flag is {} where {} was expected", *alpha,
                                           alpha_expected ? 1 : 0));
      }
      ThumbnailPictures pictures;
      auto color = cursor.picture("colour");
      if (!color) return std::unexpected(color.error());
      pictures.color = std::move(*color);
      if (alpha_expected) {
        auto alpha_picture = cursor.picture("alpha");
        if (!alpha_picture) return std::unexpected(alpha_picture.error());
        pictures.alpha = std::move(*alpha_picture);
      }
      reply = std::move(pictures);
      break;
    }
    case kEncodingError: {
      const auto text = cursor.bytes("error text");
      if (!text) return std::unexpected(text.error());
      reply = EncodingError{std::string(text->begin(), text->end())};
      break;
    }
    case kOutOfMemory:
      reply = EncoderOutOfMemory{};
      break;
    default:
      return std::unexpected(fmt::format("its status {} is none of 0, 1 or 2", *status));
  }
  // Each case has taken exactly its own fields, so anything left makes the reply malformed: one
  // for "out of memory" is 16 bytes and is refused at 17.
  if (cursor.left() != 0) {
    return std::unexpected(fmt::format("{} bytes follow its end", cursor.left()));
  }
  return reply;
}

// For 1,000 × 1,000 pixels this is 8,000,000 + 1,048,576 = 9,048,576 bytes.
std::size_t encode_reply_limit(std::uint64_t width, std::uint64_t height) {
  // Four planes' worth twice over, and a mebibyte for the headers and small pictures.
  return static_cast<std::size_t>(2 * 4 * width * height + (std::size_t{1} << 20));
}

}  // namespace engine::primitive
