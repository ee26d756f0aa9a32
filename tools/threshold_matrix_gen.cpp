// threshold_matrix_gen: writes the 1024 × 1024 × 4 blue-noise threshold table that screening
// embeds (src/tintra3/operations/intensity/threshold_matrix.bin).
//
// Usage: threshold_matrix_gen OUTPUT_FILE
//
// Each of the four ink planes is ranked by void-and-cluster on a torus (a Gaussian energy
// field, sigma 1.5), each from its own seeded random starting pattern, so that the planes are
// independent of each other. The rank r of a cell (0 .. 2^20 − 1) becomes the threshold r / 4096,
// so every value 0..255 appears exactly 4096 times per plane. The output depends only on the
// fixed seeds: the random numbers come from std::mt19937_64, whose sequence the C++ standard
// fixes, and the energies are integers, so every build writes the same bytes.
//
// Speed: a toggled cell changes the energy of the 13 × 13 cells around it only, and the tightest
// cluster (the set cell of highest energy) and the largest void (the empty cell of lowest
// energy) are kept in two tournament trees over 8 × 8 blocks of cells, so that each step
// rescans a few blocks and climbs the trees instead of scanning all 2^20 cells.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace {

constexpr int kSizeLog2 = 10;
constexpr int kSize = 1 << kSizeLog2;  // cells per side
constexpr int kMask = kSize - 1;
constexpr int kCells = kSize * kSize;
constexpr int kInks = 4;
constexpr int kRadius = 6;  // the Gaussian falls below 4e-4 of its peak beyond this reach
constexpr int kSpan = 2 * kRadius + 1;
constexpr double kSigma = 1.5;
constexpr double kWeightScale = 1 << 24;
constexpr int kBlockLog2 = 3;  // blocks of 8 × 8 cells
constexpr int kBlocksPerSide = kSize >> kBlockLog2;
constexpr int kBlocks = kBlocksPerSide * kBlocksPerSide;
// Share of cells set in the starting pattern.
constexpr int kInitialOnes = kCells / 10;
constexpr std::uint64_t kSeed = 0x7e4b'2a91'c3d5'0f68;

// Keys order cells by energy and break ties by a random per-cell number below 2^20.
constexpr int kTieBits = 20;
constexpr std::int64_t kNoCluster = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kNoVoid = std::numeric_limits<std::int64_t>::max();

int cell_of(int x, int y) { return (y << kSizeLog2) | x; }

// A uniformly distributed number in [0, bound) from the engine, by rejection.
std::uint64_t bounded(std::mt19937_64& rng, std::uint64_t bound) {
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  std::uint64_t r;
  do {
    r = rng();
  } while (r >= limit);
  return r % bound;
}

// A random permutation of 0 .. n − 1 (Fisher–Yates).
std::vector<std::uint32_t> permutation(std::mt19937_64& rng, std::uint32_t n) {
  std::vector<std::uint32_t> p(n);
  for (std::uint32_t i = 0; i < n; ++i) p[i] = i;
  for (std::uint32_t i = n - 1; i > 0; --i) std::swap(p[i], p[bounded(rng, i + 1)]);
  return p;
}

