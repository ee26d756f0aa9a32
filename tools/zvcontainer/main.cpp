// zvcontainer: looks inside the container files that the daemon writes.
//
//   zvcontainer list CONTAINER               entries, frame offsets and sizes, ratios
//   zvcontainer verify CONTAINER             every check of the format and of the job's files
//   zvcontainer extract CONTAINER DIR        metadata.json and H0.bmp to H3.bmp into DIR
//                  [--split]                 each swath's image as a BMP file of its own
//   zvcontainer preview CONTAINER OUT.png    the print as it will come out, as a PNG picture
//                  [--voffset N] [--size N] [--profile FILE] [--inks]
//
// Exit status: 0 success, 1 a container that cannot be read or fails verification, 2 usage.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"
#include "lib/base/version.hpp"
#include "zorvane_container/file_io.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/head_images.hpp"
#include "zvcontainer/metadata_reader.hpp"
#include "zvcontainer/preview.hpp"
#include "zvcontainer/soft_proof.hpp"
#include "zvcontainer/verify.hpp"

namespace {

using namespace zvcontainer;
using zorvane::JobMetadata;
namespace fs = std::filesystem;

// Exit statuses.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
// Returned for command lines that do not parse, in place of the exit code CLI11 would choose.
constexpr int kUsageError = 2;

// Returns the exit status so that a command can print and leave in one statement. The explicit
// length is needed because a string_view need not end in a null character.
int failure(const fs::path& path, std::string_view message) {
  std::fprintf(stderr, "zvcontainer: %s: %.*s\n", path.c_str(), static_cast<int>(message.size()),
               message.data());
  return kFailure;
}

// Hands the source over as its base type, owned by the caller, which is the form Container::open
// and verify() are given.
std::expected<std::unique_ptr<const ByteSource>, std::string> open_source(const fs::path& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<const ByteSource>(std::move(*file));
}

// Flattens a ReadError to text, so callers handle one kind of error whether the file or its format
// is at fault.
std::expected<Container, std::string> open_container(const fs::path& path) {
  auto source = open_source(path);
  if (!source) return std::unexpected(source.error());
  auto container = Container::open(std::move(*source));
  if (!container) return std::unexpected(container.error().to_string());
  return std::move(*container);
}

// Restores every entry in full, because the content size it prints is the count that decoding
// returns. The time taken therefore grows with the content, not with the number of entries.
int list(const fs::path& path) {
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  std::printf("%-16s %12s %12s %14s %8s\n", "entry", "offset", "frame bytes", "content bytes",
              "ratio");
  int status = kSuccess;
  for (const ContainerEntryInfo& entry : container->entries()) {
    // The sink drops each piece and returns success, which keeps the decoding going to the end.
    auto size = container->decode(
        entry, [](std::span<const std::byte>) -> std::expected<void, ReadError> { return {}; });
    // An unreadable entry still gets its row, with the offset and length from its frame layout,
    // and the listing goes on. The failure shows in the exit status at the end.
    if (!size) {
      std::printf("%-16s %12llu %12llu %14s %8s\n", entry.name.c_str(),
                  static_cast<unsigned long long>(entry.frame.offset),
                  static_cast<unsigned long long>(entry.frame.length), "unreadable", "-");
      std::fprintf(stderr, "zvcontainer: %s: %s\n", path.c_str(), size.error().to_string().c_str());
      status = kFailure;
      continue;
    }
    // Frame size over content size, so smaller means better compressed: 250000 bytes holding
    // 1000000 print as 25.0%. Empty content prints a dash, as there is nothing to divide by.
    const std::string ratio =
        *size == 0 ? std::string("-")
                   : fmt::format("{:.1f}%", 100.0 * static_cast<double>(entry.frame.length) /
                                                static_cast<double>(*size));
    std::printf("%-16s %12llu %12llu %14llu %8s\n", entry.name.c_str(),
                static_cast<unsigned long long>(entry.frame.offset),
                static_cast<unsigned long long>(entry.frame.length),
                static_cast<unsigned long long>(*size), ratio.c_str());
  }
  // The index is taken to run to the end of the file, so its length is a difference: in a file of
  // 10000 bytes with the index at byte 9800 it is 200.
  std::printf(
      "marker at byte %llu, index of %llu bytes at byte %llu, file of %llu bytes\n",
      static_cast<unsigned long long>(container->marker_offset()),
      static_cast<unsigned long long>(container->source().size() - container->index_offset()),
      static_cast<unsigned long long>(container->index_offset()),
      static_cast<unsigned long long>(container->source().size()));
  return status;
}

// Opens only the source, not a Container, so a file that open_container would refuse still reaches
// verify() and gets a report. The failure() path is left for files that cannot be opened at all.
int verify_file(const fs::path& path) {
  auto source = open_source(path);
  if (!source) return failure(path, source.error());
  const VerifyReport report = verify(std::move(*source));
  for (const Finding& finding : report.findings) {
    std::printf("%-4s %s: %s\n", finding.ok ? "ok" : "FAIL", finding.subject.c_str(),
                finding.text.c_str());
  }
  std::printf("%s: %s\n", path.c_str(), report.ok() ? "valid" : "NOT valid");
  return report.ok() ? kSuccess : kFailure;
}

// A name that stays inside the target directory.
bool plain_file_name(std::string_view name) {
  // The names come from the container and are later joined to the target directory, where a slash
  // could lead out of it or, at the front, replace it. The explicit length 2 keeps the null
  // character in the search set; without it the literal would end at the slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// Writes a head file's images, which follow one another in its content, each to a file of its
// own: H0.bmp's image s becomes H0_swath000.bmp, H0_swath001.bmp, ... in `dir`.
class SwathFileWriter {
 public:
  // `image_size` must not be 0, since write() advances by at most that many bytes a turn.
  SwathFileWriter(fs::path dir, std::string_view entry, std::uint64_t image_size)
      : dir_(std::move(dir)), stem_(fs::path(entry).stem().string()), image_size_(image_size) {}

  // Pieces need not line up with images. With images of 100 bytes and two pieces of 150, the first
  // fills swath000 and puts 50 bytes in swath001; the second completes swath001 and fills
  // swath002.
  std::expected<void, std::string> write(std::span<const std::byte> piece) {
    while (!piece.empty()) {
      // A file is opened only once there is a byte for it, so content that ends on an image
      // boundary leaves no empty file behind.
      if (!fd_) {
        // The number is the count of files so far, so the first is 000. The path is recorded
        // before the open because error_text() names the last one recorded.
        written_.push_back(dir_ / fmt::format("{}_swath{:03}.bmp", stem_, written_.size()));
        fd_ = engine::UniqueFd(
            ::open(written_.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_) return std::unexpected(error_text(engine::os_error_text(errno)));
      }
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), image_size_ - in_image_));
      if (auto done = zorvane::write_all(fd_.get(), piece.first(take)); !done) {
        return std::unexpected(error_text(done.error().text));
      }
      in_image_ += take;
      piece = piece.subspan(take);
      if (in_image_ == image_size_) {
        // Closed explicitly because some write errors only show up at close. The next byte, if
        // there is one, then opens the next file.
        if (fd_.close() != 0) return std::unexpected(error_text(engine::os_error_text(errno)));
        in_image_ = 0;
      }
    }
    return {};
  }

