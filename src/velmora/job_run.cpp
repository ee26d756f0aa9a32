/*
 * Prepares and runs one print job, acquiring what it needs step by step and returning the first
 * error. The order goes from checks to costly work: scratch base, preflight and memory admission
 * come before the device, the scratch directory and the manager. What an earlier step acquired is
 * released by its local owner when a later one fails, and on success ownership passes to the run.
 */
#include "velmora/job_run.hpp"

#include <utility>

#include "velmora/job_memory.hpp"

namespace engine::velmora {

std::expected<std::unique_ptr<JobRun>, EngineError> JobRun::create(
    std::shared_ptr<const Job> job, const primitive::LoadedImage& image,
    std::optional<FileIdentity> image_file, Sender<ProgressMessage> progress, MemoryBudget memory) {
  // A job whose output cannot be written is refused here, before the device or any file is made.
  auto scratch_base = ScratchDirectory::base();
  if (!scratch_base) {
    return std::unexpected(RuntimeError::tempdir_creation_failed(scratch_base.error()));
  }
  auto output_directory = preflight(*job, image_file, *scratch_base);
  if (!output_directory) return std::unexpected(output_directory.error());
  if (auto fits = memory.admit(job_peak_bytes(*job)); !fits) return std::unexpected(fits.error());
  auto device =
      tintra3::set_up_device(image.image, image.width, image.height, job->device_config());
  if (!device) return std::unexpected(device.error());
  auto scratch = ScratchDirectory::create();
  if (!scratch) return std::unexpected(RuntimeError::tempdir_creation_failed(scratch.error()));
  auto manager =
      ProcessingManager::create(std::move(job), *device, scratch->path(), std::move(progress));
  if (!manager) return std::unexpected(manager.error());
  // The moves wait until the manager exists, because its creation still reads the scratch path and
  // the device pointer.
  return std::make_unique<JobRun>(Private{}, std::move(*output_directory), std::move(*scratch),
                                  std::move(*device), std::move(*manager));
}

std::expected<void, EngineError> JobRun::run(std::stop_token stop,
                                             std::function<bool()> point_of_no_return) {
  // The manager gets a plain pointer to the member, which stays valid because the run owns both.
  return manager_->run(std::move(stop), std::move(point_of_no_return), &output_directory_);
}

}  // namespace engine::velmora
