// Compute dispatches: textures made current, the pass ended, the pipeline
// bound (or the dispatch skipped while it builds, when nothing the CPU can
// see depends on it), sets bound with storage ranges moved into shadows,
// the dispatch recorded, the shadows copied back and the bound state
// forgotten.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "core/split.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/pool_copy.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/pool_seams_extra.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/support.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {

namespace {

constexpr const char* kDispatchTag = "nvn.replay";
// Larger ranges, past 16 MiB, get no shadow or mirror binding: shadow_of flushes what is pending
// over them and binds the pool itself. An exact match with pending output is still taken, as that
// test comes first.
constexpr uint64_t kShadowMax = 16777216;
// Counted in frame serials and used twice: as the gap between two reports, and as how long a
// shadow may go unused before the sweep that follows a report drops it.
constexpr uint64_t kEvictAfter = 600;
constexpr int kSplitBinds = 1;

// A test stand-in for the pipelines' answer, set from the test's thread.
bool (*g_done_for_test)(const void*) = nullptr;

// The size is rotated left by 40 bits, so a 16 MiB size, whose low 24 bits are zero, still changes
// the key. Different pairs can share a key, which is why shadow_of also compares the stored size.
uint64_t shadow_key(uint64_t address, uint64_t size) { return address ^ ((size << 40) | (size >> 24)); }

bool compute_shadows_on() {
  static const bool on = setting(keys::kNvnComputeShadows);
  return on;
}

// A setting read once per process; -1 until read.
int g_compute_direct = -1;

// Follows cur_frame without a check: do_dispatch and shadow_of both return early when there is no
// current frame.
VkCommandBuffer cmd() { return render_context().replay.cur_frame->cmd; }

// One barrier ahead of the first copy or fill serves all of a dispatch's copies in. do_dispatch
// clears the flag before it binds sets, so the next dispatch gets its own.
void barrier_once() {
  RenderContext& rc = render_context();
  if (rc.replay.shadow_barrier_done) return;
  gpu::memory_barrier(cmd());
  rc.replay.shadow_barrier_done = true;
}

// Brings home pending GPU output that overlaps the range. The overlap is asked first, so the pass
// is ended only when there is something to copy; Vulkan does not allow buffer copies inside a
// render pass.
void flush_out(uint64_t address, uint64_t size) {
  RenderContext& rc = render_context();
  if (!gpu::out_overlaps(address, size)) return;
  end_pass(false, replay::PassEnd::Compute);
  if (gpu::out_flush(cmd(), address, size, kWhyDispatch) != 0) {
    rc.replay.out_flushes += 1;
    if (gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, "compute out", 0);
  }
}

// Pass `deferred` when recorded or submitted commands may still name the buffer. The lambda holds
// its own copy of the handle, because the caller's is cleared before this returns.
void destroy_shadow_buffer(gfx::Buffer& buffer, bool deferred) {
  if (!buffer.buffer) return;
  texture::forget_buffer_views(buffer.buffer);
  // Kept sets that name it go before its handle can be made again.
  gpu::note_destroyed(buffer.buffer);
  if (deferred) {
    gpu::defer_destroy([b = buffer]() mutable { gpu::device()->destroy_buffer(b); });
  } else if (gpu::installed()) {
    gpu::device()->destroy_buffer(buffer);
  }
  buffer = {};
}

// Starts from a copy of `ref`, so the fields not replaced here, such as `covered`, keep the pool's
// answer.
gpu::BufRef replaced(const gpu::BufRef& ref, VkBuffer buffer, uint64_t offset, uint64_t size) {
  gpu::BufRef out = ref;
  out.buffer = buffer;
  out.offset = offset;
  out.range = size;
  return out;
}

// A storage range of the dispatch as its binding reads it.
BufferRange storage_range(const pipeline::BindingDesc& b) {
  // Gives an empty range for a binding that is not a reflected storage buffer; callers take
  // address 0 as nothing to check.
  const shader_cache::DescriptorBinding* d = reflected(b);
  if (!d || b.type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || d->meaning != shader_cache::BindingMeaning::storage_buffer) return {};
  return storage_slot_range(b.slot, *d);
}

// Two ranges that overlap without being equal cannot both have a shadow:
// the copy back of one would erase the other's writes.
bool unequal_overlap(const pipeline::ProgLayout& layout) {
  std::vector<BufferRange> ranges;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    BufferRange r = storage_range(b);
    if (r.address == 0) continue;
    // A size of zero means the length was not given, so the range the pool resolves from that
    // address stands in for it.
    if (r.size == 0) r.size = gpu::resolve_buffer(r.address, 1).range;
    for (const BufferRange& o : ranges) {
      const bool equal = o.address == r.address && o.size == r.size;
      // For 0x1000 and 0x1080, each 0x100 long, 0x1000 < 0x1180 and 0x1080 < 0x1100, so they
      // overlap. Ranges that only touch do not count, and equal ones may share a single shadow.
      if (!equal && o.address < r.address + r.size && r.address < o.address + o.size) return true;
    }
    ranges.push_back(r);
  }
  return false;
}

