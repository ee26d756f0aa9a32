// load_image end to end: the extension decides before the file is touched, the Io texts, the
// facts and their JSON object, oversized claims refused before allocation, and silence on the
// error stream.
#include "primitive/loaders/load_image.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "load_test_support.hpp"
#include "primitive/loaders/decode_limits.hpp"
#include "primitive/loaders/png_loader.hpp"
#include "primitive/loaders/tiff_loader.hpp"

namespace engine::primitive {
namespace {

using namespace testing;  // the loader test helpers

// A 4 × 3 RGB image as PNG and as TIFF.
struct SmallImages {
  // Needs ImageMagick's convert. The raw samples are the common source of both files, and png24:
  // and -type TrueColor keep convert from choosing a palette or grey format, so decoding either
  // file must give back the same 36 bytes.
  explicit SmallImages(const ScratchDir& dir)
      : samples(pattern_bytes(4 * 3 * 3, 21)),
        png(dir.file("small.png")),
        tiff(dir.file("small.tif")) {
    write_file(dir.file("small.rgb"), samples);
    run("convert -size 4x3 -depth 8 rgb:" + dir.file("small.rgb") + " png24:" + png);
    run("convert -size 4x3 -depth 8 rgb:" + dir.file("small.rgb") + " -type TrueColor " + tiff);
  }
  // The expected pixels, three bytes each, for comparison with image_bytes of a loaded image.
  std::vector<std::uint8_t> samples;
  std::string png;
  std::string tiff;
};

// The last two names look like PNGs at a glance: "photo.png.." has nothing after its final dot,
// and in "photo.png/.." the final component is "..", which has no extension.
TEST(LoadImageTest, ExtensionIsRefusedWithoutTouchingTheFile) {
  ScratchDir dir;
  const SmallImages images(dir);
  // A readable PNG under a refused name, and names of files that do not exist (opening them
  // would give Io instead).
  const std::string png_as_jpg = dir.file("photo.jpg");
  // The content is a valid PNG, so a loader that looked into the file would succeed here.
  std::filesystem::copy_file(images.png, png_as_jpg);
  for (const std::string& path :
       {png_as_jpg, dir.file("missing.jpg"), dir.file("noextension"), dir.file(".png"),
        dir.file("photo.png.."), dir.file("photo.png") + "/.."}) {
    SCOPED_TRACE(path);
    const auto loaded = load_image(path);
    ASSERT_NE(load_error(loaded), nullptr);
    EXPECT_EQ(loaded.error().to_json(),
              nlohmann::json::parse(R"({"loadError":"UnsupportedFileExtension"})"));
  }
}

TEST(LoadImageTest, ExtensionsInCapitalsLoad) {
  ScratchDir dir;
  const SmallImages images(dir);
  const std::pair<std::string, std::string> copies[] = {{images.png, "photo.PNG"},
                                                        {images.png, "photo.Png"},
                                                        {images.tiff, "scan.TIF"},
                                                        {images.tiff, "scan.Tiff"},
                                                        {images.tiff, "scan.TIFF"}};
  for (const auto& [source, name] : copies) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(source, dir.file(name));
    const auto loaded = load_image(dir.file(name));
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The extension is matched without regard to case, but the reported name keeps the case it has
    // on disk.
    EXPECT_EQ(loaded->file_name, name);
    EXPECT_EQ(image_bytes(*loaded->image), images.samples);
  }
}

// Each path here carries an accepted extension, so the name check passes and the error has to come
// from the file system. The texts hold Linux error numbers: 2 is ENOENT, 20 ENOTDIR and 21 EISDIR.
TEST(LoadImageTest, FilesThatCannotBeOpenedOrSizedAreIoErrors) {
  ScratchDir dir;
  const SmallImages images(dir);
  const auto missing = load_image(dir.file("missing.png"));
  ASSERT_NE(load_error(missing), nullptr);
  EXPECT_EQ(
      missing.error().to_json(),
      nlohmann::json::parse(R"j({"loadError":{"Io":"No such file or directory (os error 2)"}})j"));

  std::filesystem::create_directory(dir.file("folder.tif"));
  const auto folder = load_image(dir.file("folder.tif"));
  ASSERT_NE(load_error(folder), nullptr);
  EXPECT_EQ(*load_error(folder), LoadError::io("Is a directory (os error 21)"));

  // Goes through a regular file as if it were a directory, which the system tells apart from a
  // file that is missing.
  const auto below_a_file = load_image(images.png + "/inner.png");
  ASSERT_NE(load_error(below_a_file), nullptr);
  EXPECT_EQ(*load_error(below_a_file), LoadError::io("Not a directory (os error 20)"));

  // Removed after the opening and before the size query: the decoder still reads the open
  // file, but the size comes from the file system by name.
  for (const std::string& path : {images.png, images.tiff}) {
    SCOPED_TRACE(path);
    auto file = ImageFile::open(path);
    ASSERT_TRUE(file);
    std::filesystem::remove(path);
    // Takes over the open descriptor, while the path still serves to look up the size and the
    // name.
    const auto gone = load_opened_image(path, std::move(*file));
    ASSERT_NE(load_error(gone), nullptr);
    EXPECT_EQ(*load_error(gone), LoadError::io("No such file or directory (os error 2)"));
  }
}

TEST(LoadImageTest, FilesThatShrinkWhileTheyAreReadFailCleanly) {
  ScratchDir dir;
  // Larger than the loaders' read-ahead, so that decoding reads from the file again.
  write_file(dir.file("noise"), pattern_bytes(1000 * 1000 * 3, 31));
  const std::string png = dir.file("shrinking.png");
  const std::string tiff = dir.file("shrinking.tif");
  ASSERT_TRUE(run("convert -size 1000x1000 -depth 8 rgb:" + dir.file("noise") + " png24:" + png));
  // Uncompressed, the pixels alone take 3,000,000 bytes, so cutting the file to 200,000 is certain
  // to remove image data. The PNG holds noise and stays large as well.
  ASSERT_TRUE(run("convert -size 1000x1000 -depth 8 rgb:" + dir.file("noise") +
                  " -type TrueColor -compress None " + tiff));
  for (const std::string& path : {png, tiff}) {
    SCOPED_TRACE(path);
    auto file = ImageFile::open(path);
    ASSERT_TRUE(file);
    // The loaders are opened directly, not through load_image, so that the file can be cut between
    // reading the header and decoding the pixels.
    std::unique_ptr<ImageLoader> loader;
    if (path == png) {
      auto opened = PngLoader::open(std::move(*file));
      ASSERT_TRUE(opened) << opened.error().text;
      loader = std::move(*opened);
    } else {
      auto opened = TiffLoader::open(std::move(*file), "shrinking.tif");
      ASSERT_TRUE(opened) << opened.error().text;
      loader = std::move(*opened);
    }
    // Changes the file that the loader already has open, since the path still names the same one.
    // The header was read from the full file, so the loss first shows while decoding.
    std::filesystem::resize_file(path, 200000);
    const auto image = loader->decode({});
    ASSERT_FALSE(image);
    const auto* error = std::get_if<LoadError>(&image.error().value());
    ASSERT_NE(error, nullptr) << image.error().to_string();
    // A short read is reported as a decoding error of the format, not as Io.
    EXPECT_EQ(error->kind,
              path == png ? LoadError::Kind::DecodingPng : LoadError::Kind::DecodingTiff);
    EXPECT_FALSE(error->text.empty());
  }
}

// An ordinary read-only open of a FIFO blocks until a writer appears, so if that came back this
// test would hang and not fail an expectation. Without a writer a read finds the end of the file,
// so the error comes from the decoder and is not Io.
TEST(LoadImageTest, AFifoWithoutWriterFailsInsteadOfWaiting) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe.tif").c_str(), 0600), 0);
  const auto png = load_image(dir.file("pipe.png"));
  ASSERT_NE(load_error(png), nullptr);
  EXPECT_EQ(load_error(png)->kind, LoadError::Kind::DecodingPng);
  const auto tiff = load_image(dir.file("pipe.tif"));
  ASSERT_NE(load_error(tiff), nullptr);
  EXPECT_EQ(load_error(tiff)->kind, LoadError::Kind::DecodingTiff);
}

