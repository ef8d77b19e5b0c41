/*
 * Computes SHA-256 through OpenSSL's EVP interface. A Sha256 object owns one context that is ready
 * for input from construction on; update feeds it, and finish_hex yields the text and readies it
 * again. sha256_hex and sha256_file are single-use wrappers around that cycle.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace launcher {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

namespace {

void start(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 init failed");
}

std::string to_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high half first: 0xaf gives 10 and 15, so "af". The 32 digest bytes
  // become 64 digits.
  std::string text(size * 2, '0');
  for (unsigned i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx) throw std::bad_alloc();
  start(state_->ctx);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  // An empty view may carry a null pointer, so nothing is passed on for size 0.
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  // A finalised context takes no more input until it is initialised again.
  start(state_->ctx);
  return to_hex(digest, size);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::optional<FileDigest> sha256_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  Sha256 digest;
  FileDigest result;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    digest.update(buffer.data(), n);
    result.size += n;
    // A short read means the end or an error, told apart by ferror below. A file of exactly 65536
    // bytes needs a second read, which returns 0.
    if (n < buffer.size()) break;
  }
  // Must be asked before fclose, after which the stream is no longer valid.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  result.sha256 = digest.finish_hex();
  return result;
}

}  // namespace launcher
