// Builders of what a guest hands the shader cache: code blocks, NVN control
// sections in both layouts, SPIR-V modules word by word, and cache folders.
// Header-only: the test game uses the block builders too.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace shadertest {

using Bytes = std::vector<uint8_t>;

// Deterministic code bytes: the same seed and size give the same block.
inline Bytes code_block(uint32_t seed, size_t size) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

struct ControlSpec {
  uint32_t magic = 0x98761234u;
  uint32_t version = 201;  // any other value: the older layout
  uint32_t code_size = 0;
  uint32_t program_bytes = 0;
  uint32_t const_off = 0;
  uint32_t const_size = 0;
  uint32_t program_start = 0;  // older layout only
  uint16_t nvn_stage = 0;      // layout 201 only; 5 is compute
  std::array<uint32_t, 3> local_size{0, 0, 0};
  std::array<uint8_t, 4> banks{0, 0, 0, 0};  // ranges a, ranges b, textures, images
};

inline void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// A control section of 2176 bytes (room for the older layout) with every
// byte that no field of the chosen layout covers set to `filler`.
inline Bytes control_section(const ControlSpec& spec, uint8_t filler = 0) {
  Bytes b(2176, filler);
  put32(b, 0, spec.magic);
  put32(b, 4, spec.version);
  if (spec.version == 201) {
    put32(b, 56, spec.program_bytes);
    put32(b, 60, spec.const_size);
    put32(b, 64, spec.const_off);
    put32(b, 68, spec.code_size);
    std::memcpy(b.data() + 86, &spec.nvn_stage, 2);
    // Written for any stage: only a compute section's are meant to be read.
    for (size_t i = 0; i < 3; ++i) put32(b, 88 + 4 * i, spec.local_size[i]);
    b[177] = spec.banks[0];
    b[178] = spec.banks[1];
    b[179] = spec.banks[2];
    b[182] = spec.banks[3];
  } else {
    put32(b, 1784, spec.program_bytes);
    put32(b, 1788, spec.const_size);
    put32(b, 1792, spec.const_off);
    put32(b, 1796, spec.code_size);
    put32(b, 1800, spec.program_start);
    for (size_t i = 0; i < 3; ++i) put32(b, 1864 + 4 * i, spec.local_size[i]);
  }
  return b;
}

// A layout-201 section for a code block of `code_size` bytes.
inline Bytes control_201(uint32_t code_size, uint16_t nvn_stage = 0) {
  ControlSpec spec;
  spec.code_size = code_size;
  spec.nvn_stage = nvn_stage;
  return control_section(spec);
}

// The test game's two shaders: it hands them to the cache from guest memory,
// and its test translates the first one only.
namespace game {
constexpr uint32_t kCodeSize = 0x400;
constexpr uint32_t kTranslatedSeed = 101;
constexpr uint32_t kMissingSeed = 102;
// The preload modes' shaders, in the order the guest first uses them.
constexpr uint32_t kPreloadSeeds[] = {111, 112, 113, 114};
}  // namespace game

// SPIR-V words: a header, then instructions made of an opcode and operands.
namespace spv {

inline std::vector<uint32_t> ins(uint32_t op, std::initializer_list<uint32_t> operands) {
  std::vector<uint32_t> w{(static_cast<uint32_t>(operands.size() + 1) << 16) | op};
  w.insert(w.end(), operands.begin(), operands.end());
  return w;
}

// A literal string's words, zero-terminated and padded.
inline std::vector<uint32_t> str(const std::string& text) {
  std::vector<uint32_t> w(text.size() / 4 + 1, 0);
  std::memcpy(w.data(), text.data(), text.size());
  return w;
}

inline std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

// An instruction whose last operand is a literal string.
inline std::vector<uint32_t> ins_str(uint32_t op, std::initializer_list<uint32_t> operands, const std::string& text) {
  const std::vector<uint32_t> s = str(text);
  std::vector<uint32_t> w{(static_cast<uint32_t>(operands.size() + s.size() + 1) << 16) | op};
  w.insert(w.end(), operands.begin(), operands.end());
  w.insert(w.end(), s.begin(), s.end());
  return w;
}

inline std::vector<uint32_t> module(uint32_t bound, const std::vector<uint32_t>& body) {
  std::vector<uint32_t> w{0x07230203u, 0x00010000u, 0, bound, 0};
  w.insert(w.end(), body.begin(), body.end());
  return w;
}

// A fragment entry point %1 "main".
inline std::vector<uint32_t> fragment_entry() {
  return cat({ins(17, {1}), ins(14, {0, 1}), ins_str(15, {4, 1}, "main")});
}

}  // namespace spv
}  // namespace shadertest
