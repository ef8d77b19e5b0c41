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

namespace zolt::nvn::shader_cache::spv {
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

// What the scan, the insertion point and the rewrite read; the rest of a
// module is walked over.
constexpr OpSet kIntInputsListed = OpSet{kOpEntryPoint, kOpTypeInt,  kOpTypeFloat,   kOpTypeVector,
                                         kOpTypeArray,  kOpTypePointer, kOpConstant, kOpVariable,
                                         kOpAccessChain, kOpInBoundsAccessChain, kOpDecorate, kOpFunction,
                                         kOpLabel}
                                       .with_declarations();
// What the prediction's declaration scan reads; the loads, stores and the
// other uses are found by walks of their own, which stop early.
constexpr OpSet kPredictListed = {kOpTypeInt,     kOpTypeFloat, kOpTypeVector, kOpTypeArray,
                                  kOpTypePointer, kOpConstant,  kOpVariable,   kOpDecorate};

// The pass in its phases, each answering false when the module is not one
// it can rewrite; they share what the module declares and what is made.
class IntInputs {
 public:
  IntInputs(const SpirvWords& words, const std::vector<SpvIntSlot>& slots) : words_(words), slots_(slots) {}

  bool run(SpirvWords& out) {
    if (slots_.empty()) return false;
    if (!read_module(words_, m_, kIntInputsListed)) return false;
    for (IdMap<uint32_t>* map : {&vec4_of_, &pointee_, &constants_, &locations_}) map->reset(m_.bound());
    for (IdMap<size_t>* map : {&type_position_, &vector_inst_, &work_of_}) map->reset(m_.bound());
    scan();
    if (!find_works() || !declare_inputs() || !find_insertion()) return false;
    copy_in();
    rewrite(out);
    return true;
  }

 private:
  // What the module declares, in one walk in module order.
  void scan() {
    for (size_t n = 0; n < m_.insts.size(); ++n) {
      const Inst& i = m_.insts[n];
      switch (i.opcode) {
        case kOpEntryPoint:
          if (!has_entry_ && i.count >= 3) {
            entry_function_ = m_.word(i, 2);
            has_entry_ = true;
          }
          break;
        case kOpTypeInt:
          if (i.count == 4 && m_.word(i, 2) == 32) {
            (m_.word(i, 3) != 0 ? sint_ : uint_) = m_.word(i, 1);
            type_position_[m_.word(i, 1)] = i.offset;
          }
          break;
        case kOpTypeFloat:
          if (i.count > 2 && m_.word(i, 2) == 32) {
            float32_ = m_.word(i, 1);
            type_position_[float32_] = i.offset;
          }
          break;
        case kOpTypeVector:
          if (i.count == 4 && m_.word(i, 3) == 4) {
            vec4_of_[m_.word(i, 2)] = m_.word(i, 1);
            type_position_[m_.word(i, 1)] = i.offset;
            vector_inst_[m_.word(i, 1)] = n;
          }
          break;
        case kOpTypeArray:
          if (i.count == 4) {
            arrays_[m_.word(i, 1)] = {m_.word(i, 2), m_.word(i, 3)};
            type_position_[m_.word(i, 1)] = i.offset;
          }
          break;
        case kOpTypePointer:
          if (i.count == 4) {
            pointers_[{m_.word(i, 2), m_.word(i, 3)}] = m_.word(i, 1);
            pointee_[m_.word(i, 1)] = m_.word(i, 3);
            type_position_[m_.word(i, 1)] = i.offset;
          }
          break;
        case kOpConstant:
          if (i.count == 4) constants_[m_.word(i, 2)] = m_.word(i, 3);
          break;
        case kOpVariable:
          if (i.count >= 4 && m_.word(i, 3) == kInput) input_variables_.push_back(&i);
          break;
        case kOpAccessChain:
        case kOpInBoundsAccessChain:
          if (i.count >= 5) chains_.push_back(&i);
          break;
        case kOpDecorate:
          if (i.count >= 4 && m_.word(i, 2) == kLocation) locations_[m_.word(i, 1)] = m_.word(i, 3);
          break;
        default:
          break;
      }
    }
  }

