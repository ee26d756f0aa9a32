// The bytes between the daemon and its thumbnail encoder process: a request read back gives the
// planes written, a reply read back gives what was encoded; a request or reply that is cut short,
// claims more than it holds, carries the wrong pictures or goes on after its end is an error
// that says so, never a crash or a huge allocation.
#include "primitive/encoder_wire.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/unique_fd.hpp"

namespace engine::primitive {
namespace {

// A memory file holding `bytes`, at its start.
UniqueFd memory_file(const std::vector<std::uint8_t>& bytes) {
  UniqueFd fd(::memfd_create("encoder-wire-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_TRUE(write_all(fd.get(), bytes).has_value());
  // Writing leaves the offset at the end of the file; without the rewind the reader would meet the
  // end of file at once.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

// Captures a request as bytes so that tests can cut, extend or alter it. The length comes from
// seeking to the end, and pread takes the bytes from offset 0 whatever the current offset is.
std::vector<std::uint8_t> request_bytes(const YCbCrPlanes& planes) {
  UniqueFd fd(::memfd_create("encoder-wire-test", MFD_CLOEXEC));
  EXPECT_TRUE(write_encode_request(fd.get(), planes).has_value());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(fd.get(), 0, SEEK_END)));
  EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// Each plane holds width × height bytes, chroma included. The alpha plane is filled even when
// alpha is false, so a writer that sent it regardless would be noticed. The pattern wraps modulo
// 256, and cb is one higher than the others: at 17 × 5 the luma plane starts with 85 and cb with
// 86.
YCbCrPlanes planes_of(std::uint64_t width, std::uint64_t height, bool alpha) {
  YCbCrPlanes planes;
  planes.width = width;
  planes.height = height;
  planes.alpha_used = alpha;
  for (auto* plane : {&planes.y, &planes.cb, &planes.cr, &planes.alpha}) {
    plane->resize(width * height);
    for (std::size_t i = 0; i < plane->size(); ++i)
      (*plane)[i] = static_cast<std::uint8_t>(i * 7 + plane->size() + (plane == &planes.cb));
  }
  return planes;
}

// Appends the value as eight bytes in the machine's own byte order, which is how the hand-made
// headers and replies below are built.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  out.insert(out.end(), bytes, bytes + 8);
}

TEST(EncoderWireTest, RequestsAreReadBackAsThePlanesWritten) {
  for (const bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    // The sides differ, so a reader that swapped width and height would fail here.
    const YCbCrPlanes planes = planes_of(17, 5, alpha);
    const UniqueFd fd = memory_file(request_bytes(planes));
    auto read = read_encode_request(fd.get());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->width, 17u);
    EXPECT_EQ(read->height, 5u);
    EXPECT_EQ(read->alpha_used, alpha);
    EXPECT_EQ(read->y, planes.y);
    EXPECT_EQ(read->cb, planes.cb);
    EXPECT_EQ(read->cr, planes.cr);
    // An unused alpha plane is not sent.
    EXPECT_EQ(read->alpha, alpha ? planes.alpha : std::vector<std::uint8_t>{});
  }
}

TEST(EncoderWireTest, UnsoundRequestsAreRefusedWithTheReason) {
  // 8 bytes of magic, three 8-byte numbers and three planes of 12 bytes: 68 bytes in all. Dropping
  // the last one leaves 35 of the 36 plane bytes, and an added one lies just past the end.
  const std::vector<std::uint8_t> good = request_bytes(planes_of(4, 3, false));
  // Builds a header with no plane bytes behind it. The cases with unsound numbers therefore also
  // show that the header is judged before the planes are counted: 4 × 3 with alpha 2 is refused
  // for its flag, not for missing planes.
  const auto header = [](std::uint64_t width, std::uint64_t height, std::uint64_t alpha) {
    std::vector<std::uint8_t> bytes{'E', 'N', 'G', 'T', 'H', 'Q', '0', '1'};
    put_number(bytes, width);
    put_number(bytes, height);
    put_number(bytes, alpha);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  std::vector<std::uint8_t> wrong_magic = good;
  wrong_magic[0] = 'X';
  // The side of 2^63 has to be refused by itself: 2^63 × 4 is 2^65, which wraps to 0 in 64 bits,
  // so a check of the product alone would see a request for no bytes.
  const std::vector<Case> cases = {
      {"empty", {}, "the request's header ends after 0 of 32 bytes"},
      {"another magic", wrong_magic, "the request does not start with ENGTHQ01"},
      {"no width", header(0, 3, 0), "the request's header is not sound: 0 × 3, alpha 0"},
      {"a side beyond the encoder's", header(65536, 1, 0),
       "the request's header is not sound: 65536 × 1, alpha 0"},
      {"a side that would overflow", header(std::uint64_t{1} << 63, 4, 0),
       "the request's header is not sound: 9223372036854775808 × 4, alpha 0"},
      {"an alpha flag of 2", header(4, 3, 2), "the request's header is not sound: 4 × 3, alpha 2"},
      {"cut short", cut, "the request claims 36 bytes of planes but holds 35"},
      // Nothing is allocated for the 4 × 65535² bytes claimed.
      {"planes claimed but absent", header(65535, 65535, 1),
       "the request claims 17179344900 bytes of planes but holds 0"},
      {"more after the planes", longer, "the request goes on after its planes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UniqueFd fd = memory_file(c.bytes);
    auto read = read_encode_request(fd.get());
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(EncoderWireTest, RepliesAreReadBackAsWritten) {
  // The four byte strings have lengths 3, 4, 1 and 2, so parts read back in the wrong order or
  // with each other's length cannot compare equal.
  const Av1Image color{{1, 2, 3}, {4, 5, 6, 7}};
  const Av1Image alpha{{8}, {9, 10}};
  struct Case {
    const char* what;
    EncoderReply reply;
    // Whether the caller asked for alpha. Only a reply with pictures is held to it: the out of
    // memory case parses although alpha was expected.
    bool alpha_expected;
  };
  const std::vector<Case> cases = {
      {"colour", ThumbnailPictures{color, std::nullopt}, false},
      {"colour and alpha", ThumbnailPictures{color, alpha}, true},
      {"the encoder's error", EncodingError{"rav1e refused the frame: ünïcode"}, false},
      {"out of memory", EncoderOutOfMemory{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_encode_reply(encode_reply_bytes(c.reply), c.alpha_expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The index tells which alternative the variant holds. Once it matches, the std::get calls
    // below cannot throw.
    ASSERT_EQ(parsed->index(), c.reply.index());
    if (const auto* pictures = std::get_if<ThumbnailPictures>(&c.reply)) {
      const auto& got = std::get<ThumbnailPictures>(*parsed);
      EXPECT_EQ(got.color.config, pictures->color.config);
      EXPECT_EQ(got.color.data, pictures->color.data);
      // Fatal, because the next lines look into both optionals on the strength of this one
      // comparison.
      ASSERT_EQ(got.alpha.has_value(), pictures->alpha.has_value());
      if (got.alpha) {
        EXPECT_EQ(got.alpha->data, pictures->alpha->data);
      }
    } else if (const auto* error = std::get_if<EncodingError>(&c.reply)) {
      EXPECT_EQ(std::get<EncodingError>(*parsed), *error);
    }
  }
}

TEST(EncoderWireTest, GarbageRepliesAreErrorsSayingWhatIsWrong) {
  const Av1Image color{{1, 2, 3}, {4, 5, 6, 7}};
  const std::vector<std::uint8_t> good = encode_reply_bytes(ThumbnailPictures{color, std::nullopt});
  // Builds a reply from the magic and a run of 8-byte numbers: the status, then for pictures the
  // alpha flag, the length of the configuration and, after its bytes, the length of the data.
  // Ending the list early cuts the reply off exactly between two fields.
  const auto reply = [](std::initializer_list<std::uint64_t> numbers) {
    std::vector<std::uint8_t> bytes{'E', 'N', 'G', 'T', 'H', 'R', '0', '1'};
    for (std::uint64_t n : numbers) put_number(bytes, n);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    // Part of the verdict: the same good reply that is accepted where no alpha was asked for is an
    // error where it was.
    bool alpha_expected;
    const char* error;
  };
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  // Claimed lengths are compared with the bytes that remain, so 2^62 is reported in the same words
  // as a claim of 1 byte. With {0, 0, 0, 0} both lengths are consistent with the input, and it is
  // the empty picture itself that is refused.
  const std::vector<Case> cases = {
      {"nothing", {}, false, "it does not start with ENGTHR01 (0 bytes)"},
      {"text",
       {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       false,
       "it does not start with ENGTHR01 (11 bytes)"},
      {"no status", reply({}), false, "no status"},
      {"an unknown status", reply({7}), false, "its status 7 is none of 0, 1 or 2"},
      {"pictures without a flag", reply({0}), false, "no alpha flag"},
      {"alpha where none was asked for", reply({0, 1}), false,
       "its alpha flag is 1 where 0 was expected"},
      {"no alpha where it was asked for", good, true, "its alpha flag is 0 where 1 was expected"},
      {"a length beyond what follows", reply({0, 0, 1} /* config of 1 byte, missing */), false,
       "the colour picture's configuration claims 1 bytes, but only 0 follow"},
      {"a huge length", reply({0, 0, std::uint64_t{1} << 62}), false,
       "the colour picture's configuration claims 4611686018427387904 bytes, but only 0 follow"},
      {"an empty picture", reply({0, 0, 0, 0}), false, "the colour picture is empty"},
      {"an error without its text", reply({1}), false, "no length of the error text"},
      {"more after the end", longer, false, "1 bytes follow its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_encode_reply(c.bytes, c.alpha_expected);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace engine::primitive
