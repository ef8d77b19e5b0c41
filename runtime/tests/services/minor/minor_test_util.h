// What the minor-port tests share: guest buffers with guard bytes, the raw
// reply as the service wrote it, the interface behind a session handle and
// the lines of one log tag.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/ipc.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"

namespace minortest {

using zolt::test::IpcReply;

constexpr uint8_t kFill = 0xAA;
constexpr uint64_t kGuard = 16;

// Guest memory with `kGuard` bytes of `kFill` on either side.
class GuestBuffer {
 public:
  explicit GuestBuffer(uint64_t size) : size_(size) {
    base_ = zolt::mem::alloc_kernel(size + 2 * kGuard + 1, 16);
    EXPECT_NE(base_, 0u);
    reset();
  }
  uint64_t address() const { return base_ + kGuard; }
  uint64_t size() const { return size_; }
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(address()); }
  void reset() const { std::memset(reinterpret_cast<void*>(base_), kFill, size_ + 2 * kGuard); }
  void fill(const void* bytes, size_t n) const {
    if (n != 0) std::memcpy(data(), bytes, std::min<uint64_t>(n, size_));
  }
  bool guards_intact() const {
    const auto* p = reinterpret_cast<const uint8_t*>(base_);
    for (uint64_t i = 0; i < kGuard; ++i) {
      if (p[i] != kFill || p[kGuard + size_ + i] != kFill) return false;
    }
    return true;
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data(), data() + size_); }

 private:
  uint64_t base_ = 0;
  uint64_t size_ = 0;
};

// The service's reply data, in whole words: the wire holds the CMIF header,
// the data rounded up to four bytes and 16 bytes of alignment room.
inline std::vector<uint8_t> raw_reply(const IpcReply& r) {
  const size_t section = r.message.raw.size() + r.message.leading_padding;
  if (section < 32) return {};
  const size_t n = std::min(section - 32, r.data.size());
  return std::vector<uint8_t>(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(n));
}

// The interface name of the service behind a session handle; "" for none.
inline std::string session_interface(uint32_t handle) {
  const auto session = zolt::kernel::handle_get_as<zolt::ipc::KSession>(handle, zolt::kernel::kKindSession);
  return session && session->service ? session->service->name() : "";
}

inline bool session_is_stub(uint32_t handle) {
  const auto session = zolt::kernel::handle_get_as<zolt::ipc::KSession>(handle, zolt::kernel::kKindSession);
  return !session || !session->service || session->service->is_stub();
}

// A log line as "L|message" (L the level letter) when it carries `tag`.
inline bool tagged(const std::string& line, const std::string& tag, std::string* out) {
  const size_t close = line.find("] ");
  if (line.empty() || line[0] != '[' || close == std::string::npos) return false;
  if (line.compare(close + 2, tag.size() + 2, tag + ": ") != 0) return false;
  size_t at = line.find_first_not_of(' ', 1);
  at = line.find(' ', at);
  if (at == std::string::npos || at + 1 >= close) return false;
  *out = std::string(1, line[at + 1]) + "|" + line.substr(close + 4 + tag.size());
  return true;
}

// The lines of `tag` from line `from` on, as "L|message".
inline std::vector<std::string> tag_lines(const zolt::test::LogCapture& log, const std::string& tag, size_t from = 0) {
  const std::vector<std::string> all = log.lines();
  std::vector<std::string> out;
  for (size_t i = from; i < all.size(); ++i) {
    std::string t;
    if (tagged(all[i], tag, &t)) out.push_back(t);
  }
  return out;
}

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out(values.size() * 4);
  size_t at = 0;
  for (uint32_t v : values) {
    std::memcpy(&out[at], &v, 4);
    at += 4;
  }
  return out;
}

inline std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values)
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace minortest
