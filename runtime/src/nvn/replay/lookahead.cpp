/*
 * Prefetches, at each draw, memory that the texture lookups of the next few draws will read. The
 * command records past the current draw are scanned into groups, one per coming draw, each with
 * the handles bound before it. LookAhead keeps the groups in a ring between calls, so a group
 * moves one place nearer per draw and gets a deeper prefetch: pool entry, then texture, then the
 * GPU object. handles_ahead runs the same scan without kept state.
 */
#include "nvn/replay/lookahead.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_ops.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/set_cache.h"
#include "nvn/texture/tex_gpu.h"

namespace zolt::nvn::replay {
namespace {

// Records read for one draw's group, at most: a long run of state changes
// is not walked at every draw.
constexpr int kAheadRecords = 32;

bool ahead_is_draw(uint16_t op) {
  switch (static_cast<gpu::Op>(op)) {
    case gpu::Op::DrawArrays:
    case gpu::Op::DrawElements:
    case gpu::Op::DrawIndirect:
    case gpu::Op::DrawXfb:
      return true;
    default:
      return false;
  }
}

// The records from `at` through the next draw into `g`; false (and `at`
// left anywhere) when no draw is in reach.
bool scan_group(const uint8_t*& at, const uint8_t* end, AheadGroup& g) {
  g.count = 0;
  for (int n = 0; n < kAheadRecords && at < end; ++n) {
    const auto left = static_cast<size_t>(end - at);
    if (left < sizeof(gpu::RecordHeader)) return false;
    gpu::RecordHeader h;
    std::memcpy(&h, at, sizeof h);
    // A length shorter than the header would stall the walk or step into the middle of a record,
    // and a longer one than what is left would run past the end.
    if (h.length < sizeof h || h.length > left) return false;
    if (ahead_is_draw(h.op)) {
      g.draw = at;
      at += h.length;
      return true;
    }
    if (h.op == static_cast<uint16_t>(gpu::Op::BindTextures) && h.length >= sizeof h + sizeof(gpu::rec::BindHandles)) {
      gpu::rec::BindHandles r;
      std::memcpy(&r, at + sizeof h, sizeof r);
      // The handles that really fit in the record cap its own count: with 20 bytes left after the
      // fixed part, room is 2, so a count of 5 reads 2.
      const uint64_t room = (h.length - sizeof h - sizeof r) / 8;
      const uint64_t count = std::min<uint64_t>(r.count, room);
      for (uint64_t i = 0; i < count && g.count < kAheadHandles; ++i)
        std::memcpy(&g.handles[g.count++], at + sizeof h + sizeof r + 8 * i, 8);
    }
    at += h.length;
  }
  return false;
}

// The lines from `from` through the object at `last`.
template <class T>
void prefetch_through(const void* from, const T* last) {
  const auto* p = static_cast<const char*>(from);
  const auto* stop = reinterpret_cast<const char*>(last + 1);
  for (; p < stop; p += 64) __builtin_prefetch(p);
  // Steps of 64 from an unaligned start can miss the last line: from offset 60 to 130 they touch
  // 60 and 124, but byte 129 is in the line at 128.
  __builtin_prefetch(stop - 1);
}

}  // namespace

AheadHandles handles_ahead(const uint8_t* from, const uint8_t* end) {
  AheadHandles out;
  while (out.count < kAheadDraws && scan_group(from, end, out.groups[out.count])) ++out.count;
  return out;
}

void LookAhead::at_draw(RenderContext& rc, const uint8_t* draw, const uint8_t* end) {
  // Compared by address, so the draw must lie in the same buffer as the groups held.
  while (filled_ != 0 && groups_[first_].draw <= draw) {
    first_ = (first_ + 1) % kAheadDraws;
    --filled_;
  }
  // With nothing held, the scan starts again just past this draw, which also revives a scan that
  // had ended.
  if (filled_ == 0) {
    gpu::RecordHeader h;
    std::memcpy(&h, draw, sizeof h);
    scanned_ = draw + h.length;
  }
  while (scanned_ && filled_ < kAheadDraws) {
    if (!scan_group(scanned_, end, groups_[(first_ + filled_) % kAheadDraws])) {
      // A failed scan leaves the cursor anywhere, so it is dropped.
      scanned_ = nullptr;
      break;
    }
    ++filled_;
  }
  gpu::TexturePool* pool = rc.guest.texture_pool.get();
  if (!pool || filled_ == 0) return;
  const AheadGroup* by_distance[kAheadDraws] = {};
  uint32_t handles = 0;
  for (uint32_t k = 0; k < filled_; ++k) {
    by_distance[k] = &groups_[(first_ + k) % kAheadDraws];
    handles += by_distance[k]->count;
  }
  if (handles == 0) return;
  // As the draw's own lookup: the game thread files entries meanwhile.
  std::shared_lock hold(pool->mutex);
  // A negative count becomes 0 before the cast, which would otherwise make it huge.
  const size_t entries = std::min(static_cast<size_t>(std::max(pool->count, 0)), pool->entries.size());
  auto entry = [&](uint64_t handle) -> const gpu::TexturePool::Entry* {
    const size_t index = handle & 0xfffff;
    return index < entries ? &pool->entries[index] : nullptr;
  };
  // The stages below index by_distance by hand, so another depth needs another stage.
  static_assert(kAheadDraws == 3, "one stage per draw ahead");
  if (const AheadGroup* g = by_distance[2]) {
    for (uint32_t i = 0; i < g->count; ++i) {
      if (const gpu::TexturePool::Entry* e = entry(g->handles[i])) __builtin_prefetch(e);
    }
  }
  if (const AheadGroup* g = by_distance[1]) {
    for (uint32_t i = 0; i < g->count; ++i) {
      const gpu::TexturePool::Entry* e = entry(g->handles[i]);
      if (!e || !e->texture) continue;
      prefetch_through(e->texture.get(), &e->texture->gpu);
      lasting_prefetch(rc.replay.lasting_sets, e->texture.get());
    }
  }
  // Never null here, as an empty ring returned above.
  const AheadGroup* g = by_distance[0];
  for (uint32_t i = 0; i < g->count; ++i) {
    const gpu::TexturePool::Entry* e = entry(g->handles[i]);
    if (const gpu::TextureGpu* r = e && e->texture ? e->texture->gpu : nullptr) prefetch_through(r, &r->last_view);
  }
}

}  // namespace zolt::nvn::replay
