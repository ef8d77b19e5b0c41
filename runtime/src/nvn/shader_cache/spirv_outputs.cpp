// Stage-output rewrites: outputs added for the next stage, the second
// colour source, outputs made private, and the triangle pass-through.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvn/shader_cache/spirv_module.h"

namespace zolt::nvn::shader_cache::spv {

namespace {
// What each rewrite reads; the rest of a module, its function bodies
// mostly, is walked over.
constexpr OpSet kAddOutputsListed =
    OpSet{kOpEntryPoint, kOpFunction, kOpTypeInt, kOpTypeFloat, kOpTypeVector, kOpTypePointer, kOpDecorate, kOpVariable}
        .with_declarations();
// Two opcodes are enough here: the rewrite only swaps decorations, so it declares no type, makes
// no id and leaves the entry point alone.
constexpr OpSet kDualSourceListed = {kOpVariable, kOpDecorate};
// Pointer types are listed because a variable's storage class has to agree with its pointer
// type's, so both change together.
constexpr OpSet kToPrivateListed = {kOpDecorate, kOpVariable, kOpTypePointer, kOpEntryPoint};
}  // namespace

namespace {

// The last instruction of `m`'s list with this opcode, four words, and
// words 2 and 3 as given: the one a map keyed by those words would hold.
uint32_t last_declared(const Module& m, uint32_t opcode, uint32_t w2, uint32_t w3) {
  // 0 is no valid SPIR-V id, so it can mean "not declared". Words 2 and 3 are component type and
  // count for a vector, storage class and pointee for a pointer.
  uint32_t id = 0;
  for (const Inst& i : m.insts)
    if (i.opcode == opcode && i.count == 4 && m.word(i, 2) == w2 && m.word(i, 3) == w3) id = m.word(i, 1);
  return id;
}

}  // namespace

// Declares one vec4 output per slot and lists it in the interface of the first entry point. No
// store is added, which is why gs_passthrough writes the values itself. `out` is handed only to
// `finish`, after the last refusal, so false leaves it alone.
bool add_outputs(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out) {
  if (slots.empty()) return false;
  Module m;
  if (!read_module(words, m, kAddOutputsListed)) return false;
  const size_t none = m.insts.size();
  size_t decorations = none, entry = none, function = none;
  uint32_t float32 = 0;
  // Index 0 holds the unsigned type's id and index 1 the signed one's, like the signedness word of
  // OpTypeInt; 0 means not declared yet.
  uint32_t int32[2] = {};  // by signedness
  // By id in a table, and the outputs in a list: a module declares a
  // handful, and a node per entry cost more than the rest of the lookups.
  IdMap<uint32_t> locations(m.bound());
  std::vector<std::pair<uint32_t, uint32_t>> outputs;  // variable, pointer type
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    // SPIR-V's layout puts decorations ahead of types and constants, so the first of these marks
    // where new decorations can still go.
    if (decorations == none && is_type_or_constant(i.opcode)) decorations = n;
    switch (i.opcode) {
      case kOpEntryPoint:
        if (entry == none) entry = n;
        break;
      case kOpFunction:
        if (function == none) function = n;
        break;
      case kOpTypeInt:
        // The signedness test also keeps the array index to 0 or 1.
        if (i.count == 4 && m.word(i, 2) == 32 && m.word(i, 3) <= 1) int32[m.word(i, 3)] = m.word(i, 1);
        break;
      case kOpTypeFloat:
        if (i.count >= 3 && m.word(i, 2) == 32) float32 = m.word(i, 1);
        break;
      case kOpDecorate:
        if (i.count >= 4 && m.word(i, 2) == kLocation) locations[m.word(i, 1)] = m.word(i, 3);
        break;
      case kOpVariable:
        if (i.count >= 4 && m.word(i, 3) == kOutput) outputs.push_back({m.word(i, 2), m.word(i, 1)});
        break;
      default:
        break;
    }
  }
  // A module with no 32-bit float is refused even when every slot is an integer one: unlike the
  // integer types, the float is not created here.
  if (decorations == none || function == none || entry == none || float32 == 0) return false;
  // An output takes as many locations as its type spans (a matrix one per
  // column, an array or struct one per element or member): a slot anywhere
  // in them would clash with it.
  if (!outputs.empty()) {
    const TypeShapes shapes(m);
    for (const auto& [v, type] : outputs) {
      const uint32_t* at = locations.find(v);
      // An output with no Location of its own, such as a built-in, cannot clash with a slot.
      if (at == nullptr) continue;
      // A type that cannot be measured counts 0, and raising that to 1 still guards the output's
      // own location. A mat4 at location 2 spans 4: slot 5 gives 5 - 2 = 3, below 4, and is
      // refused, while slot 6 passes. Subtracting after the >= test avoids a sum that could
      // overflow.
      const uint32_t span = std::max(shapes.locations(shapes.pointee(type)), 1u);
      for (const SpvOutputSlot& s : slots)
        if (s.location >= *at && s.location - *at < span) return false;
    }
  }
  // The vec4 and its output pointer per component type, the module's own
  // or added once for every slot of that type.
  struct Shape {
    uint32_t component, vec, ptr;
  };
  // Three entries suffice, since a component is the float, the signed or the unsigned type.
  Shape shapes[3];
  size_t shape_count = 0;
  // Ids from the old bound upwards are unused, so new ones count up from there and the final value
  // is the new bound.
  uint32_t next = m.bound();
  Block decls, decs;
  std::vector<uint32_t> added;
  added.reserve(slots.size());
  for (const SpvOutputSlot& s : slots) {
    uint32_t component = float32;
    if (s.kind != 0) {
      // A reference, so a newly made type is remembered: a second slot of the same signedness
      // reuses it, as SPIR-V forbids declaring the same scalar type twice.
      uint32_t& id = int32[s.kind == 1 ? 1 : 0];
      if (id == 0) {
        id = next++;
        decls.add(kOpTypeInt, {id, 32, s.kind == 1 ? 1u : 0u});
      }
      component = id;
    }
    Shape* shape = std::find_if(shapes, shapes + shape_count, [&](const Shape& h) { return h.component == component; });
    if (shape == shapes + shape_count) {
      shape = &shapes[shape_count++];
      shape->component = component;
      // For a component type made just above, this search and the pointer's find nothing, as the
      // module never mentions the new id, and both get added. `decls` thus runs component, vector,
      // pointer, variable, each declared before its use.
      shape->vec = last_declared(m, kOpTypeVector, component, 4);
      if (shape->vec == 0) {
        shape->vec = next++;
        decls.add(kOpTypeVector, {shape->vec, component, 4});
      }
      shape->ptr = last_declared(m, kOpTypePointer, kOutput, shape->vec);
      if (shape->ptr == 0) {
        shape->ptr = next++;
        decls.add(kOpTypePointer, {shape->ptr, kOutput, shape->vec});
      }
    }
    const uint32_t var = next++;
    decls.add(kOpVariable, {shape->ptr, var, kOutput});
    decs.add(kOpDecorate, {var, kLocation, s.location});
    added.push_back(var);
  }
  Writer w(m);
  w.before(decorations, std::move(decs));
  // Global declarations have to come before the first function, and at this point every module
  // type they refer to is already declared.
  w.before(function, std::move(decls));
  const Inst& e = m.insts[entry];
  Block ep;
  ep.add_words(words.data() + e.offset, e.count);
  ep.add_words(added.data(), added.size());
  // The first word holds the word count in its high half and the opcode in its low half: 8 words
  // plus 2 outputs give 10 << 16 | 15.
  ep.set(0, static_cast<uint32_t>((e.count + added.size()) << 16) | kOpEntryPoint);
  w.replace(entry, std::move(ep));
  w.finish(next, out);
  return true;
}

