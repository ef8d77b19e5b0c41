// Two small module-wide passes: the draw's base instance read from the
// driver constant block c0 becomes a read of the BaseInstance input; and
// the one behind the `reduced_precision` setting, whose name reads
// backwards: it raises precision, taking RelaxedPrecision off everything
// but the additions that feed a reciprocal in a fragment shader and
// pinning positions as invariant.
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvn/shader_cache/spirv_module.h"
#include "nvn/shader_cache/spirv_preamble.h"

namespace zolt::nvn::shader_cache {
namespace {

using namespace spv;

// These values come from several SPIR-V number spaces, so equal numbers do not clash:
// kRelaxedPrecision, kPosition and kVertex are all 0 and are told apart only by the word they are
// compared with. kOne is the bit pattern of 1.0f, matched against a constant's raw word.
enum : uint32_t {
  kOpMemberDecorate = 72,
  kOpFAdd = 129,
  kOpFDiv = 136,
  kUniform = 2,
  kFunction = 7,
  // Positions are pinned with Invariant: a structure member or variable
  // cannot carry NoContraction (42), which belongs on arithmetic results.
  kInvariant = 18,
  kRelaxedPrecision = 0,
  kPosition = 0,
  kBaseInstance = 4425,
  kVertex = 0,
  kFragment = 4,
  kOne = 0x3F800000u,
};

// The literal string starting at word k of the instruction.
std::string_view literal(const Module& m, const Inst& i, uint32_t k) {
  // A missing string operand gives an empty view, which names_c0 rejects.
  if (k >= i.count) return {};
  const char* p = reinterpret_cast<const char*>(m.words->data() + i.offset + k);
  // The scan is bounded by the instruction's own words, so a string without a terminator ends
  // there and does not run into the next instruction. The view points into the module's words and
  // is valid only as long as they are.
  const size_t max = (i.count - k) * 4u;
  size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return {p, n};
}

// Accepts the bare name or a prefixed one: "vs_c0" matches, "c01" and "xc0" do not.
bool names_c0(std::string_view name) {
  return name == "c0" || (name.size() >= 3 && name.substr(name.size() - 3) == "_c0");
}

}  // namespace

// Collects declarations in one walk, finds the access chains that point at the base instance slot
// in a second, then swaps each load through such a chain for a load of the input variable. It
// returns false, with `out` untouched, whenever a piece of that pattern is missing.
bool spv::base_instance_from_c0(const SpirvWords& words, SpirvWords& out) {
  // Without a BaseInstance input there is nothing to read it from.
  bool base_input = false;
  scan_preamble(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
    base_input |= op == kOpDecorate && count == 4 && w[2] == kBuiltIn && w[3] == kBaseInstance;
  });
  if (!base_input) return false;
  Module m;
  if (!read_module(words, m)) return false;
  std::unordered_set<uint32_t> c0_named, scalars32, c0_vars, reads;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointers;  // storage class, pointee
  std::unordered_map<uint32_t, uint32_t> constants, variables;
  bool vertex = false;
  // SPIR-V ids start at 1, so 0 can mean that no such variable was found.
  uint32_t base_var = 0;
  for (const Inst& i : m.insts) {
    auto w = [&](uint32_t k) { return m.word(i, k); };
    switch (i.opcode) {
      case kOpName:
        if (i.count >= 3 && names_c0(literal(m, i, 2))) c0_named.insert(w(1));
        break;
      case kOpEntryPoint:
        if (i.count >= 3) vertex = w(1) == kVertex;
        break;
      case kOpTypeInt:
      case kOpTypeFloat:
        if (i.count >= 3 && w(2) == 32) scalars32.insert(w(1));
        break;
      case kOpTypePointer:
        if (i.count == 4) pointers[w(1)] = {w(2), w(3)};
        break;
      case kOpConstant:
        // Only one-word constants are recorded, by value and without their type, which is enough
        // to compare access chain indices.
        if (i.count == 4) constants[w(2)] = w(3);
        break;
      case kOpVariable:
        if (i.count >= 4) variables[w(2)] = w(1);
        break;
      case kOpDecorate:
        if (i.count == 4 && w(2) == kBuiltIn && w(3) == kBaseInstance) base_var = w(1);
        break;
      default:
        break;
    }
  }
  // The input must be a 32-bit scalar in the Input storage class, since the rewrite either loads
  // it directly or bitcasts it to another 32-bit scalar.
  if (base_var == 0 || !vertex) return false;
  auto bv = variables.find(base_var);
  if (bv == variables.end()) return false;
  auto bp = pointers.find(bv->second);
  if (bp == pointers.end() || bp->second.first != kInput || !scalars32.count(bp->second.second)) return false;
  const uint32_t base_type = bp->second.second;

