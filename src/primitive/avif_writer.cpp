#include "primitive/avif_writer.hpp"

#include <array>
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

// The item properties, numbered as ipma refers to them: from 1, in their order in ipco. ipco
// writes them by counting through these numbers, so the two boxes cannot disagree. The alpha
// item's properties come last and are written only for a file with alpha.
enum Property : std::uint8_t {
  kSpatialExtent = 1,  // ispe: width and height, shared by both items
  kColorPixels,        // pixi: three channels
  kColorConfig,        // av1C of the colour item
  kColorDescription,   // colr: nclx
  kAlphaPixels,        // pixi: one channel
  kAlphaConfig,        // av1C of the alpha item
  kAlphaType,          // auxC: the alpha URN
};
constexpr Property kLastColorProperty = kColorDescription;
constexpr Property kLastProperty = kAlphaType;

// One entry of ipma: a property of an item, and whether a reader must understand it to show
// the item (the decoder configuration is essential).
struct Association {
  Property property;
  bool essential;
};
constexpr std::array<Association, 4> kColorAssociations = {{{kSpatialExtent, false},
                                                            {kColorPixels, false},
                                                            {kColorConfig, true},
                                                            {kColorDescription, false}}};
constexpr std::array<Association, 4> kAlphaAssociations = {
    {{kSpatialExtent, false}, {kAlphaPixels, false}, {kAlphaConfig, true}, {kAlphaType, false}}};

// What the boxes describe: the pictures, their size and bit depth, and the width of the iloc
// offset and length fields (4 bytes, or 8 when the file might pass 4 GiB).
struct AvifContent {
  const Av1Image& color;
  const Av1Image* alpha;  // may be null
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t bit_depth;
  int field;

  std::size_t item_count() const { return alpha ? 2 : 1; }
  // Item i (0: colour, 1: alpha).
  std::uint16_t item_id(std::size_t i) const { return i == 0 ? kColorItem : kAlphaItem; }
  const Av1Image& item_image(std::size_t i) const { return i == 0 ? color : *alpha; }
};

void write_ftyp(BoxWriter& w) {
  const std::size_t ftyp = w.open("ftyp");
  w.fourcc("avif");  // major brand
  w.u32(0);          // minor version
  w.fourcc("avif");
  w.fourcc("mif1");
  w.close(ftyp);
}

void write_hdlr(BoxWriter& w) {
  const std::size_t hdlr = w.open_full("hdlr", 0, 0);
  w.u32(0);  // pre_defined
  w.fourcc("pict");
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.c_string("");
  w.close(hdlr);
}

void write_pitm(BoxWriter& w) {
  const std::size_t pitm = w.open_full("pitm", 0, 0);
  w.u16(kColorItem);
  w.close(pitm);
}

// One extent per item. Returns where each item's offset field is, to be patched once mdat's
// position is known.
std::array<std::size_t, 2> write_iloc(BoxWriter& w, const AvifContent& c) {
  std::array<std::size_t, 2> offset_fields{};
  const std::size_t iloc = w.open_full("iloc", 0, 0);
  w.u8((c.field << 4) | c.field);  // offset_size, length_size
  w.u8(0);                         // base_offset_size, reserved
  w.u16(c.item_count());
  for (std::size_t item = 0; item < c.item_count(); ++item) {
    w.u16(c.item_id(item));
    w.u16(0);  // data_reference_index: this file
    w.u16(1);  // extent_count
    offset_fields[item] = w.size();
    w.put(0, c.field);
    w.put(c.item_image(item).data.size(), c.field);
  }
  w.close(iloc);
  return offset_fields;
}

void write_iinf(BoxWriter& w, const AvifContent& c) {
  const std::size_t iinf = w.open_full("iinf", 0, 0);
  w.u16(c.item_count());
  for (std::size_t item = 0; item < c.item_count(); ++item) {
    const std::size_t infe = w.open_full("infe", 2, 0);
    w.u16(c.item_id(item));
    w.u16(0);  // item_protection_index
    w.fourcc("av01");
    w.c_string(item == 0 ? "Color" : "Alpha");
    w.close(infe);
  }
  w.close(iinf);
}

// The alpha item is an auxiliary image of the colour item.
void write_iref(BoxWriter& w) {
  const std::size_t iref = w.open_full("iref", 0, 0);
  const std::size_t auxl = w.open("auxl");
  w.u16(kAlphaItem);
  w.u16(1);  // reference_count
  w.u16(kColorItem);
  w.close(auxl);
  w.close(iref);
}

void write_pixi(BoxWriter& w, int channels, std::uint8_t bit_depth) {
  const std::size_t pixi = w.open_full("pixi", 0, 0);
  w.u8(channels);
  for (int c = 0; c < channels; ++c) w.u8(bit_depth);
  w.close(pixi);
}

