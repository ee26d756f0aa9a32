// A main for the fuzz targets where AFL++'s libFuzzer driver cannot be linked (its persistent
// mode needs the runtime of afl-g++-fast, which afl-g++ does not link): runs
// LLVMFuzzerTestOneInput once on each file named on the command line, in AFL++'s fork-server
// mode one file per run.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  return 0;
}
