// zvcontainer: looks inside the container files that the daemon writes.
//
//   zvcontainer list CONTAINER               entries, frame offsets and sizes, ratios
//   zvcontainer verify CONTAINER             every check of the format and of the job's files
//   zvcontainer extract CONTAINER DIR        metadata.json and H0.bmp to H3.bmp into DIR
//   zvcontainer preview CONTAINER OUT.png [--voffset N] [--size N]
//                                            the print as it will come out, as a PNG picture
//
// Exit status: 0 success, 1 a container that cannot be read or fails verification, 2 usage.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"
#include "zorvane_container/file_io.hpp"
#include "zvcontainer/container.hpp"
#include "zvcontainer/preview.hpp"
#include "zvcontainer/verify.hpp"

namespace {

using namespace zorvane::inspect;
namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: zvcontainer list CONTAINER\n"
    "       zvcontainer verify CONTAINER\n"
    "       zvcontainer extract CONTAINER DIR\n"
    "       zvcontainer preview CONTAINER OUT.png [--voffset N] [--size N]\n"
    "  --voffset N  the job's vertical offset (bidirectional jobs; metadata.json lacks it)\n"
    "  --size N     longest side of the preview in pixels (default 1024)\n";

int usage(std::string_view problem) {
  std::fprintf(stderr, "zvcontainer: %.*s\n%.*s", static_cast<int>(problem.size()), problem.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int failure(const fs::path& path, std::string_view message) {
  std::fprintf(stderr, "zvcontainer: %s: %.*s\n", path.c_str(), static_cast<int>(message.size()),
               message.data());
  return 1;
}

std::expected<std::unique_ptr<const ByteSource>, std::string> open_source(const fs::path& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(file.error());
  return std::unique_ptr<const ByteSource>(std::move(*file));
}

std::expected<Container, std::string> open_container(const fs::path& path) {
  auto source = open_source(path);
  if (!source) return std::unexpected(source.error());
  auto container = Container::open(std::move(*source));
  if (!container) return std::unexpected(container.error().to_string());
  return std::move(*container);
}

int list(const fs::path& path) {
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  std::printf("%-16s %12s %12s %14s %8s\n", "entry", "offset", "frame bytes", "content bytes",
              "ratio");
  int status = 0;
  for (const ContainerEntryInfo& entry : container->entries()) {
    auto size = container->decode(
        entry, [](std::span<const std::byte>) -> std::expected<void, ReadError> { return {}; });
    if (!size) {
      std::printf("%-16s %12llu %12llu %14s %8s\n", entry.name.c_str(),
                  static_cast<unsigned long long>(entry.frame.offset),
                  static_cast<unsigned long long>(entry.frame.length), "unreadable", "-");
      std::fprintf(stderr, "zvcontainer: %s: %s\n", path.c_str(), size.error().to_string().c_str());
      status = 1;
      continue;
    }
    const std::string ratio =
        *size == 0 ? std::string("-")
                   : fmt::format("{:.1f}%", 100.0 * static_cast<double>(entry.frame.length) /
                                                static_cast<double>(*size));
    std::printf("%-16s %12llu %12llu %14llu %8s\n", entry.name.c_str(),
                static_cast<unsigned long long>(entry.frame.offset),
                static_cast<unsigned long long>(entry.frame.length),
                static_cast<unsigned long long>(*size), ratio.c_str());
  }
  std::printf(
      "marker at byte %llu, index of %llu bytes at byte %llu, file of %llu bytes\n",
      static_cast<unsigned long long>(container->marker_offset()),
      static_cast<unsigned long long>(container->source().size() - container->index_offset()),
      static_cast<unsigned long long>(container->index_offset()),
      static_cast<unsigned long long>(container->source().size()));
  return status;
}

int verify_file(const fs::path& path) {
  auto source = open_source(path);
  if (!source) return failure(path, source.error());
  const VerifyReport report = verify(std::move(*source));
  for (const Finding& finding : report.findings) {
    std::printf("%-4s %s: %s\n", finding.ok ? "ok" : "FAIL", finding.subject.c_str(),
                finding.text.c_str());
  }
  std::printf("%s: %s\n", path.c_str(), report.ok() ? "valid" : "NOT valid");
  return report.ok() ? 0 : 1;
}

// A name that stays inside the target directory.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int extract(const fs::path& path, const fs::path& dir) {
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  for (const ContainerEntryInfo& entry : container->entries()) {
    if (!plain_file_name(entry.name)) {
      return failure(path, fmt::format("byte {}: entry name \"{}\" is not a plain file name; "
                                       "nothing is written outside {}",
                                       entry.record_offset, entry.name, dir.string()));
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failure(dir, ec.message());
  for (const ContainerEntryInfo& entry : container->entries()) {
    const fs::path target = dir / entry.name;
    engine::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return failure(target, engine::os_error_text(errno));
    auto size = container->decode(
        entry, [&](std::span<const std::byte> piece) -> std::expected<void, ReadError> {
          if (auto written = zorvane::write_all(fd.get(), piece); !written) {
            return std::unexpected(ReadError::in_entry(
                entry.name, std::nullopt,
                fmt::format("writing {}: {}", target.string(), written.error().text)));
          }
          return {};
        });
    if (size && fd.close() != 0) {
      size = std::unexpected(ReadError::in_entry(
          entry.name, std::nullopt,
          fmt::format("writing {}: {}", target.string(), engine::os_error_text(errno))));
    }
    if (!size) {
      fs::remove(target, ec);  // no half-restored file is left behind
      return failure(path, size.error().to_string());
    }
    std::printf("%s (%llu bytes)\n", target.c_str(), static_cast<unsigned long long>(*size));
  }
  return 0;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

int preview(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> paths;
  PreviewOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--voffset" || args[i] == "--size") {
      if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", args[i]));
      const std::string_view value = args[++i];
      const bool parsed = args[i - 1] == "--voffset"
                              ? parse_number(value, options.voffset)
                              : parse_number(value, options.max_size) && options.max_size > 0;
      if (!parsed) return usage(fmt::format("{}: not a valid value: {}", args[i - 1], value));
    } else if (args[i].starts_with("--")) {
      return usage(fmt::format("unknown option {}", args[i]));
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.size() != 2) return usage("preview needs CONTAINER and OUT.png");
  const fs::path path(paths[0]);
  auto container = open_container(path);
  if (!container) return failure(path, container.error());
  auto picture = render_preview(*container, options);
  if (!picture) return failure(path, picture.error().to_string());
  const fs::path out(paths[1]);
  if (auto written = write_png(out, *picture); !written) return failure(out, written.error());
  std::printf("%s: %u x %u pixels showing %llu x %llu dots, %llu dots drawn\n", out.c_str(),
              picture->width, picture->height, static_cast<unsigned long long>(picture->job_width),
              static_cast<unsigned long long>(picture->raster_height),
              static_cast<unsigned long long>(picture->dots));
  if (picture->stray_dots != 0) {
    std::printf(
        "warning: %llu dots lie where the job's geometry prints nothing (a wrong "
        "--voffset?) and are not drawn\n",
        static_cast<unsigned long long>(picture->stray_dots));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    if (args.empty()) return usage("no command given");
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  const std::string_view command = args[0];
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (command == "list" && rest.size() == 1) return list(rest[0]);
  if (command == "verify" && rest.size() == 1) return verify_file(rest[0]);
  if (command == "extract" && rest.size() == 2) return extract(rest[0], rest[1]);
  if (command == "preview") return preview(rest);
  if (command == "list" || command == "verify" || command == "extract") {
    return usage(fmt::format("wrong number of arguments for {}", command));
  }
  return usage(fmt::format("unknown command {}", command));
}