TEST(LoadImageTest, TheExtensionChoosesTheDecoder) {
  ScratchDir dir;
  const SmallImages images(dir);
  std::filesystem::copy_file(images.png, dir.file("png-inside.tif"));
  std::filesystem::copy_file(images.tiff, dir.file("tiff-inside.png"));
  const auto png_as_tiff = load_image(dir.file("png-inside.tif"));
  ASSERT_NE(load_error(png_as_tiff), nullptr);
  EXPECT_EQ(load_error(png_as_tiff)->kind, LoadError::Kind::DecodingTiff);
  // A part of the text is enough here, as libtiff words the message; the PNG refusal below is
  // compared whole.
  EXPECT_NE(load_error(png_as_tiff)->text.find("Not a TIFF"), std::string::npos)
      << load_error(png_as_tiff)->text;
  const auto tiff_as_png = load_image(dir.file("tiff-inside.png"));
  ASSERT_NE(load_error(tiff_as_png), nullptr);
  EXPECT_EQ(*load_error(tiff_as_png), LoadError::decoding_png("Not a PNG file"));
}

TEST(LoadImageTest, FactsAndTheirJsonObject) {
  ScratchDir dir;
  const std::string png = dir.file("wall.png");
  // At 370 pixels per inch, 3700 pixels are 10 inches or 25.4 cm, rounded to 25, and 1850 pixels
  // are 12.7 cm, rounded to 13.
  ASSERT_TRUE(run("convert -size 3700x1850 gradient:red-blue png24:" + png));
  const auto loaded = load_image(png);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const auto size = std::filesystem::file_size(png);
  EXPECT_EQ(loaded->file_name, "wall.png");
  EXPECT_EQ(loaded->file_size, size);
  EXPECT_EQ(loaded->width, 3700);
  EXPECT_EQ(loaded->height, 1850);
  EXPECT_EQ(loaded->print_width, 25);
  EXPECT_EQ(loaded->print_height, 13);
  EXPECT_EQ(loaded->color_type, "RGB");
  // The JSON library keeps object keys in alphabetical order, which makes the dumped text
  // predictable. A new fact would have to be put at its sorted place in this string.
  EXPECT_EQ(loaded->info.dump(),
            R"({"color_type":"RGB","file_name":"wall.png","file_size":)" + std::to_string(size) +
                R"(,"height":1850,"print_height":13,"print_width":25,"width":3700})");

  // Print widths of TIFF images one row high.
  for (const auto& [width, centimetres] :
       {std::pair{370, 3}, std::pair{1000, 7}, std::pair{4000, 27}, std::pair{1, 0}}) {
    const std::string tiff = dir.file("row" + std::to_string(width) + ".tiff");
    // Orange is opaque, so the alpha channel has to be forced for the colour type to be RGBA.
    ASSERT_TRUE(run("convert -size " + std::to_string(width) +
                    "x1 xc:orange -depth 8 -type TrueColorAlpha " + tiff));
    const auto row = load_image(tiff);
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->color_type, "RGBA");
    // 370 pixels are 2.54 cm and give 3, 1000 are 6.86 and give 7, 4000 are 27.46 and give 27. A
    // single pixel rounds to 0, which is also the print height of each row.
    EXPECT_EQ(row->print_width, centimetres) << width;
    EXPECT_EQ(row->info["print_width"], centimetres);
    EXPECT_EQ(row->print_height, 0);
  }
}

