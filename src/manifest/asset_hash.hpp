#pragma once
// The hash that places a path in the bundle's fixed table. The generator searches a seed
// under which every path of the bundle gets a slot of its own; lookup computes the same
// function and compares the one candidate's path.
#include <cstdint>
#include <string_view>

namespace pelliton {

constexpr uint64_t asset_path_hash(std::string_view path, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;  // FNV-1a
  for (char c : path) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  // Final avalanche (MurmurHash3 fmix64), so the low bits that pick the slot depend on all.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace pelliton
