#include "nvn/shader_cache/spirv_module.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace zolt::nvn::shader_cache::spv {

namespace {
// Up to 2 MiB of instructions stay with the thread.
constexpr size_t kSpareInsts = size_t{1} << 18;
thread_local std::vector<Inst> t_spare_insts;
}  // namespace

Module::Module() { insts.swap(t_spare_insts); }

Module::~Module() {
  if (insts.capacity() <= t_spare_insts.capacity() || insts.capacity() > kSpareInsts) return;
  insts.clear();
  insts.swap(t_spare_insts);
}

namespace {
// Up to eight tables of up to 1 MiB each stay with the thread, the largest
// kept when there are more.
constexpr size_t kSpareTables = 8;
constexpr size_t kSpareTableBytes = size_t{1} << 20;

struct SpareTables {
  struct Table {
    void* p;
    size_t capacity;
  };
  Table tables[kSpareTables] = {};
  size_t count = 0;
  ~SpareTables() {
    for (size_t k = 0; k < count; ++k) ::operator delete(tables[k].p);
  }
};
thread_local SpareTables t_spare_tables;
}  // namespace

void* detail::take_table(size_t bytes, size_t& capacity) {
  SpareTables& spare = t_spare_tables;
  // The smallest that fits, so that a small table leaves the large ones.
  size_t best = spare.count;
  for (size_t k = 0; k < spare.count; ++k)
    if (spare.tables[k].capacity >= bytes && (best == spare.count || spare.tables[k].capacity < spare.tables[best].capacity))
      best = k;
  if (best == spare.count) {
    capacity = bytes;
    return ::operator new(bytes);
  }
  void* p = spare.tables[best].p;
  capacity = spare.tables[best].capacity;
  spare.tables[best] = spare.tables[--spare.count];
  return p;
}

void detail::give_table(void* table, size_t capacity) {
  SpareTables& spare = t_spare_tables;
  if (capacity <= kSpareTableBytes) {
    if (spare.count < kSpareTables) {
      spare.tables[spare.count++] = {table, capacity};
      return;
    }
    // Full: the smallest goes, if smaller than this one.
    size_t smallest = 0;
    for (size_t k = 1; k < spare.count; ++k)
      if (spare.tables[k].capacity < spare.tables[smallest].capacity) smallest = k;
    if (spare.tables[smallest].capacity < capacity) {
      ::operator delete(spare.tables[smallest].p);
      spare.tables[smallest] = {table, capacity};
      return;
    }
  }
  ::operator delete(table);
}

