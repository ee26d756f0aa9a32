// The preflight: which output paths a job is refused for before any work (and that the refusal
// names the path), and the space estimate, which must stay a lower bound of what a job writes.

#include "velmora/preflight.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/base/unique_fd.hpp"
#include "test_support.hpp"

namespace engine::velmora {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Job> job_writing(const std::string& output_path, std::int32_t c_offset = 0,
                                       std::uint64_t image_height = 100) {
  ProcessImage request = testing::print_request(output_path, 370, 1);
  request.parameters.offsets.cyan = c_offset;
  auto job = Job::create(std::move(request), 300, image_height);
  EXPECT_TRUE(job.has_value());
  return *job;
}

// The refusal text, or "accepted".
template <class T>
std::string outcome(const std::expected<T, EngineError>& checked) {
  if (checked) return "accepted";
  const auto* runtime = std::get_if<RuntimeError>(&checked.error().value());
  if (runtime == nullptr || runtime->kind != RuntimeError::Kind::IoError) {
    return "not an IoError: " + checked.error().to_string();
  }
  return runtime->text;
}

TEST(Preflight, RefusesOutputPathsThatCannotTakeTheContainer) {
  const test::TempDir dir;
  const std::string image = dir.file("photo.png");
  std::ofstream(image) << "the loaded image";
  const std::string link = dir.file("photo-link.png");
  ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
  std::ofstream(dir / "earlier.zvc") << "an earlier container";
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const UniqueFd socket_fd(unix_socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.file("socket");
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const auto loaded = FileIdentity::of(image);
  ASSERT_TRUE(loaded);

  struct Case {
    std::string output;
    std::string expected;
  } cases[] = {
      {dir.file("new.zvc"), "accepted"},
      {dir.file("earlier.zvc"), "accepted"},
      {dir.file("missing/out.zvc"),
       dir.file("missing/out.zvc") + ": the directory " + dir.file("missing") + " does not exist"},
      {dir.file("earlier.zvc/out.zvc"),
       dir.file("earlier.zvc/out.zvc") + ": " + dir.file("earlier.zvc") + " is not a directory"},
      {dir.file("folder"), dir.file("folder") + ": is a directory, not a file"},
      {dir.file("folder/"), dir.file("folder/") + ": names no file"},
      {"", ": names no file"},
      {dir.file("fifo"), dir.file("fifo") + ": is a FIFO, not a regular file"},
      {"/dev/null", "/dev/null: is a device, not a regular file"},
      {socket_path, socket_path + ": is a socket, not a regular file"},
      {image, image + ": is the loaded image's file; the container would replace the image"},
      {link, link + ": is the loaded image's file; the container would replace the image"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(preflight(*job_writing(c.output), loaded, dir.path())), c.expected)
        << c.output;
  }
  // With no image file known (the image was loaded from a path that has gone), nothing matches.
  EXPECT_EQ(outcome(preflight(*job_writing(image), std::nullopt, dir.path())), "accepted");
}

TEST(Preflight, RefusesOnlyJobsWhoseLeastOutputExceedsTheFreeSpace) {
  const test::TempDir dir;
  const std::string output = dir.file("out.zvc");
  // Ink offsets of 2^31 − 1 dots: some 16.7 million swaths, over a terabyte of head files.
  auto huge = job_writing(output, 2'147'483'647, 10'000);
  const SpaceNeeds needs = space_needs(*huge);
  const std::uint64_t free = fs::space(dir.path()).available;
  ASSERT_GT(needs.scratch, free) << "the file system is larger than this test expects";

  const std::string text = outcome(preflight(*huge, std::nullopt, dir.path()));
  EXPECT_TRUE(text.starts_with(dir.path().string() + ": the job needs at least ")) << text;
  EXPECT_NE(text.find(std::to_string(needs.scratch + needs.output)), std::string::npos) << text;
  EXPECT_NE(text.find(" are free"), std::string::npos) << text;

  // A small job passes. Its head files are one 62-byte header and 64 bytes per row for each
  // swath; they are never written to scratch, which holds only their four frames, as the
  // container does: each counted at LZ4's best ratio, one byte per 255.
  auto small = job_writing(output);
  EXPECT_EQ(outcome(preflight(*small, std::nullopt, dir.path())), "accepted");
  const SpaceNeeds small_needs = space_needs(*small);
  const std::uint64_t swaths = small->blueprint()->swath_count();
  const std::uint64_t head = swaths * (62 + 64 * small->blueprint()->height());
  EXPECT_EQ(small->head_file_bytes(), head);
  EXPECT_EQ(small_needs.scratch, 4 * (head / 255));
  EXPECT_EQ(small_needs.output, 4 * (head / 255));
}

}  // namespace
}  // namespace engine::velmora