  const std::vector<fs::path>& written() const { return written_; }

  // Takes the files away again, after a failure.
  void remove_all() {
    // Lets go of a file still open before the removals. Removal errors are ignored, so one
    // stubborn file does not keep the others from being removed.
    fd_ = engine::UniqueFd();
    std::error_code ec;
    for (const fs::path& file : written_) fs::remove(file, ec);
    written_.clear();
  }

 private:
  // Needs at least one recorded path; write() calls it only after adding one.
  std::string error_text(const std::string& reason) const {
    return fmt::format("writing {}: {}", written_.back().string(), reason);
  }

  fs::path dir_;
  std::string stem_;
  std::uint64_t image_size_;
  engine::UniqueFd fd_;
  // Bytes already in the open file. Below image_size_ between turns, because a full image resets
  // it to 0.
  std::uint64_t in_image_ = 0;
  // In image order, so a path's index is its swath number.
  std::vector<fs::path> written_;
};

// Restores head file `entry` as one BMP file per swath, checking each image as it passes.
std::expected<void, std::string> extract_split(const Container& container,
                                               const ContainerEntryInfo& entry,
                                               const JobMetadata& metadata, const fs::path& dir) {
  HeadImages images(entry.name, metadata.height, {});
  SwathFileWriter files(dir, entry.name, images.image_size());
  auto size = container.decode(
      entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
        // The check comes before the write, so a piece that fails it never reaches the disk.
        if (auto checked = images.feed(piece); !checked) return checked;
        if (auto written = files.write(piece); !written) {
          // The sink can only fail with a ReadError, so a disk error is wrapped in one and comes
          // back out through decode().
          return std::unexpected(ReadError::in_entry(entry.name, std::nullopt, written.error()));
        }
        return {};
      });
  // finish() runs only after a complete decoding and supplies the image count; otherwise the
  // decoding error is carried on. The branch below thus handles bad data, failed writes and a
  // failed finish alike.
  std::expected<std::uint64_t, ReadError> count =
      size ? images.finish() : std::unexpected(size.error());
  if (!count) {
    files.remove_all();  // no half-restored image is left behind
    return std::unexpected(count.error().to_string());
  }
  // With no images no file was opened, and front() and back() must not be called on the empty
  // list.
  if (*count == 0) {
    std::printf("%s: no images\n", entry.name.c_str());
  } else {
    std::printf("%s to %s (%llu images of %llu bytes)\n", files.written().front().c_str(),
                files.written().back().c_str(), static_cast<unsigned long long>(*count),
                static_cast<unsigned long long>(images.image_size()));
  }
  return {};
}