namespace {

// A long module is read in six walks at once, as one walk's speed is one
// dependent load per instruction (more than six spill their words out of
// the registers). The first walk starts at the first instruction; the
// others start at guessed words a sixth apart and count only from where
// the true walk lands on a word one of them stepped on, from which on it
// is the same walk.
constexpr size_t kLaneWords = 4096;  // shorter modules take one walk
constexpr size_t kLanes = 6;
// A guessed walk's first steps are remembered for the true walk to meet; a
// guess that has not joined the true walk by then rarely does.
constexpr int kMarks = 32;

struct Lane {
  size_t at = 0;
  size_t limit = 0;  // stops at or past this word
  Inst* first = nullptr;
  Inst* out = nullptr;  // room for one record per word of the lane
  bool bad = false;     // met a word count that does not fit
};

// Where each guessed walk stepped first.
struct Marks {
  int count = 0;
  uint32_t at[kMarks];
};

thread_local std::vector<Inst> t_lane_insts;

// An instruction's record is its offset and its first word, which holds
// the opcode and the count in the record's order.
static_assert(sizeof(Inst) == 8 && offsetof(Inst, opcode) == 4 && offsetof(Inst, count) == 6);
static_assert(std::endian::native == std::endian::little);

inline void record(Inst* out, size_t at, uint32_t head) {
  const uint64_t v = static_cast<uint64_t>(at) | static_cast<uint64_t>(head) << 32;
  std::memcpy(static_cast<void*>(out), &v, sizeof v);
}

// A count that does not fit: zero, or running past the end.
inline bool misfit(uint32_t count, size_t size, size_t at) { return count - size_t{1} >= size - at; }

// Whether the instruction whose first word is `head` is listed. The hint
// is held by value, where no record's store can reach it, and its one
// shift rules out most of a body's instructions.
template <bool kEvery>
inline bool listed_head(uint64_t hint, const uint64_t* bits, uint32_t head) {
  if (kEvery) return true;
  if ((hint >> (head & 63) & 1) == 0) return false;
  const uint32_t op = head & 0xffffu;
  return op < 512 && (bits[op >> 6] >> (op & 63) & 1) != 0;
}

// One instruction of a walk; false once it stops. Only a zero count is
// looked for here: a count running past the end takes the walk past its
// limit, and the walk's end shows it.
template <bool kEvery>
inline bool step(const uint32_t* w, uint64_t hint, const uint64_t* bits, Lane& l) {
  const uint32_t head = w[l.at];
  const uint32_t count = head >> 16;
  if (count == 0) {
    l.bad = true;
    return false;
  }
  if (listed_head<kEvery>(hint, bits, head)) record(l.out++, l.at, head);
  l.at += count;
  return l.at < l.limit;
}

// One step of a lane inside the rounds below, with no look at the count:
// a zero leaves the lane where it is and the rounds' budget ends it, and a
// count past the end takes it past its limit.
template <bool kEvery>
inline bool fast_step(const uint32_t* w, uint64_t hint, const uint64_t* bits, Lane& l) {
  const uint32_t head = w[l.at];
  if (listed_head<kEvery>(hint, bits, head)) record(l.out++, l.at, head);
  l.at += head >> 16;
  return l.at < l.limit;
}

// One step of every lane, until one of them stops.
template <bool kEvery, class... L>
inline bool step_all(const uint32_t* w, uint64_t hint, const uint64_t* bits, L&... lanes) {
  // Bitwise, not logical: every lane steps, none is cut short.
  return (static_cast<unsigned>(fast_step<kEvery>(w, hint, bits, lanes)) & ...) != 0;
}

// The rounds of a read that lists few opcodes. Each lane is held as the
// address of its next word (an integer: a bad count takes it past the
// end), so the lanes, the hint and the rounds fit the registers; a listed
// instruction, which is rare, finds its lane's room and the opcode bits in
// memory. With the words' start and the limits in registers as well, the
// loop spilled its lanes and stored them on every step.
struct Sparse {
  uintptr_t base;  // the address of word 0
  const uint64_t* bits;
  Inst* out[kLanes];
  uintptr_t ends[kLanes];  // the address of each lane's limit
};

inline bool sparse_step(Sparse& s, uint64_t hint, size_t k, uintptr_t& p) {
  const uint32_t head = *reinterpret_cast<const uint32_t*>(p);
  if ((hint >> (head & 63) & 1) != 0) [[unlikely]] {
    // Opaque here, so that what only this branch reads of the word is not
    // worked out (and kept) on every step.
    uint32_t h = head;
    asm("" : "+r"(h));
    const uint32_t op = h & 0xffffu;
    if (op < 512 && (s.bits[op >> 6] >> (op & 63) & 1) != 0) record(s.out[k]++, (p - s.base) / 4, h);
  }
  // The count loaded on its own: the next step waits on the load alone.
  uint16_t count;
  std::memcpy(&count, reinterpret_cast<const char*>(p) + 2, sizeof count);
  p += uintptr_t{count} * 4;
  return p < s.ends[k];
}

// Called once a read's lanes have their first steps; `s` is in memory, as
// only a listed instruction reads it.
__attribute__((noinline)) void sparse_loop(Sparse& s, uint64_t hint, uintptr_t (&at)[kLanes], size_t rounds) {
  uintptr_t a = at[0], b = at[1], c = at[2], d = at[3], e = at[4], f = at[5];
  while (rounds-- > 0 && sparse_step(s, hint, 0, a) && sparse_step(s, hint, 1, b) && sparse_step(s, hint, 2, c) &&
         sparse_step(s, hint, 3, d) && sparse_step(s, hint, 4, e) && sparse_step(s, hint, 5, f)) {
  }
  at[0] = a, at[1] = b, at[2] = c, at[3] = d, at[4] = e, at[5] = f;
}

// The rounds of read_in_lanes for a read that lists few opcodes.
void sparse_rounds(const uint32_t* w, const OpSet& listed, Lane (&lanes)[kLanes], size_t rounds) {
  Sparse s{reinterpret_cast<uintptr_t>(w), listed.bits(), {}, {}};
  uintptr_t at[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    s.out[k] = lanes[k].out;
    s.ends[k] = s.base + lanes[k].limit * 4;
    at[k] = s.base + lanes[k].at * 4;
  }
  sparse_loop(s, listed.hint(), at, rounds);
  for (size_t k = 0; k < kLanes; ++k) {
    lanes[k].out = s.out[k];
    lanes[k].at = (at[k] - s.base) / 4;
  }
}

template <bool kEvery>
void run_lane(const uint32_t* w, size_t size, uint64_t hint, const uint64_t* bits, Lane& l) {
  while (!l.bad && l.at < l.limit && step<kEvery>(w, hint, bits, l)) {
  }
  if (l.at > size) l.bad = true;
}

// A guessed walk's first steps, remembered. A count that does not fit
// shows the guess wrong: what it found goes, and it guesses again at the
// next word.
template <bool kEvery>
void first_steps(const uint32_t* w, size_t size, uint64_t hint, const uint64_t* bits, Lane& l, Marks& marks) {
  // In locals: through the lane and the marks, every step waited on the
  // store of the one before.
  size_t at = l.at;
  int count = 0;
  Inst* out = l.out;
  while (at < l.limit && count < kMarks) {
    const uint32_t head = w[at];
    const uint32_t words = head >> 16;
    if (misfit(words, size, at)) {
      count = 0;
      out = l.first;
      ++at;
      continue;
    }
    marks.at[count++] = static_cast<uint32_t>(at);
    if (listed_head<kEvery>(hint, bits, head)) record(out++, at, head);
    at += words;
  }
  l.at = at;
  l.out = out;
  marks.count = count;
}

template <bool kEvery>
bool read_in_lanes(const uint32_t* w, size_t size, const OpSet& listed, std::vector<Inst>& insts) {
  const uint64_t hint = listed.hint();
  const uint64_t* bits = listed.bits();
  const size_t span = (size - 5) / kLanes;
  // A lane records at most one instruction per word from its start to its
  // limit (the last lane's limit is up to three words further).
  const size_t per_lane = span + 8;
  if (t_lane_insts.size() < per_lane * kLanes) t_lane_insts.resize(per_lane * kLanes);
  Lane lanes[kLanes];
  Marks marks[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    Lane& l = lanes[k];
    l.at = 5 + k * span;
    l.limit = k + 1 == kLanes ? size : 5 + (k + 1) * span;
    l.first = l.out = t_lane_insts.data() + k * per_lane;
    if (k > 0) first_steps<kEvery>(w, size, hint, bits, l, marks[k]);
  }
  // Each round moves every lane by a word at least, or finds a zero count
  // that leaves one in place: as many rounds as the shortest lane has words
  // keep every lane's records within its room.
  size_t rounds = per_lane - 8;
  bool go = true;
  for (const Lane& l : lanes) {
    rounds = std::min(rounds, l.limit - l.at);
    go = go && l.at < l.limit;
  }
  if (go && !kEvery) {
    sparse_rounds(w, listed, lanes, rounds);
  } else if (go) {
    // Stepped as locals, each lane once a round, so that their words stay
    // in registers.
    Lane a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3], e = lanes[4], f = lanes[5];
    while (rounds-- > 0 && step_all<kEvery>(w, hint, bits, a, b, c, d, e, f)) {
    }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d, lanes[4] = e, lanes[5] = f;
  }
  for (Lane& l : lanes) run_lane<kEvery>(w, size, hint, bits, l);

