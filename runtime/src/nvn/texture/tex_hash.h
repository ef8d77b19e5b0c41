// The content hash of guest texture data: XXH64 with seed 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::nvn::texture {

uint64_t hash_bytes(const void* data, size_t size);
// XXH64 with the given seed.
uint64_t hash_seeded(const void* data, size_t size, uint64_t seed);

}  // namespace zolt::nvn::texture
