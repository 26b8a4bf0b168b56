// The layout of an embedded asset table, shared by the build's packer (context/bundle_pack.cpp),
// the code it generates and the lookup in shell::AssetBundle.
//
// The table is a perfect hash built at compile time ("hash and displace"): a key's bucket is
// asset_key_hash(key, 0) % seeds.size(); that bucket's seed picks the slot,
// asset_key_hash(key, seed) % slots.size(). One key comparison confirms the hit, so a lookup
// costs two hashes whatever the bundle's size, and nothing is built at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell {

// One file of the bundle: its key ("/" + path relative to the bundled folder) and where its
// Brotli stream lies in the bundle's blob. A free slot has a null key.
struct AssetSlot {
  std::string_view key;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;           // compressed bytes
  std::uint64_t unpacked_size = 0;  // bytes of the file itself
};

struct AssetTable {
  std::span<const AssetSlot> slots;
  std::span<const std::uint32_t> seeds;  // one per bucket
  const std::uint8_t* blob = nullptr;    // the Brotli streams, back to back
  std::uint64_t blob_size = 0;
};

// A seeded 64-bit hash of a key (FNV-1a steps, then a 64-bit finaliser for spread).
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// The slot a key would occupy; slots and seeds must not be empty.
constexpr std::size_t asset_slot_index(std::string_view key, std::span<const std::uint32_t> seeds,
                                       std::size_t slot_count) {
  std::uint32_t seed = seeds[asset_key_hash(key, 0) % seeds.size()];
  return asset_key_hash(key, seed) % slot_count;
}

}  // namespace shell
