// Transform-feedback variant of a vertex shader: every location output is
// captured into buffer 0, in location order, each as much as its declared
// type holds (a vector may be narrowed to the components its code writes).
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvn/shader_cache/spirv_module.h"

namespace zolt::nvn::shader_cache::spv {

namespace {
// What the declaration scan and the placement read; the uses of the
// outputs are found by a walk of their own, which stops early.
constexpr OpSet kXfbListed = OpSet{kOpCapability, kOpEntryPoint,  kOpExecutionMode, kOpFunction, kOpTypeFloat,
                                kOpTypeVector, kOpTypePointer, kOpConstant,      kOpVariable, kOpDecorate}
                              .with_declarations();
}  // namespace

// Long, and kept whole: its four walks (declarations, uses, the capture
// layout, the rewrite) share the module's type, pointer and location maps.
bool add_xfb(const SpirvWords& words, SpirvWords& out, std::vector<SpvXfbOutput>& outputs, uint32_t& stride) {
  Module m;
  if (!read_module(words, m, kXfbListed)) return false;
  const size_t none = m.insts.size();
  size_t decorations = none, last_capability = none, last_mode = none, function = none;
  uint32_t entry_id = 0, float32 = 0;
  bool has_entry = false;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> vectors, pointers;
  std::unordered_map<uint32_t, uint32_t> locations, output_types;
  IdMap<uint32_t> constants(m.bound());
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    if (decorations == none && is_type_or_constant(i.opcode)) decorations = n;
    switch (i.opcode) {
      case kOpCapability:
        last_capability = n;
        break;
      case kOpEntryPoint:
        if (!has_entry && i.count >= 3) {
          entry_id = m.word(i, 2);
          has_entry = true;
        }
        last_mode = n;
        break;
      case kOpExecutionMode:
        last_mode = n;
        break;
      case kOpFunction:
        if (function == none) function = n;
        break;
      case kOpTypeFloat:
        if (i.count >= 3 && m.word(i, 2) == 32) float32 = m.word(i, 1);
        break;
      case kOpTypeVector:
        if (i.count == 4) {
          vectors[{m.word(i, 2), m.word(i, 3)}] = m.word(i, 1);
        }
        break;
      case kOpTypePointer:
        if (i.count == 4) {
          pointers[{m.word(i, 2), m.word(i, 3)}] = m.word(i, 1);
        }
        break;
      case kOpConstant:
        if (i.count >= 4) constants[m.word(i, 2)] = m.word(i, 3);
        break;
      case kOpVariable:
        if (i.count >= 4 && m.word(i, 3) == kOutput) output_types[m.word(i, 2)] = m.word(i, 1);
        break;
      case kOpDecorate:
        if (i.count >= 4 && m.word(i, 2) == kLocation) locations[m.word(i, 1)] = m.word(i, 3);
        break;
      default:
        break;
    }
  }
  if (decorations == none || last_capability == none || !has_entry || float32 == 0) return false;

  IdMap<bool> located_outputs(m.bound());
  size_t open = 0;  // located outputs not yet used whole
  for (const auto& [var, type] : output_types)
    if (locations.count(var)) open += located_outputs.try_emplace(var, true).second;
  auto located = [&](uint32_t id) { return located_outputs.count(id); };
  IdMap<bool> whole(m.bound());
  IdMap<uint32_t> partial(m.bound());
  auto use_whole = [&](uint32_t id) { open -= whole.try_emplace(id, true).second; };
  // Every instruction in order, until each output is used whole: from then
  // on no use changes what is captured. The read has checked every count.
  for (size_t at = 5; at < words.size() && open > 0; at += words[at] >> 16) {
    const uint32_t op = words[at] & 0xffffu, count = words[at] >> 16;
    const uint32_t* w = &words[at];
    if ((op == kOpLoad || op == kOpCopyObject) && count >= 4 && located(w[3])) {
      use_whole(w[3]);
    } else if (op == kOpStore && count >= 3 && located(w[1])) {
      use_whole(w[1]);
    } else if ((op == kOpAccessChain || op == kOpInBoundsAccessChain) && count >= 5 && located(w[3])) {
      const uint32_t* c = constants.find(w[4]);
      if (!c) {
        use_whole(w[3]);
      } else {
        uint32_t& p = partial[w[3]];
        if (*c >= p) p = *c + 1;
      }
    }
  }

