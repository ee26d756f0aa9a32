// make_thumbnail end to end: every AVIF file it makes is read back by libavif's avifdec (sizes,
// colour description, alpha item, decoded planes close to those encoded and to the sRGB frame;
// the planes are compared rather than avifdec's RGB, whose fixed-point conversion clips strong
// blues by about 12 levels); impossible sizes are
// refused with an EncodingError before anything is allocated; a stop requested before or during
// the call ends it with Cancelled, kills and reaps the encoder process before it returns, and
// changes nothing for the thumbnails that follow. The encoder process gives the bytes of an encode
// in this process; one that fails in any way is an EncodingError that says how; descriptors leak
// neither into it nor out of it.
#include "primitive/thumbnail.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>
#include <stop_token>
#include <thread>

#include "load_test_support.hpp"
#include "primitive/av1_encoder.hpp"
#include "primitive/avif_writer.hpp"
#include "primitive/thumbnail_encode.hpp"
#include "primitive/thumbnail_frame.hpp"
#include "primitive/ycbcr_planes.hpp"

namespace engine::primitive {
namespace {

using testing::ScratchDir;

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// One field of `avifdec --info`, e.g. "Resolution" -> "32x24".
std::string info_field(const std::string& info, const std::string& name) {
  std::smatch match;
  const std::regex line("\\* " + name + " *: ([^\\n]*)");
  return std::regex_search(info, match, line) ? match[1].str() : "<no " + name + ">";
}

// A smooth image with every channel varying: gradients, so that the lossy encoding stays close.
SharedImage gradient(ColorType type, std::uint64_t width, std::uint64_t height) {
  const std::size_t channels = channel_count(type);
  std::vector<std::uint8_t> data(width * height * channels);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      std::uint8_t* p = data.data() + (y * width + x) * channels;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(255 - (x + y) * 127 / (width + height));
      if (channels == 4)
        p[3] = type == ColorType::CMYK ? static_cast<std::uint8_t>(x * 60 / width) : 255;
    }
  }
  return std::make_shared<const ImageBuffer>(type, width, height, std::move(data));
}

// The RGBA gradient with alpha falling from 255 to 55 across: the colour and the alpha picture are
// both encoded, at the same time.
SharedImage translucent_gradient(std::uint64_t width, std::uint64_t height) {
  const SharedImage opaque = gradient(ColorType::RGBA, width, height);
  std::vector<std::uint8_t> data(opaque->data().begin(), opaque->data().end());
  for (std::size_t i = 3; i < data.size(); i += 4)
    data[i] = static_cast<std::uint8_t>(255 - (i / 4 % width) * 200 / width);
  return std::make_shared<const ImageBuffer>(ColorType::RGBA, width, height, std::move(data));
}

struct Decoded {
  std::string info;
  // The decoded planes as avifdec writes them to a Y4M file: Y, Cb, Cr and, with alpha, A.
  std::vector<std::vector<std::uint8_t>> planes;
};

Decoded decode(const std::vector<std::uint8_t>& avif, const ScratchDir& dir) {
  const std::string file = dir.file("thumbnail.avif");
  testing::write_file(file, avif);
  Decoded decoded;
  decoded.info = capture("avifdec --info " + file);
  EXPECT_NE(decoded.info.find("Image decoded"), std::string::npos) << decoded.info;
  if (!testing::run("avifdec " + file + " " + dir.file("decoded.y4m"))) return decoded;
  const std::vector<std::uint8_t> y4m = testing::read_file(dir.file("decoded.y4m"));
  const std::string text(y4m.begin(), y4m.end());
  const std::size_t header_end = text.find('\n');
  const std::size_t frame = text.find("FRAME\n");
  std::smatch match;
  const std::string header = text.substr(0, header_end);
  if (frame == std::string::npos ||
      !std::regex_search(header, match, std::regex(" W(\\d+) H(\\d+) .*C444(alpha)? "))) {
    ADD_FAILURE() << "unexpected Y4M header: " << header;
    return decoded;
  }
  const std::size_t plane = std::stoul(match[1].str()) * std::stoul(match[2].str());
  const std::size_t count = match[3].matched ? 4 : 3;
  if (y4m.size() != frame + 6 + count * plane) {
    ADD_FAILURE() << "Y4M size " << y4m.size();
    return decoded;
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto begin = y4m.begin() + static_cast<std::ptrdiff_t>(frame + 6 + i * plane);
    decoded.planes.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(plane));
  }
  return decoded;
}

