// The test game's "fatal" mode: its guest throws a fatal error with a CPU
// context of a known pattern, chosen by the environment:
//   BRV_TEST_FATAL_CODE    the result code (default 0x2A8)
//   BRV_TEST_FATAL_POLICY  the policy (default 0)
//   BRV_TEST_FATAL_TRACE   the stack-trace count of the context; unset: none
#pragma once

#include <cstdint>
#include <cstring>

struct Ctx;

namespace zolt::test {

constexpr size_t kFatalContextBytes = 0x250;

// The context the guest passes: X[i] = 0x1000 + i, the named registers
// 0xA000 + i (FP first), stack-trace entry i = 0x7100000000 + 0x40 * i.
inline void fill_fatal_context(uint8_t* out, uint32_t trace_count) {
  std::memset(out, 0, kFatalContextBytes);
  auto put = [out](size_t offset, uint64_t v) { std::memcpy(out + offset, &v, 8); };
  for (size_t i = 0; i < 29; ++i) put(8 * i, 0x1000 + i);
  for (size_t i = 0; i < 9; ++i) put(232 + 8 * i, 0xA000 + i);
  for (size_t i = 0; i < 32; ++i) put(304 + 8 * i, 0x7100000000ull + 0x40 * i);
  put(560, 0x7100000000ull);
  put(568, 0x1FFFFFFFFull);
  std::memcpy(out + 576, &trace_count, 4);
}

// The guest side of the mode; returns only when the process goes on.
void run_fatal_mode(Ctx* ctx);

}  // namespace zolt::test