  // A debug name alone proves little, as types and members' parents can carry it too; only ids
  // that are variables in Uniform storage count as the block.
  for (uint32_t id : c0_named) {
    auto v = variables.find(id);
    if (v == variables.end()) continue;
    auto p = pointers.find(v->second);
    if (p != pointers.end() && p->second.first == kUniform) c0_vars.insert(id);
  }
  if (c0_vars.empty()) return false;
  auto is = [&](uint32_t id, uint32_t value) {
    auto c = constants.find(id);
    return c != constants.end() && c->second == value;
  };
  for (const Inst& i : m.insts) {
    // Seven words are the opcode word, result type, result id, base and exactly three indices.
    // Only the path member 0, element 100, component 1 matches, and each index must be a known
    // constant; a chain with a computed index is left alone.
    if ((i.opcode != kOpAccessChain && i.opcode != kOpInBoundsAccessChain) || i.count != 7) continue;
    if (c0_vars.count(m.word(i, 3)) && is(m.word(i, 4), 0) && is(m.word(i, 5), 100) && is(m.word(i, 6), 1))
      reads.insert(m.word(i, 2));
  }
  if (reads.empty()) return false;

  Writer wr(m);
  // The old bound is the first unused id. Each bitcast takes one more, and the final value becomes
  // the new bound passed to finish.
  uint32_t next = m.bound();
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    // The access chain itself stays in place; only loads through it change, so any other use of
    // the pointer remains valid.
    if (i.opcode != kOpLoad || i.count < 4 || !reads.count(m.word(i, 3))) continue;
    const uint32_t type = m.word(i, 1), id = m.word(i, 2);
    if (!scalars32.count(type)) continue;
    Block b;
    // Both forms define the original result id, so no user of the loaded value needs editing. With
    // a bound of 500 and an int input read as float, id 500 receives the int load and the bitcast
    // defines the old id from it.
    if (type == base_type) {
      b.add(kOpLoad, {type, id, base_var});
    } else {
      const uint32_t raw = next++;
      b.add(kOpLoad, {base_type, raw, base_var});
      b.add(kOpBitcast, {type, id, raw});
    }
    wr.replace(n, std::move(b));
  }
  // A matching chain that nothing loads as a 32-bit scalar leaves the module unchanged, and the
  // caller is told so.
  if (!wr.edited()) return false;
  wr.finish(next, out);
  return true;
}

