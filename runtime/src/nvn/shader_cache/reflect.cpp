/*
 * Reads a SPIR-V module in three walks and fills a ShaderReflection. reflect_spirv clears the
 * result, checks the header and hands over to a Reflector that lives for one call. The first walk
 * goes through the instruction stream and notes types, constants, names, decorations, variables
 * and access chains in tables keyed by id, mostly as word positions in the caller's array. The
 * second turns variables into bindings and interface entries, with derive_meaning tying each
 * binding to a guest resource by its name or its numbers. The third matches access chains against
 * the blocks the second noted. Each later walk relies on tables the earlier ones completed.
 */
#include "nvn/shader_cache/reflect.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "nvn/shader_cache/parse.h"

namespace zolt::nvn::shader_cache {
namespace {

using detail::fail;
using detail::starts_with;

constexpr uint32_t kSpirvMagic = 0x07230203u;

enum : uint32_t {
  OpName = 5,
  OpEntryPoint = 15,
  OpExecutionMode = 16,
  OpTypeBool = 20,
  OpTypeInt = 21,
  OpTypeFloat = 22,
  OpTypeVector = 23,
  OpTypeImage = 25,
  OpTypeSampler = 26,
  OpTypeSampledImage = 27,
  OpTypeArray = 28,
  OpTypeRuntimeArray = 29,
  OpTypeStruct = 30,
  OpTypePointer = 32,
  OpConstant = 43,
  OpVariable = 59,
  OpAccessChain = 65,
  OpInBoundsAccessChain = 66,
  OpDecorate = 71,
  OpMemberDecorate = 72,
};

enum : uint32_t {
  DecorationBlock = 2,
  DecorationBufferBlock = 3,
  DecorationBuiltIn = 11,
  DecorationLocation = 30,
  DecorationComponent = 31,
  DecorationBinding = 33,
  DecorationDescriptorSet = 34,
};

enum : uint32_t {
  StorageUniformConstant = 0,
  StorageInput = 1,
  StorageUniform = 2,
  StorageOutput = 3,
  StorageBuffer = 12,
};

constexpr uint32_t kExecutionModeLocalSize = 17;
constexpr uint32_t kDimBuffer = 5;

// Whether the operand words of an instruction count as uses: everything but
// debug and header instructions, types, constants, global variables,
// decorations and size queries.
constexpr std::array<bool, 256> make_use_table() {
  std::array<bool, 256> t{};
  for (uint32_t op = 0; op < 256; ++op) {
    // Each rule below clears opcodes whose operands mention an id without reading through it.
    // OpEntryPoint matters most: its interface list can name variables that no instruction
    // touches.
    bool use = op > 7;
    if (op == 10 || op == 11 || (op >= 14 && op <= 17)) use = false;
    if ((op >= 19 && op <= 40) || (op >= 43 && op <= 52) || op == 59 || (op >= 71 && op <= 75) || op == 103)
      use = false;
    t[op] = use;
  }
  return t;
}
constexpr std::array<bool, 256> kCountsAsUse = make_use_table();

// An id-keyed table: ids below the module's bound index an array, any
// other id (only in a malformed module) goes to a hash map.
template <typename T>
class IdTable {
 public:
  explicit IdTable(uint32_t direct) : dense_(direct), present_(direct, 0) {}

  // The entry of `id`, made when absent; `*added` says which.
  T& put(uint32_t id, bool* added = nullptr) {
    if (id < dense_.size()) {
      // Read the flag before the next statement sets it, or an entry would never be reported as
      // new.
      if (added) *added = !present_[id];
      present_[id] = 1;
      return dense_[id];
    }
    auto [it, inserted] = sparse_.try_emplace(id);
    if (added) *added = inserted;
    return it->second;
  }

  const T* find(uint32_t id) const {
    if (id < dense_.size()) return present_[id] ? &dense_[id] : nullptr;
    const auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }

 private:
  std::vector<T> dense_;
  std::vector<uint8_t> present_;
  std::unordered_map<uint32_t, T> sparse_;
};

// The words that occur as operands of using instructions.
class UsedSet {
 public:
  // Rounds up to whole 64-bit words: 65 ids take (65 + 63) / 64 = 2 words.
  explicit UsedSet(uint32_t direct) : bits_((direct + 63) / 64, 0), direct_(direct) {}

