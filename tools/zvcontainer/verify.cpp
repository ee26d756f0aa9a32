#include "zvcontainer/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "lib/base/print_constants.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/head_images.hpp"
#include "zvcontainer/job_geometry.hpp"
#include "zvcontainer/metadata_reader.hpp"

namespace zvcontainer {
namespace {

constexpr std::array<std::string_view, 5> kJobEntries = {"metadata.json", "H0.bmp", "H1.bmp",
                                                         "H2.bmp", "H3.bmp"};
constexpr std::array<std::string_view, engine::kInkCount> kInkNames = {"cyan", "magenta", "yellow",
                                                                       "black"};

std::string ratio(std::uint64_t frame, std::uint64_t content) {
  if (content == 0) return "empty";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(frame) / static_cast<double>(content));
}

std::string passes(const zorvane::JobMetadata& m) {
  return fmt::format("{} pass{}", m.pass_count, m.pass_count == 1 ? "" : "es");
}

std::string swaths(const zorvane::JobMetadata& m) {
  return fmt::format("{} swath{}", m.swath_count, m.swath_count == 1 ? "" : "s");
}

// Counts restored bytes against the limit shared by all entries.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : left_(limit) {}
  std::expected<void, ReadError> take(std::string_view entry, std::uint64_t bytes) {
    if (bytes > left_) {
      return std::unexpected(ReadError::in_entry(std::string(entry), std::nullopt,
                                                 "restored content exceeds the limit"));
    }
    left_ -= bytes;
    return {};
  }

 private:
  std::uint64_t left_;
};

// Dots per image of one head file, with the reader that checks its images.
struct HeadCheck {
  std::vector<std::uint64_t> dots;  // per image
  std::optional<HeadImages> images;
};

// What the checks share as they run in order: the container once open, what metadata.json
// states once read, the restored-bytes budget, and the findings so far.
struct Verification {
  Verification(std::unique_ptr<const ByteSource> bytes, const VerifyLimits& limits_in)
      : source(std::move(bytes)), limits(limits_in), budget(limits_in.restored_bytes) {}

  void pass(std::string subject, std::string text) {
    report.findings.push_back({true, std::move(subject), std::move(text)});
  }
  void fail(std::string subject, std::string text) {
    report.findings.push_back({false, std::move(subject), std::move(text)});
  }
  void fail_at(std::string subject, const ReadError& error) {
    // Faults inside an entry are told without its name when the subject already names it.
    std::string text = !error.entry.empty() && subject.starts_with(error.entry)
                           ? error.to_string_in_entry()
                           : error.to_string();
    fail(std::move(subject), std::move(text));
  }

  std::unique_ptr<const ByteSource> source;  // until the container is opened
  const VerifyLimits& limits;
  Budget budget;
  std::optional<Container> container;
  std::optional<zorvane::JobMetadata> metadata;
  VerifyReport report;
};

// A check either lets the next ones run or ends the verification.
enum class Next { kGoOn, kStop };
using Check = Next (*)(Verification&);

// The header, the frames from byte 17, the marker and the index; nothing else can be checked
// without them.
Next check_container(Verification& v) {
  auto opened = Container::open(std::move(v.source));
  if (!opened) {
    v.fail_at("container", opened.error());
    return Next::kStop;
  }
  v.container.emplace(std::move(*opened));
  const Container& container = *v.container;
  v.pass("container",
         fmt::format("header \"zvcontainer 0.3.0\", {} LZ4 frames from byte 17 to byte {}, marker "
                     "\"zorvane\" there, index of {} bytes naming every frame once",
                     container.entries().size(), container.marker_offset(),
                     container.source().size() - container.index_offset()));
  return Next::kGoOn;
}

// The entries of a job, in their order.
Next check_entry_names(Verification& v) {
  std::vector<std::string_view> names;
  for (const ContainerEntryInfo& entry : v.container->entries()) names.push_back(entry.name);
  if (!std::ranges::equal(names, kJobEntries)) {
    v.fail("entries", fmt::format("expected metadata.json, H0.bmp, H1.bmp, H2.bmp, H3.bmp in this "
                                  "order, found {}",
                                  names.empty() ? std::string("none")
                                                : fmt::format("{}", fmt::join(names, ", "))));
  } else {
    v.pass("entries", "metadata.json, H0.bmp, H1.bmp, H2.bmp, H3.bmp");
  }
  return Next::kGoOn;
}

// metadata.json, when there is one; the head files are read against it.
Next check_metadata(Verification& v) {
  const Container& container = *v.container;
  if (!container.find(kMetadataEntry)) return Next::kGoOn;
  auto text = container.read_text(kMetadataEntry,
                                  std::min(v.limits.metadata_bytes, v.limits.restored_bytes));
  if (text) {
    if (auto taken = v.budget.take(kMetadataEntry, text->size()); !taken) {
      text = std::unexpected(taken.error());
    }
  }
  auto parsed = text
                    ? read_job_metadata(*text)
                    : std::expected<zorvane::JobMetadata, ReadError>(std::unexpected(text.error()));
  if (!parsed) {
    v.fail_at("metadata.json", parsed.error());
    return Next::kGoOn;
  }
  const zorvane::JobMetadata& m = v.metadata.emplace(std::move(*parsed));
  v.pass("metadata.json",
         fmt::format("job {} (\"{}\"): {} x {} dots, {} x {} dpi, {}, {}, {}", m.uuid, m.filename,
                     m.width, m.height, m.x_dpi, m.y_dpi, passes(m),
                     m.bidirectional ? "bidirectional" : "unidirectional", swaths(m)));
  return Next::kGoOn;
}