  std::map<uint32_t, uint32_t> by_location;  // location to variable, larger id wins
  for (const auto& [var, type] : output_types) {
    auto loc = locations.find(var);
    if (loc == locations.end()) continue;
    auto [it, fresh] = by_location.try_emplace(loc->second, var);
    if (!fresh && var > it->second) it->second = var;
  }
  if (by_location.empty()) return false;

  uint32_t next = m.bound();
  Block types;
  std::unordered_map<uint32_t, uint32_t> retyped;  // variable to new pointer
  std::vector<SpvXfbOutput> list;
  uint32_t offset = 0;
  const TypeShapes shapes(m);
  for (const auto& [location, var] : by_location) {
    const uint32_t declared = shapes.pointee(output_types[var]);
    const auto [component, count] = shapes.vector(declared);
    uint32_t components = 4;
    if (count != 0 || shapes.scalar32(declared)) {
      // A scalar or vector: the uses decide. A whole use, or a chain at a
      // non-constant index, captures four components whatever it declares;
      // constant chains reaching two or three of a vector's narrow it.
      if (count != 0 && !shapes.scalar32(component)) return false;
      if (count != 0 && !whole.count(var)) {
        const uint32_t* p = partial.find(var);
        if (p && (*p == 2 || *p == 3) && *p <= count) components = *p;
      }
    } else {
      // A matrix, array or struct: its chains index columns, elements or
      // members, so it keeps its type and captures all it holds. A block
      // would need its offsets on its members, and a part not 32 bits
      // wide another alignment: neither is captured.
      if (shapes.block(declared)) return false;
      components = shapes.components(declared);
      if (components == 0) return false;
    }
    if (count != 0 && components < 4) {
      // The narrowed vector keeps its component type, so the stores
      // through its chains keep theirs.
      auto [vec, vfresh] = vectors.try_emplace({component, components}, next);
      if (vfresh) types.add(kOpTypeVector, {next++, component, components});
      auto [ptr, pfresh] = pointers.try_emplace({kOutput, vec->second}, next);
      if (pfresh) types.add(kOpTypePointer, {next++, kOutput, vec->second});
      retyped[var] = ptr->second;
    }
    list.push_back({location, components, offset});
    offset += 4 * components;
  }

  Block decs;
  for (const SpvXfbOutput& o : list) {
    const uint32_t var = by_location[o.location];
    decs.add(kOpDecorate, {var, kXfbBuffer, 0});
    decs.add(kOpDecorate, {var, kXfbStride, offset});
    decs.add(kOpDecorate, {var, kOffset, o.offset});
  }

  Writer w(m);
  w.before(decorations, std::move(decs));
  Block capability;
  capability.add(kOpCapability, {kCapTransformFeedback});
  w.after(last_capability, std::move(capability));
  Block mode;
  mode.add(kOpExecutionMode, {entry_id, kModeXfb});
  w.after(last_mode, std::move(mode));
  bool placed = types.empty();
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    const bool retype = i.opcode == kOpVariable && i.count >= 4 && m.word(i, 3) == kOutput &&
                        retyped.count(m.word(i, 2));
    if (!placed && (retype || n == function)) {
      w.before(n, std::move(types));
      placed = true;
    }
    if (retype) w.patch(n, 1, retyped[m.word(i, 2)]);
  }
  if (!placed || (function == none && retyped.empty())) return false;
  w.finish(next, out);
  outputs = std::move(list);
  stride = offset;
  return true;
}

}  // namespace zolt::nvn::shader_cache::spv
