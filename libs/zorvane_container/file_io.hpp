// Whole-buffer reads and writes on POSIX file descriptors, with failures as RuntimeError IoError
// values carrying the operating system's text.
//
// Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "lib/base/error.hpp"

namespace zorvane {

// The IoError for errno value `code`.
std::unexpected<engine::RuntimeError> os_error(int code);

// Writes all of `bytes` to `fd`.
std::expected<void, engine::RuntimeError> write_all(int fd, std::span<const std::byte> bytes);

// Fills `buffer` from `fd` until it is full or the file ends; returns the byte count.
std::expected<std::size_t, engine::RuntimeError> read_full(int fd, std::span<std::byte> buffer);

}  // namespace zorvane