// Settles each range the dispatch bound: a direct one is registered as pending output, a private
// shadow is copied back to the pool, and one that was only read needs nothing. Then the
// per-dispatch list is dropped and, now and then, idle shadows are evicted.
void shadows_after_dispatch() {
  RenderContext& rc = render_context();
  bool copied = false;
  for (const ShadowUse& u : rc.replay.shadow_uses) {
    if (!u.written) continue;
    if (u.direct) {
      // The result already sits in the buffer that was bound, so nothing is copied here: the range
      // is noted as output, to be flushed when something needs it in the pool.
      if (gpu::out_add(u.address, u.size, u.buffer, u.offset, u.pool_ref)) rc.replay.shadow_stats.merged += 1;
      continue;
    }
    // The shader's writes must be visible to the copies; one barrier before the first copy covers
    // the rest.
    if (!copied) gpu::memory_barrier(cmd());
    copied = true;
    const VkBufferCopy back{0, u.pool_ref.offset, u.size};
    vkCmdCopyBuffer(cmd(), u.buffer, u.pool_ref.buffer, 1, &back);
    if (gpu::pool_copy_on()) gpu::pcopy_note_write(u.address, u.size, u.pool_ref.buffer);
    rc.replay.shadow_stats.out += u.size;
    // The mirror has a copy of the same range, which would otherwise keep the bytes from before
    // the dispatch.
    if (u.mirror.buffer) {
      const VkBufferCopy to_mirror{0, u.mirror.offset, u.size};
      vkCmdCopyBuffer(cmd(), u.buffer, u.mirror.buffer, 1, &to_mirror);
      gpu::mirror_span_written(u.address, u.size);
    }
  }
  if (copied && gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, "shadow out", 0);
  rc.replay.shadow_uses.clear();
  // With this off, shadow_of hands back the pool's range unchanged, so sets bound for later draws
  // are not redirected.
  rc.replay.shadows_active = false;

  const uint64_t serial = rc.replay.cur_frame->serial;
  // With the last report at serial 400, serial 1000 still returns here and 1001 goes on. The
  // eviction below runs at the same pace, so an idle shadow can outlive the limit until the next
  // sweep.
  if (serial <= rc.replay.shadow_report_serial + kEvictAfter) return;
  rc.replay.shadow_report_serial = serial;
  logf(LogLevel::info, kDispatchTag,
       "compute shadows: %llu bound (%llu from the pool copy, %llu with no copy), in from the copy %llu MiB, in from "
       "the pool %llu MiB, out %llu MiB; direct to the pool copy %llu (%llu after filling pages, in %llu MiB, out "
       "%llu MiB in %llu flushes, %llu writes merged)",
       static_cast<unsigned long long>(rc.replay.shadow_stats.bound),
       static_cast<unsigned long long>(rc.replay.shadow_stats.from_mirror),
       static_cast<unsigned long long>(rc.replay.shadow_stats.no_mirror),
       static_cast<unsigned long long>(rc.replay.shadow_stats.in_mirror >> 20),
       static_cast<unsigned long long>(rc.replay.shadow_stats.in_pool >> 20),
       static_cast<unsigned long long>(rc.replay.shadow_stats.out >> 20),
       static_cast<unsigned long long>(rc.replay.shadow_stats.direct),
       static_cast<unsigned long long>(rc.replay.shadow_stats.direct_after_fill),
       static_cast<unsigned long long>(rc.replay.shadow_stats.fill_bytes >> 20),
       static_cast<unsigned long long>(gpu::out_bytes_total() >> 20),
       static_cast<unsigned long long>(rc.replay.out_flushes),
       static_cast<unsigned long long>(rc.replay.shadow_stats.merged));
  for (auto it = rc.replay.shadows.begin(); it != rc.replay.shadows.end();) {
    if (serial - it->second.last_serial > kEvictAfter) {
      // Destruction is deferred because frames still on the GPU may have used the buffer.
      destroy_shadow_buffer(it->second.buffer, true);
      it = rc.replay.shadows.erase(it);
    } else {
      ++it;
    }
  }
}

