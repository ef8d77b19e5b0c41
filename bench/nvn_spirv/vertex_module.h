// A 100 KB vertex module the SPIR-V benchmarks share: eight float inputs
// copied to eight outputs over and over, as a long translated vertex shader
// reads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace spvbench {

using Words = std::vector<uint32_t>;

// Assembles a SPIR-V binary directly as words. op() appends one instruction, whose first word
// holds the length, itself included, above the opcode: op(w, 17, {1}) gives 0x00020011, 1.
// vertex_module() emits the sections in the order SPIR-V demands and fills in the id bound last.
inline void op(Words& w, uint32_t opcode, std::initializer_list<uint32_t> operands) {
  w.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
  w.insert(w.end(), operands.begin(), operands.end());
}

inline Words vertex_module() {
  enum : uint32_t { kVoid = 1, kFn, kFloat, kVec4, kInPtr, kOutPtr, kUint, kMain, kLabel, kIn0 = 20, kOut0 = 30 };
  Words w = {0x07230203, 0x00010300, 0, 0, 0};
  op(w, 17, {1});
  op(w, 14, {0, 1});
  Words entry = {0, kMain, 0x6e69616d, 0};  // "main"
  for (uint32_t k = 0; k < 8; ++k) entry.push_back(kIn0 + k);
  for (uint32_t k = 0; k < 8; ++k) entry.push_back(kOut0 + k);
  // Written without op() because the operands are gathered at run time: 20 of them make the first
  // word 0x0015000F.
  w.push_back(static_cast<uint32_t>((entry.size() + 1) << 16) | 15);
  w.insert(w.end(), entry.begin(), entry.end());
  for (uint32_t k = 0; k < 8; ++k) op(w, 71, {kIn0 + k, 30, k});
  for (uint32_t k = 0; k < 8; ++k) op(w, 71, {kOut0 + k, 30, k});
  op(w, 19, {kVoid});
  op(w, 33, {kFn, kVoid});
  op(w, 22, {kFloat, 32});
  op(w, 23, {kVec4, kFloat, 4});
  op(w, 21, {kUint, 32, 0});
  op(w, 32, {kInPtr, 1, kVec4});
  op(w, 32, {kOutPtr, 3, kVec4});
  for (uint32_t k = 0; k < 8; ++k) op(w, 59, {kInPtr, kIn0 + k, 1});
  for (uint32_t k = 0; k < 8; ++k) op(w, 59, {kOutPtr, kOut0 + k, 3});
  op(w, 54, {kVoid, kMain, 0, kFn});
  op(w, 248, {kLabel});
  uint32_t id = 100;
  while (w.size() * 4 < 100 * 1024) {
    const uint32_t k = id % 8;
    op(w, 61, {kVec4, id, kIn0 + k});
    // Stores to the next output along, wrapping at 8: id 100 loads input 24 and goes to output 35.
    op(w, 62, {kOut0 + (k + 1) % 8, id});
    ++id;
  }
  op(w, 253, {});
  op(w, 56, {});
  // The bound must exceed every id used, and id is already one past the last.
  w[3] = id;
  return w;
}

}  // namespace spvbench
