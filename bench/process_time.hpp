// cpu_ms: the CPU time the benchmarks print beside their wall times.
#pragma once

#include <sys/resource.h>

namespace bench {

// CPU time (user and system) in milliseconds of this process's threads (RUSAGE_SELF) or of its
// waited-for children (RUSAGE_CHILDREN).
inline double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace bench
