// Every rewrite, word for word, over a few hundred generated modules: short
// and long (read in several walks at once), accepted and declined, whole and
// with corrupted words. The digests were taken from the rewrites as first
// written, so a faster form that writes one word differently, answers
// differently or lists other outputs fails here, naming the rewrite.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using Words = std::vector<uint32_t>;

// A module made from a seed: the declarations the rewrites look for, each
// present or not, and a body of loads, stores, chains and casts as long as
// the seed says. Ids are handed out in order; the bound is the next one.
class Generator {
 public:
  // A seed fixes the whole module, because everything random comes from rng_. Adding, dropping or
  // reordering a single draw in make or corrupt shifts the later ones and changes the recorded
  // digests.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Good for one call per generator: the words, constants and pointers collect in members that are
  // not cleared. The result is shaped like a module but need not be a valid one, since the
  // rewrites must also answer steadily on types that do not match and ids that were never
  // declared.
  Words make() {
    const bool v14 = pick(4) == 0;
    // Execution models, weighted by repetition: vertex (0) three times in eight, tessellation
    // evaluation (2) once, geometry (3) and fragment (4) twice each.
    const uint32_t models[] = {0, 0, 0, 2, 3, 3, 4, 4};
    model_ = models[pick(8)];
    const bool two_entries = pick(16) == 0;
    // The common types and the entry function have fixed ids 1 to 10, and others start at 11. An
    // id stays reserved even when its declaration is skipped below, so later code can refer to a
    // type that is absent.
    enum Ids : uint32_t { kVoid = 1, kFn, kFloat, kInt, kUint, kVec4, kIvec4, kUvec4, kVec2, kMain, kFirstFree };
    next_ = kFirstFree;
    op(17, {1});
    if (model_ == 3) op(17, {2});
    if (pick(3) == 0) op(17, {61});  // GroupNonUniform
    op(14, {0, 1});

    // Globals: inputs and outputs of assorted shapes at assorted locations.
    struct Var {
      uint32_t id, ptr, storage, location, component;
      bool located, builtin, array;
    };
    std::vector<Var> vars;
    // There is at least one input, so vars is never empty and picking from it never divides by
    // zero.
    const uint32_t inputs = 1 + pick(5), outputs = pick(6);
    for (uint32_t k = 0; k < inputs + outputs; ++k) {
      Var v{};
      v.id = next_++;
      v.storage = k < inputs ? 1 : 3;
      // Usually the running index, so outputs continue where the inputs stop: with two inputs the
      // first output gets location 2. One time in four it is any location from 0 to 11, which lets
      // variables collide.
      v.location = pick(4) == 0 ? pick(12) : k % 8;
      v.component = pick(6) == 0 ? 1 + pick(3) : 0;
      v.located = pick(10) != 0;
      v.builtin = pick(9) == 0;
      // Geometry inputs are always arrays, one element for each vertex of the primitive.
      v.array = pick(4) == 0 || (model_ == 3 && v.storage == 1);
      vars.push_back(v);
    }
    // For lane, base and c0, 0 means absent; no real id is 0. They take their ids now because the
    // interface, names and decorations that mention them come before their declarations.
    const uint32_t lane = pick(3) == 0 ? next_++ : 0;
    const uint32_t base = pick(3) == 0 ? next_++ : 0;
    const uint32_t c0 = pick(3) == 0 ? next_++ : 0;

    Words iface;
    // About one variable in eight is left out of the interface though it is still declared and
    // used.
    for (const Var& v : vars)
      if (pick(8) != 0) iface.push_back(v.id);
    if (lane) iface.push_back(lane);
    if (base) iface.push_back(base);
    entry(model_, kMain, iface);
    if (two_entries) entry(4, kMain, {});
    // Mode 22 is triangles. A quarter of the geometry modules go without it and so do not state a
    // triangle input.
    if (model_ == 3 && pick(4) != 0) op(16, {kMain, 22});
    if (model_ == 4) op(16, {kMain, 7});
    if (c0) op(5, {c0, 0x00003063});  // "c0"
    if (pick(2)) op(5, {kMain, 0x6e69616d, 0});

    for (const Var& v : vars) {
      // Decoration 30 is Location, 31 Component, 11 BuiltIn and 0 RelaxedPrecision. The draws are
      // independent, so a variable can have both a location and a builtin, or neither.
      if (v.located) op(71, {v.id, 30, v.location});
      if (v.component) op(71, {v.id, 31, v.component});
      if (v.builtin) op(71, {v.id, 11, v.storage == 3 ? 0u : 4425u});
      if (pick(12) == 0) op(71, {v.id, 0});
    }
    if (lane) op(71, {lane, 11, 41});
    if (base) op(71, {base, 11, 4425});
    if (pick(4) == 0) op(72, {kVec4, 0, 11, 0});
    if (pick(4) == 0) op(71, {kFirstFree + 1, 0});

    op(19, {kVoid});
    op(33, {kFn, kVoid});
    // One module in twelve has a 16-bit float instead, so it has no 32-bit float type for a
    // rewrite to use.
    const bool float32 = pick(12) != 0;
    op(22, {kFloat, float32 ? 32u : 16u});
    if (pick(5) != 0) op(21, {kInt, 32, 1});
    op(21, {kUint, 32, 0});
    op(23, {kVec4, kFloat, 4});
    if (pick(2)) op(23, {kIvec4, kInt, 4});
    if (pick(2)) op(23, {kUvec4, kUint, 4});
    op(23, {kVec2, kFloat, 2});
    // Constants 0 to 3 of each scalar, some left out, and a few lengths.
    for (uint32_t type : {kInt, kUint, kFloat}) {
      for (uint32_t value = 0; value < 4; ++value) {
        if (pick(4) == 0) continue;
        const uint32_t id = next_++;
        // For floats the value stored in constants_ is the loop's 0 to 3, which serves as a label
        // and is not what the bits encode: label 2 has bits 0x80000000.
        op(43, {type, id, type == kFloat ? (value == 1 ? 0x3f800000u : value * 0x40000000u) : value});
        constants_.push_back({type, id, value});
      }
    }
    const uint32_t c100 = next_++;
    op(43, {kUint, c100, 100});
    const uint32_t length = next_++;
    // All array variables of a module share this one length. Three, the vertex count of a
    // triangle, is twice as likely as each other length.
    const uint32_t lengths[] = {3, 3, 2, 4, 1, 65};
    op(43, {kUint, length, lengths[pick(6)]});
    const uint32_t arr = next_++;
    op(28, {arr, kVec4, length});
    const uint32_t t_true = next_++;
    op(41, {kInt, t_true});

    // Pointers by storage class and pointee, made on first need.
    auto pointer = [&](uint32_t storage, uint32_t pointee) {
      for (const auto& p : pointers_)
        if (p[1] == storage && p[2] == pointee) return p[0];
      // The declaration is appended at the moment of the call. When an operand list in the body
      // asks for a new pointer, its OpTypePointer therefore lands just before the instruction
      // being built, inside the function.
      const uint32_t id = next_++;
      op(32, {id, storage, pointee});
      pointers_.push_back({id, storage, pointee});
      return id;
    };
    const uint32_t shapes[] = {kVec4, kVec4, kVec2, kFloat, kIvec4, kUint};
    std::vector<uint32_t> pointee(vars.size());
    for (size_t k = 0; k < vars.size(); ++k) {
      Var& v = vars[k];
      pointee[k] = v.array ? arr : shapes[pick(6)];
      v.ptr = pointer(v.storage, pointee[k]);
      op(59, {v.ptr, v.id, v.storage});
    }
    if (lane) op(59, {pointer(1, kUint), lane, 1});
    if (base) op(59, {pointer(1, pick(2) ? kUint : kInt), base, 1});
    if (c0) op(59, {pointer(2, kVec4), c0, 2});
    // Requested before the function opens, so that these pointer types are declared among the
    // globals and the body only looks them up.
    const uint32_t in_vec4 = pointer(1, kVec4), out_vec4 = pointer(3, kVec4), fn_vec4 = pointer(7, kVec4);
    const uint32_t uni_uint = pointer(2, kUint);

    // The entry function: a label, locals, a line, then the body.
    op(54, {kVoid, kMain, 0, kFn});
    op(248, {next_++});
    const uint32_t local = next_++;
    op(59, {fn_vec4, local, 7});
    if (pick(3) == 0) op(8, {1, 2, 3});
    // A third of the modules run to between 2000 and 4999 steps, the rest to between 4 and 43. A
    // step can write several instructions or none.
    const uint32_t body = pick(3) == 0 ? 2000 + pick(3000) : 4 + pick(40);
    std::vector<uint32_t> values;
    // Two geometry modules in three get exactly three emits, the others one to four. Other models
    // get none.
    uint32_t emits = model_ == 3 ? (pick(3) == 0 ? 1 + pick(4) : 3) : 0;
    // Half the modules read one input only as integers.
    const size_t integer_only = pick(2) ? pick(inputs) : vars.size();
    for (uint32_t n = 0; n < body; ++n) {
      const size_t which = pick(static_cast<uint32_t>(vars.size()));
      const Var& v = vars[which];
      // Taken on every step, even one that writes nothing, so ids can have gaps. That is legal, as
      // the bound only has to be above them all.
      const uint32_t t = next_++;
      // The loaded value goes to a bitcast (124) and nowhere else. It is kept out of values so
      // that no float operation can use it later. When no input was chosen, integer_only equals
      // vars.size(), which no index reaches.
      if (which == integer_only) {
        const uint32_t loaded = next_++, index = id_of(kUint, pick(2));
        if (v.array)
          op(65, {in_vec4, t, v.id, index, index});
        else
          op(65, {pointer(1, kFloat), t, v.id, index});
        op(61, {v.array ? kVec4 : kFloat, loaded, t});
        op(124, {pick(2) ? kInt : kUint, next_++, loaded});
        continue;
      }
      switch (pick(10)) {
        case 0:
        case 1:
          op(61, {kVec4, t, v.id});
          values.push_back(t);
          break;
        case 2:
          if (!values.empty()) op(62, {v.id, values[pick(static_cast<uint32_t>(values.size()))]});
          break;
        case 3:
        case 4: {
          const uint32_t chain = t, loaded = next_++;
          // With no constants, or one time in five, the chain's own id serves as the index, giving
          // an index that is not a constant.
          const uint32_t index = constants_.empty() || pick(5) == 0 ? chain : constants_[pick(constants_.size())].id;
          if (v.array && pick(2)) {
            const uint32_t inner = constants_.empty() ? index : constants_[pick(constants_.size())].id;
            op(65, {v.storage == 1 ? in_vec4 : out_vec4, chain, v.id, index, inner});
          } else {
            op(v.array ? 66 : 65, {pointer(v.storage, kFloat), chain, v.id, index});
          }
          // Reads go through inputs and writes through outputs. The store needs an earlier value
          // and is skipped while there is none.
          if (v.storage == 1) {
            op(61, {kFloat, loaded, chain});
            values.push_back(loaded);
          } else if (!values.empty()) {
            op(62, {chain, values.back()});
          }
          break;
        }
        case 5:
          if (!values.empty()) {
            const uint32_t casts[] = {kIvec4, kUvec4, kInt, kUint};
            op(124, {casts[pick(4)], t, pick(2) ? values.back() : values[pick(values.size())]});
          }
          break;
        case 6:
          if (!values.empty()) op(83, {kVec4, t, values.back()});
          if (!values.empty() && pick(2)) op(62, {local, values.back()});
          break;
        case 7:
          if (values.size() > 1) {
            // One draw at a time: the order of a call's arguments is the compiler's.
            const uint32_t lhs = values[pick(values.size())];
            op(pick(2) ? 129 : 136, {kFloat, t, lhs, values.back()});
          }
          if (pick(4) == 0) op(71, {t, 0});
          break;
        case 8:
          if (c0) {
            // Element 100 of a vec4 array, component 1, is byte 100 * 16 + 4 = 1604. If the
            // constant 0 or 1 was left out, id_of gives another id and the chain no longer spells
            // that address.
            op(65, {uni_uint, t, c0, id_of(kUint, 0), c100, id_of(kUint, 1)});
            op(61, {kUint, next_++, t});
          } else if (lane) {
            op(61, {kUint, t, lane});
            // The lane load and the ballot (339) occur only in modules without c0, because that
            // case is tested first.
            op(339, {kUvec4, next_++, 3, t_true});
          } else {
            op(61, {kVec4, t, local});
          }
          break;
        default:
          // Emits are scattered thinly through the body. With none left, the test stops before the
          // draw, so the random sequence does not advance here.
          if (emits && pick(body / 3 + 1) == 0) {
            op(218, {});
            --emits;
          }
          break;
      }
    }
    // Writes the emits the body did not get to, so the number chosen above is always reached.
    for (; emits; --emits) op(218, {});
    op(253, {});
    op(56, {});
    if (pick(4) == 0) {
      // A second function after the entry's.
      op(54, {kVoid, next_++, 0, kFn});
      op(248, {next_++});
      op(253, {});
      op(56, {});
    }
    // The header comes last because its bound is next_, known only once every id has been handed
    // out.
    Words w = {0x07230203, v14 ? 0x00010400u : 0x00010300u, 0, next_, 0};
    w.insert(w.end(), words_.begin(), words_.end());
    return w;
  }