TEST(LoadImageTest, FileNameReplacesBytesThatAreNotText) {
  ScratchDir dir;
  const SmallImages images(dir);
  // In UTF-8 the byte E9 opens a three-byte sequence, but a space follows. Only that one byte
  // becomes U+FFFD, and the space and the well-formed letters after it survive.
  const std::string name = "caf\xE9 \xC3\xA9t\xC3\xA9.png";  // a Latin-1 byte, then UTF-8
  std::filesystem::copy_file(images.png, dir.file(name));
  const auto loaded = load_image(dir.file(name));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->file_name, "caf\xEF\xBF\xBD \xC3\xA9t\xC3\xA9.png");
  // The JSON library throws by default when it dumps a string that is not valid UTF-8, so the name
  // has to be repaired before it goes into the object.
  EXPECT_EQ(loaded->info["file_name"], "caf\xEF\xBF\xBD \xC3\xA9t\xC3\xA9.png");
}

// The files hold little more than a header with a large claim. Several checks can refuse them, and
// the message shows which did: the fixed buffer limit, libtiff's own strip size arithmetic, or the
// comparison with the file size. For the last, deflate expands at most about 1032 times, so 61
// bytes can give some 63 KB, far from the 1,600,000,000 bytes that 20,000 × 20,000 RGBA needs.
TEST(LoadImageTest, ClaimedSizesBeyondTheLimitOrTheFileAreRefusedBeforeAllocation) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message_part;
  };
  std::vector<Case> cases = {
      // 300,000 × 100,000 RGB: 90,000,000,000 bytes, over the 64 GiB limit.
      {"limit.tif", testing::claimed_tiff(300000, 100000, 3),
       "decoded image buffer of 90000000000 bytes (83.8 GiB) exceeds the decoded image buffer "
       "limit of 68719476736 bytes"},
      // The largest sizes, whose strip size libtiff itself cannot compute.
      {"overflow.tif", testing::claimed_tiff(4294967295u, 4294967295u, 4), "strip size"},
      // libpng's largest default size, 1,000,000 × 1,000,000 RGBA, with no budget to refuse it.
      {"huge.png", testing::claimed_png(1000000, 1000000, 6),
       "the header claims 1000000 × 1000000 pixels of 32 bits, more image data than a file of"},
  };
  // 20,000 × 20,000 RGBA fits in memory, but not in a file of a few dozen bytes.
  cases.push_back({"bomb.png", testing::claimed_png(20000, 20000, 6),
                   "the header claims 20000 × 20000 pixels of 32 bits, more image data than a "
                   "file of 61 bytes can hold"});
  // 20,000 × 20,000 RGB in 16 bytes of LZW data.
  cases.push_back({"bomb.tif", testing::claimed_tiff(20000, 20000, 3),
                   "the header claims 20000 × 20000 pixels of 24 bits, more image data than a "
                   "file of 144 bytes can hold"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file(c.name), c.bytes);
    const auto loaded = load_image(dir.file(c.name));
    ASSERT_NE(load_error(loaded), nullptr);
    const bool tiff = std::string(c.name).ends_with(".tif");
    // A refused size counts as a decoding error of the format, unlike a refusal by the memory
    // budget, which is a RuntimeError.
    EXPECT_EQ(load_error(loaded)->kind,
              tiff ? LoadError::Kind::DecodingTiff : LoadError::Kind::DecodingPng);
    EXPECT_NE(load_error(loaded)->text.find(c.message_part), std::string::npos)
        << load_error(loaded)->text;
  }
}

