#include "velmora/pass_table.hpp"

namespace engine::velmora {

PassTable::PassTable(Private) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kSize)) {}

std::shared_ptr<PassTable> PassTable::generate(unsigned passes, Rng& rng) {
  auto table = std::make_shared<PassTable>(Private{});
  fill_uniform_bytes(rng, table->bytes(), passes);
  return table;
}

}  // namespace engine::velmora