// Moves an output at location 1 to location 0, index 1, where blending takes its second source
// colour from. The output already at location 0 needs no edit, since a missing Index counts as 0.
bool dual_source_output(const SpirvWords& words, SpirvWords& out) {
  Module m;
  if (!read_module(words, m, kDualSourceListed)) return false;
  // One pass: the outputs, and the location-1 decorations in order, which
  // count once every output is known.
  std::unordered_set<uint32_t> outputs;
  std::vector<size_t> location_1;
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    if (i.opcode == kOpVariable && i.count >= 4 && m.word(i, 3) == kOutput)
      outputs.insert(m.word(i, 2));
    else if (i.opcode == kOpDecorate && i.count == 4 && m.word(i, 2) == kLocation && m.word(i, 3) == 1)
      location_1.push_back(n);
  }
  Writer w(m);
  for (const size_t n : location_1) {
    const uint32_t target = m.word(m.insts[n], 1);
    // An input can carry location 1 too; its decoration is copied unchanged.
    if (!outputs.count(target)) continue;
    Block b;
    b.add(kOpDecorate, {target, kLocation, 0});
    b.add(kOpDecorate, {target, kIndex, 1});
    w.replace(n, std::move(b));
  }
  if (!w.edited()) return false;
  w.finish(m.bound(), out);
  return true;
}

