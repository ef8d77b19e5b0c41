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
// instruction; the others start at guessed words a quarter apart, and
// their records count only from where the true walk lands on one of them,
// which from there on is the same walk.
constexpr size_t kLaneWords = 4096;  // shorter modules take one walk

struct Lane {
  size_t at = 0;
  size_t limit = 0;  // stops at or past this word
  Inst* first = nullptr;
  Inst* out = nullptr;  // room for one record per word of the lane
  bool bad = false;  // the true walk met a word count that does not fit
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

// One instruction of the true walk; false once it stops.
inline bool step(const uint32_t* w, size_t size, Lane& l) {
  const uint32_t head = w[l.at];
  const uint32_t count = head >> 16;
  if (misfit(count, size, l.at)) {
    l.bad = true;
    return false;
  }
  record(l.out++, l.at, head);
  l.at += count;
  return l.at < l.limit;
}

// One instruction of a guessed walk. A count that does not fit shows the
// guess wrong: its records go and it guesses again at the next word. Its
// records are then always one unbroken walk from the first, so a true walk
// that meets one of them goes on as they do.
inline bool step_guess(const uint32_t* w, size_t size, Lane& l) {
  const uint32_t head = w[l.at];
  const uint32_t count = head >> 16;
  if (misfit(count, size, l.at)) {
    l.out = l.first;
    ++l.at;
    return l.at < l.limit;
  }
  record(l.out++, l.at, head);
  l.at += count;
  return l.at < l.limit;
}

bool read_in_lanes(const uint32_t* w, size_t size, std::vector<Inst>& insts) {
  constexpr size_t kLanes = 4;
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
  }
  {
    Lane a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
    bool ga = true, gb = true, gc = true, gd = true;
    while (ga && gb && gc && gd) {
      ga = step(w, size, a);
      gb = step_guess(w, size, b);
      gc = step_guess(w, size, c);
      gd = step_guess(w, size, d);
    }
    if (ga)
      while (step(w, size, a)) {
      }
    if (gb)
      while (step_guess(w, size, b)) {
      }
    if (gc)
      while (step_guess(w, size, c)) {
      }
    if (gd)
      while (step_guess(w, size, d)) {
      }
    lanes[0] = a, lanes[1] = b, lanes[2] = c, lanes[3] = d;
  }

  // The true walk: the first lane, then each lane from where it is met.
  const Lane& first = lanes[0];
  insts.insert(insts.end(), first.first, first.out);
  if (first.bad) return false;
  size_t at = first.at;
  size_t k = 1;
  const Inst* p = lanes[k].first;
  while (at < size) {
    while (k < kLanes) {
      while (p != lanes[k].out && p->offset < at) ++p;
      if (p != lanes[k].out) break;
      ++k;
      p = k < kLanes ? lanes[k].first : nullptr;
    }
    if (k < kLanes && p->offset == at) {
      insts.insert(insts.end(), p, static_cast<const Inst*>(lanes[k].out));
      at = lanes[k].at;
      ++k;
      p = k < kLanes ? lanes[k].first : nullptr;
      continue;
    }
    const uint32_t count = w[at] >> 16;
    if (count == 0 || count > size - at) return false;
    insts.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(w[at] & 0xffffu), static_cast<uint16_t>(count)});
    at += count;
  }
  return true;
}

}  // namespace

bool read_module(const SpirvWords& words, Module& m) {
  m.words = &words;
  m.insts.clear();
  if (words.size() < 5 || words.size() > UINT32_MAX) return false;
  const size_t size = words.size();
  m.insts.reserve(size / 3 + 1);
  if (size >= kLaneWords) return read_in_lanes(words.data(), size, m.insts) && !m.insts.empty();
  size_t at = 5;
  while (at < size) {
    const uint32_t count = words[at] >> 16;
    if (count == 0 || count > size - at) return false;
    m.insts.push_back({static_cast<uint32_t>(at), static_cast<uint16_t>(words[at] & 0xffffu),
                       static_cast<uint16_t>(count)});
    at += count;
  }
  return !m.insts.empty();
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

SpirvWords Writer::finish(uint32_t bound) {
  std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
    return a.inst != b.inst ? a.inst < b.inst : a.where < b.where;
  });
  size_t extra = 0;
  for (const Edit& e : edits_) extra += e.block.words().size();
  const SpirvWords& in = *m_.words;
  SpirvWords out;
  out.reserve(in.size() + extra);
  out.insert(out.end(), in.begin(), in.begin() + 5);
  out[3] = bound;
  size_t e = 0;
  for (size_t n = 0; n < m_.insts.size(); ++n) {
    const Inst& i = m_.insts[n];
    if (e == edits_.size() || edits_[e].inst != n) {
      // Runs of untouched instructions go across in one copy.
      const size_t next = e == edits_.size() ? m_.insts.size() : edits_[e].inst;
      const size_t end = next == m_.insts.size() ? in.size() : m_.insts[next].offset;
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i.offset),
                 in.begin() + static_cast<std::ptrdiff_t>(end));
      n = next - 1;
      continue;
    }
    bool replaced = false;
    for (; e < edits_.size() && edits_[e].inst == n && edits_[e].where == 0; ++e)
      out.insert(out.end(), edits_[e].block.words().begin(), edits_[e].block.words().end());
    for (; e < edits_.size() && edits_[e].inst == n && edits_[e].where == 1; ++e) {
      // Only the last replacement counts; an earlier one would be overwritten.
      if (e + 1 < edits_.size() && edits_[e + 1].inst == n && edits_[e + 1].where == 1) continue;
      out.insert(out.end(), edits_[e].block.words().begin(), edits_[e].block.words().end());
      replaced = true;
    }
    if (!replaced) {
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i.offset),
                 in.begin() + static_cast<std::ptrdiff_t>(i.offset + i.count));
    }
    for (; e < edits_.size() && edits_[e].inst == n && edits_[e].where == 2; ++e)
      out.insert(out.end(), edits_[e].block.words().begin(), edits_[e].block.words().end());
  }
  return out;
}

}  // namespace zolt::nvn::shader_cache::spv
