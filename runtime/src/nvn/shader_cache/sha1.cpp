// The low-level interface keeps the whole state on the stack; the EVP one
// allocates a context per hash, which the per-lookup key would pay for.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "nvn/shader_cache/sha1.h"

namespace zolt::nvn::be {

Sha1::Sha1() { SHA1_Init(&ctx_); }

void Sha1::block(const uint8_t* bytes) { SHA1_Update(&ctx_, bytes, 64); }

void Sha1::update(const void* data, size_t size) {
  if (size != 0) SHA1_Update(&ctx_, data, size);
}

Sha1::Digest Sha1::finish() {
  Digest digest{};
  SHA1_Final(digest.data(), &ctx_);
  return digest;
}

}  // namespace zolt::nvn::be
