// Packing throughput of the container writer on head files like a real job's: four 1-bit BMP
// files of 64 MiB each (512-pixel rows, 128 nozzles used, screened dots at densities that vary
// along the swath) plus a small metadata.json. Prints MB/s of input, the compression ratio and
// the peak resident memory before and after packing (the writer streams, so it should not grow).
// On a shared machine the CPU time per run is the steadier figure.
//
// Usage: container_bench [MiB per head file] [repeats]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zorvane_container/container_writer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRowBytes = 64;
constexpr std::size_t kUsedBytes = 16;  // nozzles 0 to 127
constexpr std::size_t kSwathRows = 8000;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string bmp_header(std::uint32_t rows) {
  std::string h = "BM";
  put32(h, 62 + 64 * rows);
  put32(h, 0);
  put32(h, 62);
  put32(h, 40);
  put32(h, 512);
  put32(h, rows);
  h += '\1';
  h += '\0';
  h += '\1';
  h += '\0';
  put32(h, 0);
  put32(h, 64 * rows);
  put32(h, 14567);
  put32(h, 14567);
  put32(h, 2);
  put32(h, 2);
  put32(h, 0xffffffffu);
  put32(h, 0);
  return h;
}

// One head file: swath images whose dot density follows a smooth "image" (0 to ~45 %), with
// white margins, written row by row so that generating it takes little memory.
// `light` keeps densities low, as for a pale ink.
void write_head_file(const fs::path& path, std::size_t bytes, std::uint32_t seed, bool light) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  std::string row(kRowBytes, '\0');
  std::size_t written = 0;
  std::size_t swath = 0;
  while (written < bytes) {
    out << bmp_header(kSwathRows);
    written += 62;
    for (std::size_t r = 0; r < kSwathRows && written < bytes; ++r, written += kRowBytes) {
      const double t = static_cast<double>(r) / kSwathRows;
      double density = 0.25 + 0.2 * std::sin(6.3 * t + 0.7 * swath + seed);
      if (t < 0.08 || t > 0.92) density = 0;  // white margins
      if (light) density *= 0.2;
      const std::uint64_t threshold = static_cast<std::uint64_t>(density * 256);
      std::fill(row.begin(), row.end(), '\0');
      for (std::size_t b = 0; b < kUsedBytes; ++b) {
        std::uint64_t draws = random();
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit, draws >>= 8) {
          if ((draws & 0xff) < threshold) byte |= static_cast<std::uint8_t>(1u << bit);
        }
        row[b] = static_cast<char>(byte);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    ++swath;
  }
}

void run(const char* label, const fs::path& source, const fs::path& output, int repeats) {
  const std::vector<std::string> names = {"metadata.json", "H0.bmp", "H1.bmp", "H2.bmp", "H3.bmp"};
  std::uintmax_t input = 0;
  for (const auto& name : names) input += fs::file_size(source / name);
  std::vector<double> seconds;
  const long rss_before = peak_rss_kib();
  const double cpu_before = cpu_seconds();
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto written = zorvane::ContainerWriter().write(source, names, output);
    const auto stop = std::chrono::steady_clock::now();
    if (!written) {
      std::fprintf(stderr, "write failed: %s\n", written.error().text.c_str());
      std::exit(1);
    }
    seconds.push_back(std::chrono::duration<double>(stop - start).count());
  }
  const double cpu_per_run = (cpu_seconds() - cpu_before) / repeats;
  std::sort(seconds.begin(), seconds.end());
  const double mb = static_cast<double>(input) / 1e6;
  const std::uintmax_t packed = fs::file_size(output);
  std::printf(
      "%-8s input %8.1f MB  container %8.2f MB (ratio %5.1f:1)  best %6.2f s = %6.1f MB/s"
      "  median %6.2f s = %6.1f MB/s  CPU %6.2f s = %6.1f MB/s  peak RSS %ld -> %ld KiB\n",
      label, mb, static_cast<double>(packed) / 1e6,
      static_cast<double>(input) / static_cast<double>(packed), seconds.front(),
      mb / seconds.front(), seconds[seconds.size() / 2], mb / seconds[seconds.size() / 2],
      cpu_per_run, mb / cpu_per_run, rss_before, peak_rss_kib());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern = (fs::temp_directory_path() / "container-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  std::printf("container_bench: 4 head files of %zu MiB, %d runs each, in %s\n", mib, repeats,
              dir.c_str());
  for (bool light : {false, true}) {
    std::ofstream(dir / "metadata.json") << R"({"uuid":"bench","swaths":[]})";
    for (int head = 0; head < 4; ++head) {
      write_head_file(dir / ("H" + std::to_string(head) + ".bmp"), mib << 20,
                      static_cast<std::uint32_t>(head + 1), light);
    }
    run(light ? "light" : "typical", dir, dir / "job.zv", repeats);
  }
  fs::remove_all(dir);
  return 0;
}