// Writes the entries in container order and stops at the first failure. That entry's own output is
// removed, while files finished for earlier entries stay.
int extract(const fs::path& path, const fs::path& dir, bool split) {
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  // All names are checked before anything is created, so one bad name means that nothing is
  // written, not even the directory.
  for (const ContainerEntryInfo& entry : container->entries()) {
    if (!plain_file_name(entry.name)) {
      return failure(path, fmt::format("byte {}: entry name \"{}\" is not a plain file name; "
                                       "nothing is written outside {}",
                                       entry.record_offset, entry.name, dir.string()));
    }
  }
  // Splitting needs the image height, which metadata.json states.
  std::optional<JobMetadata> metadata;
  if (split) {
    // Read ahead of create_directories, so unusable metadata leaves the disk untouched.
    auto text = container->read_text(kMetadataEntry, kMetadataLimit);
    if (!text) return failure(path, text.error().to_string());
    auto read = read_job_metadata(*text);
    if (!read) return failure(path, read.error().to_string());
    metadata = std::move(*read);
  }
  std::error_code ec;
  // A directory that already exists is not an error.
  fs::create_directories(dir, ec);
  if (ec) return failure(dir, ec.message());
  for (const ContainerEntryInfo& entry : container->entries()) {
    // `metadata` is set only with --split, so it doubles as the switch. Entries that are not head
    // files, such as metadata.json, are still copied whole below.
    if (metadata && std::ranges::find(kHeadFileOfInk, entry.name) != kHeadFileOfInk.end()) {
      if (auto done = extract_split(*container, entry, *metadata, dir); !done) {
        return failure(path, done.error());
      }
      continue;
    }
    const fs::path target = dir / entry.name;
    // An existing file of that name is overwritten.
    engine::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return failure(target, engine::os_error_text(errno));
    auto size = container->decode(
        entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
          if (auto written = zorvane::write_all(fd.get(), piece); !written) {
            return std::unexpected(ReadError::in_entry(
                entry.name, std::nullopt,
                fmt::format("writing {}: {}", target.string(), written.error().text)));
          }
          return {};
        });
    // Closed by hand to catch errors that surface only then, and only after a good decoding, so
    // that an earlier error is not replaced by a later one.
    if (size && fd.close() != 0) {
      size = std::unexpected(ReadError::in_entry(
          entry.name, std::nullopt,
          fmt::format("writing {}: {}", target.string(), engine::os_error_text(errno))));
    }
    // Decoding, write and close errors all end here, so the partial file is removed in one place.
    if (!size) {
      fs::remove(target, ec);  // no half-restored file is left behind
      return failure(path, size.error().to_string());
    }
    std::printf("%s (%llu bytes)\n", target.c_str(), static_cast<unsigned long long>(*size));
  }
  return kSuccess;
}

