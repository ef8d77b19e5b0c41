#include "nvn/shader_cache/spirv_module.h"

#include <algorithm>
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

// A long module is read in four walks at once, as one walk's speed is one
// dependent load per instruction. The first walk starts at the first
// instruction; the others start at guessed words a quarter apart and count
// only from where the true walk lands on a word one of them stepped on,
// from which on it is the same walk.
constexpr size_t kLaneWords = 4096;  // shorter modules take one walk
constexpr size_t kLanes = 4;
// A guessed walk's first steps are remembered for the true walk to meet; a
// guess that has not joined the true walk by then rarely does.
constexpr int kMarks = 32;

struct Lane {
  size_t at = 0;
  size_t limit = 0;  // stops at or past this word
  Inst* first = nullptr;
  Inst* out = nullptr;  // room for one record per word of the lane
  bool bad = false;     // met a word count that does not fit
  int marked = 0;
  uint32_t marks[kMarks];
};

thread_local std::vector<Inst> t_lane_insts;

// An instruction's record is its offset and its first word, which holds
// the opcode and the count in the record's order.
static_assert(sizeof(Inst) == 8 && offsetof(Inst, opcode) == 4 && offsetof(Inst, count) == 6);

inline void record(Inst* out, size_t at, uint32_t head) {
  const uint64_t v = static_cast<uint64_t>(at) | static_cast<uint64_t>(head) << 32;
  std::memcpy(static_cast<void*>(out), &v, sizeof v);
}

// A count that does not fit: zero, or running past the end.
inline bool misfit(uint32_t count, size_t size, size_t at) { return count - size_t{1} >= size - at; }

// Whether the instruction whose first word is `head` is listed; the hint's
// one shift rules out most of a body's instructions.
template <bool kEvery>
inline bool listed_head(const OpSet& listed, uint32_t head) {
  return kEvery || ((listed.hint() >> (head & 63) & 1) != 0 && listed.has(head & 0xffffu));
}

// One instruction of a walk; false once it stops.
template <bool kEvery>
inline bool step(const uint32_t* w, size_t size, const OpSet& listed, Lane& l) {
  const uint32_t head = w[l.at];
  const uint32_t count = head >> 16;
  if (misfit(count, size, l.at)) {
    l.bad = true;
    return false;
  }
  if (listed_head<kEvery>(listed, head)) record(l.out++, l.at, head);
  l.at += count;
  return l.at < l.limit;
}

// A guessed walk's first steps, remembered. A count that does not fit
// shows the guess wrong: what it found goes, and it guesses again at the
// next word.
template <bool kEvery>
void first_steps(const uint32_t* w, size_t size, const OpSet& listed, Lane& l) {
  while (l.at < l.limit && l.marked < kMarks) {
    const uint32_t head = w[l.at];
    const uint32_t count = head >> 16;
    if (misfit(count, size, l.at)) {
      l.marked = 0;
      l.out = l.first;
      ++l.at;
      continue;
    }
    l.marks[l.marked++] = static_cast<uint32_t>(l.at);
    if (listed_head<kEvery>(listed, head)) record(l.out++, l.at, head);
    l.at += count;
  }
}

template <bool kEvery>
bool read_in_lanes(const uint32_t* w, size_t size, const OpSet& listed, std::vector<Inst>& insts) {
  const size_t span = (size - 5) / kLanes;
  // A lane records at most one instruction per word from its start to its
  // limit (the last lane's limit is up to three words further).
  const size_t per_lane = span + 8;
  if (t_lane_insts.size() < per_lane * kLanes) t_lane_insts.resize(per_lane * kLanes);
  Lane lanes[kLanes];
  for (size_t k = 0; k < kLanes; ++k) {
    Lane& l = lanes[k];
    l.at = 5 + k * span;
    l.limit = k + 1 == kLanes ? size : 5 + (k + 1) * span;
    l.first = l.out = t_lane_insts.data() + k * per_lane;
    if (k > 0) first_steps<kEvery>(w, size, listed, l);
  }
  {
    Lane a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    bool ga = a.at < a.limit, gb = b.at < b.limit, gc = c.at < c.limit, gd = d.at < d.limit;
    while (ga && gb && gc && gd) {
      ga = step<kEvery>(w, size, listed, a);
      gb = step<kEvery>(w, size, listed, b);
      gc = step<kEvery>(w, size, listed, c);
      gd = step<kEvery>(w, size, listed, d);
    }
    if (ga)
      while (step<kEvery>(w, size, listed, a)) {
      }
    if (gb)
      while (step<kEvery>(w, size, listed, b)) {
      }
    if (gc)
      while (step<kEvery>(w, size, listed, c)) {
      }
    if (gd)
      while (step<kEvery>(w, size, listed, d)) {
      }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
  }

  // The true walk: the first lane, then one instruction at a time until it
  // lands on a word a later lane remembers, and that lane from there.
  const Lane& first = lanes[0];
  if (first.bad) return false;
  insts.insert(insts.end(), first.first, first.out);
  size_t at = first.at;
  for (size_t k = 1; k < kLanes; ++k) {
    const Lane& l = lanes[k];
    int mark = 0;
    bool met = false;
    while (at < l.limit) {
      if (!l.bad) {
        while (mark < l.marked && l.marks[mark] < at) ++mark;
        if (mark == l.marked) {
          // Past what the lane remembers: it is met no more.
        } else if (l.marks[mark] == at) {
          met = true;
          break;
        }
      }
      const uint32_t head = w[at];
      const uint32_t count = head >> 16;
      if (misfit(count, size, at)) return false;
      if (listed_head<kEvery>(listed, head)) insts.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(head & 0xffffu), static_cast<uint16_t>(count)});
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
  std::vector<uint32_t> w = b.words();
  w[k] = v;
  Block out;
  out.add_words(w.data(), w.size());
  replace(inst, std::move(out));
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

}  // namespace zolt::nvn::shader_cache::spv
