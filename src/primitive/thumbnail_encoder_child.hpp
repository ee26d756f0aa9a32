// The thumbnail encoder process: the daemon's own executable started again in its encoder mode,
// which reads the planes of one thumbnail on its standard input, encodes the colour picture and,
// when alpha is used, the alpha picture (at the same time, on two threads, their tiles on rav1e's
// worker pool of this process), writes the reply to its standard output and exits (see
// encoder_wire.hpp for the bytes). It is a process of its own so that a stopped thumbnail can end
// its encode at once by killing it: rav1e has no way to stop inside its encoding call.
//
// The process dies with the thread that started it (a parent-death signal), and ignores the
// signals that stop the daemon (SIGINT, SIGTERM, SIGHUP: a terminal's Ctrl-C, a service manager's
// stop), which reach it too: the daemon kills it itself as it stops its job. Every program that
// makes thumbnails, the daemon and the test and benchmark programs alike, calls
// run_thumbnail_encoder_if_asked first thing in main.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace engine::primitive {

// The argument that starts the encoder mode; the parent's process id follows it.
inline constexpr const char* kThumbnailEncoderArgument = "--thumbnail-encoder-process";

// The argument vector that starts the encoder mode of this executable for this process
// (argv[0] included).
std::vector<std::string> thumbnail_encoder_arguments();

// When `argv` asks for the encoder mode: runs it and returns the exit status (0 once a reply is
// written, an encoding error or a lack of memory included). Otherwise nothing, at once.
std::optional<int> run_thumbnail_encoder_if_asked(int argc, char** argv);

}  // namespace engine::primitive
