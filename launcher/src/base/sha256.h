// SHA-256 digests as the launcher compares them: 64 lower-case hex digits.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// A running digest, fed while a file streams through.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the object starts over afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

// Size and digest of a whole file, read in one pass; none when it cannot be read.
std::optional<FileDigest> sha256_file(const std::filesystem::path& path);

}  // namespace launcher
