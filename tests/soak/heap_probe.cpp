// A probe preloaded into the daemon of a sanitizer build for the soak test (scripts/soak.sh):
// on SIGUSR1 it writes one line with the heap in use, then runs a LeakSanitizer check whose
// report, if any, follows on the error stream, and writes a closing line. The daemon itself
// has no signal handling and never exits by itself, so this is how the test looks at its
// memory while it runs.
//
// SIGUSR1 is blocked before main runs, so every thread of the daemon inherits the block and
// only the probe's own thread, waiting in sigwait, takes the signal.
#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <cstdio>

// From the sanitizer runtime (g++ installs no headers for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __lsan_do_recoverable_leak_check();

namespace {

void* wait_for_signals(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  for (int round = 1;; ++round) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::fprintf(stderr, "heap-probe %d: allocated %zu bytes\n", round,
                 __sanitizer_get_current_allocated_bytes());
    const int leaked = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "heap-probe %d: leak check %s\n", round, leaked ? "FOUND LEAKS" : "clean");
    std::fflush(stderr);
  }
  return nullptr;
}

__attribute__((constructor)) void start_probe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_signals, nullptr) == 0) pthread_detach(thread);
}

}  // namespace
