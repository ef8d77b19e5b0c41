// The GPU choice: the default rule, the choice texts, and GPU numbers in
// the setting that name unusable or missing GPUs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/vk_device_impl.h"

namespace {

using zolt::gfx::GpuCandidate;
using zolt::gfx::GpuInfo;

// Runs two tables of choice texts through the two functions that turn the setting into a GPU.
// pick_gpu takes a list of candidates that are all open to choice and returns a position in it.
// choose_gpu takes the full GPU list, skips the entries marked unusable and returns a position in
// that full list. Both report through ok whether the text was honoured. The type constants carry
// the values of VkPhysicalDeviceType, and gpu() builds the entries of the full list.
constexpr uint32_t kOther = 0, kIntegrated = 1, kDiscrete = 2, kVirtual = 3, kCpu = 4;
constexpr uint64_t GiB = 1ull << 30;

TEST(GpuChoice, CandidateListsAndChoiceTexts) {
  // When ok is false, picked is still a usable answer, the one the default rule gives: "nvidia"
  // matches neither name and yields 1, the discrete GPU. One or two digits are a position, so "12"
  // runs past a list of two, while "100" is searched for as a name.
  const struct {
    const char* name;
    std::vector<GpuCandidate> candidates;
    const char* choice;
    size_t picked;
    bool ok;
  } cases[] = {
      {"empty list", {}, "discrete", 0, true},
      {"rank before memory", {{"big iGPU", kIntegrated, 64 * GiB}, {"small dGPU", kDiscrete, 4 * GiB}}, "", 1, true},
      {"more memory wins within a rank", {{"a", kDiscrete, 8 * GiB}, {"b", kDiscrete, 16 * GiB}}, nullptr, 1, true},
      {"equal memory keeps the first", {{"a", kDiscrete, 8 * GiB}, {"b", kDiscrete, 8 * GiB}}, "", 0, true},
      {"virtual over other", {{"o", kOther, 9 * GiB}, {"v", kVirtual, 1 * GiB}}, "", 1, true},
      {"cpu only when alone", {{"llvmpipe", kCpu, 2 * GiB}, {"igpu", kIntegrated, 1 * GiB}}, "", 1, true},
      {"cpu alone", {{"llvmpipe", kCpu, 2 * GiB}}, "", 0, true},
      {"DISCRETE with only an integrated GPU", {{"igpu", kIntegrated, GiB}, {"cpu", kCpu, GiB}}, "DISCRETE", 0,
       false},
      {"integrated: the largest of the type",
       {{"d", kDiscrete, 8 * GiB}, {"i8", kIntegrated, 8 * GiB}, {"i16", kIntegrated, 16 * GiB}},
       "Integrated",
       2,
       true},
      {"a position", {{"a", kDiscrete, 8 * GiB}, {"b", kIntegrated, GiB}}, "1", 1, true},
      {"a position past the list", {{"a", kDiscrete, 8 * GiB}, {"b", kIntegrated, GiB}}, "12", 0, false},
      {"digits then a letter match nothing", {{"1x", kDiscrete, GiB}, {"b", kDiscrete, GiB}}, "1x", 0, false},
      {"a three-digit text is a name", {{"a", kDiscrete, 8 * GiB}, {"GPU 100 Pro", kIntegrated, GiB}}, "100", 1,
       true},
      {"a name in other letter case, the first match",
       {{"AMD Radeon", kDiscrete, 8 * GiB}, {"llvmpipe (LLVM 15)", kCpu, GiB}, {"LLVM other", kCpu, GiB}},
       "LLVM",
       1,
       true},
      {"a name that matches nothing", {{"a", kIntegrated, GiB}, {"b", kDiscrete, GiB}}, "nvidia", 1, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a call that never writes ok fails the row.
    bool ok = !c.ok;
    EXPECT_EQ(zolt::gfx::pick_gpu(c.candidates, c.choice, &ok), c.picked) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

GpuInfo gpu(uint32_t index, const char* name, uint32_t type, uint64_t vram, bool usable) {
  GpuInfo g;
  g.index = index;
  g.name = name;
  g.type = type;
  g.vram = vram;
  g.usable = usable;
  return g;
}

// "" and "DISCRETE" give 0 although the broken GPU has twice the memory, so unusable GPUs do not
// compete.
TEST(GpuChoice, GpuNumbersNameTheLoggedNumberOfAUsableGpu) {
  // GPU 1 is not usable, so GPU 2 is candidate 1.
  const std::vector<GpuInfo> gpus = {gpu(0, "dGPU", kDiscrete, 8 * GiB, true),
                                     gpu(1, "broken", kDiscrete, 16 * GiB, false),
                                     gpu(2, "iGPU", kIntegrated, 4 * GiB, true)};
  // "1" names the broken GPU and falls back to 0 with ok false. "2b" is taken as GPU 2 here, while
  // pick_gpu matches "1x" to nothing.
  const struct {
    const char* choice;
    size_t picked;
    bool ok;
  } cases[] = {
      {"", 0, true},      {"2", 2, true},       {"0", 0, true},      {"1", 0, false},
      {"7", 0, false},    {"2b", 2, true},      {"igpu", 2, true},   {"broken", 0, false},
      {"integrated", 2, true}, {"DISCRETE", 0, true},
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(zolt::gfx::detail::choose_gpu(gpus, c.choice, &ok), c.picked) << c.choice;
    EXPECT_EQ(ok, c.ok) << c.choice;
  }
}

}  // namespace
