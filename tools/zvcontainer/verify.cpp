#include "zvcontainer/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>

#include "zvcontainer/container.hpp"
#include "zvcontainer/head_images.hpp"
#include "zvcontainer/job_geometry.hpp"
#include "zvcontainer/metadata_reader.hpp"

namespace zorvane::inspect {
namespace {

constexpr std::array<std::string_view, 5> kJobEntries = {"metadata.json", "H0.bmp", "H1.bmp",
                                                         "H2.bmp", "H3.bmp"};
constexpr std::array<std::string_view, 4> kInkNames = {"cyan", "magenta", "yellow", "black"};

std::string ratio(std::uint64_t frame, std::uint64_t content) {
  if (content == 0) return "empty";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(frame) / static_cast<double>(content));
}

std::string passes(const JobMetadata& m) {
  return fmt::format("{} pass{}", m.pass_count, m.pass_count == 1 ? "" : "es");
}

std::string swaths(const JobMetadata& m) {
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

}  // namespace

bool VerifyReport::ok() const {
  return std::ranges::all_of(findings, [](const Finding& f) { return f.ok; });
}

VerifyReport verify(std::unique_ptr<const ByteSource> source, const VerifyLimits& limits) {
  VerifyReport report;
  const auto pass = [&](std::string subject, std::string text) {
    report.findings.push_back({true, std::move(subject), std::move(text)});
  };
  const auto fail = [&](std::string subject, std::string text) {
    report.findings.push_back({false, std::move(subject), std::move(text)});
  };
  const auto fail_at = [&](std::string subject, const ReadError& error) {
    // Faults inside an entry are told without its name when the subject already names it.
    std::string text = !error.entry.empty() && subject.starts_with(error.entry)
                           ? error.to_string_in_entry()
                           : error.to_string();
    fail(std::move(subject), std::move(text));
  };

  auto opened = Container::open(std::move(source));
  if (!opened) {
    fail_at("container", opened.error());
    return report;
  }
  const Container& container = *opened;
  pass("container",
       fmt::format("header \"zvcontainer 0.3.0\", {} LZ4 frames from byte 17 to byte {}, marker "
                   "\"zorvane\" there, index of {} bytes naming every frame once",
                   container.entries().size(), container.marker_offset(),
                   container.source().size() - container.index_offset()));

  // The entries of a job, in their order.
  std::vector<std::string_view> names;
  for (const ContainerEntryInfo& entry : container.entries()) names.push_back(entry.name);
  if (!std::ranges::equal(names, kJobEntries)) {
    fail("entries", fmt::format("expected metadata.json, H0.bmp, H1.bmp, H2.bmp, H3.bmp in this "
                                "order, found {}",
                                names.empty() ? std::string("none")
                                              : fmt::format("{}", fmt::join(names, ", "))));
  } else {
    pass("entries", "metadata.json, H0.bmp, H1.bmp, H2.bmp, H3.bmp");
  }

  Budget budget(limits.restored_bytes);
  // metadata.json first: the head files are read against it.
  std::optional<JobMetadata> metadata;
  std::optional<JobGeometry> geometry;
  if (container.find(kMetadataEntry)) {
    auto text =
        container.read_text(kMetadataEntry, std::min(limits.metadata_bytes, limits.restored_bytes));
    if (text) {
      if (auto taken = budget.take(kMetadataEntry, text->size()); !taken) {
        text = std::unexpected(taken.error());
      }
    }
    auto parsed = text ? read_job_metadata(*text)
                       : std::expected<JobMetadata, ReadError>(std::unexpected(text.error()));
    if (!parsed) {
      fail_at("metadata.json", parsed.error());
    } else {
      metadata = std::move(*parsed);
      pass("metadata.json",
           fmt::format("job {} (\"{}\"): {} x {} dots, {} x {} dpi, {}, {}, {}", metadata->uuid,
                       metadata->filename, metadata->width, metadata->height, metadata->x_dpi,
                       metadata->y_dpi, passes(*metadata),
                       metadata->bidirectional ? "bidirectional" : "unidirectional",
                       swaths(*metadata)));
      auto built = JobGeometry::from(*metadata, 0);
      if (!built) {
        fail_at("geometry", built.error());
      } else {
        geometry = std::move(*built);
        pass("geometry", fmt::format("{} for a job {} dots wide in {}, segments of {} nozzles",
                                     swaths(*metadata), metadata->width, passes(*metadata),
                                     geometry->blueprint().segment_height()));
      }
    }
  }

  // Every frame once: the content checksum, and for head files the images.
  for (const ContainerEntryInfo& entry : container.entries()) {
    const auto ink_it = std::ranges::find(kHeadFileOfInk, entry.name);
    const bool head = ink_it != kHeadFileOfInk.end();
    const auto ink = static_cast<std::size_t>(ink_it - kHeadFileOfInk.begin());
    HeadCheck check;
    if (head && metadata && metadata->height <= HeadImages::kMaxHeight) {
      check.images.emplace(entry.name, metadata->height,
                           [&check](std::uint64_t image, std::uint64_t,
                                    std::span<const std::uint8_t, HeadImages::kNozzleBytes> row) {
                             if (image >= check.dots.size()) check.dots.resize(image + 1, 0);
                             std::uint64_t dots = 0;
                             for (std::uint8_t byte : row) dots += std::popcount(byte);
                             check.dots[image] += dots;
                           });
    }
    std::optional<ReadError> content_error;
    auto size = container.decode(
        entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
          if (auto taken = budget.take(entry.name, piece.size()); !taken) return taken;
          if (check.images && !content_error) {
            // A fault in the images does not stop the checksum check.
            if (auto fed = check.images->feed(piece); !fed) content_error = fed.error();
          }
          return {};
        });
    if (!size) {
      fail_at(entry.name, size.error());
      continue;
    }
    if (!entry.frame.content_checksum) {
      fail(entry.name, fmt::format("byte {}: expected the content checksum flag in the frame "
                                   "flags; the content cannot be checked",
                                   entry.frame.offset + 4));
      continue;
    }
    pass(entry.name, fmt::format("frame at byte {}, {} bytes for {} bytes of content ({}), "
                                 "content checksum matches",
                                 entry.frame.offset, entry.frame.length, *size,
                                 ratio(entry.frame.length, *size)));
    if (!head || !check.images) continue;

    const std::string subject = fmt::format("{} ({})", entry.name, kInkNames[ink]);
    if (content_error) {
      fail_at(subject, *content_error);
      continue;
    }
    auto images = check.images->finish();
    if (!images) {
      fail_at(subject, images.error());
      continue;
    }
    if (*images != metadata->swath_count) {
      fail(subject, fmt::format("expected {} images, one per swath as metadata.json says, found "
                                "{}",
                                metadata->swath_count, *images));
      continue;
    }
    check.dots.resize(static_cast<std::size_t>(*images), 0);
    std::uint64_t total = 0;
    bool counts_agree = true;
    for (std::size_t s = 0; s < check.dots.size(); ++s) {
      total += check.dots[s];
      const std::uint64_t recorded = metadata->swaths[s].ink_counts[ink];
      if (check.dots[s] != recorded) {
        fail(subject, fmt::format("image {} has {} {} dots, metadata.json records {} for swath {}",
                                  s, check.dots[s], kInkNames[ink], recorded, s));
        counts_agree = false;
        break;
      }
    }
    if (counts_agree) {
      pass(subject, fmt::format("{} image{} of 512 x {}, headers and padding as metadata.json "
                                "implies, {} dots, per swath as recorded",
                                *images, *images == 1 ? "" : "s", metadata->height, total));
    }
  }
  return report;
}

}  // namespace zorvane::inspect