  // The true walk: the first lane, then one instruction at a time until it
  // lands on a word a later lane remembers, and that lane from there.
  const Lane& first = lanes[0];
  if (first.bad) return false;
  insts.insert(insts.end(), first.first, first.out);
  size_t at = first.at;
  for (size_t k = 1; k < kLanes; ++k) {
    const Lane& l = lanes[k];
    const Marks& m = marks[k];
    int mark = 0;
    bool met = false;
    while (at < l.limit) {
      if (!l.bad) {
        // Past the last mark the lane is met no more.
        while (mark < m.count && m.at[mark] < at) ++mark;
        if (mark < m.count && m.at[mark] == at) {
          met = true;
          break;
        }
      }
      const uint32_t head = w[at];
      const uint32_t count = head >> 16;
      if (misfit(count, size, at)) return false;
      if (listed_head<kEvery>(hint, bits, head))
        insts.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(head & 0xffffu), static_cast<uint16_t>(count)});
      at += count;
    }
    if (met) {
      const Inst* p = l.first;
      while (p != l.out && p->offset < at) ++p;
      insts.insert(insts.end(), p, static_cast<const Inst*>(l.out));
      at = l.at;
    }
  }
  return at == size;
}

}  // namespace

bool read_module(const SpirvWords& words, Module& m, const OpSet& listed) {
  m.words = &words;
  m.insts.clear();
  if (words.size() <= 5 || words.size() > UINT32_MAX) return false;
  const size_t size = words.size();
  if (listed.every_op()) m.insts.reserve(size / 3 + 1);
  if (size >= kLaneWords) {
    return listed.every_op() ? read_in_lanes<true>(words.data(), size, listed, m.insts)
                             : read_in_lanes<false>(words.data(), size, listed, m.insts);
  }
  for (size_t at = 5; at < size;) {
    const uint32_t head = words[at];
    const uint32_t count = head >> 16;
    if (misfit(count, size, at)) return false;
    if (listed.has(head & 0xffffu))
      m.insts.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(head & 0xffffu), static_cast<uint16_t>(count)});
    at += count;
  }
  return true;
}