void write_av1c(BoxWriter& w, const Av1Image& image) {
  const std::size_t av1c = w.open("av1C");
  w.bytes(image.config);
  w.close(av1c);
}

void write_property(BoxWriter& w, Property property, const AvifContent& c) {
  switch (property) {
    case kSpatialExtent: {
      const std::size_t ispe = w.open_full("ispe", 0, 0);
      w.u32(c.width);
      w.u32(c.height);
      w.close(ispe);
      return;
    }
    case kColorPixels:
      return write_pixi(w, 3, c.bit_depth);
    case kColorConfig:
      return write_av1c(w, c.color);
    case kColorDescription: {
      const std::size_t colr = w.open("colr");
      w.fourcc("nclx");
      w.u16(kPrimaries);
      w.u16(kTransfer);
      w.u16(kMatrix);
      w.u8(0);  // full_range_flag 0: limited range
      w.close(colr);
      return;
    }
    case kAlphaPixels:
      return write_pixi(w, 1, c.bit_depth);
    case kAlphaConfig:
      return write_av1c(w, *c.alpha);
    case kAlphaType: {
      const std::size_t auxc = w.open_full("auxC", 0, 0);
      w.c_string(kAlphaUrn);
      w.close(auxc);
      return;
    }
  }
}

void write_ipco(BoxWriter& w, const AvifContent& c) {
  const std::size_t ipco = w.open("ipco");
  const int last = c.alpha ? kLastProperty : kLastColorProperty;
  for (int property = kSpatialExtent; property <= last; ++property) {
    write_property(w, static_cast<Property>(property), c);
  }
  w.close(ipco);
}

void write_associations(BoxWriter& w, std::uint16_t item,
                        const std::array<Association, 4>& associations) {
  constexpr std::uint8_t kEssential = 0x80;  // bit 7 of the property index
  w.u16(item);
  w.u8(associations.size());
  for (const Association& a : associations) w.u8((a.essential ? kEssential : 0) | a.property);
}

void write_iprp(BoxWriter& w, const AvifContent& c) {
  const std::size_t iprp = w.open("iprp");
  write_ipco(w, c);
  const std::size_t ipma = w.open_full("ipma", 0, 0);
  w.u32(c.item_count());
  write_associations(w, kColorItem, kColorAssociations);
  if (c.alpha) write_associations(w, kAlphaItem, kAlphaAssociations);
  w.close(ipma);
  w.close(iprp);
}

// meta with every item box; mdat is expected to follow it directly, and the iloc offsets point
// into it.
void write_meta(BoxWriter& w, const AvifContent& c, bool large_mdat) {
  const std::size_t meta = w.open_full("meta", 0, 0);
  write_hdlr(w);
  write_pitm(w);
  const std::array<std::size_t, 2> offset_fields = write_iloc(w, c);
  write_iinf(w, c);
  if (c.alpha) write_iref(w);
  write_iprp(w, c);
  w.close(meta);

  // The colour data begins after mdat's header, the alpha data right after the colour data.
  const std::uint64_t color_offset = w.size() + (large_mdat ? 16 : 8);
  w.patch(offset_fields[0], color_offset, c.field);
  if (c.alpha) w.patch(offset_fields[1], color_offset + c.color.data.size(), c.field);
}

void write_mdat(BoxWriter& w, const AvifContent& c, std::uint64_t payload, bool large) {
  if (large) {
    w.u32(1);  // the size follows as a 64-bit largesize
    w.fourcc("mdat");
    w.u64(16 + payload);
  } else {
    w.u32(8 + payload);
    w.fourcc("mdat");
  }
  w.bytes(c.color.data);
  if (c.alpha) w.bytes(c.alpha->data);
}

}  // namespace

std::vector<std::uint8_t> write_avif(const Av1Image& color, const Av1Image* alpha,
                                     std::uint32_t width, std::uint32_t height,
                                     std::uint8_t bit_depth) {
  const std::uint64_t payload = color.data.size() + (alpha ? alpha->data.size() : 0);
  // Offsets and lengths take 4 bytes unless the file might pass 4 GiB.
  const bool large = payload > std::numeric_limits<std::uint32_t>::max() - (std::uint64_t{1} << 24);
  const AvifContent content{color, alpha, width, height, bit_depth, large ? 8 : 4};

  std::vector<std::uint8_t> file;
  file.reserve(1024 + color.config.size() + payload + (alpha ? alpha->config.size() : 0));
  BoxWriter w(file);
  write_ftyp(w);
  write_meta(w, content, large);
  write_mdat(w, content, payload, large);
  return file;
}

}  // namespace engine::primitive
