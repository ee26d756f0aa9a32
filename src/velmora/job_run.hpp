// JobRun: one print job from the checks before any work to its last event. create() checks the
// job (preflight), sets up its device, makes its scratch directory and its manager; run() runs
// the manager, which checks at every swath that the output's directory, held since the
// preflight, is still there. The run owns the output directory's hold, the scratch directory,
// the device and the manager, and ends them in that reverse order: the manager (and every thread it
// started) first, then the device, then the scratch directory, which removes itself with everything
// in it. The scratch directory is the run's, not the device's: only the pipeline writes there.
//
// create() refuses a job, each with the error it reports and nothing of it left behind, in this
// order: TempdirCreationFailed when there is no place for scratch directories, the preflight's
// IoError, MemoryBudgetExceeded when the job's peak (job_peak_bytes) does not fit in the memory
// budget beside what the daemon holds, the device's IccError, TempdirCreationFailed when the
// scratch directory cannot be made, the manager's errors. Built and run on the engine worker
// thread; not shared.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "lib/base/memory_budget.hpp"
#include "lib/base/messages.hpp"
#include "primitive/loaders/load_image.hpp"
#include "tintra3/device.hpp"
#include "velmora/job.hpp"
#include "velmora/manager.hpp"
#include "velmora/preflight.hpp"
#include "velmora/scratch_directory.hpp"

namespace engine::velmora {

class JobRun {
 public:
  // The run of `job` over `image`; `image_file` is the file the image was loaded from (no job
  // may write its container over it). Progress goes to `progress`.
  static std::expected<std::unique_ptr<JobRun>, EngineError> create(
      std::shared_ptr<const Job> job, const primitive::LoadedImage& image,
      std::optional<FileIdentity> image_file, Sender<ProgressMessage> progress,
      MemoryBudget memory = {});

  // Runs the job once (ProcessingManager::run): on success the container exists at the job's
  // output path; a stop requested on `stop` ends it with `Cancelled`. The scratch directory
  // stays until the run is destroyed. `point_of_no_return` as for ProcessingManager::run.
  std::expected<void, EngineError> run(std::stop_token stop = {},
                                       std::function<bool()> point_of_no_return = {});

  struct Private {};
  JobRun(Private, zorvane::OutputDirectory output_directory, ScratchDirectory scratch,
         std::shared_ptr<const tintra3::Device> device, std::unique_ptr<ProcessingManager> manager)
      : output_directory_(std::move(output_directory)),
        scratch_(std::move(scratch)),
        device_(std::move(device)),
        manager_(std::move(manager)) {}
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

 private:
  // Declared so that they end in the reverse order: the manager, then the device, then the
  // scratch directory that the manager wrote in.
  zorvane::OutputDirectory output_directory_;
  ScratchDirectory scratch_;
  std::shared_ptr<const tintra3::Device> device_;
  std::unique_ptr<ProcessingManager> manager_;
};

}  // namespace engine::velmora
