#include "nvn/shader_cache/spirv_module.h"

#include <algorithm>

namespace zolt::nvn::be::gpu::spv {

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

bool read_module(const SpirvWords& words, Module& m) {
  m.words = &words;
  m.insts.clear();
  if (words.size() < 5 || words.size() > UINT32_MAX) return false;
  const size_t size = words.size();
  m.insts.reserve(size / 3 + 1);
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

}  // namespace zolt::nvn::be::gpu::spv
