// Reads a command list back by the record format's rules alone (the
// length field is the only way on), not by the writer's code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nvn/gpu/cmd_list.h"

namespace zolt::nvn::gpu {

struct Walked {
  uint16_t op;
  uint32_t length;
  size_t at;
};

// Steps by the length field only; checks what every reader relies on.
inline std::vector<Walked> walk(const CmdList& list) {
  std::vector<Walked> out;
  const uint8_t* p = list.records.data();
  const size_t size = list.records.size();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  size_t at = 0;
  while (at < size) {
    EXPECT_LE(at + 8, size);
    uint16_t op, zero;
    uint32_t length;
    std::memcpy(&op, p + at, 2);
    std::memcpy(&zero, p + at + 2, 2);
    std::memcpy(&length, p + at + 4, 4);
    EXPECT_EQ(zero, 0u);
    EXPECT_LE(op, 69u);
    EXPECT_GE(length, 8u);
    EXPECT_EQ(length % 8, 0u);
    if (length < 8 || length % 8 || at + length > size) {
      ADD_FAILURE() << "record at " << at << " leaves the list";
      break;
    }
    out.push_back({op, length, at});
    at += length;
  }
  EXPECT_EQ(at, size);
  return out;
}

}  // namespace zolt::nvn::gpu