// sRGB bytes back from limited-range BT.709 Y'CbCr, exactly (no integer shortcuts).
std::vector<std::uint8_t> to_rgb(const std::vector<std::vector<std::uint8_t>>& planes) {
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < planes[0].size(); ++i) {
    const double y = (planes[0][i] - 16.0) * 255.0 / 219.0;
    const double cb = (planes[1][i] - 128.0) * 255.0 / 224.0;
    const double cr = (planes[2][i] - 128.0) * 255.0 / 224.0;
    const double r = y + cr / 0.63500124;
    const double b = y + cb / 0.53890926;
    const double g = (y - 0.2126 * r - 0.0722 * b) / 0.7152;
    for (double v : {r, g, b})
      rgb.push_back(static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)));
  }
  return rgb;
}

// Mean and largest absolute difference per channel byte.
std::pair<double, int> difference(const std::vector<std::uint8_t>& a,
                                  const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return {1e9, 1000};
  double sum = 0;
  int largest = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int d = std::abs(int(a[i]) - int(b[i]));
    sum += d;
    largest = std::max(largest, d);
  }
  return {sum / static_cast<double>(a.size()), largest};
}

TEST(MakeThumbnailTest, AvifdecReadsSizesColourDescriptionAlphaAndPixels) {
  struct Case {
    const char* what;
    SharedImage image;
    std::uint64_t width;
    const char* resolution;
    bool alpha;
  };
  const SharedImage opaque = gradient(ColorType::RGBA, 64, 64);
  std::vector<std::uint8_t> translucent(opaque->data().begin(), opaque->data().end());
  translucent[(20 * 64 + 30) * 4 + 3] = 0;
  const std::vector<Case> cases = {
      {"RGB landscape", gradient(ColorType::RGB, 64, 48), 32, "32x24", false},
      {"CMYK portrait", gradient(ColorType::CMYK, 48, 64), 32, "24x32", false},
      {"RGBA opaque", gradient(ColorType::RGBA, 40, 40), 20, "20x20", false},
      {"RGBA with one transparent pixel",
       std::make_shared<const ImageBuffer>(ColorType::RGBA, 64, 64, translucent), 32, "32x32",
       true},
      {"upsampled, divided before multiplied", gradient(ColorType::RGB, 55, 11), 300, "300x59",
       false},
      {"one pixel", gradient(ColorType::RGB, 1, 1), 16, "16x16", false},
      // Wider than one 64-pixel superblock: cut into tiles, colour and alpha alike.
      {"RGB in tiles", gradient(ColorType::RGB, 640, 400), 200, "200x125", false},
      {"RGBA in tiles", translucent_gradient(300, 400), 150, "112x150", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto avif = make_thumbnail(c.image, c.width);
    ASSERT_TRUE(avif.has_value()) << avif.error().to_string();
    ScratchDir dir;
    const Decoded decoded = decode(*avif, dir);
    EXPECT_EQ(info_field(decoded.info, "Resolution"), c.resolution);
    EXPECT_EQ(info_field(decoded.info, "Bit Depth"), "8");
    EXPECT_EQ(info_field(decoded.info, "Format"), "YUV444");
    EXPECT_EQ(info_field(decoded.info, "Range"), "Limited");
    EXPECT_EQ(info_field(decoded.info, "Color Primaries"), "1");
    EXPECT_EQ(info_field(decoded.info, "Transfer Char."), "13");
    EXPECT_EQ(info_field(decoded.info, "Matrix Coeffs."), "1");
    EXPECT_EQ(info_field(decoded.info, "Alpha"), c.alpha ? "Not premultiplied" : "Absent");

    // The decoded planes against those the encoder was given, and the colours they stand for
    // against the sRGB frame.
    const ThumbnailSize size = thumbnail_size(c.image->width(), c.image->height(), c.width);
    auto frame = resample_to_srgb(*c.image, size);
    ASSERT_TRUE(frame.has_value());
    const YCbCrPlanes expected = to_ycbcr_planes(*frame, size.width, size.height);
    ASSERT_EQ(decoded.planes.size(), c.alpha ? 4u : 3u);
    const std::vector<std::uint8_t>* given[] = {&expected.y, &expected.cb, &expected.cr,
                                                &expected.alpha};
    for (std::size_t i = 0; i < decoded.planes.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "plane " << i);
      const auto [mean, largest] = difference(decoded.planes[i], *given[i]);
      EXPECT_LT(mean, 1.0);
      EXPECT_LE(largest, 6);
    }
    std::vector<std::uint8_t> frame_rgb;
    for (std::size_t i = 0; i < frame->size(); i += 4)
      frame_rgb.insert(frame_rgb.end(), &(*frame)[i], &(*frame)[i] + 3);
    const auto [mean, largest] = difference(to_rgb(decoded.planes), frame_rgb);
    EXPECT_LT(mean, 1.5);
    EXPECT_LE(largest, 12);
  }
}

