// Output initialisation: every user output of a vertex, tessellation-
// evaluation or geometry shader is stored with zeros (and a one in
// component 3 of its location) at the entry, and again after every emitted
// vertex, so an output the shader never writes reaches the next stage
// defined.
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvn/shader_cache/spirv_module.h"

namespace zolt::nvn::shader_cache {
namespace {

using namespace spv;

enum : uint32_t {
  kOpLine = 8,
  kOpConstantComposite = 44,
  kOpFunctionEnd = 56,
  kOpEmitStreamVertex = 220,
  kOpNoLine = 317,
  kVertex = 0,
  kTessEval = 2,
  kGeometry = 3,
  kOne = 0x3F800000u,
};

// What the tables read, and the anchors of the insertion point and of the
// geometry emits.
constexpr OpSet kInitOutputsListed = {kOpEntryPoint, kOpTypeInt, kOpTypeFloat, kOpTypeVector, kOpTypeArray, kOpTypePointer,
                           kOpConstant,   kOpFunction, kOpVariable, kOpDecorate,  kOpLabel,     kOpLine,
                           kOpNoLine,     kOpEmitVertex, kOpEmitStreamVertex};

struct Scalar {
  bool is_float = false;
  uint32_t width = 0;
};

class InitOutputs {
 public:
  explicit InitOutputs(const Module& m) : m_(m), next_(m.bound()) {}

  bool run(SpirvWords& out) {
    if (!collect()) return false;
    const Inst& entry = m_.insts[entry_];
    const uint32_t model = m_.word(entry, 1);
    if (model != kVertex && model != kTessEval && model != kGeometry) return false;
    std::unordered_set<uint32_t> interface;
    for (uint32_t k = entry_interface_start(m_, entry); k < entry.count; ++k) interface.insert(m_.word(entry, k));

    Block stores;
    for (const auto& [var, ptr] : outputs_) {
      if (!location_.count(var) || builtin_.count(var) || !interface.count(var)) continue;
      auto p = pointers_.find(ptr);
      if (p == pointers_.end() || p->second.first != kOutput) continue;
      const uint32_t type = p->second.second;
      const uint32_t component = component_.count(var) ? component_[var] : 0;
      uint32_t value = 0;
      if (auto a = arrays_.find(type); a != arrays_.end()) {
        auto length = constants_.find(a->second.second);
        if (length == constants_.end() || length->second < 1 || length->second > 64) continue;
        const uint32_t element = initial(a->second.first, component);
        if (element == 0) continue;
        value = composite(type, std::vector<uint32_t>(length->second, element));
      } else {
        value = initial(type, component);
      }
      if (value != 0) stores.add(kOpStore, {var, value});
    }
    if (stores.empty()) return false;

    const uint32_t at = insertion_point(m_.word(entry, 2));
    if (at == 0) return false;
    Writer w(m_);
    if (!declarations_.empty()) w.before(first_function_, declarations_);
    w.before_word(at, stores);
    if (model == kGeometry) {
      for (size_t n = 0; n < m_.insts.size(); ++n) {
        const uint32_t op = m_.insts[n].opcode;
        if (op == kOpEmitVertex || op == kOpEmitStreamVertex) w.after(n, stores);
      }
    }
    w.finish(next_, out);
    return true;
  }

 private:
  bool collect() {
    uint32_t entries = 0;
    bool have_function = false;
    // The list read once: the maps' writes would otherwise have it read
    // again for every instruction. It holds only what the tables, the
    // insertion point and the emits need.
    const Inst* const insts = m_.insts.data();
    const size_t count = m_.insts.size();
    for (size_t n = 0; n < count; ++n) {
      const Inst& i = insts[n];
      auto w = [&](uint32_t k) { return m_.word(i, k); };
      switch (i.opcode) {
        case kOpEntryPoint:
          if (i.count >= 4 && entries++ == 0) entry_ = n;
          break;
        case kOpTypeInt:
          if (i.count == 4) scalars_[w(1)] = {false, w(2)};
          break;
        case kOpTypeFloat:
          if (i.count >= 3) scalars_[w(1)] = {true, w(2)};
          break;
        case kOpTypeVector:
          if (i.count == 4) vectors_[w(1)] = {w(2), w(3)};
          break;
        case kOpTypeArray:
          if (i.count == 4) arrays_[w(1)] = {w(2), w(3)};
          break;
        case kOpTypePointer:
          if (i.count == 4) pointers_[w(1)] = {w(2), w(3)};
          break;
        case kOpConstant:
          if (i.count == 4) {
            constants_[w(2)] = w(3);
            constant_ids_.emplace(std::make_pair(w(1), w(3)), w(2));
          }
          break;
        case kOpFunction:
          if (!have_function) first_function_ = n;
          have_function = true;
          break;
        case kOpVariable:
          if (!have_function && i.count == 4 && w(3) == kOutput) outputs_.emplace_back(w(2), w(1));
          break;
        case kOpDecorate:
          if (i.count >= 4 && w(2) == kComponent) component_[w(1)] = w(3);
          if (i.count >= 4 && w(2) == kLocation) location_[w(1)] = w(3);
          if (i.count >= 3 && w(2) == kBuiltIn) builtin_.insert(w(1));
          break;
        default:
          break;
      }
    }
    return entries == 1 && have_function;
  }