  void add(uint32_t word) {
    if (word < direct_) {
      bits_[word >> 6] |= uint64_t{1} << (word & 63);
    } else {
      // Words from direct_ upward are kept as they come, duplicates included; has() needs them
      // only sorted.
      large_.push_back(word);
    }
  }

  // The large words are sorted once, at the first lookup that needs them, so all add() calls must
  // come before the first has(). Reflector keeps to this by adding in the first walk and asking in
  // the second.
  bool has(uint32_t word) {
    if (word < direct_) return (bits_[word >> 6] >> (word & 63)) & 1;
    if (!sorted_) {
      std::sort(large_.begin(), large_.end());
      sorted_ = true;
    }
    return std::binary_search(large_.begin(), large_.end(), word);
  }

 private:
  std::vector<uint64_t> bits_;
  uint32_t direct_;
  std::vector<uint32_t> large_;
  bool sorted_ = false;
};

// Operands after the result id, read in place from the module.
struct TypeRef {
  uint32_t op = 0;
  uint32_t at = 0;  // word index of the first operand
  uint32_t n = 0;
};

struct TextRef {
  uint32_t at = 0;
  uint32_t n = 0;
};

// What OpDecorate and OpMemberDecorate say about one id. A value of -1 means the decoration is
// absent, which keeps it apart from a real set, binding or location 0. Members are recorded only
// for their BuiltIn decorations.
struct Decoration {
  int32_t set = -1;
  int32_t binding = -1;
  int32_t location = -1;
  uint32_t component = 0;
  int32_t builtin = -1;
  bool block = false;
  bool buffer_block = false;
  std::vector<uint32_t> member_builtins;
  std::vector<std::pair<uint32_t, uint32_t>> member_pairs;  // (member, BuiltIn)
};

struct Variable {
  uint32_t id;
  uint32_t type;
  uint32_t storage;
};

// An access chain as noted by the first walk. The indices are ids, not values, and stay in the
// module from word `at` on.
struct Chain {
  uint32_t base;
  uint32_t at;  // word index of the first index
  uint32_t n;
};

// An Input or Output variable whose block type declares member built-ins.
struct IoBlock {
  uint32_t storage = 0;
  uint32_t levels = 0;  // array levels around the block
  const Decoration* decoration = nullptr;
};

// Maps the SPIR-V execution model number. Any other model gives unknown, and reflection goes on
// with that.
ShaderStage stage_of_model(uint32_t model) {
  switch (model) {
    case 0: return shader_cache::ShaderStage::vertex;
    case 1: return shader_cache::ShaderStage::tess_control;
    case 2: return shader_cache::ShaderStage::tess_eval;
    case 3: return shader_cache::ShaderStage::geometry;
    case 4: return shader_cache::ShaderStage::fragment;
    case 5: return shader_cache::ShaderStage::compute;
    default: return shader_cache::ShaderStage::unknown;
  }
}

void add_unique(std::vector<uint32_t>& list, uint32_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Offsets that turn a binding number into a constant bank (set 0) or a
// storage slot (set 1), stage by stage.
struct StageOffsets {
  int32_t uniform;
  int32_t storage;
};

// Both values are added to a binding number, and a stage takes up 18 numbers in set 0 and 16 in
// set 1. Vertex, compute and unknown stages share the zero offsets. A fragment storage buffer at
// binding 17 gets slot 17 - 16 = 1.
StageOffsets stage_offsets(ShaderStage stage) {
  switch (stage) {
    case shader_cache::ShaderStage::fragment: return {-18, -16};
    case shader_cache::ShaderStage::geometry: return {-36, -32};
    case shader_cache::ShaderStage::tess_control: return {-54, -48};
    case shader_cache::ShaderStage::tess_eval: return {-72, -64};
    default: return {0, 0};
  }
}

// A constant-bank number: "c" or "s" then a decimal number.
bool bank_name(std::string_view name, char lead, int32_t* number) {
  return name.size() >= 2 && name[0] == lead && detail::parse_uint(name.substr(1), 10, number);
}

// The "<kind>_tcb_<hex>" and "<kind>_cb<bank>_<hex>" forms of texture and
// image handles.
void derive_handle(DescriptorBinding& b, std::string_view name, bool image) {
  // The kind in front of the first underscore is not looked at; the caller says through `image`
  // which slot range applies.
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || underscore + 1 >= name.size()) return;
  const std::string_view rest = name.substr(underscore + 1);
  int32_t bank;
  std::string_view offset_text;
  if (rest.size() >= 4 && starts_with(rest, "tcb_")) {
    bank = -1;
    offset_text = rest.substr(4);
  } else if (rest.size() >= 2 && starts_with(rest, "cb")) {
    const size_t end = rest.find('_', 2);
    if (end == std::string_view::npos || !detail::parse_uint(rest.substr(2, end - 2), 10, &bank)) return;
    offset_text = rest.substr(end + 1);
  } else {
    return;
  }
  // Text after a further underscore is dropped, so a suffix behind the offset does no harm.
  offset_text = offset_text.substr(0, offset_text.find('_'));
  int32_t offset;
  if (!detail::parse_uint(offset_text, 16, &offset)) return;

  // The binding is written only from here on, so a name that fails to parse leaves its fields at
  // their defaults. The tcb form is treated as bank 2 and differs from an explicit cb2 only in
  // via_tcb.
  b.via_tcb = bank < 0;
  b.cb_index = bank < 0 ? 2 : bank;
  b.cb_offset = offset;
  b.meaning_index = -1;
  b.meaning = shader_cache::BindingMeaning::none;
  if (b.cb_index == 2) {
    // Each kind has 32 slots, two offsets apart, and odd offsets match none. A texture named with
    // "tcb_10" has offset 16 and gets slot (16 - 8) / 2 = 4; an image needs "tcb_50", 80, for the
    // same slot (80 - 72) / 2 = 4.
    const int32_t base = image ? 72 : 8;
    if (offset >= base && offset % 2 == 0 && offset <= base + 63) {
      b.meaning = image ? shader_cache::BindingMeaning::image : shader_cache::BindingMeaning::texture;
      b.meaning_index = (offset - base) / 2;
    }
  } else if (!image && b.cb_index >= 3) {
    // The handle lies in a uniform buffer, whose index is bank - 3, so "cb5_20" gives index 2 with
    // cb_offset 32. Images outside bank 2 and textures in banks 0 and 1 keep the meaning none,
    // though bank and offset stay recorded.
    b.meaning = shader_cache::BindingMeaning::texture_in_buffer;
    b.meaning_index = b.cb_index - 3;
  }
}

// Needs name, set, binding and type filled in, and the stage known. A number in the name wins over
// one worked out from the binding number.
void derive_meaning(DescriptorBinding& b, ShaderStage stage) {
  if (b.name == "support_buffer") {
    b.meaning = shader_cache::BindingMeaning::support_buffer;
    return;
  }
  std::string_view name = b.name;
  if (const size_t underscore = name.find('_'); underscore != std::string_view::npos) {
    // One stage prefix is stripped, so "fp_c3" is read as "c3". Other prefixes stay, since in a
    // handle name the part before the underscore is the kind.
    const std::string_view prefix = name.substr(0, underscore);
    if (prefix == "vp" || prefix == "fp" || prefix == "cp" || prefix == "gp" || prefix == "tcp" || prefix == "tep")
      name = name.substr(underscore + 1);
  }
  const StageOffsets offsets = stage_offsets(stage);
  switch (b.type) {
    case 6: {
      int32_t n;
      if (bank_name(name, 'c', &n)) {
        b.cb_index = n;
      } else if (b.set == 0 && b.binding != 0) {
        // Binding 0 of set 0 holds no bank, hence the - 1. A fragment shader's binding 22 gives 22
        // - 1 - 18 = 3, which is uniform buffer 0. A number below the stage's range turns negative
        // and ends with the meaning none.
        n = static_cast<int32_t>(b.binding) - 1 + offsets.uniform;
        b.cb_index = n;
      } else {
        b.cb_index = -1;
        b.meaning = shader_cache::BindingMeaning::none;
        b.meaning_index = -1;
        return;
      }
      b.meaning = n == 0   ? shader_cache::BindingMeaning::driver_bank
                  : n == 1 ? shader_cache::BindingMeaning::constant_data
                  : n >= 3 ? shader_cache::BindingMeaning::uniform_buffer
                           : shader_cache::BindingMeaning::none;
      b.meaning_index = n >= 3 ? n - 3 : -1;
      return;
    }
    case 7: {
      int32_t slot;
      if (bank_name(name, 's', &slot)) {
        b.sb_slot = slot;
      } else if (b.set == 1) {
        b.sb_slot = static_cast<int32_t>(b.binding) + offsets.storage;
      }
      // Only the slot is settled here. With neither an "s" name nor set 1 it stays -1.
      b.meaning = shader_cache::BindingMeaning::none;
      return;
    }
    // Types 3 and 5 are the storage image and the storage texel buffer; the default takes
    // samplers, sampled images and uniform texel buffers as textures.
    case 3:
    case 5: derive_handle(b, name, true); return;
    default: derive_handle(b, name, false); return;
  }
}

class Reflector {
 public:
  // Reads words[3], the id bound, so the caller must have checked that the header is there. The
  // bound comes from the module and is capped by its size before it sizes the tables: with 1000
  // words at most 2064 entries are direct, whatever the bound claims, and higher ids go to the
  // hash maps.
  Reflector(const uint32_t* words, size_t count, ShaderReflection& out, std::string* error)
      : w_(words),
        count_(count),
        out_(out),
        error_(error),
        direct_(static_cast<uint32_t>(std::min<uint64_t>(words[3], 2 * static_cast<uint64_t>(count) + 64))),
        used_(direct_),
        types_(direct_),
        constants_(direct_),
        names_(direct_),
        decoration_index_(direct_),
        io_blocks_(direct_) {}