TEST(MakeThumbnailTest, ImpossibleSizesAreEncodingErrorsNamingTheSize) {
  struct Case {
    std::uint64_t image_width, image_height, width;
    const char* error;
  };
  const std::vector<Case> cases = {
      {64, 48, 0,
       "thumbnail width of 0 pixels is outside the encoder's range of 16 to 65535 pixels"},
      {64, 48, 1,
       "thumbnail width of 1 pixels is outside the encoder's range of 16 to 65535 pixels"},
      {64, 48, 15,
       "thumbnail width of 15 pixels is outside the encoder's range of 16 to 65535 pixels"},
      {64, 48, 16,
       "thumbnail height of 12 pixels is outside the encoder's range of 16 to 65535 pixels"},
      {64, 48, std::numeric_limits<std::uint64_t>::max(),
       "thumbnail width of 18446744073709551615 pixels is outside the encoder's range of 16 to "
       "65535 pixels"},
      {1000, 10, 200,
       "thumbnail height of 2 pixels is outside the encoder's range of 16 to 65535 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto avif = make_thumbnail(gradient(ColorType::RGB, c.image_width, c.image_height), c.width);
    ASSERT_FALSE(avif.has_value());
    // The thumbnail-error event's data, as the engine worker publishes it.
    EXPECT_EQ(avif.error().to_json(),
              (nlohmann::json{{"thumbnailError", {{"EncodingError", c.error}}}}));
  }
  // 16 on a square image is the smallest thumbnail there is.
  EXPECT_TRUE(make_thumbnail(gradient(ColorType::RGB, 64, 64), 16).has_value());
}

TEST(MakeThumbnailTest, ThumbnailsBeyondTheMemoryBudgetAreRefusedBeforeAllocation) {
  const SharedImage image = gradient(ColorType::RGB, 64, 48);
  const std::uint64_t peak = thumbnail_peak_bytes(thumbnail_size(64, 48, 64), false);
  // The peak beside what is held must fit: one byte short is refused, the exact fit is made.
  auto refused = make_thumbnail(image, 64, {}, MemoryBudget{peak + 999, 1000});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format(R"x({{"runtimeError":{{"MemoryBudgetExceeded":"needs {} bytes, budget {} )x"
                        R"x((ENGINE_MEMORY_BUDGET)"}}}})x",
                        peak + 1000, peak + 999));
  EXPECT_TRUE(make_thumbnail(image, 64, {}, MemoryBudget{peak + 1000, 1000}).has_value());

  // 65,535 × 65,535 pixels: 17 GB for the frame alone, refused at once within 64 GiB.
  auto huge = make_thumbnail(gradient(ColorType::RGB, 1, 1), 65535, {},
                             MemoryBudget{std::uint64_t{64} << 30, 0});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().to_string().find("MemoryBudgetExceeded"), std::string::npos);
  EXPECT_GT(thumbnail_peak_bytes({65535, 65535}, false), std::uint64_t{65535} * 65535 * 8);
}

