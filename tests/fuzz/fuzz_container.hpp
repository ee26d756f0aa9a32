// Runs one input through the container inspector the way zvcontainer does: verify (header,
// frames, index, every frame restored, metadata.json, geometry, head images) and, when the
// container opens, a small preview. Shared by the fuzz target and by the test that replays its
// kept inputs in the normal build. Returns one line naming the outcome.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "zvcontainer/byte_source.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/preview.hpp"
#include "zvcontainer/verify.hpp"

namespace zvcontainer::fuzz {

inline std::string exercise_container(const std::uint8_t* data, std::size_t size) {
  // A few megabytes of restored content at most, so that a run stays short; every check runs.
  VerifyLimits limits;
  limits.restored_bytes = 16ull << 20;
  limits.metadata_bytes = 1ull << 20;
  const VerifyReport report = verify(std::make_unique<MemorySource>(data, size), limits);
  std::string outcome = "valid";
  for (const Finding& finding : report.findings) {
    // Every failure says what was wrong.
    if (!finding.ok && finding.text.empty()) std::abort();
    if (!finding.ok) {
      outcome = finding.subject + ": " + finding.text;
      break;
    }
  }
  auto container = Container::open(std::make_unique<MemorySource>(data, size));
  if (container && report.ok()) {
    auto picture = render_preview(*container, PreviewOptions{.voffset = 0, .max_size = 64});
    // A valid container always has a preview, of the promised size.
    if (!picture && picture.error().to_string().find("nothing to show") == std::string::npos) {
      std::abort();
    }
    if (picture && (picture->rgb.size() != 3ull * picture->width * picture->height ||
                    picture->width == 0 || picture->width > 64 || picture->height > 64)) {
      std::abort();
    }
  }
  return outcome;
}

}  // namespace zvcontainer::fuzz
