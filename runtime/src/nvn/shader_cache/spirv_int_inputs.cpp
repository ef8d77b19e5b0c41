// Integer vertex attributes: inputs the shader reads as float vectors are
// fetched as integers into new inputs, and their bits copied into the old
// variable, now private, before the entry function's first statement.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvn/shader_cache/spirv_module.h"

namespace zolt::nvn::be::gpu::spv {
namespace {

enum class Kind { float32, uint32, sint32 };

struct Element {
  uint32_t location = 0;
  Kind kind = Kind::float32;
  uint32_t input_variable = 0;
  uint32_t vector = 0;
};

struct Work {
  uint32_t variable = 0;
  uint32_t pointer_type = 0;
  uint32_t array_type = 0;
  size_t position = 0;
  std::vector<Element> elements;
};

struct Variable {
  uint32_t pointer_type = 0;
  uint32_t storage = 0;
  size_t position = 0;
};

}  // namespace

bool int_attributes(const SpirvWords& words, const std::vector<SpvIntSlot>& slots, SpirvWords& out) {
  if (slots.empty()) return false;
  Module m;
  if (!read_module(words, m)) return false;
  uint32_t entry_function = 0, sint = 0, uint = 0, float32 = 0;
  bool has_entry = false;
  std::unordered_map<uint32_t, uint32_t> vec4_of;                       // component to vector
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays;   // element, length id
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> pointers;           // (storage, pointee)
  std::unordered_map<uint32_t, uint32_t> pointee, constants, locations;
  std::unordered_map<uint32_t, size_t> type_position, vector_inst;
  std::unordered_map<uint32_t, Variable> variables;
  std::vector<uint32_t> input_order;  // Input variables with a location, in module order
  // In module order: the Input variables and the access chains, which the
  // passes below go over again.
  std::vector<const Inst*> input_variables, chains;
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    switch (i.opcode) {
      case kOpEntryPoint:
        if (!has_entry && i.count >= 3) {
          entry_function = m.word(i, 2);
          has_entry = true;
        }
        break;
      case kOpTypeInt:
        if (i.count == 4 && m.word(i, 2) == 32) {
          (m.word(i, 3) != 0 ? sint : uint) = m.word(i, 1);
          type_position[m.word(i, 1)] = i.offset;
        }
        break;
      case kOpTypeFloat:
        if (i.count > 2 && m.word(i, 2) == 32) {
          float32 = m.word(i, 1);
          type_position[float32] = i.offset;
        }
        break;
      case kOpTypeVector:
        if (i.count == 4 && m.word(i, 3) == 4) {
          vec4_of[m.word(i, 2)] = m.word(i, 1);
          type_position[m.word(i, 1)] = i.offset;
          vector_inst[m.word(i, 1)] = n;
        }
        break;
      case kOpTypeArray:
        if (i.count == 4) {
          arrays[m.word(i, 1)] = {m.word(i, 2), m.word(i, 3)};
          type_position[m.word(i, 1)] = i.offset;
        }
        break;
      case kOpTypePointer:
        if (i.count == 4) {
          pointers[{m.word(i, 2), m.word(i, 3)}] = m.word(i, 1);
          pointee[m.word(i, 1)] = m.word(i, 3);
          type_position[m.word(i, 1)] = i.offset;
        }
        break;
      case kOpConstant:
        if (i.count == 4) constants[m.word(i, 2)] = m.word(i, 3);
        break;
      case kOpVariable:
        if (i.count >= 4) {
          variables[m.word(i, 2)] = {m.word(i, 1), m.word(i, 3), i.offset};
          if (m.word(i, 3) == kInput) input_variables.push_back(&i);
        }
        break;
      case kOpAccessChain:
      case kOpInBoundsAccessChain:
        if (i.count >= 5) chains.push_back(&i);
        break;
      case kOpDecorate:
        if (i.count >= 4 && m.word(i, 2) == kLocation) locations[m.word(i, 1)] = m.word(i, 3);
        break;
      default:
        break;
    }
  }
  const auto vec4_it = vec4_of.find(float32);
  if (float32 == 0 || vec4_it == vec4_of.end() || !has_entry) return false;
  const uint32_t vec4 = vec4_it->second;

  std::unordered_map<uint32_t, Kind> kinds;
  for (const SpvIntSlot& s : slots) kinds[s.location] = s.is_signed ? Kind::sint32 : Kind::uint32;
  auto kind_at = [&](uint32_t location) {
    auto it = kinds.find(location);
    return it == kinds.end() ? Kind::float32 : it->second;
  };