uint32_t entry_interface_start(const Module& m, const Inst& i) {
  for (uint32_t k = 3; k < i.count; ++k) {
    const uint32_t w = m.word(i, k);
    if ((w & 0xffu) == 0 || (w & 0xff00u) == 0 || (w & 0xff0000u) == 0 || (w & 0xff000000u) == 0) return k + 1;
  }
  return i.count;
}

void Block::add(uint32_t opcode, std::initializer_list<uint32_t> operands) {
  words_.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
  words_.insert(words_.end(), operands.begin(), operands.end());
}

void Writer::patch(size_t inst, uint32_t k, uint32_t v) {
  const Inst& i = m_.insts[inst];
  Block b;
  b.add_words(m_.words->data() + i.offset, i.count);
  b.set(k, v);
  replace(inst, std::move(b));
}

void Writer::finish(uint32_t bound, SpirvWords& into) {
  if (&into == m_.words) {
    SpirvWords fresh;
    finish(bound, fresh);
    into.swap(fresh);
    return;
  }
  std::stable_sort(edits_.begin(), edits_.end(),
                   [](const Edit& a, const Edit& b) { return a.at != b.at ? a.at < b.at : a.where < b.where; });
  size_t extra = 0;
  for (const Edit& e : edits_) extra += e.block.words().size();
  const SpirvWords& in = *m_.words;
  SpirvWords& out = into;
  out.clear();
  out.reserve(in.size() + extra);
  out.insert(out.end(), in.begin(), in.begin() + 5);
  out[3] = bound;
  auto copy = [&](size_t from, size_t to) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(to));
  };
  auto put = [&](const Block& b) { out.insert(out.end(), b.words().begin(), b.words().end()); };
  // Untouched words go across in runs, up to the next edited instruction.
  size_t copied = 5;
  for (size_t e = 0; e < edits_.size();) {
    const uint32_t at = edits_[e].at;
    copy(copied, at);
    copied = at;
    for (; e < edits_.size() && edits_[e].at == at && edits_[e].where == 0; ++e) put(edits_[e].block);
    if (e == edits_.size() || edits_[e].at != at) continue;
    const size_t end = at + (in[at] >> 16);
    bool replaced = false;
    for (; e < edits_.size() && edits_[e].at == at && edits_[e].where == 1; ++e) {
      // Only the last replacement counts; an earlier one would be overwritten.
      if (e + 1 < edits_.size() && edits_[e + 1].at == at && edits_[e + 1].where == 1) continue;
      put(edits_[e].block);
      replaced = true;
    }
    if (!replaced) copy(at, end);
    for (; e < edits_.size() && edits_[e].at == at && edits_[e].where == 2; ++e) put(edits_[e].block);
    copied = end;
  }
  copy(copied, in.size());
}