// The job geometry that metadata.json states, laid out by the pipeline's own blueprint.
Next check_geometry(Verification& v) {
  if (!v.metadata) return Next::kGoOn;
  const zorvane::JobMetadata& m = *v.metadata;
  auto geometry = JobGeometry::from(m, 0);
  if (!geometry) {
    v.fail_at("geometry", geometry.error());
  } else {
    v.pass("geometry",
           fmt::format("{} for a job {} dots wide in {}, segments of {} nozzles", swaths(m),
                       m.width, passes(m), geometry->blueprint().segment_height()));
  }
  return Next::kGoOn;
}

// A head file's images against metadata.json: their number, then the dots of each image
// against the ink count recorded for its swath.
void check_head_images(Verification& v, const ContainerEntryInfo& entry, std::size_t ink,
                       HeadCheck& check, const std::optional<ReadError>& content_error) {
  const zorvane::JobMetadata& m = *v.metadata;
  const std::string subject = fmt::format("{} ({})", entry.name, kInkNames[ink]);
  if (content_error) {
    v.fail_at(subject, *content_error);
    return;
  }
  auto images = check.images->finish();
  if (!images) {
    v.fail_at(subject, images.error());
    return;
  }
  if (*images != m.swath_count) {
    v.fail(subject, fmt::format("expected {} images, one per swath as metadata.json says, found "
                                "{}",
                                m.swath_count, *images));
    return;
  }
  check.dots.resize(static_cast<std::size_t>(*images), 0);
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < check.dots.size(); ++s) {
    total += check.dots[s];
    const std::uint64_t recorded = m.swaths[s].ink_counts[ink];
    if (check.dots[s] != recorded) {
      v.fail(subject, fmt::format("image {} has {} {} dots, metadata.json records {} for swath {}",
                                  s, check.dots[s], kInkNames[ink], recorded, s));
      return;
    }
  }
  v.pass(subject,
         fmt::format("{} image{} of {} x {}, headers and padding as metadata.json "
                     "implies, {} dots, per swath as recorded",
                     *images, *images == 1 ? "" : "s", HeadImages::kWidth, m.height, total));
}

// One frame: its content restored against the budget and its checksum; a head file's images
// are read as the content comes and checked after it.
void check_frame(Verification& v, const ContainerEntryInfo& entry) {
  const auto ink_it = std::ranges::find(kHeadFileOfInk, entry.name);
  const bool head = ink_it != kHeadFileOfInk.end();
  const auto ink = static_cast<std::size_t>(ink_it - kHeadFileOfInk.begin());
  HeadCheck check;
  if (head && v.metadata && v.metadata->height <= HeadImages::kMaxHeight) {
    check.images.emplace(entry.name, v.metadata->height,
                         [&check](std::uint64_t image, std::uint64_t,
                                  std::span<const std::uint8_t, HeadImages::kNozzleBytes> row) {
                           if (image >= check.dots.size()) check.dots.resize(image + 1, 0);
                           std::uint64_t dots = 0;
                           for (std::uint8_t byte : row) dots += std::popcount(byte);
                           check.dots[image] += dots;
                         });
  }
  std::optional<ReadError> content_error;
  auto size = v.container->decode(
      entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
        if (auto taken = v.budget.take(entry.name, piece.size()); !taken) return taken;
        if (check.images && !content_error) {
          // A fault in the images does not stop the checksum check.
          if (auto fed = check.images->feed(piece); !fed) content_error = fed.error();
        }
        return {};
      });
  if (!size) {
    v.fail_at(entry.name, size.error());
    return;
  }
  if (!entry.frame.content_checksum) {
    v.fail(entry.name, fmt::format("byte {}: expected the content checksum flag in the frame "
                                   "flags; the content cannot be checked",
                                   entry.frame.offset + 4));
    return;
  }
  v.pass(entry.name, fmt::format("frame at byte {}, {} bytes for {} bytes of content ({}), "
                                 "content checksum matches",
                                 entry.frame.offset, entry.frame.length, *size,
                                 ratio(entry.frame.length, *size)));
  if (head && check.images) check_head_images(v, entry, ink, check, content_error);
}

// Every frame once, in file order.
Next check_frames(Verification& v) {
  for (const ContainerEntryInfo& entry : v.container->entries()) check_frame(v, entry);
  return Next::kGoOn;
}

// The checks in the order of the report.
constexpr std::array<Check, 5> kChecks = {&check_container, &check_entry_names, &check_metadata,
                                          &check_geometry, &check_frames};

}  // namespace

bool VerifyReport::ok() const {
  return std::ranges::all_of(findings, [](const Finding& f) { return f.ok; });
}

VerifyReport verify(std::unique_ptr<const ByteSource> source, const VerifyLimits& limits) {
  Verification v(std::move(source), limits);
  for (const Check check : kChecks) {
    if (check(v) == Next::kStop) break;
  }
  return std::move(v.report);
}

}  // namespace zvcontainer
