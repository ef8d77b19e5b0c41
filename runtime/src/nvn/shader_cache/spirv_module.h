// The walk and the writer every SPIR-V rewrite shares: a module is read once
// into an instruction list, and a rewrite names, per instruction, what goes
// before it, after it or in its place; everything else is copied as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nvn/shader_cache/spirv_passes.h"

namespace zolt::nvn::shader_cache::spv {

// Enumerants the rewrites use.
enum : uint32_t {
  kOpName = 5,
  kOpEntryPoint = 15,
  kOpExecutionMode = 16,
  kOpCapability = 17,
  kOpTypeInt = 21,
  kOpTypeFloat = 22,
  kOpTypeVector = 23,
  kOpTypeMatrix = 24,
  kOpTypeArray = 28,
  kOpTypeStruct = 30,
  kOpTypePointer = 32,
  kOpConstant = 43,
  kOpFunction = 54,
  kOpVariable = 59,
  kOpLoad = 61,
  kOpStore = 62,
  kOpAccessChain = 65,
  kOpInBoundsAccessChain = 66,
  kOpDecorate = 71,
  kOpCompositeConstruct = 80,
  kOpCopyObject = 83,
  kOpBitcast = 124,
  kOpEmitVertex = 218,
  kOpLabel = 248,

  kInput = 1,
  kOutput = 3,
  kPrivate = 6,

  kBlock = 2,
  kBuiltIn = 11,
  kLocation = 30,
  kComponent = 31,
  kIndex = 32,
  kOffset = 35,
  kXfbBuffer = 36,
  kXfbStride = 37,

  kModeTriangles = 22,
  kModeXfb = 11,
  kCapTransformFeedback = 53,
};

// Kept small: a long module has tens of thousands of these. Trivial (no
// member initialisers), so that runs of records are appended in one move
// rather than one by one; a value-initialised record is all zeros.
struct Inst {
  uint32_t offset;  // word offset in the module
  uint16_t opcode;
  uint16_t count;  // words
};
static_assert(std::is_trivial_v<Inst>);

// The opcodes a read lists, all below 512 (every one the rewrites look at);
// the others are walked over and checked but not listed.
class OpSet {
 public:
  constexpr OpSet() = default;
  constexpr OpSet(std::initializer_list<uint32_t> ops) {
    for (uint32_t op : ops) add(op);
  }
  static constexpr OpSet every() {
    OpSet s{};
    s.every_ = true;
    return s;
  }
  // Also every type and constant declaration (opcodes 19-39 and 41-52).
  constexpr OpSet with_declarations() const {
    OpSet s = *this;
    for (uint32_t op = 19; op <= 52; ++op)
      if (op != 40) s.add(op);
    return s;
  }
  bool every_op() const { return every_; }
  // The listed opcodes below 512 as bits, eight words of 64.
  const uint64_t* bits() const { return bits_; }
  bool has(uint32_t op) const { return every_ || (op < kOps && (bits_[op >> 6] >> (op & 63) & 1) != 0); }
  // One bit per opcode modulo 64: a clear bit rules an opcode out with one
  // shift of the instruction's first word.
  uint64_t hint() const { return every_ ? ~uint64_t{0} : hint_; }

 private:
  static constexpr uint32_t kOps = 512;
  constexpr void add(uint32_t op) {
    if (op >= kOps) return;
    bits_[op >> 6] |= uint64_t{1} << (op & 63);
    hint_ |= uint64_t{1} << (op & 63);
  }
  uint64_t bits_[kOps / 64] = {};
  uint64_t hint_ = 0;
  bool every_ = false;
};

// A module as read: its words and the instructions a rewrite asked for, in
// order. The list's storage is kept per thread between modules: a chain of
// passes reads the same module several times, and a list freed and made
// again each time costs fresh pages once the allocator gives the heap's top
// back.
struct Module {
  Module();
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const SpirvWords* words = nullptr;
  std::vector<Inst> insts;