void trace_dispatch(const shader_cache::ShaderInfo* cs, uint32_t x, uint32_t y, uint32_t z, uint64_t indirect) {
  RenderContext& rc = render_context();
  const bool missing = !cs && !rc.replay.missing_compute_blocks.empty();
  logf(LogLevel::info, "nvn.trace", "dispatch %u %u %u indirect %llx cs %s%s%s", x, y, z,
       static_cast<unsigned long long>(indirect), cs ? cs->key.c_str() : "-", missing ? " missing " : "",
       missing ? rc.replay.missing_compute_blocks.c_str() : "");
}

// One line per binding of a traced dispatch: the buffer ranges with their
// first words, the textures with theirs.
void trace_bindings(const pipeline::ProgLayout& layout) {
  // A storage buffer's range comes from its reflected slot, while other buffers are looked up
  // among the stage's sixteen uniform buffers. If neither applies, the range stays empty and the
  // line shows slot -1.
  for (const pipeline::BindingDesc& b : layout.bindings) {
    const shader_cache::DescriptorBinding* d = reflected(b);
    const char* name = d ? d->name.c_str() : "-";
    if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC ||
        b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
      BufferRange r;
      int slot = -1;
      if (d && d->meaning == shader_cache::BindingMeaning::storage_buffer) {
        r = storage_slot_range(b.slot, *d);
        slot = storage_slot(b.slot, *d);
      } else if (d && d->meaning_index >= 0 && d->meaning_index < 16 && b.slot >= 0 && b.slot < kStages) {
        slot = d->meaning_index;
        r = render_context().guest.uniform_buffers[b.slot][slot];
      }
      std::string words;
      // The guest address is read directly as a host pointer, so a pool must be known to cover its
      // first four bytes before any words are printed.
      if (r.address != 0) {
        const gpu::BufRef covered = gpu::resolve_buffer(r.address, 4);
        if (covered.buffer && covered.covered)
          words = words_of(reinterpret_cast<const void*>(r.address), std::min<uint64_t>(r.size, 512));
      }
      logf(LogLevel::info, "nvn.trace", "    cs b%u %s src %d slot %d c0 %d addr %llx/%llu:%s", b.binding, name,
           d ? static_cast<int>(d->meaning) : -1, slot, d ? d->sb_source_offset : -1,
           static_cast<unsigned long long>(r.address), static_cast<unsigned long long>(r.size), words.c_str());
      continue;
    }
    const bool image = b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    const gpu::Texture* t = (image ? resolve_image(b) : resolve_texture(b)).texture;
    const std::string words =
        t && t->storage ? words_of(t->storage, std::min<uint64_t>(t->storage_size, 256)) : std::string();
    logf(LogLevel::info, "nvn.trace", "    cs b%u %s type %d -> %s @%p:%s", b.binding, name, static_cast<int>(b.type),
         texture_label(t).c_str(), t ? static_cast<const void*>(t->storage) : nullptr, words.c_str());
  }
}

bool pipeline_done(const shader_cache::ShaderInfo* cs, const pipeline::ProgLayout& layout) {
  return g_done_for_test ? g_done_for_test(cs) : pipeline::compute_pipeline_done(cs, layout);
}

}  // namespace