const EngineError kCancelled(RuntimeError::cancelled());

// Requests `source`'s stop from a thread of its own as soon as `ready()` holds (checked every
// millisecond), or at the latest when the returned thread goes out of scope.
std::jthread stop_when(std::stop_source source, std::function<bool()> ready) {
  return std::jthread([source, ready = std::move(ready)](std::stop_token own) mutable {
    while (!own.stop_requested() && !ready())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source.request_stop();
  });
}

// True once an encoder process has been started after `counts` was read.
std::function<bool()> encode_started_after(EncoderProcessCounts counts) {
  return [started = counts.started] { return encoder_process_counts().started > started; };
}

// True when `pid` is no child of this process any more: reaped, not a zombie.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(MakeThumbnailStopTest, StopRequestedBeforeTheCallIsCancelledWithNothingDone) {
  std::stop_source source;
  source.request_stop();
  const SharedImage image = gradient(ColorType::RGBA, 64, 48);
  const EncoderProcessCounts before = encoder_process_counts();
  auto avif = make_thumbnail(image, 32, source.get_token());
  ASSERT_FALSE(avif.has_value());
  EXPECT_EQ(avif.error(), kCancelled);
  EXPECT_EQ(avif.error().to_json(), (nlohmann::json{{"runtimeError", "Cancelled"}}));
  EXPECT_EQ(encoder_process_counts().started, before.started);

  // The steps before the encoder stop at their first row: nothing resampled, nothing converted.
  auto frame = resample_to_srgb(*image, {32, 24}, source.get_token());
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 32u * 24 * 4);
  EXPECT_EQ(std::count(frame->begin(), frame->end(), 0),
            static_cast<std::ptrdiff_t>(frame->size()));
  const std::vector<std::uint8_t> grey(32 * 24 * 4, 128);
  const YCbCrPlanes planes = to_ycbcr_planes(grey, 32, 24, source.get_token());
  EXPECT_EQ(planes.y, std::vector<std::uint8_t>(32 * 24, 0));
  EXPECT_EQ(planes.alpha, std::vector<std::uint8_t>(32 * 24, 0));
  EXPECT_FALSE(planes.alpha_used);
}

TEST(MakeThumbnailStopTest, LargeThumbnailStoppedFromAnotherThreadChangesNothingAfter) {
  const SharedImage image = gradient(ColorType::RGB, 4000, 3000);
  auto reference = make_thumbnail(image, 64);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();

  // Requested at once from the other thread: it arrives while the 1024 × 768 frame is resampled
  // (or before), long before an encoder could start; no encoder may start once it has.
  std::stop_source source;
  const EncoderProcessCounts before = encoder_process_counts();
  std::expected<std::vector<std::uint8_t>, EngineError> avif;
  {
    const std::jthread canceller = stop_when(source, [] { return true; });
    avif = make_thumbnail(image, 1024, source.get_token());
  }
  ASSERT_FALSE(avif.has_value());
  EXPECT_EQ(avif.error(), kCancelled);
  EXPECT_EQ(encoder_process_counts().started, before.started);

  auto again = make_thumbnail(image, 64);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *reference);
}

// Each stop here arrives while an encoder process (colour and alpha pictures on two threads) runs
// or is being started: the call returns Cancelled only once the process is killed and reaped, so
// nothing is left running, and the thumbnails that follow are the same bytes as before.
TEST(MakeThumbnailStopTest, AStoppedEncodeIsKilledAndReapedBeforeTheCallReturns) {
  const SharedImage image = translucent_gradient(512, 384);
  auto reference = make_thumbnail(image, 128);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  const EncoderProcessCounts start = encoder_process_counts();
  EXPECT_EQ(start.running, 0);
  EXPECT_TRUE(reaped(start.last_pid));

  constexpr int kStopped = 3;
  for (int i = 0; i < kStopped; ++i) {
    SCOPED_TRACE(::testing::Message() << "stopped encode " << i);
    std::stop_source source;
    const std::jthread canceller =
        stop_when(source, encode_started_after(encoder_process_counts()));
    auto avif = make_thumbnail(image, 128, source.get_token());
    ASSERT_FALSE(avif.has_value());
    EXPECT_EQ(avif.error(), kCancelled);
    const EncoderProcessCounts now = encoder_process_counts();
    EXPECT_EQ(now.running, 0);
    EXPECT_TRUE(reaped(now.last_pid)) << now.last_pid;
  }
  const EncoderProcessCounts stopped = encoder_process_counts();
  EXPECT_EQ(stopped.started, start.started + kStopped);
  EXPECT_EQ(stopped.stopped, start.stopped + kStopped);

  auto again = make_thumbnail(image, 128);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *reference);
  const EncoderProcessCounts end = encoder_process_counts();
  EXPECT_EQ(end.started, start.started + kStopped + 1);
  EXPECT_EQ(end.stopped, stopped.stopped);
  EXPECT_EQ(end.running, 0);
}