  std::vector<Work> works;
  std::unordered_map<uint32_t, size_t> work_of;
  for (const SpvIntSlot& s : slots) {
    const Inst* found = nullptr;
    uint32_t array = 0, length = 0;
    for (const Inst* variable : input_variables) {
      const Inst& i = *variable;
      auto loc = locations.find(m.word(i, 2));
      auto pt = pointee.find(m.word(i, 1));
      if (loc == locations.end() || pt == pointee.end()) continue;
      if (pt->second == vec4 && loc->second == s.location) {
        found = &i;
        array = 0;
        length = 1;
        continue;
      }
      auto arr = arrays.find(pt->second);
      if (arr == arrays.end() || arr->second.first != vec4) continue;
      auto n = constants.find(arr->second.second);
      if (n == constants.end()) continue;
      // No stage has more than 64 locations; a longer array is not an
      // attribute array.
      if (n->second <= 64 && s.location >= loc->second && s.location - loc->second < n->second) {
        found = &i;
        array = pt->second;
        length = n->second;
      }
    }
    if (!found) return false;
    const uint32_t var = m.word(*found, 2);
    if (work_of.count(var)) continue;
    Work w{var, m.word(*found, 1), array, found->offset, {}};
    const uint32_t base = locations[var];
    for (uint32_t j = 0; j < length; ++j) w.elements.push_back({base + j, kind_at(base + j), 0, 0});
    work_of[var] = works.size();
    works.push_back(std::move(w));
  }
  size_t cut = works.front().position;
  for (const Work& w : works) cut = std::min(cut, w.position);
  auto before_cut = [&](uint32_t id) {
    auto it = type_position.find(id);
    return it != type_position.end() && it->second < cut;
  };

  uint32_t next = m.bound();
  Block types, vars, decs, copies;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> made_pointers;
  auto pointer_to = [&](uint32_t storage, uint32_t target) {
    if (auto it = made_pointers.find({storage, target}); it != made_pointers.end()) return it->second;
    if (auto it = pointers.find({storage, target}); it != pointers.end() && before_cut(it->second))
      return it->second;
    const uint32_t id = next++;
    types.add(kOpTypePointer, {id, storage, target});
    made_pointers[{storage, target}] = id;
    type_position[id] = 0;
    return id;
  };
  std::unordered_map<uint32_t, uint32_t> private_of;
  auto private_pointer = [&](uint32_t pointer) {
    if (auto it = private_of.find(pointer); it != private_of.end()) return it->second;
    const uint32_t id = pointer_to(kPrivate, pointee[pointer]);
    private_of[pointer] = id;
    return id;
  };
  uint32_t int_vector[2] = {0, 0};  // unsigned, signed
  std::vector<size_t> moved;         // vector declarations brought forward to the cut
  for (Work& w : works) {
    for (Element& e : w.elements) {
      if (e.kind == Kind::float32) {
        e.vector = vec4;
      } else {
        const bool is_signed = e.kind == Kind::sint32;
        const uint32_t scalar = is_signed ? sint : uint;
        if (scalar == 0 || !before_cut(scalar)) return false;
        uint32_t& vector = int_vector[is_signed];
        if (vector == 0) {
          auto it = vec4_of.find(scalar);
          if (it != vec4_of.end() && before_cut(it->second)) {
            vector = it->second;
          } else if (it != vec4_of.end()) {
            // A second vector of the same scalar would be a duplicate type:
            // the module's own one moves forward to the cut instead.
            vector = it->second;
            types.add(kOpTypeVector, {vector, scalar, 4});
            moved.push_back(vector_inst[vector]);
            type_position[vector] = 0;
          } else {
            vector = next++;
            types.add(kOpTypeVector, {vector, scalar, 4});
          }
        }
        e.vector = vector;
      }
      const uint32_t pointer = pointer_to(kInput, e.vector);
      e.input_variable = next++;
      vars.add(kOpVariable, {pointer, e.input_variable, kInput});
      decs.add(kOpDecorate, {e.input_variable, kLocation, e.location});
    }
    private_pointer(w.pointer_type);
  }
  for (const Inst* chain : chains) {
    const Inst& i = *chain;
    if (!work_of.count(m.word(i, 3))) continue;
    if (!pointee.count(m.word(i, 1))) return false;
    private_pointer(m.word(i, 1));
  }

  const size_t none = m.insts.size();
  size_t insertion = none;
  for (size_t n = 0; n < m.insts.size() && insertion == none; ++n) {
    const Inst& i = m.insts[n];
    if (i.opcode != kOpFunction || i.count < 3 || m.word(i, 2) != entry_function) continue;
    size_t k = n + 1;
    while (k < m.insts.size() && m.insts[k].opcode != kOpLabel) ++k;
    for (++k; k < m.insts.size(); ++k) {
      if (m.insts[k].opcode != kOpVariable) {
        insertion = k;
        break;
      }
    }
    break;
  }
  if (insertion == none) return false;