// Answers whether skipping the dispatch could show on the CPU side. Doubt counts as yes: a range
// of unknown size, or one not wholly inside a single suitable pool, returns true and the dispatch
// is then not skipped.
bool dispatch_observable(const pipeline::ProgLayout& layout) {
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
      gpu::Texture* t = resolve_image(b).texture;
      if (t && texture::tex_was_read_back(t)) return true;
    } else if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER) {
      return true;
    } else if (b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
      const BufferRange r = storage_range(b);
      // An unbound slot has nothing to observe.
      if (r.address == 0) continue;
      if (r.size == 0) return true;
      const gpu::PoolHit first = gpu::pool_lookup(r.address);
      const gpu::PoolHit last = gpu::pool_lookup(r.address + r.size - 1);
      // The pool must have bit 0 of its flags set and bit 9 clear, and the range's first and last
      // bytes must fall in the same pool.
      if (!first.pool || (first.pool->flags & 0x201) != 1 || first.pool != last.pool) return true;
      // Pages are 64 KiB. A range of 0x20 bytes at 0x1fff0 ends at 0x2000f, so pages 1 and 2 are
      // both looked up.
      for (uint64_t page = r.address >> 16; page <= (r.address + r.size - 1) >> 16; ++page) {
        if (render_context().replay.readback_pages.count(page)) return true;
      }
    }
  }
  return false;
}

// Chooses the buffer a storage range is bound to, cheapest first: one this dispatch already uses,
// pending output of exactly this range, the mirror in place, then a private shadow filled by a
// copy. When none can serve, `ref` comes back and the shader works on the pool. Each redirected
// range is added to shadow_uses, which shadows_after_dispatch walks.
gpu::BufRef shadow_of(uint64_t address, uint64_t size, const gpu::BufRef& ref, bool written) {
  RenderContext& rc = render_context();
  if (!rc.replay.shadows_active || size == 0 || !ref.covered || !rc.replay.cur_frame) return ref;
  for (ShadowUse& u : rc.replay.shadow_uses) {
    if (u.address == address && u.size == size) {
      // A range bound twice shares one buffer, and a single writing binding is enough to have the
      // result kept.
      u.written = u.written || written;
      return replaced(ref, u.buffer, u.offset, size);
    }
    // A partial overlap with a range already redirected cannot get its own buffer, so this one
    // stays on the pool, after pending output over it has landed.
    if (u.address < address + size && address < u.address + u.size) {
      flush_out(address, size);
      return ref;
    }
  }
  // An earlier dispatch left its result for this very range in a buffer; binding that buffer again
  // needs neither a flush nor a copy.
  if (const gpu::OutExact e = gpu::out_exact(address, size); e.buffer) {
    rc.replay.shadow_stats.bound += 1;
    rc.replay.shadow_stats.direct += 1;
    rc.replay.shadow_uses.push_back(
        {address, size, ref, e.buffer, e.offset, written, true, {e.buffer, e.offset, e.servable, 0}});
    return replaced(ref, e.buffer, e.offset, size);
  }
  // Unless flushes are lazy, pending output lands before the mirror is asked about the range.
  if (!gpu::out_lazy()) flush_out(address, size);
  if (size > kShadowMax) {
    flush_out(address, size);
    return ref;
  }
  const gpu::MirrorSpan span = gpu::mirror_span(address, size);
  if (span.buffer && compute_direct_on()) {
    // The mirror chunk is the pool's device-local copy: the dispatch
    // writes it in place and the tracker brings the result home.
    bool direct = true;
    // A span that is not servable lacks current bytes and has to be filled before the shader may
    // read it. If the fill fails, the private shadow below takes over.
    if (!span.servable) {
      barrier_once();
      uint64_t filled = 0;
      direct = gpu::mirror_fill(cmd(), address, size, &filled);
      if (filled) {
        // The fill recorded copies, so do_dispatch must put a barrier between them and the
        // dispatch.
        rc.replay.shadow_in_recorded = true;
        rc.replay.shadow_stats.fill_bytes += filled;
      }
      if (direct) rc.replay.shadow_stats.direct_after_fill += 1;
    }
    if (direct) {
      rc.replay.shadow_stats.bound += 1;
      rc.replay.shadow_stats.direct += 1;
      rc.replay.shadow_uses.push_back({address, size, ref, span.buffer, span.offset, written, true, span});
      return replaced(ref, span.buffer, span.offset, size);
    }
  }
  // The shadow is about to be filled from the pool or mirror, so overlapping output must land
  // first or the copy would miss it.
  flush_out(address, size);

  const uint64_t key = shadow_key(address, size);
  Shadow& s = rc.replay.shadows[key];
  // Reached when another size shares the key; the old buffer may still be in use by the GPU, hence
  // the deferred destruction.
  if (s.buffer.buffer && s.size != size) destroy_shadow_buffer(s.buffer, true);
  if (!s.buffer.buffer) {
    if (gpu::device()->create_buffer(size, 0x2f, gfx::MemoryUse::DeviceLocal, &s.buffer, "nvn compute shadow") !=
        VK_SUCCESS) {
      // The entry made by the lookup above is taken out again, and the dispatch falls back to the
      // pool.
      s.buffer = {};
      rc.replay.shadows.erase(key);
      return ref;
    }
  }
  s.size = size;
  // Marks the shadow as used in this frame, which keeps the eviction away from it.
  s.last_serial = rc.replay.cur_frame->serial;
  barrier_once();
  rc.replay.shadow_stats.bound += 1;
  if (!span.buffer) rc.replay.shadow_stats.no_mirror += 1;
  VkBuffer source = ref.buffer;
  uint64_t source_offset = ref.offset;
  if (span.servable) {
    source = span.buffer;
    source_offset = span.offset;
    rc.replay.shadow_stats.from_mirror += 1;
    rc.replay.shadow_stats.in_mirror += size;
  } else {
    rc.replay.shadow_stats.in_pool += size;
  }
  // The range is filled even when the shader only writes it: the copy back covers the full size,
  // so bytes the shader leaves alone must hold their old values.
  const VkBufferCopy in{source_offset, 0, size};
  vkCmdCopyBuffer(cmd(), source, s.buffer.buffer, 1, &in);
  rc.replay.shadow_in_recorded = true;
  rc.replay.shadow_uses.push_back({address, size, ref, s.buffer.buffer, 0, written, false, span});
  return replaced(ref, s.buffer.buffer, 0, size);
}

