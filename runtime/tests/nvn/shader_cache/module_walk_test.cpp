// The instruction walk over long modules, which are read in several walks
// at once from guessed words: the list is the module's own, instruction by
// instruction (or those of the opcodes asked for), wherever the guesses
// land, and a bad count anywhere is met.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "nvn/shader_cache/spirv_module.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

namespace spv = zolt::nvn::shader_cache::spv;
using Words = std::vector<uint32_t>;

// A module of `words` words or a little more, made by `body` one
// instruction at a time; `offsets` gets where each one starts.
struct Built {
  Words words;
  std::vector<uint32_t> offsets;
};

Built build(size_t words, const std::function<Words(size_t)>& body) {
  Built b;
  b.words = {0x07230203, 0x00010300, 0, 1000, 0};
  for (size_t n = 0; b.words.size() < words; ++n) {
    Words inst = body(n);
    b.offsets.push_back(static_cast<uint32_t>(b.words.size()));
    b.words.insert(b.words.end(), inst.begin(), inst.end());
  }
  return b;
}

Words inst(uint32_t opcode, Words operands) {
  Words w{static_cast<uint32_t>((operands.size() + 1) << 16) | opcode};
  w.insert(w.end(), operands.begin(), operands.end());
  return w;
}

// Operands that read as instruction heads, fitting and not, so guessed
// walks start inside them and run a while before meeting the true one.
Words look_alike(size_t n) {
  switch (n % 5) {
    case 0: return inst(43, {7, 100 + static_cast<uint32_t>(n), 0x00020011});
    case 1: return inst(5, {9, 0x64636261, 0x68676665, 0});  // a name, "abcdefgh"
    case 2: return inst(61, {7, 0x0004003d, 0x0003003e});
    case 3: return inst(43, {7, 200, 0xfffe0001});
    default: return inst(62, {30, 0x00010000});
  }
}

struct WalkCase {
  const char* name;
  size_t words;
  std::function<Words(size_t)> body;
};

TEST(SpirvModuleWalk, LongModulesListEveryInstructionWhereItStarts) {
  const WalkCase cases[] = {
      {"loads and stores", 30000, [](size_t n) { return n % 2 ? inst(62, {30, 100}) : inst(61, {7, 100, 20}); }},
      {"operands like heads", 30000, look_alike},
      {"one-word instructions", 20000, [](size_t) { return inst(0, {}); }},
      {"long and short mixed", 40000,
       [](size_t n) { return n % 7 == 0 ? inst(5, Words(200, 0x00410041)) : inst(62, {30, 100}); }},
      {"just long enough", 4096, look_alike},
  };
  // Every instruction, and those of a few opcodes: 43 and 62 are common,
  // 125 shares its low six bits with the loads (61) but is none, 0 is the
  // one-word instruction.
  const spv::OpSet sets[] = {spv::OpSet::every(), spv::OpSet{43, 62}, spv::OpSet{125, 0}, spv::OpSet{}};
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build(c.words, c.body);
    for (size_t s = 0; s < std::size(sets); ++s) {
      SCOPED_TRACE(s);
      std::vector<uint32_t> listed;
      for (uint32_t at : b.offsets)
        if (sets[s].has(b.words[at] & 0xffffu)) listed.push_back(at);
      shader_cache::spv::Module m;
      ASSERT_TRUE(shader_cache::spv::read_module(b.words, m, sets[s]));
      ASSERT_EQ(m.insts.size(), listed.size());
      for (size_t n = 0; n < listed.size(); ++n) {
        ASSERT_EQ(m.insts[n].offset, listed[n]) << "instruction " << n;
        ASSERT_EQ(m.insts[n].opcode, b.words[listed[n]] & 0xffffu) << "instruction " << n;
        ASSERT_EQ(m.insts[n].count, b.words[listed[n]] >> 16) << "instruction " << n;
      }
    }
  }
}

TEST(SpirvModuleWalk, ABadCountAnywhereInALongModuleDeclinesIt) {
  const Built b = build(30000, look_alike);
  const size_t last = b.offsets.size() - 1;
  struct Bad {
    const char* name;
    size_t inst;
    uint32_t count;
  };
  const Bad bads[] = {
      {"zero count first", 0, 0},
      {"zero count in the second quarter", last * 3 / 8, 0},
      {"zero count in the last quarter", last * 7 / 8, 0},
      {"zero count last", last, 0},
      {"past the end in the middle", last / 2, 0xffff},
      {"past the end last", last, 5},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    Words w = b.words;
    uint32_t& head = w[b.offsets[bad.inst]];
    head = (head & 0xffffu) | bad.count << 16;
    shader_cache::spv::Module m;
    EXPECT_FALSE(shader_cache::spv::read_module(w, m));
    EXPECT_FALSE(shader_cache::spv::read_module(w, m, spv::OpSet{62}));
  }
}

}  // namespace