// The encoder process gives the very bytes that rav1e gives in this process: the same settings,
// the same pictures, the same AVIF file.
TEST(MakeThumbnailEncoderProcessTest, PicturesAreTheBytesOfAnEncodeInThisProcess) {
  for (const SharedImage& image :
       {gradient(ColorType::RGB, 640, 400), translucent_gradient(300, 400)}) {
    const ThumbnailSize size = thumbnail_size(image->width(), image->height(), 96);
    auto frame = resample_to_srgb(*image, size);
    ASSERT_TRUE(frame.has_value());
    const YCbCrPlanes planes = to_ycbcr_planes(*frame, size.width, size.height);
    auto color = encode_color_av1(planes);
    ASSERT_TRUE(color.has_value()) << color.error().text;
    std::optional<Av1Image> alpha;
    if (planes.alpha_used) {
      auto encoded = encode_alpha_av1(planes);
      ASSERT_TRUE(encoded.has_value()) << encoded.error().text;
      alpha = std::move(*encoded);
    }
    SCOPED_TRACE(planes.alpha_used ? "with alpha" : "without alpha");
    auto pictures = encode_thumbnail_pictures(planes, {});
    ASSERT_TRUE(pictures.has_value()) << pictures.error().to_string();
    EXPECT_EQ(pictures->color.config, color->config);
    EXPECT_EQ(pictures->color.data, color->data);
    ASSERT_EQ(pictures->alpha.has_value(), alpha.has_value());
    if (alpha) {
      EXPECT_EQ(pictures->alpha->config, alpha->config);
      EXPECT_EQ(pictures->alpha->data, alpha->data);
    }
    auto avif = make_thumbnail(image, 96);
    ASSERT_TRUE(avif.has_value()) << avif.error().to_string();
    EXPECT_EQ(*avif,
              write_avif(*color, alpha ? &*alpha : nullptr, static_cast<std::uint32_t>(size.width),
                         static_cast<std::uint32_t>(size.height), 8));
  }
}