// The setting is read at the first call and then kept until shadows_shutdown resets it.
bool compute_direct_on() {
  if (g_compute_direct < 0) g_compute_direct = setting(keys::kNvnComputeDirect) ? 1 : 0;
  return g_compute_direct != 0;
}

namespace {

// The vertex and index buffers bound may be a shadow's or the pool's now.
void forget_bound_buffers() {
  RenderContext& rc = render_context();
  for (VbBinding& b : rc.replay.vb_cache) b = VbBinding{};
  rc.replay.bound_index = {};
}

}  // namespace

void shadow_invalidate() {
  forget_bound_buffers();
  dyn_invalidate();
}

void do_dispatch(uint32_t x, uint32_t y, uint32_t z, uint64_t indirect) {
  RenderContext& rc = render_context();
  RpScope zone(kRpDispatch);
  const shader_cache::ShaderInfo* cs = rc.guest.stage_shaders[5];
  // Traced before the early returns, so a dispatch dropped for want of a shader still leaves a
  // line naming the missing blocks.
  if (rc.replay.tracing) trace_dispatch(cs, x, y, z, indirect);
  if (!cs || !rc.replay.cur_frame) return;
  const pipeline::ProgLayout* layout = pipeline::prog_layout({nullptr, nullptr, nullptr, nullptr, nullptr, cs});
  if (!layout) return;
  ResolveScope scope;
  scope.arm(layout);
  prepare_textures(*layout);
  // Vulkan does not allow a dispatch inside a render pass.
  end_pass(false, replay::PassEnd::Compute);
  if (rc.replay.tracing) trace_bindings(*layout);

  // A skip needs all of these to hold. Queueing the build comes last, so nothing is queued for a
  // dispatch that has to run anyway; if it is refused, the pipeline is fetched below as usual.
  if (pipeline::async_compute_on() && pipeline::gpl_gate_open() && !pipeline_done(cs, *layout) && !dispatch_observable(*layout) &&
      pipeline::compute_queue_front(cs, *layout)) {
    pipeline::compute_note_skipped();
    ft::mark("cs.skip", 0);
    if (rc.replay.shadow_skip_logs < 50) {
      ++rc.replay.shadow_skip_logs;
      logf(LogLevel::info, kDispatchTag, "compute: dispatch skipped while its pipeline builds in the background: %s",
           cs->key.c_str());
    }
    return;
  }
  const VkPipeline pipeline = pipeline::compute_pipeline(cs, *layout);
  if (!pipeline) return;
  vkCmdBindPipeline(cmd(), VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  split_count(kSplitBinds);
  // Makes the next draw bind its graphics pipeline again.
  rc.replay.bound_pipeline = VK_NULL_HANDLE;
  support_for_draw(*layout, true);

  gpu::BufRef args;
  // The arguments are three 32-bit group counts, 12 bytes. If no buffer holds the address, the
  // dummy buffer takes its place.
  if (indirect) {
    args = held_or_pool(indirect, 12, kWhyIndirect, true);
    if (!args.buffer) args = {dummy_buffer(), 0, 12, false};
  }
  // This state belongs to one dispatch and must be reset before bind_sets, during which shadow_of
  // reads and fills it.
  rc.replay.shadows_active = compute_shadows_on() && !unequal_overlap(*layout);
  rc.replay.shadow_uses.clear();
  rc.replay.shadow_in_recorded = false;
  rc.replay.shadow_barrier_done = false;
  const bool bound = bind_sets(*layout, VK_PIPELINE_BIND_POINT_COMPUTE);
  // The copies into shadows must finish before the shader reads them.
  if (rc.replay.shadow_in_recorded) {
    gpu::memory_barrier(cmd());
    if (gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, "shadow in", 0);
  }
  if (bound && (!indirect || args.buffer)) {
    // For an indirect dispatch the checkpoint carries the argument address as two halves:
    // 0x123456780 is stored as 0x23456780 and 1.
    if (indirect)
      checkpoint_dispatch(cs, static_cast<uint32_t>(indirect), static_cast<uint32_t>(indirect >> 32), 0, true);
    else
      checkpoint_dispatch(cs, x, y, z, false);
    if (indirect) {
      vkCmdDispatchIndirect(cmd(), args.buffer, args.offset);
    } else {
      vkCmdDispatch(cmd(), x, y, z);
      if (gpu::gpass_on()) gpu::gpass_stamp(*rc.replay.cur_frame, ("cs " + cs->key.substr(0, 8)).c_str(), 0);
    }
    if (gpu::Counters* c = gpu::counters_if()) c->dispatches.fetch_add(1);
  }
  // A dispatch whose sets could not be built records nothing, and its
  // shadows, filled already, are not copied back over the pool.
  if (!bound)
    for (ShadowUse& u : rc.replay.shadow_uses) u.written = false;
  // Runs even if nothing was dispatched, since it also empties the list and turns shadows off.
  shadows_after_dispatch();
  // Later draws and dispatches may read what this one wrote, either in the pool or in a buffer
  // bound directly.
  gpu::memory_barrier(cmd());
  rc.replay.draw_dirty = kDrawDirtyAll;
  // A compute bind leaves the graphics state set as it was, the vertex and
  // index buffers too: the next draw resolves them again and binds only
  // what differs.
}

void shadows_shutdown() {
  RenderContext& rc = render_context();
  // Buffers are destroyed at once here, so no submitted work may still be using them.
  for (auto& [key, s] : rc.replay.shadows) destroy_shadow_buffer(s.buffer, false);
  rc.replay.shadows.clear();
  rc.replay.shadow_uses.clear();
  rc.replay.shadows_active = false;
  rc.replay.shadow_report_serial = 0;
  rc.replay.shadow_skip_logs = 0;
  // Back to unread, so compute_direct_on asks the setting again; compute_shadows_on keeps its
  // first answer for the life of the process.
  g_compute_direct = -1;
  rc.replay.shadow_stats.fill_bytes = rc.replay.shadow_stats.direct_after_fill = 0;
  rc.replay.shadow_stats.bound = rc.replay.shadow_stats.direct = rc.replay.shadow_stats.no_mirror =
      rc.replay.shadow_stats.from_mirror = rc.replay.shadow_stats.in_mirror = rc.replay.shadow_stats.in_pool =
          rc.replay.shadow_stats.out = rc.replay.shadow_stats.merged = 0;
  rc.replay.readback_pages.clear();
}

detail::ShadowStats detail::shadow_stats() {
  RenderContext& rc = render_context();
  ShadowStats s;
  for (const auto& [key, shadow] : rc.replay.shadows) s.live += shadow.buffer.buffer ? 1 : 0;
  s.bound = rc.replay.shadow_stats.bound;
  s.direct = rc.replay.shadow_stats.direct;
  s.out_bytes = rc.replay.shadow_stats.out;
  return s;
}

// Passing null gives the question back to the pipelines.
void detail::set_compute_done_for_test(bool (*done)(const void* shader)) { g_done_for_test = done; }

}  // namespace zolt::nvn::replay