TEST(LoadImageTest, DecodingsBeyondTheMemoryBudgetAreRefusedBeforeAllocation) {
  ScratchDir dir;
  const SmallImages images(dir);
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // empty: the small image of that name
    // The budget, then the bytes already held against it.
    MemoryBudget memory;
    // A lower bound and not the exact figure, as decoding needs working memory beyond the pixels.
    std::uint64_t needs_at_least;  // 0: loads
  };
  // With 36 bytes left of the 1 GiB, the 4 × 3 RGB pixels alone would just fit. The decoder's
  // working memory tips the need over the budget, hence at least 1 GiB + 1. With half the budget
  // free the same files load.
  const std::vector<Case> cases = {
      // 60 GiB of CMYK, under the 64 GiB buffer limit, claimed in a few bytes of LZW data: the
      // budget refuses it before the claim is weighed against the file.
      {"sixty.tif", testing::claimed_tiff(245760, 65536, 4), {kGiB, 0}, 64424509440u},
      {"huge.png", testing::claimed_png(1000000, 1000000, 6), {kGiB, 0}, 4000000000000u},
      // 36 bytes of pixels: what the daemon already holds counts.
      {"small.png", {}, {kGiB, kGiB - 36}, kGiB + 1},
      {"small.tif", {}, {kGiB, kGiB - 36}, kGiB + 1},
      {"small.png", {}, {kGiB, kGiB / 2}, 0},
      {"small.tif", {}, {kGiB, kGiB / 2}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are compared as std::string because == on two char pointers would compare
    // addresses.
    std::string path = c.name == std::string("small.png")   ? images.png
                       : c.name == std::string("small.tif") ? images.tiff
                                                            : dir.file(c.name);
    if (!c.bytes.empty()) write_file(path, c.bytes);
    const auto loaded = load_image(path, {}, c.memory);
    if (c.needs_at_least == 0) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      continue;
    }
    ASSERT_FALSE(loaded);
    const auto* error = std::get_if<RuntimeError>(&loaded.error().value());
    ASSERT_NE(error, nullptr) << loaded.error().to_string();
    EXPECT_EQ(error->kind, RuntimeError::Kind::MemoryBudgetExceeded);
    // 1073741824 is the 1 GiB of the budget. The text names the setting, so a change to either
    // wording breaks this check.
    EXPECT_TRUE(error->text.ends_with(" bytes, budget 1073741824 (ENGINE_MEMORY_BUDGET)"))
        << error->text;
    // The text reads "needs N bytes, ...": the prefix is cut off and stoull stops at the first
    // character that is not a digit.
    const std::uint64_t needs = std::stoull(error->text.substr(std::string("needs ").size()));
    EXPECT_GE(needs, c.needs_at_least);
  }
}