  // A few words changed: a bit, a small number or anything.
  void corrupt(Words& w) {
    const uint32_t flips = 1 + pick(3);
    for (uint32_t k = 0; k < flips; ++k) {
      // Starts past the five header words, so magic, version and bound stay intact. A hit on an
      // instruction's head can change its length and throw off the reading of all that follows.
      const size_t at = 5 + pick(static_cast<uint32_t>(w.size() - 5));
      switch (pick(3)) {
        case 0: w[at] ^= 1u << pick(32); break;
        case 1: w[at] = pick(64); break;
        default: w[at] = rng_(); break;
      }
    }
  }

 private:
  struct Constant {
    uint32_t type, id, value;
  };
  // A plain remainder of the engine's output, which the C++ standard fixes; the results of the
  // library's distributions differ between implementations and would break the digests. n must not
  // be 0.
  uint32_t pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }
  void op(uint32_t opcode, std::initializer_list<uint32_t> operands) {
    // The word count, head included, goes in the upper half: op(17, {1}) appends 0x00020011 and 1.
    words_.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
    words_.insert(words_.end(), operands.begin(), operands.end());
  }
  void entry(uint32_t model, uint32_t fn, const Words& iface) {
    // Five words before the interface: head, model, function and two for the name. Three interface
    // ids make the count 8.
    words_.push_back(static_cast<uint32_t>((5 + iface.size()) << 16) | 15);
    words_.insert(words_.end(), {model, fn, 0x6e69616d, 0});
    words_.insert(words_.end(), iface.begin(), iface.end());
  }
  uint32_t id_of(uint32_t type, uint32_t value) {
    for (const Constant& c : constants_)
      if (c.type == type && c.value == value) return c.id;
    // The constant was left out. Id 1 is the void type, so the caller gets an operand that is not
    // a constant rather than a missing word.
    return 1;
  }

  std::mt19937 rng_;
  uint32_t model_ = 0, next_ = 0;
  Words words_;
  std::vector<Constant> constants_;
  std::vector<std::array<uint32_t, 3>> pointers_;
};