  bool run() {
    if (!first_walk() || !second_walk()) return false;
    third_walk();
    auto by_place = [](const ShaderIo& a, const ShaderIo& b) {
      return a.location != b.location ? a.location < b.location : a.component < b.component;
    };
    // The sort is stable, so entries with equal location and component keep their declaration
    // order.
    std::stable_sort(out_.inputs.begin(), out_.inputs.end(), by_place);
    std::stable_sort(out_.outputs.begin(), out_.outputs.end(), by_place);
    return true;
  }

 private:
  bool first_walk() {
    bool have_entry = false;
    uint32_t entry_id = 0;
    // The first five words are the module header.
    for (size_t i = 5; i < count_;) {
      const uint32_t* ins = w_ + i;
      const uint32_t wc = ins[0] >> 16;
      const uint32_t op = ins[0] & 0xFFFF;
      // A word count of 0 would keep the loop in place forever, and one past the end would read
      // outside the array. The checks on `wc` in the cases below then only concern the operands
      // each one reads.
      if (wc == 0 || wc > count_ - i) return fail(error_, "truncated instruction");
      const uint32_t at = static_cast<uint32_t>(i);
      if (op >= kCountsAsUse.size() || kCountsAsUse[op]) {
        // Raw words are added without telling ids from literals, so a literal that equals a
        // variable's id also marks that variable as used.
        for (uint32_t k = 1; k < wc; ++k) used_.add(ins[k]);
      }
      switch (op) {
        case OpName:
          if (wc >= 3) names_.put(ins[1]) = TextRef{at + 2, wc - 2};
          break;
        case OpEntryPoint:
          // Only the first entry point counts; its id then selects the execution modes that apply.
          if (wc >= 4 && !have_entry) {
            have_entry = true;
            entry_id = ins[2];
            out_.stage = stage_of_model(ins[1]);
            out_.entry = spirv_string(ins + 3, wc - 3);
          }
          break;
        case OpExecutionMode:
          // Works in one pass because SPIR-V places entry points before execution modes. Without a
          // LocalSize mode the size stays 0, 0, 0.
          if (wc >= 6 && have_entry && ins[1] == entry_id && ins[2] == kExecutionModeLocalSize)
            out_.local_size = {ins[3], ins[4], ins[5]};
          break;
        case OpConstant:
          // Keeps the first literal word, which is the low half of a 64-bit constant.
          // Specialization constants have other opcodes and are not noted, so an array sized by
          // one gets length 1.
          if (wc >= 4) constants_.put(ins[2]) = ins[3];
          break;
        case OpVariable:
          if (wc >= 4) variables_.push_back({ins[2], ins[1], ins[3]});
          break;
        case OpAccessChain:
        case OpInBoundsAccessChain:
          // At least one index is required; a chain without any selects no member.
          if (wc >= 5) chains_.push_back({ins[3], at + 4, wc - 4});
          break;
        case OpDecorate:
          // Decorations such as Block carry no literal, so 0 is passed and ignored.
          if (wc >= 3) decorate(ins[1], ins[2], wc >= 4 ? ins[3] : 0);
          break;
        case OpMemberDecorate:
          if (wc >= 5 && ins[3] == DecorationBuiltIn) {
            Decoration& d = decoration(ins[1]);
            d.member_builtins.push_back(ins[4]);
            d.member_pairs.emplace_back(ins[2], ins[4]);
          }
          break;
        default:
          if (((op >= OpTypeBool && op <= OpTypeStruct) || op == OpTypePointer) && wc >= 2) {
            bool added = false;
            // Only new ids raise type_count_, which makes it the number of distinct types and so
            // the longest chain of element types possible without a cycle.
            types_.put(ins[1], &added) = TypeRef{op, at + 2, wc - 2};
            type_count_ += added;
          }
          break;
      }
      i += wc;
    }
    if (!have_entry) return fail(error_, "no OpEntryPoint");
    return true;
  }

