// BlockExecutor: where ParallelFrameCompressor sends the compression of its blocks. A task is a
// short piece of work (one 64 KiB block); the executor runs each posted task exactly once on
// some thread, or drops it unrun when its owner is going away (a task holds everything it
// needs, so dropping it is safe).
//
// Implementations are thread-safe: any thread may post, and a thread that waits for tasks to
// finish calls run_one() to run a queued one itself instead of sleeping, so that waiting never
// leaves a task unstarted.
#pragma once

#include <functional>

namespace zorvane {

class BlockExecutor {
 public:
  using Task = std::function<void()>;

  // Queues `task`. May throw std::bad_alloc.
  virtual void post(Task task) = 0;
  // Runs one queued task on the calling thread; false when none was queued.
  virtual bool run_one() = 0;

 protected:
  ~BlockExecutor() = default;
};

}  // namespace zorvane
