/*
 * Gives service code bounded access to a request's arguments and client buffers. Request picks a
 * Buffer descriptor by kind and index, and Buffer clips each transfer through span before touching
 * memory. A missing descriptor becomes an empty Buffer, so bad indexes, null addresses and offsets
 * past the end all end as a count of 0; callers compare the returned count to notice a short copy.
 */
#include <algorithm>
#include <cstring>

#include "kernel/service.h"
#include "kernel/ww.h"

namespace zolt::ipc {
namespace {

// How many of `count` bytes from `offset` lie inside the buffer.
uint64_t span(const Buffer& b, uint64_t offset, uint64_t count) {
  // Testing offset first keeps the subtraction from wrapping. Size 24, offset 16 and count 32 give
  // 8.
  if (b.address == 0 || offset >= b.size) return 0;
  return std::min(count, b.size - offset);
}

Buffer at(const std::vector<Buffer>& list, size_t index) { return index < list.size() ? list[index] : Buffer{}; }

// The mapped half of an auto-select pair when the client gave it an
// address, else the pointer half.
Buffer auto_select(const std::vector<Buffer>& mapped, const std::vector<Buffer>& pointer, size_t index) {
  if (index < mapped.size() && mapped[index].address != 0) return mapped[index];
  return at(pointer, index);
}

}  // namespace

uint64_t Buffer::read(uint64_t offset, void* to, uint64_t count) const {
  const uint64_t n = span(*this, offset, count);
  if (n == 0 || !to) return 0;
  const auto* from = reinterpret_cast<const uint8_t*>(address + offset);
  // The scope has to be open across the copy and covers just the clipped range.
  mem::ww::OsReadScope scope(from, n);
  std::memmove(to, from, n);  // a game may pass one buffer as both
  return n;
}

std::vector<uint8_t> Buffer::bytes(uint64_t limit) const {
  // The allocation is the smaller of limit and the buffer's size, so a huge client size cannot
  // exceed the caller's limit.
  std::vector<uint8_t> out(span(*this, 0, limit));
  read(0, out.data(), out.size());
  return out;
}

uint64_t Buffer::write(uint64_t offset, const void* from, uint64_t count) const {
  const uint64_t n = span(*this, offset, count);
  if (n == 0 || !from) return 0;
  auto* to = reinterpret_cast<uint8_t*>(address + offset);
  mem::ww::OsWriteScope scope(to, n);
  std::memmove(to, from, n);
  return n;
}

uint64_t Buffer::fill(uint64_t offset, uint8_t value, uint64_t count) const {
  const uint64_t n = span(*this, offset, count);
  if (n == 0) return 0;
  auto* to = reinterpret_cast<uint8_t*>(address + offset);
  mem::ww::OsWriteScope scope(to, n);
  std::memset(to, value, n);
  return n;
}

size_t Request::arg_bytes(size_t offset, void* out, size_t count) const {
  if (!data || offset >= size || !out) return 0;
  // Arguments may be cut short: asking for 8 bytes at offset 12 of 16 copies 4 and leaves the rest
  // of `out` untouched.
  const size_t n = std::min(count, size - offset);
  std::memcpy(out, data + offset, n);
  return n;
}

Buffer Request::buffer(BufferKind kind, size_t index) const {
  switch (kind) {
    case BufferKind::send: return at(a, index);
    case BufferKind::receive: return at(b, index);
    case BufferKind::exchange: return at(w, index);
    case BufferKind::pointer: return at(x, index);
    case BufferKind::receive_list: return at(c, index);
  }
  return {};
}

// Input pairs send with pointer descriptors; output below pairs receive with the receive list,
// both at the same index.
Buffer Request::in_buffer(size_t index) const { return auto_select(a, x, index); }

Buffer Request::out_buffer(size_t index) const { return auto_select(b, c, index); }

std::vector<uint8_t> Request::copy_in(size_t index, uint64_t limit) const { return in_buffer(index).bytes(limit); }

uint64_t Request::copy_in(size_t index, void* to, uint64_t count) const { return in_buffer(index).read(0, to, count); }

uint64_t Request::copy_out(size_t index, const void* from, uint64_t count) const {
  return out_buffer(index).write(0, from, count);
}

// Clears from the start up to limit or the buffer's end, whichever comes first.
uint64_t Request::zero_out(size_t index, uint64_t limit) const { return out_buffer(index).fill(0, 0, limit); }

}  // namespace zolt::ipc
