// Compiled fixtures of the picture tests, spirv-val over rewritten words,
// and a plain reader of what a rewrite wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pictest {

using Words = std::vector<uint32_t>;

// A missing file reads as no bytes, so the one check catches both a missing and an empty fixture.
// Bytes past the last whole word are dropped.
inline Words load_spv(const std::string& name) {
  std::ifstream in(std::string(BRV_PIC_FIXTURES) + "/" + name + ".spv", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  Words words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Writes the words to a temporary file and runs the validator on it, with its error output folded
// in for the failure message. A short write or a failed popen leaves `status` at -1, which counts
// as invalid.
inline ::testing::AssertionResult spirv_valid(const Words& words, const char* env = "vulkan1.3") {
  char path[] = "/tmp/gfx_picture_val_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "no temporary file";
  const bool written = ::write(fd, words.data(), words.size() * 4) == static_cast<ssize_t>(words.size() * 4);
  ::close(fd);
  const std::string command = std::string(BRV_PIC_VAL) + " --target-env " + env + " " + path + " 2>&1";
  std::string output;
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
  Words w;  // every word, the first included
};

// Instructions start after the five-word header. The first word holds the word count in its high
// half and the opcode in its low half: 0x0003003E is three words of opcode 62. A zero count, which
// would loop forever, or one past the end stops the walk, so a damaged module gives a shorter
// list.
inline std::vector<Op> ops(const Words& words) {
  std::vector<Op> out;
  for (size_t at = 5; at < words.size();) {
    const uint32_t count = words[at] >> 16;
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

// OpExtInst of the GLSL set with this instruction number.
inline size_t count_ext(const Words& words, uint32_t instruction) {
  size_t n = 0;
  // The words of an OpExtInst are head, result type, result, set, instruction, hence w[4]; the set
  // in w[3] is not compared.
  for (const Op& o : ops(words)) n += o.opcode == 12 && o.w.size() >= 5 && o.w[4] == instruction;
  return n;
}

}  // namespace pictest
