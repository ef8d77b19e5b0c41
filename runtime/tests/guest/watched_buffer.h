// A guest buffer on the heap under an armed write watch, the way a
// registered texture's pages are watched. The texture pipeline takes the
// written pages (ww::take_written) to re-upload; a service that writes a
// reply here must do it inside the watch's host-write scope, so the pages
// are reported without a store trapping on a read-only page.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernel/mem.h"
#include "kernel/ww.h"

namespace zolt::test {

class WatchedBuffer {
 public:
  // `offset` from the heap's base; whole pages, so neighbours stay apart.
  explicit WatchedBuffer(uint64_t size, uint64_t offset = 0x200000) : size_(size) {
    constexpr uint64_t kHeapBytes = 16ull << 20;
    EXPECT_TRUE(mem::heap_exists() || mem::heap_create(kHeapBytes));
    EXPECT_TRUE(mem::heap_commit(0, kHeapBytes));
    address_ = mem::kHeapBase + offset;
    region_ = mem::ww::region_create(address_, size);
    EXPECT_NE(region_, nullptr);
    pages_ = (size + mem::ww::kPage - 1) / mem::ww::kPage;
    if (region_) {
      EXPECT_TRUE(mem::ww::arm(region_, 0, pages_));
    }
    trapped_before_ = mem::ww::faults();
  }
  ~WatchedBuffer() {
    if (region_) mem::ww::region_destroy(region_);
  }
  WatchedBuffer(const WatchedBuffer&) = delete;
  WatchedBuffer& operator=(const WatchedBuffer&) = delete;

  uint64_t address() const { return address_; }
  uint64_t size() const { return size_; }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(address_); }

  // The buffer's pages the watch reports written, as the texture pipeline takes them.
  std::vector<uint64_t> written() {
    std::vector<uint64_t> out;
    if (region_) mem::ww::take_written(region_, out);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Stores that trapped on an armed page since the buffer was armed.
  uint64_t trapped_writes() const { return mem::ww::faults() - trapped_before_; }

  // The reply reached the watch through the host-write scope: exactly
  // `pages` (from the buffer's first) are reported and no store trapped.
  void expect_seen(const char* what, const std::vector<uint64_t>& pages = {0}) {
    EXPECT_EQ(written(), pages) << what << ": the pages the watch reports";
    EXPECT_EQ(trapped_writes(), 0u) << what << ": the reply was written outside the watch's scope";
  }

 private:
  uint64_t address_ = 0;
  uint64_t size_ = 0;
  uint64_t pages_ = 0;
  mem::ww::Region* region_ = nullptr;
  uint64_t trapped_before_ = 0;
};

}  // namespace zolt::test
