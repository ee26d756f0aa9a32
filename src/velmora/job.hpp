// Job: one print job as the pipeline runs it. Built once from the decoded processImage request
// and the loaded image's size, before any work: it works out the print raster, decides whether
// the pipeline can run the job at all (job_rules.hpp, from the request rules and the print
// raster), and holds the job's geometry (print raster and blueprint), its device settings, what
// its metadata states, and the wiring of every swath's operations, which the manager, the tests
// and the benchmarks share.
//
// Built on the engine worker thread; immutable afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "tintra3/device.hpp"
#include "velmora/blueprint.hpp"
#include "velmora/dot_cache.hpp"
#include "velmora/job_limits.hpp"
#include "velmora/metadata_message.hpp"
#include "velmora/operation.hpp"
#include "velmora/pass_table.hpp"
#include "velmora/print_raster.hpp"
#include "velmora/processing_path.hpp"
#include "zorvane_container/job_metadata.hpp"

namespace engine::velmora {

// What a running job lends to each of its swaths' operations.
struct SwathResources {
  std::shared_ptr<const tintra3::Device> device{};
  std::shared_ptr<const PassTable> pass_table{};
  MetadataSender metadata{};
  ProcessingPath path = ProcessingPath::kFast;
  std::shared_ptr<DotCache> dot_cache{};  // multi-pass jobs on the fast path; may be null
};

class Job {
 public:
  // The job of `request` for an image of `image_width` × `image_height` pixels. Refuses, with
  // InvalidParameters naming the parameter, a pass count that is not supported, a dpi, vdpi or
  // hcalibration of 0 or less, a print raster of 0 dots in either direction, ink offsets that
  // spread over more than 2^31 − 1 dots, a job width above 2^63 − 1 dots and a job taller than
  // kMaxJobHeight rows.
  static std::expected<std::shared_ptr<const Job>, EngineError> create(ProcessImage request,
                                                                       std::uint64_t image_width,
                                                                       std::uint64_t image_height);

  const ProcessImage& request() const { return request_; }
  const std::string& output_path() const { return request_.output_path; }
  // The colour and sampling settings of the request and the print size: what the device set-up
  // reads.
  tintra3::DeviceConfig device_config() const;
  // Print size, ink margins and job width.
  const PrintRaster& raster() const { return raster_; }
  const std::shared_ptr<const Blueprint>& blueprint() const { return blueprint_; }
  // The size of one head bitmap file: one image of the job height per swath, saturating.
  std::uint64_t head_file_bytes() const;
  // What metadata.json states about the job.
  zorvane::JobDescription description() const;

  // The operations of swath `swath`, in the order every region runs them: read_source,
  // pass_mask, ink_count.
  std::shared_ptr<SwathJob> swath_job(std::uint64_t swath, const SwathResources& resources) const;

  struct Private {};
  Job(Private, ProcessImage request, PrintRaster raster,
      std::shared_ptr<const Blueprint> blueprint);

 private:
  ProcessImage request_;
  PrintRaster raster_;
  std::shared_ptr<const Blueprint> blueprint_;
};

}  // namespace engine::velmora