// An encoder process that does not do its work is an EncodingError that says what it did, and
// is reaped: one that dies, exits with a failure, writes garbage or far too much, or cannot be
// started at all.
TEST(MakeThumbnailEncoderProcessTest, AFailedEncoderProcessIsAnEncodingErrorSayingWhatHappened) {
  const std::vector<std::uint8_t> grey(32 * 32 * 4, 128);
  const YCbCrPlanes planes = to_ycbcr_planes(grey, 32, 32);
  struct Case {
    const char* what;
    EncoderCommand command;
    const char* error;
  };
  const auto shell = [](const char* script) {
    return EncoderCommand{"/bin/sh", {"sh", "-c", script}};
  };
  const std::vector<Case> cases = {
      {"killed by a signal", shell("cat >/dev/null; kill -SEGV $$"),
       "the thumbnail encoder process was killed by signal 11 (Segmentation fault)"},
      {"exits with a failure", shell("exit 3"),
       "the thumbnail encoder process exited with status 3"},
      {"writes nothing", shell("cat >/dev/null"),
       "the thumbnail encoder process wrote a reply that cannot be read: it does not start with "
       "ENGTHR01 (0 bytes)"},
      {"writes garbage", shell("printf 'ENGTHR01garbage'"),
       "the thumbnail encoder process wrote a reply that cannot be read: no status"},
      {"writes far too much", shell("head -c 50000000 /dev/zero"),
       "the thumbnail encoder process wrote more than the 1056768 bytes a reply can take; it was "
       "killed"},
      {"cannot be started", EncoderCommand{"/nonexistent/engine", {"engine"}},
       "the thumbnail encoder process: cannot start /nonexistent/engine: No such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pictures = encode_thumbnail_pictures(planes, {}, c.command);
    ASSERT_FALSE(pictures.has_value());
    EXPECT_EQ(pictures.error().to_json(),
              (nlohmann::json{{"thumbnailError", {{"EncodingError", c.error}}}}));
    EXPECT_EQ(encoder_process_counts().running, 0);
    EXPECT_TRUE(reaped(encoder_process_counts().last_pid));
  }
}

// The encoder process killed by someone else than its caller (the kernel's out-of-memory killer,
// an operator) is a thumbnail error, not a cancel, and the next thumbnail is made as before.
TEST(MakeThumbnailEncoderProcessTest, AnEncoderKilledFromOutsideIsAnEncodingError) {
  const SharedImage image = translucent_gradient(512, 384);
  auto reference = make_thumbnail(image, 128);
  ASSERT_TRUE(reference.has_value()) << reference.error().to_string();
  const EncoderProcessCounts before = encoder_process_counts();
  std::jthread killer([&](std::stop_token own) {
    while (!own.stop_requested() && encoder_process_counts().last_pid == before.last_pid)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(encoder_process_counts().last_pid, SIGKILL);
  });
  auto avif = make_thumbnail(image, 128);
  killer.join();
  ASSERT_FALSE(avif.has_value());
  EXPECT_EQ(
      avif.error().to_json(),
      (nlohmann::json{
          {"thumbnailError",
           {{"EncodingError", "the thumbnail encoder process was killed by signal 9 (Killed)"}}}}));
  EXPECT_EQ(encoder_process_counts().stopped, before.stopped);
  auto again = make_thumbnail(image, 128);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, *reference);
}

// The encoder process holds only its input, output and error stream of this process's
// descriptors (here one opened without close-on-exec), and a program that this process starts
// while an encode runs gets none of the encode's descriptors.
TEST(MakeThumbnailEncoderProcessTest, DescriptorsDoNotLeakIntoOrOutOfTheEncoderProcess) {
  ScratchDir dir;
  const std::string listing = dir.file("fds.txt");
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(inherited, 0);
  const std::vector<std::uint8_t> grey(32 * 32 * 4, 128);
  auto pictures = encode_thumbnail_pictures(
      to_ycbcr_planes(grey, 32, 32), {},
      EncoderCommand{"/bin/sh", {"sh", "-c", "exec ls /proc/self/fd > " + listing}});
  ::close(inherited);
  ASSERT_FALSE(pictures.has_value());
  const std::vector<std::uint8_t> bytes = testing::read_file(listing);
  // 3 is the directory that ls reads.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0\n1\n2\n3\n");

  // While a real encode runs, another child lists its descriptors: the same as a child started
  // when no encode runs, nothing of the encode's (the planes' memory file, the reply's pipe).
  const auto descriptors = [] {
    const std::string listing = capture("ls -l /proc/self/fd/");
    return std::pair{std::count(listing.begin(), listing.end(), '>'), listing};
  };
  const auto [alone, alone_listing] = descriptors();
  const SharedImage image = translucent_gradient(512, 384);
  const EncoderProcessCounts before = encoder_process_counts();
  std::pair<std::ptrdiff_t, std::string> during;
  std::jthread lister([&](std::stop_token own) {
    while (!own.stop_requested() && encoder_process_counts().last_pid == before.last_pid)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    during = descriptors();
  });
  auto avif = make_thumbnail(image, 128);
  lister.join();
  ASSERT_TRUE(avif.has_value()) << avif.error().to_string();
  EXPECT_EQ(during.first, alone) << during.second << "\nwithout an encode:\n" << alone_listing;
  EXPECT_EQ(during.second.find("engine-thumbnail-planes"), std::string::npos) << during.second;
}

}  // namespace
}  // namespace engine::primitive
