// SHA-1 with an incremental interface, computed by libcrypto (which uses the
// processor's SHA instructions where it has them).
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace zolt::nvn::shader_cache {

class Sha1 {
 public:
  using Digest = std::array<uint8_t, 20>;

  Sha1();
  // Appends exactly one 64-byte block.
  void block(const uint8_t* bytes);
  void update(const void* data, size_t size);
  // Pads, appends the length and gives the digest; the object is then spent.
  Digest finish();

 private:
  SHA_CTX ctx_;
};

}  // namespace zolt::nvn::shader_cache