  uint32_t word(const Inst& i, uint32_t k) const { return (*words)[i.offset + k]; }
  uint32_t bound() const { return (*words)[3]; }
  uint32_t version() const { return (*words)[1]; }
  size_t size() const { return words->size(); }
  // The word after instruction `i`, where the next one starts.
  static uint32_t end(const Inst& i) { return i.offset + i.count; }
};

// False for fewer than 5 words, a zero word count, an instruction running
// past the end, and a module holding no instruction. Every instruction is
// walked and checked; `insts` lists those of `listed`.
bool read_module(const SpirvWords& words, Module& m, const OpSet& listed = OpSet::every());

// The opcode of the instruction at word `at`, which the module's walk has
// reached.
inline uint32_t opcode_at(const Module& m, uint32_t at) { return (*m.words)[at] & 0xffffu; }

inline bool is_type_or_constant(uint32_t op) { return (op >= 19 && op <= 39) || (op >= 41 && op <= 52); }

// Index of the first interface word of an OpEntryPoint: after the word that
// holds the name's terminating zero byte. Returns the count when the name
// runs to the end.
uint32_t entry_interface_start(const Module& m, const Inst& i);

namespace detail {
// Storage for the tables below, kept per thread between modules: a rewrite
// makes a few tables of its module's bound, and fresh ones each time (a
// large allocation after the last module's small frees) cost more than its
// lookups. At least `bytes`, aligned for any value; `capacity` gets its size.
void* take_table(size_t bytes, size_t& capacity);
void give_table(void* table, size_t capacity);
}  // namespace detail

// A map from result ids to values for the lookups a rewrite makes per
// instruction of a function body: ids below the module's bound (a
// reasonable one) in a table, any other id hashed.
template <typename T>
class IdMap {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T> && alignof(T) <= 8);

 public:
  explicit IdMap(uint32_t bound = 0) { reset(bound); }
  ~IdMap() { release(); }
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;
  // Empty again, for a module of this bound.
  void reset(uint32_t bound) {
    release();
    flat_ = bound <= kFlatMost ? bound : 0;
    size_ = 0;
    rest_.clear();
  }
  T* find(uint32_t id) { return const_cast<T*>(static_cast<const IdMap*>(this)->find(id)); }
  const T* find(uint32_t id) const {
    if (id < flat_) return present_ == nullptr || !(present_[id >> 6] >> (id & 63) & 1) ? nullptr : &values_[id];
    auto it = rest_.find(id);
    return it == rest_.end() ? nullptr : &it->second;
  }
  bool count(uint32_t id) const { return find(id) != nullptr; }
  bool empty() const { return size_ == 0; }
  // Inserts `value` when `id` has none; the entry, and whether it is new.
  std::pair<T*, bool> try_emplace(uint32_t id, const T& value) {
    if (id >= flat_) {
      auto [it, fresh] = rest_.try_emplace(id, value);
      size_ += fresh;
      return {&it->second, fresh};
    }
    if (present_ == nullptr) {
      // The presence bits, then the values, each set as it is inserted.
      const size_t words = (flat_ + 63) / 64;
      present_ = static_cast<uint64_t*>(detail::take_table(words * 8 + size_t{flat_} * sizeof(T), capacity_));
      std::memset(present_, 0, words * 8);
      values_ = reinterpret_cast<T*>(present_ + words);
    }
    uint64_t& bits = present_[id >> 6];
    const uint64_t bit = uint64_t{1} << (id & 63);
    if (bits & bit) return {&values_[id], false};
    bits |= bit;
    ++size_;
    values_[id] = value;
    return {&values_[id], true};
  }
  T& operator[](uint32_t id) { return *try_emplace(id, T{}).first; }

 private:
  static constexpr uint32_t kFlatMost = 1u << 22;
  void release() {
    if (present_ != nullptr) detail::give_table(present_, capacity_);
    present_ = nullptr;
    values_ = nullptr;
  }
  uint32_t flat_ = 0;
  size_t size_ = 0;
  uint64_t* present_ = nullptr;
  T* values_ = nullptr;
  size_t capacity_ = 0;
  std::unordered_map<uint32_t, T> rest_;
};

// A block of new instructions.
class Block {
 public:
  void add(uint32_t opcode, std::initializer_list<uint32_t> operands);
  void add_words(const uint32_t* w, size_t n) { words_.insert(words_.end(), w, w + n); }
  void append(const Block& other) { words_.insert(words_.end(), other.words_.begin(), other.words_.end()); }
  void set(size_t k, uint32_t v) { words_[k] = v; }
  bool empty() const { return words_.empty(); }
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  std::vector<uint32_t> words_;
};

