// Every rewrite over cut and corrupted modules: an answer, never a crash or
// a read past the input (the sanitizer builds check the latter).
#include <random>

#include "spirv_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnspirv {
namespace {

// Return values are dropped on purpose: a damaged module may be accepted or declined, and either
// is a valid answer. `out` is shared, so a later pass can be handed the words an earlier one left
// there.
void run_all(const Words& words) {
  Words out;
  std::vector<shader_cache::SpvXfbOutput> list;
  uint32_t stride = 0;
  shader_cache::spirv_add_outputs(words, {{5, 0}, {6, 1}}, out);
  shader_cache::spirv_dual_source_output(words, out);
  shader_cache::spirv_outputs_to_private(words, out);
  shader_cache::spirv_add_xfb(words, out, list, stride);
  shader_cache::spirv_gs_passthrough(words, {{2, 0}}, out);
  shader_cache::spirv_int_attributes(words, {{0, 0}, {5, 1}}, out);
  shader_cache::spirv_predict_int_inputs(words);
}

// Declining also means leaving the outputs alone: `out` must still equal the sentinel and `stride`
// must still be 7 after all the passes.
TEST(SpirvPassesInput, ShortAndMalformedModulesAreDeclined) {
  const Words good = load_spv("xfb_example.vert");
  Words zero_count = good;
  // Word 5 is the first instruction after the five-word header, with its length in the upper 16
  // bits. A length of 0 would keep a naive walk on the same word forever.
  zero_count[5] &= 0xffffu;
  Words overrun = good;
  // Claims 65535 words, to run past the end of the module, while keeping the opcode.
  overrun[5] = 0xffff0000u | (good[5] & 0xffffu);
  // The first three are an empty module, one of four words that ends inside the header, and a
  // header without instructions.
  const Words cases[] = {{}, {0x07230203, 0x10000, 0, 9}, Words(good.begin(), good.begin() + 5), zero_count,
                         overrun};
  for (const Words& w : cases) {
    Words out = kSentinel;
    std::vector<shader_cache::SpvXfbOutput> list;
    uint32_t stride = 7;
    EXPECT_FALSE(shader_cache::spirv_add_outputs(w, {{5, 0}}, out));
    EXPECT_FALSE(shader_cache::spirv_dual_source_output(w, out));
    EXPECT_FALSE(shader_cache::spirv_outputs_to_private(w, out));
    EXPECT_FALSE(shader_cache::spirv_add_xfb(w, out, list, stride));
    EXPECT_FALSE(shader_cache::spirv_gs_passthrough(w, {{2, 0}}, out));
    EXPECT_FALSE(shader_cache::spirv_int_attributes(w, {{0, 0}}, out));
    EXPECT_TRUE(shader_cache::spirv_predict_int_inputs(w).empty());
    EXPECT_EQ(out, kSentinel);
    EXPECT_EQ(stride, 7u);
  }
}

TEST(SpirvPassesInput, TruncatedAndMutatedModulesAreSurvived) {
  const char* fixtures[] = {"xfb_example.vert", "xfb_mixed.vert", "gs_tri.geom", "int_attrs.vert",
                            "int_both.v14.vert", "predict.vert", "outputs.frag"};
  // The fixed seed gives the same mutations on each run, so a failure can be repeated. Adding or
  // reordering fixtures or draws changes the mutations that follow.
  std::mt19937 rng(58);
  for (const char* f : fixtures) {
    const Words good = load_spv(f);
    // Steps of 3 words cut inside the header (0 and 3) as well as at varying points within
    // instructions.
    for (size_t n = 0; n <= good.size(); n += 3) run_all(Words(good.begin(), good.begin() + n));
    for (int round = 0; round < 300; ++round) {
      Words w = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) {
        // Leaves the header intact, so that damage lands in the instruction stream and is not
        // stopped by a bad magic number. The same word may be picked twice.
        const size_t at = 5 + rng() % (w.size() - 5);
        switch (rng() % 3) {
          case 0: w[at] ^= 1u << (rng() % 32); break;
          // A value below 64 has a zero upper half: read as the start of an instruction it has
          // length 0, read as an operand it is a plausible small id.
          case 1: w[at] = rng() % 64; break;
          default: w[at] = static_cast<uint32_t>(rng()); break;
        }
      }
      run_all(w);
    }
  }
}

}  // namespace
}  // namespace nvnspirv