  void decorate(uint32_t id, uint32_t what, uint32_t literal) {
    // A literal of 2^31 or more turns negative here and is then treated like an absent decoration
    // by the tests for < 0.
    const auto value = static_cast<int32_t>(literal);
    switch (what) {
      case DecorationBlock: decoration(id).block = true; break;
      case DecorationBufferBlock: decoration(id).buffer_block = true; break;
      case DecorationBuiltIn: decoration(id).builtin = value; break;
      case DecorationLocation: decoration(id).location = value; break;
      case DecorationComponent: decoration(id).component = literal; break;
      case DecorationBinding: decoration(id).binding = value; break;
      case DecorationDescriptorSet: decoration(id).set = value; break;
      default: break;
    }
  }

  // Finds or creates the entry of `id`. The table holds index + 1, so the 0 of a fresh slot means
  // that no entry exists yet. The returned reference is good only until the next call, which may
  // grow the vector.
  Decoration& decoration(uint32_t id) {
    uint32_t& index = decoration_index_.put(id);
    if (index == 0) {
      decorations_.emplace_back();
      index = static_cast<uint32_t>(decorations_.size());
    }
    return decorations_[index - 1];
  }

  // The index is at least 1, because decoration() sets it as soon as it makes the slot. The
  // pointer may be kept, as IoBlock does, only because no decoration is added after the first
  // walk.
  const Decoration* find_decoration(uint32_t id) const {
    const uint32_t* index = decoration_index_.find(id);
    return index ? &decorations_[*index - 1] : nullptr;
  }

