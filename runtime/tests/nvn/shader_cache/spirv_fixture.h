// Compiled fixtures, spirv-val over rewritten words, and a disassembly-free
// reader for looking at what a rewrite wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"

namespace nvnspirv {

using Words = std::vector<uint32_t>;

// A fixture that cannot be opened reads as empty: the expectation fails with its name, yet the
// function still returns an empty vector and the test runs on. Bytes past the last whole word are
// dropped, so 14 bytes give 3 words.
inline Words load_spv(const std::string& name) {
  std::ifstream in(std::string(BRV_SPV_FIXTURES) + "/" + name + ".spv", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  Words words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// spirv-val's verdict for `env` (vulkan1.1 takes SPIR-V up to 1.3,
// vulkan1.2 up to 1.5).
inline ::testing::AssertionResult spirv_valid(const Words& words, const char* env = "vulkan1.2") {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/nvn_spirv_val_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "no temporary file";
  const bool written = ::write(fd, words.data(), words.size() * 4) == static_cast<ssize_t>(words.size() * 4);
  ::close(fd);
  const std::string command = std::string(BRV_SPV_VAL) + " --target-env " + env + " " + path + " 2>&1";
  std::string output;
  // Stays -1 when the write or popen fails, so a validator that never ran counts as a failure,
  // with no output to show.
  int status = -1;
  if (FILE* p = written ? popen(command.c_str(), "r") : nullptr) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    status = pclose(p);
  }
  std::remove(path);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "spirv-val: " << output;
}

struct Op {
  uint32_t opcode;
  std::vector<uint32_t> w;  // every word, the first included
};

// Splits a module into instructions, starting after the five header words. The first word of each
// holds its length in the high half and its opcode in the low: 0x00040047 is opcode 71 in four
// words.
inline std::vector<Op> ops(const Words& words) {
  std::vector<Op> out;
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16;
    // A zero length would never advance and a long one would read past the end; either ends the
    // walk with the instructions found so far.
    if (count == 0 || at + count > words.size()) break;
    out.push_back({words[at] & 0xffffu, Words(words.begin() + at, words.begin() + at + count)});
    at += count;
  }
  return out;
}

inline size_t count_op(const Words& words, uint32_t opcode) {
  size_t n = 0;
  for (const Op& o : ops(words)) n += o.opcode == opcode;
  return n;
}

// The id of the variable decorated `Location` loc with the given storage class.
inline uint32_t variable_at(const Words& words, uint32_t loc, uint32_t storage) {
  // An input and an output may share a location, so every id decorated with it is gathered first
  // and the storage class then picks one. No match gives 0, which is no valid id.
  std::vector<uint32_t> located;
  for (const Op& o : ops(words))
    if (o.opcode == 71 && o.w.size() >= 4 && o.w[2] == 30 && o.w[3] == loc) located.push_back(o.w[1]);
  for (const Op& o : ops(words))
    if (o.opcode == 59 && o.w.size() >= 4 && o.w[3] == storage)
      for (uint32_t id : located)
        if (o.w[2] == id) return id;
  return 0;
}

// Repeated decorations are all kept, so comparing with a one-element vector also proves there is
// no duplicate. Decorations without an operand are not reported.
inline std::vector<uint32_t> decorations_of(const Words& words, uint32_t id, uint32_t decoration) {
  std::vector<uint32_t> v;
  for (const Op& o : ops(words))
    if (o.opcode == 71 && o.w.size() >= 4 && o.w[1] == id && o.w[2] == decoration) v.push_back(o.w[3]);
  return v;
}

// The result points into a per-thread copy that the next call on the same thread replaces, even
// for another module; read what you need before calling again.
inline const Op* first_op(const Words& words, uint32_t opcode) {
  static thread_local std::vector<Op> keep;
  keep = ops(words);
  for (const Op& o : keep)
    if (o.opcode == opcode) return &o;
  return nullptr;
}

// Interface ids of the first entry point.
inline std::vector<uint32_t> interface_of(const Words& words) {
  for (const Op& o : ops(words)) {
    if (o.opcode != 15) continue;
    // The name starts at word 3 and ends at the first word with a zero byte. "main" fills word 3,
    // its terminator is in word 4, and the ids begin at word 5.
    size_t k = 3;
    for (; k < o.w.size(); ++k) {
      const uint32_t w = o.w[k];
      if (!(w & 0xff) || !(w & 0xff00) || !(w & 0xff0000) || !(w & 0xff000000)) break;
    }
    return std::vector<uint32_t>(o.w.begin() + static_cast<std::ptrdiff_t>(k + 1), o.w.end());
  }
  return {};
}

// Put in an output before a call that should decline, to show the call left it alone.
const Words kSentinel = {0xdead, 0xbeef};

}  // namespace nvnspirv