  // The input variable each slot's location is in, one work per variable.
  bool find_works() {
    const uint32_t* vec4 = vec4_of_.find(float32_);
    if (float32_ == 0 || !vec4 || !has_entry_) return false;
    vec4_ = *vec4;

    std::unordered_map<uint32_t, Kind> kinds;
    for (const SpvIntSlot& s : slots_) kinds[s.location] = s.is_signed ? Kind::sint32 : Kind::uint32;
    auto kind_at = [&](uint32_t location) {
      auto it = kinds.find(location);
      return it == kinds.end() ? Kind::float32 : it->second;
    };

    for (const SpvIntSlot& s : slots_) {
      const Inst* found = nullptr;
      uint32_t array = 0, length = 0;
      for (const Inst* variable : input_variables_) {
        const Inst& i = *variable;
        const uint32_t* loc = locations_.find(m_.word(i, 2));
        const uint32_t* pt = pointee_.find(m_.word(i, 1));
        if (!loc || !pt) continue;
        if (*pt == vec4_ && *loc == s.location) {
          found = &i;
          array = 0;
          length = 1;
          continue;
        }
        auto arr = arrays_.find(*pt);
        if (arr == arrays_.end() || arr->second.first != vec4_) continue;
        const uint32_t* n = constants_.find(arr->second.second);
        if (!n) continue;
        // No stage has more than 64 locations; a longer array is not an
        // attribute array.
        if (*n <= 64 && s.location >= *loc && s.location - *loc < *n) {
          found = &i;
          array = *pt;
          length = *n;
        }
      }
      if (!found) return false;
      const uint32_t var = m_.word(*found, 2);
      if (work_of_.count(var)) continue;
      Work w{var, m_.word(*found, 1), array, found->offset, {}};
      const uint32_t base = locations_[var];
      for (uint32_t j = 0; j < length; ++j) w.elements.push_back({base + j, kind_at(base + j), 0, 0});
      work_of_[var] = works_.size();
      works_.push_back(std::move(w));
    }
    cut_ = works_.front().position;
    for (const Work& w : works_) cut_ = std::min(cut_, w.position);
    next_ = m_.bound();
    return true;
  }

  // New types go in at the first rewritten variable (the cut); a type the
  // module declares before it is used as it is.
  bool before_cut(uint32_t id) const {
    const size_t* at = type_position_.find(id);
    return at && *at < cut_;
  }

  uint32_t pointer_to(uint32_t storage, uint32_t target) {
    if (auto it = made_pointers_.find({storage, target}); it != made_pointers_.end()) return it->second;
    if (auto it = pointers_.find({storage, target}); it != pointers_.end() && before_cut(it->second))
      return it->second;
    const uint32_t id = next_++;
    types_.add(kOpTypePointer, {id, storage, target});
    made_pointers_[{storage, target}] = id;
    type_position_[id] = 0;
    return id;
  }

  uint32_t private_pointer(uint32_t pointer) {
    if (auto it = private_of_.find(pointer); it != private_of_.end()) return it->second;
    const uint32_t id = pointer_to(kPrivate, pointee_[pointer]);
    private_of_[pointer] = id;
    return id;
  }

  // The integer vector an element of the given signedness is fetched as;
  // 0 when the module has no such scalar before the cut.
  uint32_t int_vector(bool is_signed) {
    const uint32_t scalar = is_signed ? sint_ : uint_;
    if (scalar == 0 || !before_cut(scalar)) return 0;
    uint32_t& vector = int_vector_[is_signed];
    if (vector != 0) return vector;
    const uint32_t* own = vec4_of_.find(scalar);
    if (own && before_cut(*own)) {
      vector = *own;
    } else if (own) {
      // A second vector of the same scalar would be a duplicate type:
      // the module's own one moves forward to the cut instead.
      vector = *own;
      types_.add(kOpTypeVector, {vector, scalar, 4});
      moved_.push_back(vector_inst_[vector]);
      type_position_[vector] = 0;
    } else {
      vector = next_++;
      types_.add(kOpTypeVector, {vector, scalar, 4});
    }
    return vector;
  }