  for (const Work& w : works) {
    std::vector<uint32_t> values;
    for (const Element& e : w.elements) {
      if (e.kind == Kind::float32) {
        const uint32_t t = next++;
        copies.add(kOpLoad, {vec4, t, e.input_variable});
        values.push_back(t);
      } else {
        const uint32_t t = next++, cast = next++;
        copies.add(kOpLoad, {e.vector, t, e.input_variable});
        copies.add(kOpBitcast, {vec4, cast, t});
        values.push_back(cast);
      }
    }
    if (w.array_type != 0) {
      const uint32_t c = next++;
      std::vector<uint32_t> construct = {static_cast<uint32_t>((3 + values.size()) << 16) | kOpCompositeConstruct,
                                         w.array_type, c};
      construct.insert(construct.end(), values.begin(), values.end());
      copies.add_words(construct.data(), construct.size());
      copies.add(kOpStore, {w.variable, c});
    } else {
      copies.add(kOpStore, {w.variable, values.front()});
    }
  }

  // From 1.4 the interface lists every global the entry point uses, the
  // old variable included now that it is private.
  const bool keep_old = (m.version() >> 10) > 64;
  Writer wr(m);
  bool decorations_placed = false, variables_placed = false;
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    if (!decorations_placed && is_type_or_constant(i.opcode)) {
      wr.before(n, decs);
      decorations_placed = true;
    }
    if (i.offset == cut) wr.before(n, types);
    if (!variables_placed && i.opcode == kOpFunction) {
      wr.before(n, vars);
      variables_placed = true;
    }
    if (n == insertion) wr.before(n, copies);
    if (std::find(moved.begin(), moved.end(), n) != moved.end()) {
      wr.drop(n);
    } else if (i.opcode == kOpDecorate && i.count >= 4 && work_of.count(m.word(i, 1)) &&
        (m.word(i, 2) == kLocation || m.word(i, 2) == kComponent)) {
      wr.drop(n);
    } else if (i.opcode == kOpVariable && i.count >= 4 && work_of.count(m.word(i, 2))) {
      std::vector<uint32_t> v(words.begin() + static_cast<std::ptrdiff_t>(i.offset),
                              words.begin() + static_cast<std::ptrdiff_t>(i.offset + i.count));
      v[1] = private_of[works[work_of[m.word(i, 2)]].pointer_type];
      v[3] = kPrivate;
      Block b;
      b.add_words(v.data(), v.size());
      wr.replace(n, std::move(b));
    } else if ((i.opcode == kOpAccessChain || i.opcode == kOpInBoundsAccessChain) && i.count >= 5 &&
               work_of.count(m.word(i, 3))) {
      wr.patch(n, 1, private_of[m.word(i, 1)]);
    } else if (i.opcode == kOpEntryPoint) {
      const uint32_t start = entry_interface_start(m, i);
      std::vector<uint32_t> ep(words.begin() + static_cast<std::ptrdiff_t>(i.offset),
                               words.begin() + static_cast<std::ptrdiff_t>(i.offset + start));
      for (uint32_t k = start; k < i.count; ++k) {
        const uint32_t id = m.word(i, k);
        auto it = work_of.find(id);
        if (it == work_of.end() || keep_old) ep.push_back(id);
        if (it != work_of.end())
          for (const Element& e : works[it->second].elements) ep.push_back(e.input_variable);
      }
      ep[0] = static_cast<uint32_t>(ep.size() << 16) | kOpEntryPoint;
      Block b;
      b.add_words(ep.data(), ep.size());
      wr.replace(n, std::move(b));
    }
  }
  out = wr.finish(next);
  return true;
}