// Works backwards from each 1.0 / x in a fragment shader to the additions that produce x, then
// edits decorations: those additions keep their relaxed hint, all others lose it, and positions
// gain Invariant. Arithmetic instructions are read but not altered.
bool spv::reduced_precision(const SpirvWords& words, SpirvWords& out) {
  // Every edit is on a decoration: without a position or a relaxed hint
  // among them there is none to make.
  bool work = false;
  scan_preamble(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
    work |= op == kOpMemberDecorate && count == 5 && w[3] == kBuiltIn && w[4] == kPosition;
    work |= op == kOpMemberDecorate && count == 4 && w[3] == kRelaxedPrecision;
    work |= op == kOpDecorate && count == 3 && w[2] == kRelaxedPrecision;
    work |= op == kOpDecorate && count == 4 && w[2] == kBuiltIn && w[3] == kPosition;
  });
  if (!work) return false;
  Module m;
  if (!read_module(words, m)) return false;
  bool any_entry = false, fragment = false;
  // Despite its name, no_contraction holds ids decorated Invariant, and member_no_contraction the
  // same for structure members. They start with what the module already has, so no target is
  // decorated twice.
  std::unordered_set<uint32_t> floats32, locals, no_contraction;
  std::unordered_map<uint32_t, uint32_t> float_constants;  // id -> bits
  std::set<std::pair<uint32_t, uint32_t>> member_no_contraction;
  std::vector<uint32_t> denominators;
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    auto w = [&](uint32_t k) { return m.word(i, k); };
    switch (i.opcode) {
      case kOpEntryPoint:
        // With several entry points the first one decides the stage.
        if (i.count >= 3 && !any_entry) fragment = w(1) == kFragment;
        any_entry = true;
        break;
      case kOpTypeFloat:
        if (i.count >= 3 && w(2) == 32) floats32.insert(w(1));
        break;
      case kOpConstant:
        // Types precede the constants that use them in SPIR-V, so floats32 is already filled when
        // a constant of that type is met.
        if (i.count == 4 && floats32.count(w(1))) float_constants[w(2)] = w(3);
        break;
      case kOpVariable:
        if (i.count >= 4 && w(3) == kFunction) locals.insert(w(2));
        break;
      case kOpDecorate:
        if (i.count == 3 && w(2) == kInvariant) no_contraction.insert(w(1));
        break;
      case kOpMemberDecorate:
        if (i.count == 4 && w(3) == kInvariant) member_no_contraction.insert({w(1), w(2)});
        break;
      case kOpFDiv:
        // Only a scalar 32-bit division whose numerator is the constant 1.0 counts as a
        // reciprocal; word 4 is its denominator.
        if (i.count == 5 && floats32.count(w(1))) {
          auto c = float_constants.find(w(3));
          if (c != float_constants.end() && c->second == kOne) denominators.push_back(w(4));
        }
        break;
      default:
        break;
    }
  }
  if (!any_entry) return false;

  // Stays empty outside fragment shaders or without a reciprocal, and then every RelaxedPrecision
  // decoration is dropped.
  std::unordered_set<uint32_t> kept;
  if (fragment && !denominators.empty()) {
    // Definitions and stores only when a reciprocal needs the walk: a long
    // module has thousands of them.
    std::unordered_map<uint32_t, size_t> defs;           // OpLoad, OpBitcast, OpFAdd
    std::unordered_multimap<uint32_t, uint32_t> stores;  // pointer -> object
    for (size_t n = 0; n < m.insts.size(); ++n) {
      const Inst& i = m.insts[n];
      if ((i.opcode == kOpLoad && i.count >= 4) || (i.opcode == kOpBitcast && i.count == 4) ||
          (i.opcode == kOpFAdd && i.count == 5))
        defs[m.word(i, 2)] = n;
      if (i.opcode == kOpStore && i.count >= 3) stores.emplace(m.word(i, 1), m.word(i, 2));
    }
    std::vector<uint32_t> work = denominators;
    std::unordered_set<uint32_t> seen;
    while (!work.empty()) {
      const uint32_t id = work.back();
      work.pop_back();
      // A local updated from its own value, such as a loop accumulator, would lead back to itself;
      // each id is visited once so the walk ends.
      if (!seen.insert(id).second) continue;
      auto d = defs.find(id);
      if (d == defs.end()) continue;
      const Inst& i = m.insts[d->second];
      if (i.opcode == kOpLoad) {
        // A load from a function-local variable continues to every object stored there, whatever
        // the order or branch. Other storage classes end the walk.
        if (!locals.count(m.word(i, 3))) continue;
        auto range = stores.equal_range(m.word(i, 3));
        for (auto it = range.first; it != range.second; ++it) work.push_back(it->second);
      } else if (i.opcode == kOpFAdd) {
        // The addition is kept only when its second operand is a float constant: for 1.0 / (x + c)
        // the sum keeps its hint, while c + x or x + y does not. The walk does not go past an
        // addition.
        if (floats32.count(m.word(i, 1)) && float_constants.count(m.word(i, 4))) kept.insert(id);
      } else if (i.opcode == kOpBitcast) {
        work.push_back(m.word(i, 3));
      }
    }
  }

  Writer wr(m);
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    auto w = [&](uint32_t k) { return m.word(i, k); };
    if (i.opcode == kOpMemberDecorate && i.count == 5 && w(3) == kBuiltIn && w(4) == kPosition) {
      // The insert succeeds only for a member not yet invariant, so a repeated Position decoration
      // still adds a single Invariant.
      if (member_no_contraction.insert({w(1), w(2)}).second) {
        Block b;
        b.add(kOpMemberDecorate, {w(1), w(2), kInvariant});
        wr.before(n, std::move(b));
      }
    } else if (i.opcode == kOpMemberDecorate && i.count == 4 && w(3) == kRelaxedPrecision) {
      // Member hints go without consulting `kept`, which holds only result ids of additions.
      wr.drop(n);
    } else if (i.opcode == kOpDecorate && i.count == 3 && w(2) == kRelaxedPrecision) {
      if (!kept.count(w(1))) wr.drop(n);
    } else if (i.opcode == kOpDecorate && i.count == 4 && w(2) == kBuiltIn && w(3) == kPosition) {
      if (no_contraction.insert(w(1)).second) {
        Block b;
        b.add(kOpDecorate, {w(1), kInvariant});
        wr.before(n, std::move(b));
      }
    }
  }
  if (!wr.edited()) return false;
  // No ids were created, so the bound is passed on unchanged.
  wr.finish(m.bound(), out);
  return true;
}

}  // namespace zolt::nvn::shader_cache
