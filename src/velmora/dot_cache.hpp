// DotCache: the dot bytes that read_source computed for one segment of one region, kept for
// the later swaths of a multi-pass job that print the same positions.
//
// In a job of n passes, the n swaths that pass over a block of job columns with the same column
// parity are all even or all odd, so they read the raster rows in the same direction: the same
// region row and nozzle of the block's segment shows the same print position in each of them,
// and read_source yields the same byte there. The first swath to reach a block (a tile: block,
// parity, region) computes it and keeps a copy; the other n − 1 copy it instead of sampling
// again. A tile is dropped once its n users have had it (tiles of the last blocks, which fewer
// swaths reach, go with the cache). Holding is bounded by a byte budget: past it, tiles are
// computed by each user as if there were no cache, which gives the same bytes.
//
// Thread-safe: the read_source operations of all swaths call acquire() and publish() from every
// worker thread; a mutex guards the map (taken a few times per region, never per position), and
// a tile's bytes are written only by the one filler before it is published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace engine::velmora {

class DotCache {
 public:
  // One tile: `rows` × `width` dot bytes, row after row.
  struct Tile {
    std::vector<std::uint8_t> dots;
    bool ready = false;  // guarded by the cache's mutex
    unsigned users_left = 0;
  };

  enum class Role {
    kFill,     // compute the tile, copy it into `tile`, then publish()
    kRead,     // copy the published tile
    kCompute,  // compute it without keeping it (no tile, or not published yet)
  };
  struct Lease {
    Role role = Role::kCompute;
    std::shared_ptr<Tile> tile;
  };

  // The budget of a job's cache: what a multi-pass job keeps for later swaths at most.
  static constexpr std::size_t kJobBudget = std::size_t{64} << 20;

  // `users`: the swaths that print each tile (the job's pass count); `budget`: the most bytes
  // held at once.
  DotCache(unsigned users, std::size_t budget) : users_(users), budget_(budget) {}

  // The role of one user of tile (block, parity, region) of `rows` × `width` bytes.
  Lease acquire(std::uint64_t block, unsigned parity, std::uint64_t region, std::size_t rows,
                std::size_t width);
  // Makes a filled tile readable.
  void publish(const std::shared_ptr<Tile>& tile);

  std::size_t held_bytes() const;

 private:
  using Key = std::tuple<std::uint64_t, unsigned, std::uint64_t>;
  const unsigned users_;
  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<Tile>> tiles_;
  std::size_t held_ = 0;
};

}  // namespace engine::velmora