  const TypeRef* type(uint32_t id) const { return types_.find(id); }
  // Does not check `k`: callers must compare it with t.n first.
  uint32_t operand(const TypeRef& t, uint32_t k) const { return w_[t.at + k]; }

  // The value of an array length; 1 when it is not a known constant.
  uint32_t length_of(const TypeRef& array) const {
    if (array.n < 2) return 1;
    const uint32_t* value = constants_.find(operand(array, 1));
    return value ? *value : 1;
  }

  uint8_t scalar_kind(uint32_t id) const {
    const TypeRef* t = type(id);
    if (!t) return kScalarUnknown;
    switch (t->op) {
      case OpTypeFloat: return kScalarFloat;
      // Operand 1 is the signedness; the width in operand 0 is not recorded.
      case OpTypeInt: return t->n >= 2 ? (operand(*t, 1) ? kScalarSigned : kScalarUnsigned) : kScalarUnknown;
      case OpTypeBool: return kScalarBool;
      default: return kScalarUnknown;
    }
  }

  // Follows OpTypeArray element types, at most as many steps as there are
  // types (more can only be a cycle). `id` ends as the id of the result.
  const TypeRef* peel_arrays(uint32_t* id, uint32_t* levels) const {
    const TypeRef* t = type(*id);
    *levels = 0;
    // Without the step limit an array that names itself as its element would loop forever. On such
    // a cycle the result is still an array, so a caller looking for a struct finds none. Runtime
    // arrays are not followed.
    while (t && t->op == OpTypeArray && *levels <= type_count_) {
      if (t->n < 1) return nullptr;
      *id = operand(*t, 0);
      t = type(*id);
      ++*levels;
    }
    return t;
  }

  void image_fields(const TypeRef& image, DescriptorBinding& b) const {
    // The seven operands are sampled type, dim, depth, arrayed, multisampled, sampled and format.
    // With fewer the fields keep their defaults.
    if (image.n < 7) return;
    const uint32_t* o = w_ + image.at;
    b.dim = static_cast<uint8_t>(o[1]);
    // Depth has a third value, 2, for "not known", which counts as no depth image here.
    b.depth = o[2] == 1;
    b.arrayed = o[3] != 0;
    b.multisampled = o[4] != 0;
    b.sampled = o[5];
    b.format = o[6];
    b.sampled_scalar = scalar_kind(o[0]);
  }