  // One new input per element, and the private pointers of the old
  // variables and of every access chain into them.
  bool declare_inputs() {
    for (Work& w : works_) {
      for (Element& e : w.elements) {
        if (e.kind == Kind::float32) {
          e.vector = vec4_;
        } else {
          e.vector = int_vector(e.kind == Kind::sint32);
          if (e.vector == 0) return false;
        }
        const uint32_t pointer = pointer_to(kInput, e.vector);
        e.input_variable = next_++;
        vars_.add(kOpVariable, {pointer, e.input_variable, kInput});
        decs_.add(kOpDecorate, {e.input_variable, kLocation, e.location});
      }
      private_pointer(w.pointer_type);
    }
    for (const Inst* chain : chains_) {
      const Inst& i = *chain;
      if (!work_of_.count(m_.word(i, 3))) continue;
      if (!pointee_.count(m_.word(i, 1))) return false;
      private_pointer(m_.word(i, 1));
    }
    return true;
  }

  // The entry function's first statement past its variables, as a word
  // offset: the label and the variables are listed, so an instruction the
  // read passed over ends the run.
  bool find_insertion() {
    const std::vector<Inst>& insts = m_.insts;
    insertion_ = 0;
    for (size_t n = 0; n < insts.size(); ++n) {
      const Inst& i = insts[n];
      if (i.opcode != kOpFunction || i.count < 3 || m_.word(i, 2) != entry_function_) continue;
      size_t k = n + 1;
      while (k < insts.size() && insts[k].opcode != kOpLabel) ++k;
      if (k < insts.size()) {
        uint32_t at = Module::end(insts[k]);
        for (++k; k < insts.size() && insts[k].offset == at && insts[k].opcode == kOpVariable; ++k)
          at = Module::end(insts[k]);
        if (at < m_.size()) insertion_ = at;
      }
      break;
    }
    return insertion_ != 0;
  }

  // Each old variable gets its elements' bits: loaded, cast when integer,
  // gathered into the array where it is one, and stored.
  void copy_in() {
    for (const Work& w : works_) {
      std::vector<uint32_t> values;
      for (const Element& e : w.elements) {
        if (e.kind == Kind::float32) {
          const uint32_t t = next_++;
          copies_.add(kOpLoad, {vec4_, t, e.input_variable});
          values.push_back(t);
        } else {
          const uint32_t t = next_++, cast = next_++;
          copies_.add(kOpLoad, {e.vector, t, e.input_variable});
          copies_.add(kOpBitcast, {vec4_, cast, t});
          values.push_back(cast);
        }
      }
      if (w.array_type != 0) {
        const uint32_t c = next_++;
        std::vector<uint32_t> construct = {static_cast<uint32_t>((3 + values.size()) << 16) | kOpCompositeConstruct,
                                           w.array_type, c};
        construct.insert(construct.end(), values.begin(), values.end());
        copies_.add_words(construct.data(), construct.size());
        copies_.add(kOpStore, {w.variable, c});
      } else {
        copies_.add(kOpStore, {w.variable, values.front()});
      }
    }
  }

  // The old variable, now private, in place of the input.
  Block private_variable(const Inst& i) {
    std::vector<uint32_t> v(words_.begin() + static_cast<std::ptrdiff_t>(i.offset),
                            words_.begin() + static_cast<std::ptrdiff_t>(i.offset + i.count));
    v[1] = private_of_[works_[work_of_[m_.word(i, 2)]].pointer_type];
    v[3] = kPrivate;
    Block b;
    b.add_words(v.data(), v.size());
    return b;
  }