// Makes all outputs private or none. Ids stay the same, so the loads and stores in function bodies
// need no edit, and the bound does not grow.
bool outputs_to_private(const SpirvWords& words, SpirvWords& out) {
  Module m;
  if (!read_module(words, m, kToPrivateListed)) return false;
  // By id in tables: every edit below asks whether an id is an output.
  IdMap<bool> builtins(m.bound()), located(m.bound()), outputs(m.bound());
  std::vector<uint32_t> output_ids;
  for (const Inst& i : m.insts) {
    if (i.opcode == kOpDecorate && i.count >= 4) {
      if (m.word(i, 2) == kBuiltIn) builtins[m.word(i, 1)] = true;
      if (m.word(i, 2) == kLocation) located[m.word(i, 1)] = true;
    } else if (i.opcode == kOpVariable && i.count >= 4 && m.word(i, 3) == kOutput) {
      if (outputs.try_emplace(m.word(i, 2), true).second) output_ids.push_back(m.word(i, 2));
    }
  }
  if (outputs.empty()) return false;
  // One built-in, or one output without a Location, refuses the whole module. A block whose
  // members carry the built-ins has no Location itself, so the second test catches it.
  for (uint32_t v : output_ids)
    if (builtins.count(v) || !located.count(v)) return false;
  // From 1.4 the interface lists private variables too, so it stays whole.
  const bool trim_interface = (m.version() >> 10) <= 64;
  Writer w(m);
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    if (i.opcode == kOpTypePointer && i.count == 4 && m.word(i, 2) == kOutput) {
      // This covers the pointer types of access chains into outputs as well, so their results
      // still match the storage class of the variable they start from.
      w.patch(n, 2, kPrivate);
    } else if (i.opcode == kOpVariable && i.count >= 4 && m.word(i, 3) == kOutput) {
      w.patch(n, 3, kPrivate);
    } else if (i.opcode == kOpDecorate && i.count >= 4 && outputs.count(m.word(i, 1)) &&
               m.word(i, 2) >= kLocation && m.word(i, 2) <= kIndex) {
      // Location, Component and Index (30 to 32) place a variable in the stage interface, which a
      // private one is not part of. Other decorations stay.
      w.drop(n);
    } else if (i.opcode == kOpEntryPoint && trim_interface) {
      const uint32_t start = entry_interface_start(m, i);
      std::vector<uint32_t> ep(words.begin() + static_cast<std::ptrdiff_t>(i.offset),
                               words.begin() + static_cast<std::ptrdiff_t>(i.offset + start));
      for (uint32_t k = start; k < i.count; ++k)
        if (!outputs.count(m.word(i, k))) ep.push_back(m.word(i, k));
      ep[0] = static_cast<uint32_t>(ep.size() << 16) | kOpEntryPoint;
      Block b;
      b.add_words(ep.data(), ep.size());
      w.replace(n, std::move(b));
    }
  }
  w.finish(m.bound(), out);
  return true;
}