// Sizes the buffer from the file system first, so the path must name a regular file whose size is
// known up front.
std::expected<std::vector<std::uint8_t>, std::string> read_profile(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::FILE* raw = std::fopen(path.c_str(), "rb");
  if (raw == nullptr) return std::unexpected(engine::os_error_text(errno));
  // Closes the file on each way out from here on.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(raw, &std::fclose);
  // A short count means a read error or a file that shrank after its size was taken; both are
  // refused, so no partly filled buffer is returned.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return std::unexpected("could not read the whole file");
  }
  return bytes;
}

struct PreviewArgs {
  std::string container;
  std::string out;
  // Empty when the option is not given, which preview() must tell apart from an explicit 0.
  std::optional<std::int32_t> voffset;
  // Taken from PreviewOptions so that the default has one home; the help text shows this value.
  std::uint32_t size = PreviewOptions{}.max_size;
  std::string profile;
  bool inks = false;
};

// Prepares the proof before opening the container, so a bad profile is reported before any job
// data is read.
int preview(const PreviewArgs& args) {
  // Declared at this level because the options hold a plain pointer to it, so it has to outlive
  // the rendering.
  std::optional<SoftProof> proof;
  if (!args.inks) {
    // Stays empty without --profile, and create() then works with the stored profile.
    std::vector<std::uint8_t> profile;
    if (!args.profile.empty()) {
      auto bytes = read_profile(args.profile);
      if (!bytes) return failure(args.profile, bytes.error());
      profile = std::move(*bytes);
    }
    auto made = SoftProof::create(profile);
    if (!made) {
      return args.profile.empty() ? failure("the stored CMYK profile", made.error())
                                  : failure(args.profile, made.error());
    }
    proof = std::move(*made);
  }
  const fs::path path(args.container);
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  // A null proof asks for the plain ink picture, and a missing offset becomes 0.
  const PreviewOptions options{.voffset = args.voffset.value_or(0),
                               .max_size = args.size,
                               .proof = proof ? &*proof : nullptr};
  auto picture = render_preview(*container, options);
  if (!picture) return failure(path, picture.error().to_string());
  // The picture is still written, with the offset taken as 0. Giving --voffset 0 yields the same
  // picture without the warning, as the user has then confirmed the value.
  if (picture->bidirectional && !args.voffset) {
    std::fprintf(stderr,
                 "zvcontainer: warning: %s is a bidirectional job, whose preview needs the "
                 "vertical offset it was processed with; without --voffset it is taken as 0, "
                 "which smears the picture unless the job used 0\n",
                 path.c_str());
  }
  const fs::path out(args.out);
  if (auto written = write_png(out, *picture); !written) return failure(out, written.error());
  std::printf("%s: %u x %u pixels showing %llu x %llu dots, %llu dots drawn\n", out.c_str(),
              picture->width, picture->height, static_cast<unsigned long long>(picture->job_width),
              static_cast<unsigned long long>(picture->raster_height),
              static_cast<unsigned long long>(picture->dots));
  // Only a warning: the picture has been written by now and the exit status stays 0.
  if (picture->stray_dots != 0) {
    std::printf(
        "warning: %llu dots lie where the job's geometry prints nothing (a wrong "
        "--voffset?) and are not drawn\n",
        static_cast<unsigned long long>(picture->stray_dots));
  }
  return kSuccess;
}