TEST(LoadImageTest, DecodedSizesWhoseProductOverflowsAreRefused) {
  // (2^32 − 1)² is 2^64 − 2^33 + 1, which still fits in 64 bits; times 4 it does not. With one
  // byte per pixel the same sides therefore pass, as no limit is given.
  EXPECT_EQ(check_decoded_size(4294967295u, 4294967295u, 4, std::nullopt),
            "decoded image buffer of 4294967295 × 4294967295 × 4 bytes is larger than 2^64 bytes "
            "and cannot be allocated");
  EXPECT_EQ(check_decoded_size(4294967295u, 4294967295u, 1, std::nullopt), std::nullopt);
  // The peak saturates on overflow. A wrapped product could come out small and slip under a
  // budget.
  EXPECT_EQ(decoding_peak(4294967295u, 4294967295u, 4, 0), MemoryBudget::kUnlimited);
}

TEST(LoadImageTest, TheMostCompressibleImagesStillLoad) {
  // One colour compresses about as far as zlib goes; the check of a claim against the file
  // size must leave such files alone.
  ScratchDir dir;
  const std::string png = dir.file("white.png");
  // png32: keeps the alpha channel, which convert could otherwise drop for a plain white image.
  // The 64,000,000 decoded bytes then come from a file close to deflate's best ratio, about 1032
  // to 1.
  ASSERT_TRUE(run("convert -size 4000x4000 xc:white -define png:compression-level=9 png32:" + png));
  const auto loaded = load_image(png);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->color_type, "RGBA");
  EXPECT_EQ(loaded->image->data().size(), 4000u * 4000u * 4u);
}

TEST(LoadImageTest, AStoppedTokenEndsTheLoadCancelled) {
  ScratchDir dir;
  const SmallImages images(dir);
  std::stop_source stopped;
  stopped.request_stop();
  // Never stopped: loading the same files with this token shows that a token by itself does not
  // end a load.
  std::stop_source running;
  for (const std::string& path : {images.png, images.tiff}) {
    SCOPED_TRACE(path);
    const auto cancelled = load_image(path, stopped.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), EngineError(RuntimeError::cancelled()));
    EXPECT_EQ(cancelled.error().to_json(),
              nlohmann::json::parse(R"({"runtimeError":"Cancelled"})"));
    const auto loaded = load_image(path, running.get_token());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(image_bytes(*loaded->image), images.samples);
  }
}

// Writes all of `bytes` to the socket `fd` unless the other end is closed.
void send_all(int fd, const std::uint8_t* bytes, std::size_t size) {
  // send may take only part of the bytes, so the loop goes on from where it stopped, and a call
  // interrupted by a signal is repeated. MSG_NOSIGNAL matters because a cancelled loader closes
  // its end while this side is still sending: without it SIGPIPE would end the whole test program.
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the loader has closed its end
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

TEST(LoadImageTest, AStopFromAnotherThreadEndsALoadUnderWay) {
  ScratchDir dir;
  // Noise, which deflate cannot shrink: the rows are spread evenly over the file.
  write_file(dir.file("noise"), pattern_bytes(2000 * 1000 * 3, 41));
  const std::string png = dir.file("noise.png");
  ASSERT_TRUE(run("convert -size 2000x1000 -depth 8 rgb:" + dir.file("noise") + " png24:" + png));
  const auto file = testing::read_file(png);
  // The loader reads the file from a socket that this thread fills: it cannot reach the end of
  // the file before this thread has sent the second half.
  auto load_through_socket = [&](bool stop_halfway) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::stop_source source;
    std::optional<std::expected<LoadedImage, EngineError>> result;
    // The descriptor is copied into the lambda and owned by the loader from then on, so this
    // thread closes only ends[1]. The path is still needed, since the file size is looked up by
    // name.
    std::thread loader([&, reader = ends[0]] {
      result = load_opened_image(png, ImageFile(UniqueFd(reader)), source.get_token());
    });
    send_all(ends[1], file.data(), file.size() / 2);
    if (stop_halfway) source.request_stop();
    // Subtracting the first half, and not halving again, keeps the last byte of a file of odd
    // size. Closing the socket afterwards gives the loader its end of file.
    send_all(ends[1], file.data() + file.size() / 2, file.size() - file.size() / 2);
    ::close(ends[1]);
    // The loader thread writes result, so it may be read only after the join.
    loader.join();
    return std::move(*result);
  };
  // The run without a stop shows that loading through a socket works at all, so the cancellation
  // below can be put down to the stop.
  const auto whole = load_through_socket(false);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(image_bytes(*whole->image), testing::read_file(dir.file("noise")));
  const auto stopped = load_through_socket(true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), EngineError(RuntimeError::cancelled()));
}