  bool is_buffer_image(const TypeRef& image) const { return image.n >= 7 && operand(image, 1) == kDimBuffer; }

  bool second_walk() {
    for (const Variable& v : variables_) {
      const TypeRef* pointer = type(v.type);
      // A variable whose type is not a known pointer is passed over rather than failing the
      // module.
      if (!pointer || pointer->op != OpTypePointer || pointer->n < 2 || v.storage > StorageBuffer) continue;
      const uint32_t pointee = operand(*pointer, 1);
      switch (v.storage) {
        case StorageUniformConstant:
        case StorageUniform:
        case StorageBuffer:
          if (!add_binding(v, pointee)) return false;
          break;
        case StorageInput:
        case StorageOutput: add_interface(v, pointee); break;
        default: break;
      }
    }
    // Stable, so variables that share a set and binding keep their declaration order.
    std::stable_sort(out_.bindings.begin(), out_.bindings.end(), [](const auto& a, const auto& b) {
      return a.set != b.set ? a.set < b.set : a.binding < b.binding;
    });
    return true;
  }

  bool add_binding(const Variable& v, uint32_t pointee) {
    const Decoration* d = find_decoration(v.id);
    // Returns true because a variable without both numbers is no descriptor, not an error; the
    // walk goes on.
    if (!d || d->set < 0 || d->binding < 0) return true;
    DescriptorBinding b;
    b.set = static_cast<uint32_t>(d->set);
    b.binding = static_cast<uint32_t>(d->binding);
    if (const TextRef* name = names_.find(v.id)) b.name = spirv_string(w_ + name->at, name->n);
    b.used = used_.has(v.id);

    uint32_t id = pointee;
    const TypeRef* t = type(id);
    for (uint32_t level = 0; t && (t->op == OpTypeArray || t->op == OpTypeRuntimeArray); ++level) {
      // Ends a cycle of array types, which here fails the whole reflection.
      if (level > type_count_) return fail(error_, "descriptor of unexpected type");
      // Nested lengths multiply: 4 arrays of 2 give 1 * 4 * 2 = 8. A runtime array sets 0, and
      // sized arrays inside it leave it at 0.
      b.count = t->op == OpTypeArray ? b.count * length_of(*t) : 0;
      if (t->n < 1) return fail(error_, "descriptor of unknown type");
      id = operand(*t, 0);
      t = type(id);
    }
    if (!t) return fail(error_, "descriptor of unknown type");

    switch (t->op) {
      case OpTypeImage:
        image_fields(*t, b);
        // Relies on image_fields having set b.sampled. Sampled 2 means storage use and adds 1, a
        // buffer dimension adds 2: a sampled 2D image gives 2, a storage texel buffer 2 + 1 + 2 =
        // 5.
        b.type = 2 + (b.sampled == 2 ? 1 : 0) + (is_buffer_image(*t) ? 2 : 0);
        break;
      case OpTypeSampler: b.type = 0; break;
      case OpTypeSampledImage: {
        const TypeRef* image = t->n >= 1 ? type(operand(*t, 0)) : nullptr;
        const bool image_known = image && image->op == OpTypeImage;
        if (image_known) image_fields(*image, b);
        b.type = image_known && is_buffer_image(*image) ? 4 : 1;
        break;
      }
      case OpTypeStruct: {
        const Decoration* sd = find_decoration(id);
        // Storage buffers come in two forms: the StorageBuffer class, or the older Uniform class
        // with a BufferBlock decoration on the struct. `id` is the struct's own id by now, after
        // the array levels were peeled.
        b.type = v.storage == StorageBuffer || (sd && sd->buffer_block) ? 7 : 6;
        break;
      }
      default: return fail(error_, "descriptor of unexpected type");
    }
    // Must follow the switch, as it chooses by b.type, and must precede the move into the list.
    derive_meaning(b, out_.stage);
    if (b.meaning == shader_cache::BindingMeaning::support_buffer) out_.uses_support_buffer = true;
    out_.bindings.push_back(std::move(b));
    return true;
  }

