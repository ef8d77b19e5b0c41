// The low-level interface keeps the whole state on the stack; the EVP one
// allocates a context per hash, which the per-lookup key would pay for.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "nvn/shader_cache/sha1.h"

namespace zolt::nvn::shader_cache {

shader_cache::Sha1::Sha1() { SHA1_Init(&ctx_); }

void shader_cache::Sha1::block(const uint8_t* bytes) { SHA1_Update(&ctx_, bytes, 64); }

void shader_cache::Sha1::update(const void* data, size_t size) {
  if (size != 0) SHA1_Update(&ctx_, data, size);
}

shader_cache::Sha1::Digest shader_cache::Sha1::finish() {
  Digest digest{};
  SHA1_Final(digest.data(), &ctx_);
  return digest;
}

}  // namespace zolt::nvn::shader_cache
