#include "primitive/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace engine::primitive {
namespace {

std::string errno_text(int error) { return std::strerror(error); }

// posix_spawn's attributes and file actions, destroyed with their owner.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reaps `pid`, waiting for it; retried when a signal interrupts the wait.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string describe_wait_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    return fmt::format("was killed by signal {} ({})", signal, ::strsignal(signal));
  }
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  return fmt::format("ended with wait status {:#x}", wait_status);
}

std::expected<ChildOutcome, std::string> run_child_process(
    const std::string& program, const std::vector<std::string>& argv, UniqueFd input,
    std::size_t output_limit, std::stop_token stop, const std::function<void(pid_t)>& on_start) {
  int pipe_ends[2];
  // Close-on-exec: a child that another thread starts meanwhile gets neither end.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    return std::unexpected("cannot make a pipe: " + errno_text(errno));
  }
  UniqueFd output_read(pipe_ends[0]);
  UniqueFd output_write(pipe_ends[1]);

  SpawnSetup spawn;
  // Standard input and output are duplicated into place (dup2 clears close-on-exec on the copy);
  // then every descriptor from 3 on is closed, those opened without close-on-exec too.
  int failed = posix_spawn_file_actions_adddup2(&spawn.actions, input.get(), STDIN_FILENO);
  if (failed == 0) {
    failed = posix_spawn_file_actions_adddup2(&spawn.actions, output_write.get(), STDOUT_FILENO);
  }
  if (failed == 0) failed = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  sigset_t signals;
  sigemptyset(&signals);
  if (failed == 0) failed = posix_spawnattr_setsigmask(&spawn.attributes, &signals);
  sigfillset(&signals);
  if (failed == 0) failed = posix_spawnattr_setsigdefault(&spawn.attributes, &signals);
  if (failed == 0) {
    failed =
        posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (failed != 0) return std::unexpected("cannot set up the child: " + errno_text(failed));

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  failed = posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, arguments.data(),
                       environ);
  if (failed != 0)
    return std::unexpected(fmt::format("cannot start {}: {}", program, errno_text(failed)));
  // The child has its copies; ours go, so that its end of the output is the only writer left
  // (the pipe then ends when the child does) and the input's memory goes with the child's copy.
  input.reset();
  output_write.reset();
  if (on_start) on_start(pid);

  ChildOutcome outcome;
  std::string read_failure;
  {
    // The pid stays the child's until it is reaped below, after this callback is gone: a kill
    // can never reach another process.
    std::atomic<bool> stopped{false};
    const std::stop_callback kill_on_stop(stop, [&] {
      stopped = true;
      ::kill(pid, SIGKILL);
    });
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::read(output_read.get(), buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        read_failure = "cannot read the child's output: " + errno_text(errno);
        ::kill(pid, SIGKILL);
        break;
      }
      if (outcome.output.size() + static_cast<std::size_t>(got) > output_limit) {
        outcome.output_over_limit = true;
        ::kill(pid, SIGKILL);
        break;
      }
      outcome.output.insert(outcome.output.end(), buffer, buffer + got);
    }
    output_read.reset();
    // Unregistered here; a callback running on another thread is waited for.
    outcome.stopped = stopped;
  }
  outcome.wait_status = reap(pid);
  if (!read_failure.empty()) return std::unexpected(std::move(read_failure));
  return outcome;
}

}  // namespace engine::primitive