// FNV-1a over what a rewrite answered: its result, and the words and lists
// it wrote when it took the module.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  uint32_t taken = 0;
  void add(uint32_t v) {
    // Bytes are taken lowest first by shifting, so the digest does not depend on the host's byte
    // order.
    for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xffu)) * 0x100000001b3ull;
  }
  void add(const Words& w) {
    // The length goes in first, so the same words split differently between two lists give
    // different digests.
    add(static_cast<uint32_t>(w.size()));
    for (uint32_t v : w) add(v);
  }
  void result(bool took, const Words& out) {
    add(took);
    taken += took;
    // After a decline only the 0 is hashed; whatever the rewrite left in out does not count here.
    if (took) add(out);
  }
};

struct Pass {
  const char* name;
  std::function<void(const Words&, Digest&)> run;
  uint64_t digest;
  uint32_t taken;
};

TEST(SpirvPassesOutput, GeneratedModulesRewriteToTheRecordedWords) {
  using shader_cache::SpvOutputSlot;
  // Wraps a rewrite that just maps words to words. The function pointer is captured by value, so
  // the returned lambda outlives this call.
  auto plain = [](bool (*pass)(const Words&, Words&)) {
    return [pass](const Words& in, Digest& d) {
      Words out;
      d.result(pass(in, out), out);
    };
  };
  Pass passes[] = {
      {"add outputs",
       [](const Words& in, Digest& d) {
         // The first list asks for locations near the top of the range, which are mostly free; the
         // second asks for 1 and 4, which are often taken. Both feed one digest, so taken can
         // reach two per module.
         for (const std::vector<SpvOutputSlot>& slots :
              {std::vector<SpvOutputSlot>{{9, 0}, {10, 2}}, std::vector<SpvOutputSlot>{{1, 1}, {4, 7}}}) {
           Words out;
           d.result(shader_cache::spirv_add_outputs(in, slots, out), out);
         }
       },
       0x630e40689baec933, 582},
      {"dual source", plain(shader_cache::spirv_dual_source_output), 0x9d999bebd76fdc59, 99},
      {"outputs to private", plain(shader_cache::spirv_outputs_to_private), 0xe32827ecd0357a10, 223},
      {"transform feedback",
       [](const Words& in, Digest& d) {
         Words out;
         std::vector<shader_cache::SpvXfbOutput> list;
         uint32_t stride = 0;
         d.result(shader_cache::spirv_add_xfb(in, out, list, stride), out);
         // The list and the stride are hashed after a decline too, so what the rewrite leaves in
         // them then is also fixed by the digest.
         for (const auto& o : list) d.add(o.location), d.add(o.components), d.add(o.offset);
         d.add(stride);
       },
       0x7f16ccb3b55a2c2e, 292},
      {"geometry pass-through",
       [](const Words& in, Digest& d) {
         Words out;
         d.result(shader_cache::spirv_gs_passthrough(in, {{0, 0}, {1, 0}}, out), out);
       },
       0x7873db1d276cf7b6, 7},
      {"integer attributes",
       [](const Words& in, Digest& d) {
         Words out;
         d.result(shader_cache::spirv_int_attributes(in, {{0, 0}, {1, 1}, {5, 0}}, out), out);
       },
       0xfd4a23e4f6587f6e, 19},
      {"integer prediction",
       [](const Words& in, Digest& d) {
         const auto slots = shader_cache::spirv_predict_int_inputs(in);
         // The prediction writes no module, so a non-empty answer counts as taken with empty
         // words, and the slots follow.
         d.result(!slots.empty(), {});
         for (const auto& s : slots) d.add(s.location), d.add(s.is_signed);
       },
       0x099698ba453072fd, 68},
      {"output initialisation", plain(shader_cache::spirv_init_outputs), 0x4f500805752fb35c, 246},
      {"base instance", plain(shader_cache::spirv_base_instance_from_c0), 0x2590bcd22bb8f7bc, 9},
      {"reduced precision", plain(shader_cache::spirv_reduced_precision), 0x08c4360256d840a0, 363},
      {"per-lane ballot",
       [](const Words& in, Digest& d) {
         Words out;
         shader_cache::BallotRewrite r;
         d.result(shader_cache::spirv_ballot_per_lane(in, out, r), out);
         // None of the generated modules is taken, so this digest rests on the refusals and on
         // these three counts, which are added either way.
         d.add(r.ballots), d.add(r.counters), d.add(r.rejected);
       },
       0xea4d178ad5712725, 0},
  };
  std::vector<Digest> digests(std::size(passes));
  for (uint32_t seed = 1; seed <= 240; ++seed) {
    Generator g(seed);
    Words module = g.make();
    // The first round uses the module whole. The damage adds up: the third round corrupts the
    // already corrupted words of the second. With 240 seeds that makes 720 modules, each given to
    // every rewrite unchanged.
    for (int variant = 0; variant < 3; ++variant) {
      if (variant) g.corrupt(module);
      for (size_t p = 0; p < std::size(passes); ++p) passes[p].run(module, digests[p]);
    }
  }
  std::string table;
  for (size_t p = 0; p < std::size(passes); ++p) {
    char line[128];
    std::snprintf(line, sizeof line, "%s: 0x%016llx, %u\n", passes[p].name,
                  static_cast<unsigned long long>(digests[p].h), digests[p].taken);
    table += line;
    // EXPECT rather than ASSERT, so one differing rewrite does not hide the others and the table
    // printed on failure is complete.
    EXPECT_EQ(digests[p].h, passes[p].digest) << passes[p].name << " wrote other words";
    EXPECT_EQ(digests[p].taken, passes[p].taken) << passes[p].name << " took other modules";
  }
  if (::testing::Test::HasFailure()) std::printf("%s", table.c_str());
}

}  // namespace
