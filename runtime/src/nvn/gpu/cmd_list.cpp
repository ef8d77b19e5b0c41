#include "nvn/gpu/cmd_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"

namespace zolt::nvn::gpu {

const char* op_name(Op op) {
  const auto i = static_cast<uint32_t>(op);
  return i < kOpCount ? kOps[i].name : "?";
}

RecordBytes::~RecordBytes() { std::free(data_); }

void gpu::RecordBytes::reserve(size_t n) {
  if (n <= capacity_) return;
  auto* p = static_cast<uint8_t*>(std::realloc(data_, n));
  if (!p) throw std::bad_alloc();
  data_ = p;
  capacity_ = n;
}

uint8_t* gpu::RecordBytes::grow(size_t n) {
  if (n > capacity_ - size_) reserve(std::max(capacity_ * 2, size_ + n));
  uint8_t* at = data_ + size_;
  size_ += n;
  return at;
}

CmdList::~CmdList() {
  while (!refs.empty()) refs.pop_back();
}

namespace {

// Copies `len` bytes and zeroes the padding up to the next multiple of 8.
uint8_t* put_padded(uint8_t* at, const void* src, uint64_t len) {
  if (len) std::memcpy(at, src, len);
  const uint64_t padded = round8(len);
  if (padded > len) std::memset(at + len, 0, padded - len);
  return at + padded;
}

}  // namespace

bool gpu::CmdList::append(Op op, const void* a, uint32_t a_len, const void* b, uint64_t b_len) {
  // Computed in 64 bits: a game count of 0x1000_0000 bindings would wrap
  // the u32 length and send the replay's walk out of the list.
  const uint64_t length = b_len > UINT32_MAX ? UINT64_MAX : 8 + round8(a_len) + round8(b_len);
  if (length > UINT32_MAX) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true, std::memory_order_relaxed)) {
      logf(LogLevel::warning, "nvn", "%s record with %llu bytes of data does not fit a command list; not recorded",
           op_name(op), static_cast<unsigned long long>(b_len));
    }
    return false;
  }
  if (owner) owner->charge(op, static_cast<uint32_t>(b_len));

  uint8_t* at = records.grow(length);
  const RecordHeader h{static_cast<uint16_t>(op), 0, static_cast<uint32_t>(length)};
  std::memcpy(at, &h, sizeof h);
  at = put_padded(at + sizeof h, a, a_len);
  put_padded(at, b, b_len);
  ++count;
  return true;
}

}  // namespace zolt::nvn::gpu
