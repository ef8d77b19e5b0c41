// A guest world for tests of code that reads game memory in place: guest
// pages committed at chosen addresses (by default a 64 MiB fake main image
// at the main module's base), typed values written into them, and pages
// made inaccessible. Pages are committed on first write, so a large image
// costs only what a test touches.
#pragma once

#include <cstdint>
#include <cstring>

#include "guest/host_page.h"
#include "guest/kit.h"

namespace zolt::test {

class GuestWorld {
 public:
  static constexpr uint64_t kFakeMainSize = 64ull << 20;

  explicit GuestWorld(uint64_t base = kMainBase, uint64_t size = kFakeMainSize);
  ~GuestWorld();
  GuestWorld(const GuestWorld&) = delete;
  GuestWorld& operator=(const GuestWorld&) = delete;

  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }
  bool ok() const { return ok_; }

  // Read-write pages over the range (whole pages).
  bool commit(uint64_t address, uint64_t size);
  // Commits the range when needed and copies the bytes in.
  void write(uint64_t address, const void* bytes, size_t n);
  template <typename T>
  void put(uint64_t address, const T& value) {
    write(address, &value, sizeof value);
  }
  // The pages over the range stay committed but cannot be read or written.
  bool no_access(uint64_t address, uint64_t size);
  bool read_only(uint64_t address, uint64_t size);

 private:
  uint64_t base_;
  uint64_t size_;
  bool ok_ = false;
};

}  // namespace zolt::test