  uint32_t constant(uint32_t type, uint32_t value) {
    const auto key = std::make_pair(type, value);
    if (auto it = constant_ids_.find(key); it != constant_ids_.end()) return it->second;
    const uint32_t id = next_++;
    declarations_.add(kOpConstant, {type, id, value});
    constant_ids_.emplace(key, id);
    return id;
  }

  uint32_t composite(uint32_t type, const std::vector<uint32_t>& parts) {
    const auto key = std::make_pair(type, parts);
    if (auto it = composites_.find(key); it != composites_.end()) return it->second;
    const uint32_t id = next_++;
    std::vector<uint32_t> words{static_cast<uint32_t>((3 + parts.size()) << 16) | kOpConstantComposite, type, id};
    words.insert(words.end(), parts.begin(), parts.end());
    declarations_.add_words(words.data(), words.size());
    composites_.emplace(key, id);
    return id;
  }

  // The id of T's initial value at component c, 0 when T has none.
  uint32_t initial(uint32_t type, uint32_t c) {
    uint32_t scalar = type, n = 1;
    const bool vector = vectors_.count(type) != 0;
    if (vector) scalar = vectors_[type].first, n = vectors_[type].second;
    auto s = scalars_.find(scalar);
    if (s == scalars_.end() || s->second.width != 32 || n < 1 || n > 4) return 0;
    const uint32_t one = s->second.is_float ? static_cast<uint32_t>(kOne) : 1u;
    std::vector<uint32_t> parts;
    for (uint32_t i = 0; i < n; ++i) parts.push_back(constant(scalar, i + c == 3 ? one : 0));
    return vector ? composite(type, parts) : parts[0];
  }

  // The word of the first instruction after the entry function's first
  // label, its local variables and line markers; 0 for none. Those three
  // are listed, so an instruction the read passed over ends the run.
  uint32_t insertion_point(uint32_t function) const {
    const std::vector<Inst>& insts = m_.insts;
    size_t n = 0;
    for (; n < insts.size(); ++n)
      if (insts[n].opcode == kOpFunction && insts[n].count >= 3 && m_.word(insts[n], 2) == function) break;
    for (++n; n < insts.size(); ++n) {
      const uint32_t op = insts[n].opcode;
      if (op == kOpFunction) return 0;
      if (op == kOpLabel) break;
    }
    if (n >= insts.size()) return 0;
    uint32_t at = Module::end(insts[n]);
    for (++n; n < insts.size() && insts[n].offset == at; ++n) {
      const uint32_t op = insts[n].opcode;
      if (op != kOpLine && op != kOpVariable && op != kOpNoLine) return at;
      at = Module::end(insts[n]);
    }
    return at < m_.size() ? at : 0;
  }

  const Module& m_;
  uint32_t next_;
  size_t entry_ = 0;
  size_t first_function_ = 0;
  std::unordered_map<uint32_t, Scalar> scalars_;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> vectors_;   // component type, count
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays_;    // element type, length id
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointers_;  // storage class, pointee
  std::unordered_map<uint32_t, uint32_t> constants_;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> constant_ids_;
  std::vector<std::pair<uint32_t, uint32_t>> outputs_;  // variable, pointer type
  std::unordered_map<uint32_t, uint32_t> component_, location_;
  std::unordered_set<uint32_t> builtin_;
  std::map<std::pair<uint32_t, std::vector<uint32_t>>, uint32_t> composites_;
  Block declarations_;
};

}  // namespace

bool spv::init_outputs(const SpirvWords& words, SpirvWords& out) {
  Module m;
  if (!read_module(words, m, kInitOutputsListed)) return false;
  return InitOutputs(m).run(out);
}

}  // namespace zolt::nvn::shader_cache
