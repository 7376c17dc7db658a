#pragma once
// The hashes that place a path in the bundle's fixed table (hash and displace): the first
// picks the path's bucket, the second, varied by the bucket's displacement, its slot. The
// generator chooses one displacement per bucket so that every path gets a slot of its own;
// lookup computes the same two functions and compares the one candidate's path.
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

// The slot hash of a path whose bucket has displacement `d`: each d gives a hash of its own.
constexpr uint64_t asset_slot_hash(std::string_view path, uint64_t seed, uint32_t d) {
  return asset_path_hash(path, seed ^ (0x9e3779b97f4a7c15ULL * (uint64_t{d} + 1)));
}

}  // namespace pelliton