std::vector<SpvIntSlot> predict_int_inputs(const SpirvWords& words) {
  Module m;
  if (words.size() < 6 || !read_module(words, m)) return {};
  std::unordered_set<uint32_t> int_types;
  uint32_t float32 = 0, vec4 = 0;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays;
  std::unordered_map<uint32_t, uint32_t> input_pointee, input_types, locations;
  IdMap<uint32_t> constants(m.bound());
  for (const Inst& i : m.insts) {
    switch (i.opcode) {
      case kOpTypeInt:
        if (i.count == 4 && m.word(i, 2) == 32) int_types.insert(m.word(i, 1));
        break;
      case kOpTypeFloat:
        if (i.count > 2 && m.word(i, 2) == 32) float32 = m.word(i, 1);
        break;
      case kOpTypeVector:
        if (i.count == 4 && m.word(i, 3) == 4 && float32 != 0 && m.word(i, 2) == float32) vec4 = m.word(i, 1);
        break;
      case kOpTypeArray:
        if (i.count == 4) arrays[m.word(i, 1)] = {m.word(i, 2), m.word(i, 3)};
        break;
      case kOpTypePointer:
        if (i.count == 4 && m.word(i, 2) == kInput) input_pointee[m.word(i, 1)] = m.word(i, 3);
        break;
      case kOpConstant:
        if (i.count == 4) constants[m.word(i, 2)] = m.word(i, 3);
        break;
      case kOpVariable:
        if (i.count >= 4 && m.word(i, 3) == kInput) input_types[m.word(i, 2)] = m.word(i, 1);
        break;
      case kOpDecorate:
        if (i.count >= 4 && m.word(i, 2) == kLocation) locations[m.word(i, 1)] = m.word(i, 3);
        break;
      default:
        break;
    }
  }
  if (float32 == 0 || vec4 == 0) return {};
  struct Tracked {
    uint32_t location;
    uint32_t count;
  };
  IdMap<Tracked> inputs(m.bound());
  for (const auto& [var, type] : input_types) {
    auto loc = locations.find(var);
    auto pt = input_pointee.find(type);
    if (loc == locations.end() || pt == input_pointee.end()) continue;
    if (pt->second == vec4) {
      inputs[var] = {loc->second, 1};
      continue;
    }
    auto arr = arrays.find(pt->second);
    if (arr == arrays.end() || arr->second.first != vec4) continue;
    const uint32_t* n = constants.find(arr->second.second);
    if (n && *n <= 16) inputs[var] = {loc->second, *n};
  }
  if (inputs.empty()) return {};

  struct Uses {
    uint32_t integer = 0;
    uint32_t other = 0;
  };
  // By location, the low ones (nearly all) in a table.
  struct UsesByLocation {
    Uses low[128];
    std::map<uint32_t, Uses> high;
    Uses& operator[](uint32_t location) { return location < 128 ? low[location] : high[location]; }
  } uses;
  IdMap<uint32_t> values(m.bound()), chains(m.bound()), targets(m.bound());
  for (const Inst& i : m.insts) {
    if ((i.opcode == kOpAccessChain || i.opcode == kOpInBoundsAccessChain) && i.count >= 5) {
      const Tracked* in = inputs.find(m.word(i, 3));
      if (!in) continue;
      const uint32_t* first = constants.find(m.word(i, 4));
      if (i.count == 6) {
        if (first && constants.count(m.word(i, 5)) && *first < in->count)
          chains[m.word(i, 2)] = in->location + *first;
      } else if (i.count == 5 && in->count == 1 && first) {
        chains[m.word(i, 2)] = in->location;
      }
    } else if (i.opcode == kOpStore && i.count >= 3) {
      const uint32_t* v = values.find(m.word(i, 2));
      if (!v) continue;
      const uint32_t target = m.word(i, 1);
      if (chains.count(target) || inputs.count(target)) continue;
      auto [t, fresh] = targets.try_emplace(target, *v);
      if (!fresh && *t != *v) {
        ++uses[*t].other;
        ++uses[*v].other;
      }
    } else if (i.opcode == kOpLoad && i.count >= 4) {
      const uint32_t from = m.word(i, 3);
      if (const uint32_t* c = chains.find(from)) {
        values[m.word(i, 2)] = *c;
      } else if (const uint32_t* t = targets.find(from)) {
        values[m.word(i, 2)] = *t;
      } else if (const Tracked* in = inputs.find(from)) {
        for (uint32_t k = 0; k < in->count; ++k) ++uses[in->location + k].other;
      }
    }
  }
  for (const Inst& i : m.insts) {
    if (i.opcode == kOpAccessChain || i.opcode == kOpInBoundsAccessChain || i.opcode == kOpLoad) continue;
    if (i.count < 2) continue;
    if (i.opcode == kOpStore && i.count >= 3 && targets.count(m.word(i, 1))) continue;
    for (uint32_t k = 1; k < i.count; ++k) {
      const uint32_t* v = values.find(m.word(i, k));
      if (!v) continue;
      const bool integer = i.opcode == kOpBitcast && i.count == 4 && k == 3 && int_types.count(m.word(i, 1));
      ++(integer ? uses[*v].integer : uses[*v].other);
    }
  }
  std::vector<SpvIntSlot> result;
  for (uint32_t location = 0; location < 128; ++location)
    if (uses.low[location].integer > 0 && uses.low[location].other == 0) result.push_back({location, 0});
  for (const auto& [location, u] : uses.high)
    if (u.integer > 0 && u.other == 0) result.push_back({location, 0});
  return result;
}

}  // namespace zolt::nvn::be::gpu::spv