// Runs add_outputs into `scratch`, reads the result again, and puts copies from the matching
// inputs before each EmitVertex. The scratch module keeps a later refusal from leaving a half-made
// result in `out`.
bool gs_passthrough(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out) {
  for (const SpvOutputSlot& s : slots)
    if (s.kind != 0) return false;
  SpirvWords scratch;
  if (!add_outputs(words, slots, scratch)) return false;
  Module m;
  // Offsets and ids from here on belong to `scratch`, whose bound already covers the added
  // outputs.
  if (!read_module(scratch, m)) return false;
  const size_t none = m.insts.size();
  bool triangles = false;
  uint32_t sint = 0, float32 = 0, vec4 = 0, input_vec4_ptr = 0;
  size_t function = none;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays;  // element, length id
  std::unordered_map<uint32_t, uint32_t> pointees, constants, var_types, locations;
  std::unordered_map<uint32_t, uint32_t> sint_by_value;
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    switch (i.opcode) {
      case kOpExecutionMode:
        if (i.count >= 3 && m.word(i, 2) == kModeTriangles) triangles = true;
        break;
      case kOpTypeInt:
        if (i.count == 4 && m.word(i, 2) == 32 && m.word(i, 3) == 1) sint = m.word(i, 1);
        break;
      case kOpTypeFloat:
        if (i.count >= 3 && m.word(i, 2) == 32) float32 = m.word(i, 1);
        break;
      case kOpTypeVector:
        // Works in one pass because SPIR-V declares a type before its use: the float is known by
        // the time its vector comes.
        if (i.count == 4 && m.word(i, 3) == 4 && float32 != 0 && m.word(i, 2) == float32) vec4 = m.word(i, 1);
        break;
      case kOpTypeArray:
        if (i.count == 4) arrays[m.word(i, 1)] = {m.word(i, 2), m.word(i, 3)};
        break;
      case kOpTypePointer:
        if (i.count == 4) {
          pointees[m.word(i, 1)] = m.word(i, 3);
          if (m.word(i, 2) == kInput && vec4 != 0 && m.word(i, 3) == vec4) input_vec4_ptr = m.word(i, 1);
        }
        break;
      case kOpConstant:
        if (i.count == 4) {
          constants[m.word(i, 2)] = m.word(i, 3);
          // Keyed by value so that vertex indices 0 to 2 can reuse the module's own constants;
          // those of other types are passed over.
          if (sint != 0 && m.word(i, 1) == sint) sint_by_value[m.word(i, 3)] = m.word(i, 2);
        }
        break;
      case kOpVariable:
        if (i.count >= 4) var_types[m.word(i, 2)] = m.word(i, 1);
        break;
      case kOpDecorate:
        if (i.count >= 4 && m.word(i, 2) == kLocation) locations[m.word(i, 1)] = m.word(i, 3);
        break;
      case kOpFunction:
        if (function == none) function = n;
        break;
      default:
        break;
    }
  }
  if (!triangles || float32 == 0 || vec4 == 0 || sint == 0 || function == none) return false;
  std::unordered_map<uint32_t, uint32_t> inputs_at, outputs_at;  // location to variable
  for (const Inst& i : m.insts) {
    if (i.opcode != kOpVariable || i.count < 4) continue;
    auto loc = locations.find(m.word(i, 2));
    if (loc == locations.end()) continue;
    (m.word(i, 3) == kInput ? inputs_at : outputs_at)[loc->second] = m.word(i, 2);
  }
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const SpvOutputSlot& s : slots) {
    auto in = inputs_at.find(s.location);
    auto outv = outputs_at.find(s.location);
    if (in == inputs_at.end() || outv == outputs_at.end()) return false;
    // A per-vertex input is followed from pointer to array to element: it has to be an array of
    // vec4 whose length is a constant 3, or the module is refused.
    auto pointee = pointees.find(var_types[in->second]);
    if (pointee == pointees.end()) return false;
    auto array = arrays.find(pointee->second);
    if (array == arrays.end() || array->second.first != vec4) return false;
    auto length = constants.find(array->second.second);
    if (length == constants.end() || length->second != 3) return false;
    pairs.emplace_back(in->second, outv->second);
  }
  std::vector<size_t> emits;
  for (size_t n = 0; n < m.insts.size(); ++n)
    if (m.insts[n].opcode == kOpEmitVertex) emits.push_back(n);
  // The k-th emit in module order is taken as vertex k, so exactly three must be written out; a
  // single emit inside a loop is refused.
  if (emits.size() != 3) return false;
  uint32_t next = m.bound();
  Block decls;
  // The access chains below need a pointer to one Input vec4, which a module reading only single
  // components may lack.
  if (input_vec4_ptr == 0) {
    input_vec4_ptr = next++;
    decls.add(kOpTypePointer, {input_vec4_ptr, kInput, vec4});
  }
  uint32_t index[3];
  for (uint32_t k = 0; k < 3; ++k) {
    auto it = sint_by_value.find(k);
    if (it != sint_by_value.end()) {
      index[k] = it->second;
    } else {
      index[k] = next++;
      decls.add(kOpConstant, {sint, index[k], k});
    }
  }
  Writer w(m);
  if (!decls.empty()) w.before(function, std::move(decls));
  for (uint32_t k = 0; k < 3; ++k) {
    Block copies;
    for (const auto& [input, output] : pairs) {
      // Outputs are undefined after EmitVertex, so every one is stored again for each vertex.
      // Before emit 1, each pair does output = input[1]; two slots take 3 * 2 * 2 = 12 new ids in
      // all.
      const uint32_t a = next++, value = next++;
      copies.add(kOpAccessChain, {input_vec4_ptr, a, input, index[k]});
      copies.add(kOpLoad, {vec4, value, a});
      copies.add(kOpStore, {output, value});
    }
    w.before(emits[k], std::move(copies));
  }
  w.finish(next, out);
  return true;
}

}  // namespace zolt::nvn::shader_cache::spv