// The iterator has a descriptor of its own open on the directory while it counts. It is included
// in each count, so comparing two counts is sound, but a single one is too high by it.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

TEST(LoadImageTest, NothingStaysOpenAfterALoad) {
  ScratchDir dir;
  const SmallImages images(dir);
  // The failing files end at different stages: the text files are turned away as the wrong format,
  // while the claimed TIFF has a readable header and fails on its data. Each way out has to close
  // the file.
  write_file(dir.file("text.png"), std::vector<std::uint8_t>(100, 'x'));
  write_file(dir.file("text.tif"), std::vector<std::uint8_t>(100, 'x'));
  write_file(dir.file("claimed.tif"), testing::claimed_tiff(40, 40, 3));
  // Counted after the files are written, so that only the loads lie between the two counts.
  const std::size_t before = open_descriptors();
  for (const std::string& path : {images.png, images.tiff, dir.file("text.png"),
                                  dir.file("text.tif"), dir.file("claimed.tif")}) {
    for (int i = 0; i < 3; ++i) (void)load_image(path);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Runs `body` with the error stream sent to a file and returns what was written to it.
template <typename Body>
std::string error_stream_of(const ScratchDir& dir, Body body) {
  const std::string path = dir.file("stderr.txt");
  // Keeps the real error stream so that it can be put back. The redirection works on descriptor 2
  // itself and so catches C libraries that write through stdio as well as direct writes.
  const int saved = ::dup(2);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, 2);
  ::close(file);
  // Must return normally: an exception would skip the lines that restore the error stream.
  body();
  ::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const auto bytes = testing::read_file(path);
  return {bytes.begin(), bytes.end()};
}

TEST(LoadImageTest, DecodersPrintNothingOnTheErrorStream) {
  ScratchDir dir;
  const SmallImages images(dir);
  // Files that make libtiff and libpng report errors and warnings.
  auto png = testing::read_file(images.png);
  // After the type, 53 bytes remain: the IEND chunk takes 12 and this chunk's CRC 4, leaving 37
  // bytes of text. They lie between 53 and 16 bytes from the end, so the byte 30 from the end,
  // changed below, is text. Should convert write its chunks differently, the test stops here and
  // does not damage some other part.
  ASSERT_EQ(std::string(png.end() - 57, png.end() - 53), "tEXt");  // the last chunk before IEND
  png[png.size() - 30] ^= 0x40;  // inside a text chunk: libpng only warns about its CRC
  write_file(dir.file("text-crc.png"), png);
  write_file(dir.file("text.png"), std::vector<std::uint8_t>(100, 'x'));
  write_file(dir.file("text.tif"), std::vector<std::uint8_t>(100, 'x'));
  const std::string tagged = dir.file("tagged.tif");  // an unknown private tag: a warning
  ASSERT_TRUE(
      testing::run_python("from PIL import Image, TiffImagePlugin\n"
                          "ifd = TiffImagePlugin.ImageFileDirectory_v2()\n"
                          "ifd[65000] = \"hello\"\n"
                          "ifd.tagtype[65000] = 2\n"
                          "Image.new(\"RGB\", (4, 3), (1, 2, 3)).save(\"" +
                          tagged + "\", tiffinfo=ifd)\n"));
  // Proves that the file does draw the warning from a tool built on libtiff. Without this, silence
  // from load_image would show nothing.
  ASSERT_TRUE(run("tiffinfo " + tagged + " 2>&1 | grep -q \"Unknown field with tag 65000\""));
  write_file(dir.file("claimed.tif"), testing::claimed_tiff(40, 40, 3));  // bad LZW data
  // The flag says whether the file loads: the two that only cause warnings must still give an
  // image.
  const std::pair<const char*, bool> files[] = {
      {"text-crc.png", true}, {"text.png", false},    {"text.tif", false},
      {"tagged.tif", true},   {"claimed.tif", false}, {"missing.tif", false},
  };
  std::vector<bool> loaded;
  const std::string printed = error_stream_of(dir, [&] {
    // Results are only collected here and checked once the error stream is back.
    for (const auto& [name, _] : files) loaded.push_back(load_image(dir.file(name)).has_value());
  });
  EXPECT_EQ(printed, "");
  for (std::size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(loaded[i], files[i].second) << files[i].first;
  }
}

}  // namespace
}  // namespace engine::primitive