TypeShapes::TypeShapes(const Module& m) : m_(m), decl_(m.bound()), blocks_(m.bound()) {
  for (size_t n = 0; n < m.insts.size(); ++n) {
    const Inst& i = m.insts[n];
    switch (i.opcode) {
      case kOpTypeInt:
      case kOpTypeFloat:
      case kOpTypeVector:
      case kOpTypeMatrix:
      case kOpTypeArray:
      case kOpTypeStruct:
      case kOpTypePointer:
        if (i.count >= 2) *decl_.try_emplace(m.word(i, 1), 0).first = static_cast<uint32_t>(n);
        break;
      case kOpConstant:
        if (i.count >= 4) *decl_.try_emplace(m.word(i, 2), 0).first = static_cast<uint32_t>(n);
        break;
      case kOpDecorate:
        if (i.count >= 3 && m.word(i, 2) == kBlock) blocks_[m.word(i, 1)] = true;
        break;
      default:
        break;
    }
  }
}

const Inst* TypeShapes::declared(uint32_t id) const {
  const uint32_t* n = decl_.find(id);
  return n ? &m_.insts[*n] : nullptr;
}

const Inst* TypeShapes::declared(uint32_t id, uint32_t opcode) const {
  const Inst* i = declared(id);
  return i && i->opcode == opcode ? i : nullptr;
}

uint32_t TypeShapes::pointee(uint32_t pointer) const {
  const Inst* i = declared(pointer, kOpTypePointer);
  return i && i->count == 4 ? m_.word(*i, 3) : 0;
}

std::pair<uint32_t, uint32_t> TypeShapes::vector(uint32_t type) const {
  const Inst* i = declared(type, kOpTypeVector);
  if (!i || i->count != 4) return {0, 0};
  return {m_.word(*i, 2), m_.word(*i, 3)};
}

bool TypeShapes::scalar32(uint32_t type) const {
  const Inst* i = declared(type);
  return i && (i->opcode == kOpTypeInt || i->opcode == kOpTypeFloat) && i->count >= 3 && m_.word(*i, 2) == 32;
}

uint32_t TypeShapes::measure(uint32_t type, bool components, int depth) const {
  // Declarations come before their uses, so a type nests no deeper than a
  // module is long; the bound keeps a malformed one from recursing far.
  if (depth > 16) return 0;
  const Inst* i = declared(type);
  if (!i) return 0;
  // Products and sums of 32-bit words, kept far below overflow.
  constexpr uint64_t kMost = 1u << 20;
  uint64_t n = 0;
  switch (i->opcode) {
    case kOpTypeInt:
    case kOpTypeFloat: {
      if (i->count < 3) return 0;
      const uint32_t width = m_.word(*i, 2);
      if (components) return width == 32 ? 1 : 0;
      return width == 32 || width == 64 ? 1 : 0;
    }
    case kOpTypeVector: {
      if (i->count != 4) return 0;
      const uint32_t part = measure(m_.word(*i, 2), components, depth + 1), count = m_.word(*i, 3);
      if (part == 0 || count < 2 || count > 4) return 0;
      if (components) return part * count;
      const Inst* scalar = declared(m_.word(*i, 2));
      return scalar->count >= 3 && m_.word(*scalar, 2) == 64 && count > 2 ? 2 : 1;
    }
    case kOpTypeMatrix:
    case kOpTypeArray: {
      if (i->count != 4) return 0;
      uint32_t count = m_.word(*i, 3);
      if (i->opcode == kOpTypeArray) {
        const Inst* c = declared(count, kOpConstant);
        if (!c) return 0;
        count = m_.word(*c, 3);
      }
      n = uint64_t{measure(m_.word(*i, 2), components, depth + 1)} * count;
      break;
    }
    case kOpTypeStruct:
      for (uint32_t k = 2; k < i->count; ++k) {
        const uint32_t part = measure(m_.word(*i, k), components, depth + 1);
        if (part == 0) return 0;
        n += part;
      }
      break;
    default:
      return 0;
  }
  return n > kMost ? 0 : static_cast<uint32_t>(n);
}

}  // namespace zolt::nvn::shader_cache::spv
