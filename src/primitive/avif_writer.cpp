#include "primitive/avif_writer.hpp"

#include <limits>
#include <string_view>

namespace engine::primitive {
namespace {

// Appends big-endian fields and nested boxes to a byte vector.
class BoxWriter {
 public:
  explicit BoxWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint64_t v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void put(std::uint64_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) u8(v >> shift);
  }
  void fourcc(std::string_view code) { out_.insert(out_.end(), code.begin(), code.end()); }
  // A text with its terminating zero byte.
  void c_string(std::string_view text) {
    fourcc(text);
    u8(0);
  }
  void bytes(const std::vector<std::uint8_t>& data) {
    out_.insert(out_.end(), data.begin(), data.end());
  }
  std::size_t size() const { return out_.size(); }

  // Opens a box whose 32-bit size is filled in by close().
  std::size_t open(std::string_view type) {
    const std::size_t start = out_.size();
    u32(0);
    fourcc(type);
    return start;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t start = open(type);
    u8(version);
    put(flags, 3);
    return start;
  }
  void close(std::size_t start) { patch(start, out_.size() - start, 4); }
  void patch(std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out_[at + i] = static_cast<std::uint8_t>(v >> ((bytes - 1 - i) * 8));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

constexpr std::uint16_t kColorItem = 1;
constexpr std::uint16_t kAlphaItem = 2;
constexpr std::string_view kAlphaUrn = "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";

// nclx colour description of the colour item: BT.709 primaries, sRGB transfer, BT.709 matrix,
// limited range.
constexpr std::uint16_t kPrimaries = 1;
constexpr std::uint16_t kTransfer = 13;
constexpr std::uint16_t kMatrix = 1;

}  // namespace

std::vector<std::uint8_t> write_avif(const Av1Image& color, const Av1Image* alpha,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint8_t bit_depth) {
  const std::uint64_t payload = color.data.size() + (alpha ? alpha->data.size() : 0);
  // Offsets and lengths take 4 bytes unless the file might pass 4 GiB.
  const bool large = payload > std::numeric_limits<std::uint32_t>::max() - (std::uint64_t{1} << 24);
  const int field = large ? 8 : 4;

  std::vector<std::uint8_t> file;
  file.reserve(1024 + color.config.size() + payload + (alpha ? alpha->config.size() : 0));
  BoxWriter w(file);

  const std::size_t ftyp = w.open("ftyp");
  w.fourcc("avif");  // major brand
  w.u32(0);          // minor version
  w.fourcc("avif");
  w.fourcc("mif1");
  w.close(ftyp);

  const std::size_t meta = w.open_full("meta", 0, 0);
  {
    const std::size_t hdlr = w.open_full("hdlr", 0, 0);
    w.u32(0);  // pre_defined
    w.fourcc("pict");
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.c_string("");
    w.close(hdlr);

    const std::size_t pitm = w.open_full("pitm", 0, 0);
    w.u16(kColorItem);
    w.close(pitm);

    // One extent per item; its offset is patched once mdat's position is known.
    const std::size_t iloc = w.open_full("iloc", 0, 0);
    w.u8((field << 4) | field);  // offset_size, length_size
    w.u8(0);                     // base_offset_size, reserved
    w.u16(alpha ? 2 : 1);
    std::size_t offset_fields[2] = {};
    for (int item = 0; item < (alpha ? 2 : 1); ++item) {
      w.u16(item == 0 ? kColorItem : kAlphaItem);
      w.u16(0);  // data_reference_index: this file
      w.u16(1);  // extent_count
      offset_fields[item] = w.size();
      w.put(0, field);
      w.put(item == 0 ? color.data.size() : alpha->data.size(), field);
    }
    w.close(iloc);

    const std::size_t iinf = w.open_full("iinf", 0, 0);
    w.u16(alpha ? 2 : 1);
    for (int item = 0; item < (alpha ? 2 : 1); ++item) {
      const std::size_t infe = w.open_full("infe", 2, 0);
      w.u16(item == 0 ? kColorItem : kAlphaItem);
      w.u16(0);  // item_protection_index
      w.fourcc("av01");
      w.c_string(item == 0 ? "Color" : "Alpha");
      w.close(infe);
    }
    w.close(iinf);

    if (alpha) {
      const std::size_t iref = w.open_full("iref", 0, 0);
      const std::size_t auxl = w.open("auxl");
      w.u16(kAlphaItem);
      w.u16(1);  // reference_count
      w.u16(kColorItem);
      w.close(auxl);
      w.close(iref);
    }

    // Properties, numbered from 1 in their order in ipco.
    const std::size_t iprp = w.open("iprp");
    const std::size_t ipco = w.open("ipco");
    const std::size_t ispe = w.open_full("ispe", 0, 0);  // 1: shared by both items
    w.u32(width);
    w.u32(height);
    w.close(ispe);
    const std::size_t pixi = w.open_full("pixi", 0, 0);  // 2
    w.u8(3);
    for (int c = 0; c < 3; ++c) w.u8(bit_depth);
    w.close(pixi);
    const std::size_t av1c = w.open("av1C");  // 3
    w.bytes(color.config);
    w.close(av1c);
    const std::size_t colr = w.open("colr");  // 4
    w.fourcc("nclx");
    w.u16(kPrimaries);
    w.u16(kTransfer);
    w.u16(kMatrix);
    w.u8(0);  // full_range_flag 0: limited range
    w.close(colr);
    if (alpha) {
      const std::size_t alpha_pixi = w.open_full("pixi", 0, 0);  // 5
      w.u8(1);
      w.u8(bit_depth);
      w.close(alpha_pixi);
      const std::size_t alpha_av1c = w.open("av1C");  // 6
      w.bytes(alpha->config);
      w.close(alpha_av1c);
      const std::size_t auxc = w.open_full("auxC", 0, 0);  // 7
      w.c_string(kAlphaUrn);
      w.close(auxc);
    }
    w.close(ipco);

    // Associations: bit 7 marks a property essential (the decoder configuration is).
    constexpr std::uint8_t kEssential = 0x80;
    const std::size_t ipma = w.open_full("ipma", 0, 0);
    w.u32(alpha ? 2 : 1);
    w.u16(kColorItem);
    w.u8(4);
    w.u8(1);
    w.u8(2);
    w.u8(kEssential | 3);
    w.u8(4);
    if (alpha) {
      w.u16(kAlphaItem);
      w.u8(4);
      w.u8(1);
      w.u8(5);
      w.u8(kEssential | 6);
      w.u8(7);
    }
    w.close(ipma);
    w.close(iprp);

    w.close(meta);

    // mdat follows meta directly; the colour data begins after its header.
    const std::uint64_t color_offset = file.size() + (large ? 16 : 8);
    w.patch(offset_fields[0], color_offset, field);
    if (alpha) w.patch(offset_fields[1], color_offset + color.data.size(), field);
  }
  if (large) {
    w.u32(1);  // the size follows as a 64-bit largesize
    w.fourcc("mdat");
    w.u64(16 + payload);
  } else {
    w.u32(8 + payload);
    w.fourcc("mdat");
  }
  w.bytes(color.data);
  if (alpha) w.bytes(alpha->data);
  return file;
}

}  // namespace engine::primitive