  // The entry point's interface with the new inputs beside the old
  // variable, which stays listed from 1.4 on: from then the interface
  // lists every global the entry point uses, the old variable included now
  // that it is private.
  Block entry_point(const Inst& i) {
    const bool keep_old = (m_.version() >> 10) > 64;
    const uint32_t start = entry_interface_start(m_, i);
    std::vector<uint32_t> ep(words_.begin() + static_cast<std::ptrdiff_t>(i.offset),
                             words_.begin() + static_cast<std::ptrdiff_t>(i.offset + start));
    for (uint32_t k = start; k < i.count; ++k) {
      const uint32_t id = m_.word(i, k);
      const size_t* work = work_of_.find(id);
      if (!work || keep_old) ep.push_back(id);
      if (work)
        for (const Element& e : works_[*work].elements) ep.push_back(e.input_variable);
    }
    ep[0] = static_cast<uint32_t>(ep.size() << 16) | kOpEntryPoint;
    Block b;
    b.add_words(ep.data(), ep.size());
    return b;
  }

  // The module again with every block made above in its place.
  void rewrite(SpirvWords& out) {
    Writer wr(m_);
    bool decorations_placed = false, variables_placed = false, copies_placed = false;
    for (size_t n = 0; n < m_.insts.size(); ++n) {
      const Inst& i = m_.insts[n];
      if (!copies_placed && insertion_ < i.offset) {
        // An instruction the read passed over.
        wr.before_word(insertion_, copies_);
        copies_placed = true;
      }
      if (!decorations_placed && is_type_or_constant(i.opcode)) {
        wr.before(n, decs_);
        decorations_placed = true;
      }
      if (i.offset == cut_) wr.before(n, types_);
      if (!variables_placed && i.opcode == kOpFunction) {
        wr.before(n, vars_);
        variables_placed = true;
      }
      if (!copies_placed && i.offset == insertion_) {
        wr.before(n, copies_);
        copies_placed = true;
      }
      if (std::find(moved_.begin(), moved_.end(), n) != moved_.end()) {
        wr.drop(n);
      } else if (i.opcode == kOpDecorate && i.count >= 4 && work_of_.count(m_.word(i, 1)) &&
                 (m_.word(i, 2) == kLocation || m_.word(i, 2) == kComponent)) {
        wr.drop(n);
      } else if (i.opcode == kOpVariable && i.count >= 4 && work_of_.count(m_.word(i, 2))) {
        wr.replace(n, private_variable(i));
      } else if ((i.opcode == kOpAccessChain || i.opcode == kOpInBoundsAccessChain) && i.count >= 5 &&
                 work_of_.count(m_.word(i, 3))) {
        wr.patch(n, 1, private_of_[m_.word(i, 1)]);
      } else if (i.opcode == kOpEntryPoint) {
        wr.replace(n, entry_point(i));
      }
    }
    if (!copies_placed) wr.before_word(insertion_, copies_);
    wr.finish(next_, out);
  }

  const SpirvWords& words_;
  const std::vector<SpvIntSlot>& slots_;
  Module m_;

  // Read by scan().
  uint32_t entry_function_ = 0, sint_ = 0, uint_ = 0, float32_ = 0;
  bool has_entry_ = false;
  // By id in tables sized to the module's bound, for the lookups a long
  // module makes hundreds of.
  IdMap<uint32_t> vec4_of_;                      // component to vector
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays_;  // element, length id (few)
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> pointers_;  // (storage, pointee)
  IdMap<uint32_t> pointee_, constants_, locations_;
  IdMap<size_t> type_position_, vector_inst_;
  // In module order: the Input variables and the access chains, which the
  // later phases go over again.
  std::vector<const Inst*> input_variables_, chains_;

  // Made by the later phases.
  uint32_t vec4_ = 0;
  std::vector<Work> works_;
  IdMap<size_t> work_of_;
  size_t cut_ = 0;
  uint32_t next_ = 0;
  Block types_, vars_, decs_, copies_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> made_pointers_;
  std::unordered_map<uint32_t, uint32_t> private_of_;
  uint32_t int_vector_[2] = {0, 0};  // unsigned, signed
  std::vector<size_t> moved_;         // vector declarations brought forward to the cut
  uint32_t insertion_ = 0;  // word offset
};

}  // namespace

