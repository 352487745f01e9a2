#pragma once
// The hash-and-displace scheme of the embedded file tables. The build-time generator and
// the run-time lookup both use these functions, so a key always lands where it was placed.
#include <cstdint>
#include <string_view>

namespace quorix_app::context::perfect_hash {

struct Hashes {
  std::uint32_t g;   // picks the displacement pair
  std::uint32_t f1;  // scaled by the pair's first number
  std::uint32_t f2;  // added with the pair's second number
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// FNV-1a over the key's bytes, started from the table's hash key, then two finalising
// mixes to spread it over three independent-looking 32-bit values.
constexpr Hashes hash(std::uint64_t hash_key, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(hash_key);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  std::uint64_t a = mix64(h);
  std::uint64_t b = mix64(a ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

constexpr std::uint64_t bucket(const Hashes& h, std::uint64_t displacement_count) {
  return h.g % displacement_count;
}

constexpr std::uint64_t slot(const Hashes& h, std::uint32_t d1, std::uint32_t d2,
                             std::uint64_t record_count) {
  return (static_cast<std::uint64_t>(h.f1) * d1 + h.f2 + d2) % record_count;
}

// Keys per displacement pair the generator aims for.
inline constexpr std::uint64_t kBucketSize = 5;

}  // namespace quorix_app::context::perfect_hash