constexpr const char* kExitStatus =
    "Exit status: 0 success, 1 a container that cannot be read or fails verification (or a "
    "file that cannot be written), 2 usage.";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("zvcontainer: looks inside the container files that the daemon writes.",
               "zvcontainer");
  app.set_version_flag("--version", std::string("zvcontainer ") + engine::kEngineVersion);
  // Exactly one subcommand must be given, which the dispatch at the end of main relies on.
  app.require_subcommand(1);
  app.footer(kExitStatus);

  // Shared by list, verify and extract; only one of them can run, so the bindings do not clash.
  std::string container;
  std::string dir;
  bool split = false;
  CLI::App* list_command = app.add_subcommand("list", "entries, frame offsets and sizes, ratios");
  list_command->add_option("CONTAINER", container, "the container file")->required();
  CLI::App* verify_command =
      app.add_subcommand("verify", "every check of the format and of the job's files");
  verify_command->add_option("CONTAINER", container, "the container file")->required();
  CLI::App* extract_command =
      app.add_subcommand("extract", "metadata.json and H0.bmp to H3.bmp into DIR");
  extract_command->add_option("CONTAINER", container, "the container file")->required();
  extract_command->add_option("DIR", dir, "the directory to write (made if missing)")->required();
  extract_command->add_flag(
      "--split", split,
      "write each swath's image as a BMP file of its own (H0_swath000.bmp, ...) in place of the "
      "head files, which hold the images back to back");

  PreviewArgs preview_args;
  CLI::App* preview_command = app.add_subcommand(
      "preview",
      "the print as it will come out, as a PNG picture: a soft proof of the inks through the "
      "CMYK profile");
  preview_command->add_option("CONTAINER", preview_args.container, "the container file")
      ->required();
  preview_command->add_option("OUT.png", preview_args.out, "the picture to write")->required();
  preview_command
      ->add_option("--voffset", preview_args.voffset,
                   "the job's vertical offset (bidirectional jobs; metadata.json lacks it)")
      ->type_name("N");
  // Accepts 1 to 1048576. The blank description keeps the range check's own text out of the help.
  preview_command->add_option("--size", preview_args.size, "longest side of the preview in pixels")
      ->check(CLI::Range(1u, 1u << 20).description(""))
      ->type_name("N")
      ->capture_default_str();
  CLI::Option* inks = preview_command->add_flag(
      "--inks", preview_args.inks,
      "draw the plain ink picture (ideal cyan, magenta, yellow and black on white) in place of "
      "the soft proof");
  // Cannot be combined with --inks, which draws without any profile; giving both is a usage error.
  preview_command
      ->add_option("--profile", preview_args.profile,
                   "the job's CMYK output profile, for a job that used its own (default: the "
                   "stored eciCMYK profile)")
      ->type_name("FILE")
      ->excludes(inks);

  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must come before the general one or they would end as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, and where the whole usage is.
    std::string help = "zvcontainer --help";
    // After parsing, this list holds the subcommands that were recognised, so a mistake in
    // extract's arguments points to "zvcontainer extract --help". If none was recognised, the
    // general help is named.
    for (const CLI::App* command : app.get_subcommands()) {
      help = fmt::format("zvcontainer {} --help", command->get_name());
    }
    std::fprintf(stderr, "zvcontainer: %s (see %s)\n", e.what(), help.c_str());
    return kUsageError;
  }
  if (list_command->parsed()) return list(container);
  if (verify_command->parsed()) return verify_file(container);
  if (extract_command->parsed()) return extract(container, dir, split);
  // Neither list, verify nor extract was parsed, and one subcommand is required, so this is
  // preview.
  return preview(preview_args);
}