// Collects the edits of one rewrite and writes the new module. Edits at one
// instruction keep the order they were given; inserts come before the
// instruction (or its replacement), "after" inserts after it. Edits are
// kept by word offset, so one may name an instruction the read did not list.
class Writer {
 public:
  explicit Writer(const Module& m) : m_(m) {}
  void before(size_t inst, Block b) { before_word(m_.insts[inst].offset, std::move(b)); }
  void before_word(uint32_t at, Block b) { edits_.push_back({at, 0, std::move(b)}); }
  void replace(size_t inst, Block b) { edits_.push_back({m_.insts[inst].offset, 1, std::move(b)}); }
  void drop(size_t inst) { edits_.push_back({m_.insts[inst].offset, 1, Block{}}); }
  void after(size_t inst, Block b) { edits_.push_back({m_.insts[inst].offset, 2, std::move(b)}); }
  // A copy of instruction `inst` with word k set to v, as a replacement.
  void patch(size_t inst, uint32_t k, uint32_t v);
  bool edited() const { return !edits_.empty(); }
  // Writes the module into `out`, in the storage it holds: a caller that
  // keeps its vector between modules makes no fresh pages for each one.
  void finish(uint32_t bound, SpirvWords& out);

 private:
  struct Edit {
    uint32_t at;  // word offset of the instruction
    int where;    // 0 before, 1 in place, 2 after
    Block block;
  };
  const Module& m_;
  std::vector<Edit> edits_;
};

// What an interface variable's declared type is made of, from the type and
// constant declarations a read listed: how many locations it takes and how
// many 32-bit components it holds. A type this cannot follow (a forward
// pointer, a runtime array, a length that is no constant) counts 0. Only
// ids are tabled at construction; a type is measured when asked.
class TypeShapes {
 public:
  explicit TypeShapes(const Module& m);
  uint32_t pointee(uint32_t pointer) const;
  // Locations, as an interface assigns them: a vector or scalar one (two
  // for a 64-bit vector of three or four), a matrix one per column, an
  // array and a struct the sum of their elements'.
  uint32_t locations(uint32_t type) const { return measure(type, false, 0); }
  // 32-bit components, tightly packed; 0 as well when any part of the type
  // is not 32 bits wide.
  uint32_t components(uint32_t type) const { return measure(type, true, 0); }
  // The vector's component type and count, or {0, 0} for anything else.
  std::pair<uint32_t, uint32_t> vector(uint32_t type) const;
  // Whether `type` is a 32-bit integer or float scalar.
  bool scalar32(uint32_t type) const;
  bool block(uint32_t type) const { return blocks_.count(type); }

 private:
  // The declaring instruction of `id`, when it is of `opcode`.
  const Inst* declared(uint32_t id, uint32_t opcode) const;
  const Inst* declared(uint32_t id) const;
  uint32_t measure(uint32_t type, bool components, int depth) const;
  const Module& m_;
  IdMap<uint32_t> decl_;  // id to its type, pointer or constant declaration in the list
  IdMap<bool> blocks_;
};

// The rewrites themselves, with no stand-in in front.
bool add_outputs(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out);
bool dual_source_output(const SpirvWords& words, SpirvWords& out);
bool outputs_to_private(const SpirvWords& words, SpirvWords& out);
bool add_xfb(const SpirvWords& words, SpirvWords& out, std::vector<SpvXfbOutput>& outputs, uint32_t& stride);
bool gs_passthrough(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out);
bool int_attributes(const SpirvWords& words, const std::vector<SpvIntSlot>& slots, SpirvWords& out);
std::vector<SpvIntSlot> predict_int_inputs(const SpirvWords& words);
bool init_outputs(const SpirvWords& words, SpirvWords& out);
bool base_instance_from_c0(const SpirvWords& words, SpirvWords& out);
bool reduced_precision(const SpirvWords& words, SpirvWords& out);
bool ballot_per_lane(const SpirvWords& words, SpirvWords& out, BallotRewrite* report);

}  // namespace zolt::nvn::shader_cache::spv
