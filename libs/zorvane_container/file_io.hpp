// Whole-buffer reads and writes on POSIX file descriptors, with failures as RuntimeError IoError
// values carrying the operating system's text, and, where the caller names the file, its path
// and what was being done: "<path>: <what>: <the system's text>".
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/base/error.hpp"

namespace zorvane {

// How much output the container and frame writers collect before it goes to the file.
inline constexpr std::size_t kOutputFlushSize = 256 * 1024;

// The IoError for errno value `code`.
std::unexpected<engine::RuntimeError> os_error(int code);
// The IoError for errno value `code` met doing `what` ("cannot write") with the file at `path`.
std::unexpected<engine::RuntimeError> os_error(const std::filesystem::path& path,
                                               std::string_view what, int code);

// Writes all of `bytes` to `fd`.
std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes);
// The same for the file at `path`, which a failure names ("cannot write").
std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes,
                                                    const std::filesystem::path& path);

// Fills `buffer` from `fd` until it is full or the file ends; returns the byte count.
std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer);
// The same for the file at `path`, which a failure names ("cannot read").
std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer,
                                                           const std::filesystem::path& path);

}  // namespace zorvane