bool int_attributes(const SpirvWords& words, const std::vector<SpvIntSlot>& slots, SpirvWords& out) {
  return IntInputs(words, slots).run(out);
}

std::vector<SpvIntSlot> predict_int_inputs(const SpirvWords& words) {
  Module m;
  if (words.size() < 6 || !read_module(words, m, kPredictListed)) return {};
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
  std::vector<uint32_t> tracked;  // every location an input covers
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
  for (const auto& [var, type] : input_types)
    if (const Tracked* in = inputs.find(var))
      for (uint32_t k = 0; k < in->count; ++k) tracked.push_back(in->location + k);
  std::sort(tracked.begin(), tracked.end());
  tracked.erase(std::unique(tracked.begin(), tracked.end()), tracked.end());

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
  // Every use is at a location some input covers. Once each has a use
  // other than as an integer, none can be predicted and the walks stop.
  size_t clean = tracked.size();
  auto other_use = [&](uint32_t location) { clean -= uses[location].other++ == 0; };
  IdMap<uint32_t> values(m.bound()), chains(m.bound()), targets(m.bound());
  // The read has checked every count.
  for (size_t at = 5; at < words.size() && clean > 0; at += words[at] >> 16) {
    const uint32_t op = words[at] & 0xffffu, count = words[at] >> 16;
    const uint32_t* w = &words[at];
    if ((op == kOpAccessChain || op == kOpInBoundsAccessChain) && count >= 5) {
      const Tracked* in = inputs.find(w[3]);
      if (!in) continue;
      const uint32_t* first = constants.find(w[4]);
      if (count == 6) {
        if (first && constants.count(w[5]) && *first < in->count) chains[w[2]] = in->location + *first;
      } else if (count == 5 && in->count == 1 && first) {
        chains[w[2]] = in->location;
      }
    } else if (op == kOpStore && count >= 3) {
      const uint32_t* v = values.find(w[2]);
      if (!v) continue;
      const uint32_t target = w[1];
      if (chains.count(target) || inputs.count(target)) continue;
      auto [t, fresh] = targets.try_emplace(target, *v);
      if (!fresh && *t != *v) {
        other_use(*t);
        other_use(*v);
      }
    } else if (op == kOpLoad && count >= 4) {
      const uint32_t from = w[3];
      if (const uint32_t* c = chains.find(from)) {
        values[w[2]] = *c;
      } else if (const uint32_t* t = targets.find(from)) {
        values[w[2]] = *t;
      } else if (const Tracked* in = inputs.find(from)) {
        for (uint32_t k = 0; k < in->count; ++k) other_use(in->location + k);
      }
    }
  }
  // Without a loaded value nothing else is a use.
  for (size_t at = 5; at < words.size() && clean > 0 && !values.empty(); at += words[at] >> 16) {
    const uint32_t op = words[at] & 0xffffu, count = words[at] >> 16;
    const uint32_t* w = &words[at];
    if (op == kOpAccessChain || op == kOpInBoundsAccessChain || op == kOpLoad) continue;
    if (count < 2) continue;
    if (op == kOpStore && count >= 3 && targets.count(w[1])) continue;
    for (uint32_t k = 1; k < count; ++k) {
      const uint32_t* v = values.find(w[k]);
      if (!v) continue;
      if (op == kOpBitcast && count == 4 && k == 3 && int_types.count(w[1]))
        ++uses[*v].integer;
      else
        other_use(*v);
    }
  }
  if (clean == 0) return {};
  std::vector<SpvIntSlot> result;
  for (uint32_t location = 0; location < 128; ++location)
    if (uses.low[location].integer > 0 && uses.low[location].other == 0) result.push_back({location, 0});
  for (const auto& [location, u] : uses.high)
    if (u.integer > 0 && u.other == 0) result.push_back({location, 0});
  return result;
}

}  // namespace zolt::nvn::shader_cache::spv
