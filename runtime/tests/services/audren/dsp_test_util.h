// Small fixtures for the renderer's DSP tests: a list over buffers the test
// owns, memory that ends at an unmapped guard page, and a stderr capture.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "services/audren/Dsp/command_list.h"

namespace zolt::test {

// `buffers` buffers of `samples` floats each, all zero.
struct ListFixture {
  ListFixture(uint32_t samples, uint32_t buffers, uint32_t sample_rate = 48000)
      : storage(size_t{samples} * buffers, 0.0f), list(samples, sample_rate, storage.data(), storage.size(), buffers) {}
  float* buffer(uint32_t index) { return storage.data() + size_t{index} * list.processing_sample_count; }

  std::vector<float> storage;
  audren::CommandList list;
};

// `size` bytes whose last byte is followed by a page that faults on any
// access, so a read or write one byte past them ends the test.
class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size) : size_(size) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page_ - 1) / page_ + 1;
    base_ = static_cast<uint8_t*>(mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
    data_ = base_ + (pages_ - 1) * page_ - size;
    std::memset(data_, 0, size);
  }
  ~GuardedBytes() { munmap(base_, pages_ * page_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data_); }

 private:
  size_t size_, page_ = 0, pages_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace zolt::test
