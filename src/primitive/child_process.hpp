// run_child_process: runs a program as a child process that a stop ends at once, and collects
// what it writes to its standard output. ChildOutcome is how it ended.
//
// The child is started with posix_spawn (no fork of this multithreaded process), its standard
// input from a descriptor the caller hands over, its standard output a pipe that only it and the
// caller hold, its standard error this process's; every other descriptor is closed in the child,
// whether or not it was opened close-on-exec, so no socket or file of this process stays open
// in it. Its signal mask is empty and its signal dispositions the defaults. The call returns only
// once the child has been reaped: it leaves no zombie and no process behind, whatever happened.
// A stop requested from any thread kills the child (SIGKILL) at once. Callable from any thread,
// several at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/base/unique_fd.hpp"

namespace engine::primitive {

struct ChildOutcome {
  std::vector<std::uint8_t> output;  // what the child wrote to its standard output
  int wait_status = 0;               // as waitpid reports it
  bool stopped = false;              // killed because the stop was requested
  bool output_over_limit = false;    // killed because it wrote more than the limit
};

// Runs `argv[0]` with the arguments `argv` (argv[0] included: `program` is the file executed) and
// waits for it to end. `input` becomes its standard input and is closed here once the child has
// it. Output beyond `output_limit` bytes kills the child. Errors: the text of a child that could
// not be started or of a failure to read its output (the child is killed and reaped then, too).
// `on_start`, when given, is called with the child's process id as soon as it runs.
std::expected<ChildOutcome, std::string> run_child_process(
    const std::string& program, const std::vector<std::string>& argv, UniqueFd input,
    std::size_t output_limit, std::stop_token stop,
    const std::function<void(pid_t)>& on_start = {});

// "exited with status 3", "was killed by signal 9 (Killed)": how a wait status ended a process.
std::string describe_wait_status(int wait_status);

}  // namespace engine::primitive