class VoidAndCluster {
 public:
  explicit VoidAndCluster(std::vector<std::uint32_t> tie)
      : tie_(std::move(tie)),
        set_(kCells, 0),
        energy_(kCells, 0),
        cluster_key_(2 * kBlocks, kNoCluster),
        cluster_cell_(2 * kBlocks, -1),
        void_key_(2 * kBlocks, kNoVoid),
        void_cell_(2 * kBlocks, -1) {
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      for (int dx = -kRadius; dx <= kRadius; ++dx) {
        const double g = std::exp(-(dx * dx + dy * dy) / (2.0 * kSigma * kSigma));
        weight_[(dy + kRadius) * kSpan + dx + kRadius] = std::llround(g * kWeightScale);
      }
    }
    rebuild();
  }

  bool is_set(int cell) const { return set_[cell] != 0; }

  // Flips one cell and updates the energies and trees around it.
  void toggle(int cell) {
    spread(cell, set_[cell] ? -1 : 1);
    set_[cell] ^= 1;
    const int x = cell & kMask;
    const int y = cell >> kSizeLog2;
    // The blocks that the 13 × 13 footprint touches, wrapping around the torus.
    const int bx0 = (x + kSize - kRadius) >> kBlockLog2;
    const int bx1 = (x + kSize + kRadius) >> kBlockLog2;
    const int by0 = (y + kSize - kRadius) >> kBlockLog2;
    const int by1 = (y + kSize + kRadius) >> kBlockLog2;
    for (int by = by0; by <= by1; ++by) {
      for (int bx = bx0; bx <= bx1; ++bx) {
        refresh_block((by % kBlocksPerSide) * kBlocksPerSide + bx % kBlocksPerSide);
      }
    }
  }

  // The set cell of highest energy, or −1 when none is set.
  int tightest_cluster() const { return cluster_cell_[1]; }
  // The empty cell of lowest energy, or −1 when every cell is set.
  int largest_void() const { return void_cell_[1]; }

  // Recomputes every energy and both trees from the set cells.
  void rebuild() {
    std::fill(energy_.begin(), energy_.end(), 0);
    std::vector<std::uint8_t> pattern = set_;
    std::fill(set_.begin(), set_.end(), 0);
    for (int cell = 0; cell < kCells; ++cell) {
      if (pattern[cell]) {
        spread(cell, 1);
        set_[cell] = 1;
      }
    }
    for (int b = 0; b < kBlocks; ++b) refresh_block(b);
  }

  void set_pattern(const std::vector<std::uint8_t>& pattern) {
    set_ = pattern;
    rebuild();
  }
  const std::vector<std::uint8_t>& pattern() const { return set_; }

 private:
  // Adds (sign 1) or removes (sign −1) the kernel centred on `cell` to the energies.
  void spread(int cell, std::int64_t sign) {
    const int x = cell & kMask;
    const int y = cell >> kSizeLog2;
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      const int row = ((y + dy) & kMask) << kSizeLog2;
      const std::int64_t* w = &weight_[(dy + kRadius) * kSpan];
      for (int dx = -kRadius; dx <= kRadius; ++dx) {
        energy_[row | ((x + dx) & kMask)] += sign * w[dx + kRadius];
      }
    }
  }

  void refresh_block(int block) {
    const int x0 = (block % kBlocksPerSide) << kBlockLog2;
    const int y0 = (block / kBlocksPerSide) << kBlockLog2;
    std::int64_t best_cluster = kNoCluster;
    std::int64_t best_void = kNoVoid;
    int cluster_cell = -1;
    int void_cell = -1;
    for (int y = y0; y < y0 + (1 << kBlockLog2); ++y) {
      for (int x = x0; x < x0 + (1 << kBlockLog2); ++x) {
        const int cell = cell_of(x, y);
        const std::int64_t key = (energy_[cell] << kTieBits) | tie_[cell];
        if (set_[cell]) {
          if (key > best_cluster) best_cluster = key, cluster_cell = cell;
        } else if (key < best_void) {
          best_void = key, void_cell = cell;
        }
      }
    }
    int node = kBlocks + block;
    cluster_key_[node] = best_cluster;
    cluster_cell_[node] = cluster_cell;
    void_key_[node] = best_void;
    void_cell_[node] = void_cell;
    for (node >>= 1; node >= 1; node >>= 1) {
      const int a = 2 * node;
      const int b = a + 1;
      const int c = cluster_key_[a] >= cluster_key_[b] ? a : b;
      cluster_key_[node] = cluster_key_[c];
      cluster_cell_[node] = cluster_cell_[c];
      const int v = void_key_[a] <= void_key_[b] ? a : b;
      void_key_[node] = void_key_[v];
      void_cell_[node] = void_cell_[v];
    }
  }

  std::array<std::int64_t, kSpan * kSpan> weight_{};
  std::vector<std::uint32_t> tie_;
  std::vector<std::uint8_t> set_;
  std::vector<std::int64_t> energy_;
  // Tournament trees over the blocks: node 1 is the root, leaves start at kBlocks.
  std::vector<std::int64_t> cluster_key_;
  std::vector<int> cluster_cell_;
  std::vector<std::int64_t> void_key_;
  std::vector<int> void_cell_;
};

// The rank of every cell of one plane: 0 for the most isolated cell of the sparsest pattern up
// to kCells − 1 for the last cell to be filled.
std::vector<std::uint32_t> rank_plane(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  VoidAndCluster field(permutation(rng, kCells));

  // Starting pattern: random cells, then moved from the tightest cluster to the largest void
  // until the two coincide.
  const std::vector<std::uint32_t> order = permutation(rng, kCells);
  std::vector<std::uint8_t> start(kCells, 0);
  for (int i = 0; i < kInitialOnes; ++i) start[order[i]] = 1;
  field.set_pattern(start);
  long swaps = 0;
  for (; swaps < 50L * kInitialOnes; ++swaps) {
    const int cluster = field.tightest_cluster();
    field.toggle(cluster);
    const int gap = field.largest_void();
    if (gap == cluster) {
      field.toggle(cluster);
      break;
    }
    field.toggle(gap);
  }
  std::fprintf(stderr, "  starting pattern settled after %ld swaps\n", swaps);
  start = field.pattern();

  std::vector<std::uint32_t> rank(kCells, 0);
  // Below the starting pattern: remove the tightest cluster, highest rank first.
  for (int r = kInitialOnes - 1; r >= 0; --r) {
    const int cell = field.tightest_cluster();
    field.toggle(cell);
    rank[cell] = static_cast<std::uint32_t>(r);
  }
  // Above it: fill the largest void. Past half the cells this is the same as removing the
  // tightest cluster of empty cells, because their energy is the kernel sum minus ours.
  field.set_pattern(start);
  for (int r = kInitialOnes; r < kCells; ++r) {
    const int cell = field.largest_void();
    field.toggle(cell);
    rank[cell] = static_cast<std::uint32_t>(r);
  }
  return rank;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> table(static_cast<std::size_t>(kCells) * kInks);
  for (int k = 0; k < kInks; ++k) {
    const auto started = std::chrono::steady_clock::now();
    std::fprintf(stderr, "plane %d\n", k);
    const std::vector<std::uint32_t> rank = rank_plane(kSeed + static_cast<std::uint64_t>(k));
    for (int cell = 0; cell < kCells; ++cell) {
      table[static_cast<std::size_t>(cell) * kInks + k] =
          static_cast<std::uint8_t>(rank[cell] >> 12);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, "  ranked in %.1f s\n", took.count());
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(table.data()),
            static_cast<std::streamsize>(table.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