  void add_interface(const Variable& v, uint32_t pointee) {
    const bool input = v.storage == StorageInput;
    std::vector<uint32_t>& builtins = input ? out_.input_builtins : out_.output_builtins;
    const Decoration* d = find_decoration(v.id);
    if (d && d->builtin >= 0) add_unique(builtins, static_cast<uint32_t>(d->builtin));

    uint32_t struct_id = pointee;
    uint32_t levels = 0;
    const TypeRef* inner = peel_arrays(&struct_id, &levels);
    if (inner && inner->op == OpTypeStruct) {
      if (const Decoration* sd = find_decoration(struct_id)) {
        for (const uint32_t builtin : sd->member_builtins) add_unique(builtins, builtin);
        // Blocks are noted with their array depth so that third_walk can tell the indices into the
        // array from the member index.
        if (!sd->member_pairs.empty()) io_blocks_.put(v.id) = IoBlock{v.storage, levels, sd};
      }
    }

    // Built-ins are listed by now; only variables with a location of their own go on to the
    // location lists.
    if (!d || d->location < 0 || d->builtin >= 0) return;
    ShaderIo io;
    io.location = static_cast<uint32_t>(d->location);
    io.component = d->component;
    uint32_t element = pointee;
    // One array level is taken off. An input array of 3 four-component float vectors gives
    // array_size 3, components 4 and scalar float; with a second array level inside, the scalar
    // stays unknown.
    if (const TypeRef* t = type(pointee); t && t->op == OpTypeArray && t->n >= 2) {
      io.array_size = length_of(*t);
      element = operand(*t, 0);
    }
    if (const TypeRef* t = type(element); t && t->op == OpTypeVector && t->n >= 1) {
      if (t->n >= 2) io.components = operand(*t, 1);
      element = operand(*t, 0);
    }
    io.scalar = scalar_kind(element);
    (input ? out_.inputs : out_.outputs).push_back(io);
  }

  // Lists the built-in block members that access chains select. Only chains starting at the block
  // variable itself are matched.
  void third_walk() {
    for (const Chain& c : chains_) {
      const IoBlock* block = io_blocks_.find(c.base);
      // The indices into the arrays come first, then the member. For a block in one array level,
      // indices (i, 0) have levels = 1, so the second one is looked up; a chain that stops at the
      // array selects no member.
      if (!block || c.n <= block->levels) continue;
      const uint32_t* member = constants_.find(w_[c.at + block->levels]);
      if (!member) continue;
      std::vector<uint32_t>& used =
          block->storage == StorageInput ? out_.input_builtins_used : out_.output_builtins_used;
      for (const auto& [index, builtin] : block->decoration->member_pairs) {
        if (index == *member) add_unique(used, builtin);
      }
    }
  }

  // Borrowed from the caller and read through all three walks. Names are copied into the result,
  // so it does not depend on the module afterwards.
  const uint32_t* w_;
  size_t count_;
  ShaderReflection& out_;
  std::string* error_;
  // Must stay declared before the tables, because members are initialized in declaration order and
  // each table takes its size from this.
  uint32_t direct_;
  UsedSet used_;
  IdTable<TypeRef> types_;
  uint32_t type_count_ = 0;
  IdTable<uint32_t> constants_;
  IdTable<TextRef> names_;
  IdTable<uint32_t> decoration_index_;  // index + 1 into decorations_
  std::vector<Decoration> decorations_;
  std::vector<Variable> variables_;
  std::vector<Chain> chains_;
  IdTable<IoBlock> io_blocks_;
};

}  // namespace

// Without a zero byte the text ends after max_words * 4 characters, so nothing beyond the given
// words is read.
std::string spirv_string(const uint32_t* words, size_t max_words) {
  std::string text;
  for (size_t i = 0; i < max_words; ++i) {
    for (int byte = 0; byte < 4; ++byte) {
      // Shifting takes the lowest byte first on any host: 0x6E69616D gives "main".
      const char ch = static_cast<char>((words[i] >> (8 * byte)) & 0xFF);
      if (ch == 0) return text;
      text.push_back(ch);
    }
  }
  return text;
}

bool reflect_spirv(const uint32_t* words, size_t count, ShaderReflection& out, std::string* error) {
  // Starts from defaults even on failure, so a reused `out` cannot gather entries from an earlier
  // module.
  out = ShaderReflection{};
  // The count is tested before words[0] is read, and it also covers the bound that Reflector takes
  // from words[3]. A module in the other byte order does not match the magic number and is
  // refused.
  if (!words || count < 5 || words[0] != kSpirvMagic) return fail(error, "not a SPIR-V module");
  return Reflector(words, count, out, error).run();
}

}  // namespace zolt::nvn::shader_cache
