// The command-list interpreter: one walk over a list's records, each
// checked against its opcode's row (nvn/gpu/cmd_ops.h), the draw-state
// groups a state record dirties raised, and the record handed to the row's
// executor.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "core/split.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/key_checker.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/unsupported.h"
#include "nvn/replay/upscale_hooks.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/trace.h"

namespace zolt::nvn::replay {
namespace {

// Lists may call lists, even in a circle. run_list refuses a depth above this, which bounds the
// recursion.
constexpr int kMaxDepth = 8;

// A traced draw raises the trace's draw number; one that was skipped
// before it was traced is not snapped.
void after_draw(RenderContext& rc, uint32_t traced_before) {
  // do_draw calls move trace_draw_index only when they trace, so comparing it with the value read
  // before the draw tells the two cases apart.
  if (rc.replay.tracing && rc.replay.trace_draw_index != traced_before) trace_snap_after_draw();
}

// Records lie in a byte stream with no promise of alignment for T, so fields are copied out and
// not read through a cast pointer. T has to be trivially copyable.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The setting is read on first use and kept, since render-target records ask for it often; a
// change made afterwards is not seen.
bool epoch_exact_value(RenderContext& rc) {
  if (!rc.replay.epoch_exact_read) {
    rc.replay.epoch_exact = setting(keys::kNvnEpochExact);
    rc.replay.epoch_exact_read = true;
  }
  return rc.replay.epoch_exact;
}

// Counts past the record's end would read the next record, or memory past
// the list: the record is malformed.
bool fits(uint32_t length, uint64_t offset, uint64_t count, uint64_t entry) {
  // The length includes the record's 8-byte header, while offset counts from the payload. A record
  // of 48 bytes has 40 of payload, so after a fixed part of 8 it holds at most four entries of 8.
  // The sum is done in 64 bits, so a huge count cannot wrap into a small one.
  return offset + count * entry <= length - 8;
}

// Binds the program's shaders to the stages named in the mask and leaves the others as they are. A
// null address, or an object that is not a program, unbinds the named stages.
bool bind_program(RenderContext& rc, const uint8_t* p) {
  const auto r = load<gpu::rec::BindProgram>(p);
  auto* obj = reinterpret_cast<gpu::Obj*>(r.program);
  const gpu::Program* program = obj && obj->kind == static_cast<int32_t>(gpu::Kind::program) ? static_cast<gpu::Program*>(obj)
                                                                                    : nullptr;
  // The fragment shader from before the bind is kept so that upscale_program_changed is called
  // only when that stage really changed, not on each rebind of the same program.
  const shader_cache::ShaderInfo* const fragment = rc.guest.stage_shaders[1];
  for (int stage = 0; stage < kStages; ++stage) {
    if (r.stages & (1u << stage)) rc.guest.stage_shaders[stage] = program ? program->stages[stage] : nullptr;
  }
  if (rc.guest.stage_shaders[1] != fragment) upscale_program_changed();
  if (program && gpu::key_check_on()) {
    gpu::KeyStage stages[6];
    gpu::key_stages(program, stages);
    gpu::key_check_bind(gpu::key_identity(program), stages);
  }
  // Bit 0x20 is stage 5, compute. The text is kept for the trace and cleared when the program has
  // its compute shader, so a later dispatch is not blamed on an earlier program.
  if (rc.replay.tracing && (r.stages & 0x20)) {
    rc.replay.missing_compute_blocks = !program || program->stages[5] ? std::string() : program->missing_compute_blocks;
    if (!rc.replay.missing_compute_blocks.empty()) {
      logf(LogLevel::info, "nvn.trace", "bind program: compute block(s) %s not in the shader cache",
           rc.replay.missing_compute_blocks.c_str());
    }
  }
  return true;
}

// Writes the record's ranges into the bindings of its kind. The count is checked before anything
// changes, so a malformed record binds nothing.
bool bind_buffers(RenderContext& rc, const uint8_t* p, uint32_t length) {
  const auto r = load<gpu::rec::BindBuffers>(p);
  if (!fits(length, sizeof r, r.count, sizeof(gpu::rec::BufferRange))) return false;
  const uint8_t* entries = p + sizeof r;
  if (r.kind == 1) rc.replay.handle_serial += 1;
  for (uint32_t i = 0; i < r.count; ++i) {
    const auto e = load<gpu::rec::BufferRange>(entries + 16ull * i);
    // The sum is 64 bits wide: a first slot near the top of 32 bits stays out of range instead of
    // wrapping round to slot 0.
    const uint64_t slot = static_cast<uint64_t>(r.first) + i;
    BufferRange* to = nullptr;
    switch (r.kind) {
      case 0:
        if (slot < 16) to = &rc.guest.vertex_buffers[slot];
        break;
      case 1:
        if (r.stage < kStages && slot < 16) to = &rc.guest.uniform_buffers[r.stage][slot];
        break;
      case 2:
        if (r.stage < kStages && slot < 16) to = &rc.guest.storage_buffers[r.stage][slot];
        break;
      case 3:
        if (slot < 4) to = &rc.guest.xfb_buffers[slot];
        break;
      default:
        break;
    }
    // A slot or stage out of range, or an unknown kind, drops that entry only; the record still
    // counts as well formed and the list goes on.
    if (!to) continue;
    // Games bind the same vertex buffers before every draw: only a new
    // range is checked against pending results again.
    if (r.kind == 0 && (to->address != e.address || to->size != e.size)) rc.replay.out_vertex_clean_gen = 0;
    *to = {e.address, e.size};
  }
  return true;
}

// A vertex-buffer bind of the ranges bound already changes nothing a draw
// reads: games bind the same buffer before every draw.
[[gnu::always_inline]] inline bool binds_bound_vertex_buffers(const RenderContext& rc, const uint8_t* p,
                                                              uint32_t length) {
  const auto r = load<gpu::rec::BindBuffers>(p);
  // A malformed record answers false on purpose: the walk then runs bind_buffers, which finds the
  // fault and ends the list.
  if (r.kind != 0 || !fits(length, sizeof r, r.count, sizeof(gpu::rec::BufferRange))) return false;
  for (uint32_t i = 0; i < r.count; ++i) {
    const auto e = load<gpu::rec::BufferRange>(p + sizeof r + 16ull * i);
    const uint64_t slot = static_cast<uint64_t>(r.first) + i;
    // bind_buffers ignores these slots, so they cannot make a difference here either.
    if (slot >= 16) continue;
    const BufferRange& bound = rc.guest.vertex_buffers[slot];
    if (bound.address != e.address || bound.size != e.size) return false;
  }
  return true;
}

// The bind of textures a few records after `at` (the next draw's, mostly),
// as a gap from `at`; 0 when there is none.
size_t next_bind_gap(const uint8_t* at, const uint8_t* end) {
  constexpr size_t kHeader = sizeof(gpu::RecordHeader);
  const uint8_t* const from = at;
  for (int n = 0; n < 6; ++n) {
    if (end < at || static_cast<size_t>(end - at) < kHeader) return 0;
    const auto h = load<gpu::RecordHeader>(at);
    // A length shorter than the header would leave the walk on the same record, and one past the
    // end would read outside the list. This is only a look ahead, so it gives up quietly and
    // leaves the report to the main walk.
    if (h.length < kHeader || h.length > static_cast<size_t>(end - at)) return 0;
    if (h.op == static_cast<uint16_t>(gpu::Op::BindTextures)) return static_cast<size_t>(at - from);
    at += h.length;
  }
  return 0;
}

// The next bind of textures: its handle's table entry is loaded now, a draw
// ahead of its use. Draws repeat their records, so the last two gaps found
// (a draw with a uniform update among plain ones has a gap of its own) are
// tried before the records are walked; a stale gap costs only a wasted load.
void prefetch_next_bind(RenderContext& rc, const uint8_t* p, uint32_t length) {
  constexpr size_t kHeader = sizeof(gpu::RecordHeader), kBind = sizeof(gpu::rec::BindHandles);
  // p points at the payload, so going back one header and forward by the length lands on the
  // record that follows this one.
  const uint8_t* const after = p - kHeader + length;
  const uint8_t* const end = rc.replay.list_end;
  if (!end || end < after) return;
  const auto bind_at = [&](size_t gap) {
    // The 8 extra bytes are the first handle. Checking them against both the list's end and the
    // record's own length lets the load at the bottom read it without another test.
    if (gap == 0 || static_cast<size_t>(end - after) < gap + kHeader + kBind + 8) return false;
    const auto h = load<gpu::RecordHeader>(after + gap);
    return h.op == static_cast<uint16_t>(gpu::Op::BindTextures) && h.length >= kHeader + kBind + 8 &&
           h.length <= static_cast<size_t>(end - after) - gap;
  };
  // The newest gap comes first. With gaps of 40 and 72 and the next bind 72 bytes on, 40 fails,
  // moves to second place, and 72 takes the first. If both fail, the walk's result goes first and
  // the older of the two is forgotten. A walk that finds nothing stores 0, which bind_at refuses.
  size_t* const gaps = rc.replay.next_bind_gaps;
  size_t gap = gaps[0];
  if (!bind_at(gap)) {
    gap = gaps[1];
    gaps[1] = gaps[0];
    if (bind_at(gap)) {
      gaps[0] = gap;
    } else {
      gap = next_bind_gap(after, end);
      gaps[0] = gap;
      if (!bind_at(gap)) return;
    }
  }
  const uint8_t* const bind = after + gap + kHeader;
  if (load<gpu::rec::BindHandles>(bind).count != 0) prefetch_handle_entry(load<uint64_t>(bind + kBind));
}

// Texture and image handles share one record layout and differ only in their table and its size,
// so the choice is made at compile time.
template <bool kImages>
bool bind_handles(RenderContext& rc, const uint8_t* p, uint32_t length) {
  const auto r = load<gpu::rec::BindHandles>(p);
  if (!fits(length, sizeof r, r.count, 8)) return false;
  // The record itself is sound, so an unknown stage is ignored and the rest of the list still
  // runs.
  if (r.stage >= kStages) return true;
  constexpr uint64_t kSlots = kImages ? 16 : 64;
  uint64_t* to = kImages ? rc.guest.image_handles[r.stage] : rc.guest.texture_handles[r.stage];
  // Raised for each bind, including one that repeats the same handles.
  rc.replay.handle_serial += 1;
  for (uint32_t i = 0; i < r.count; ++i) {
    const uint64_t slot = static_cast<uint64_t>(r.first) + i;
    if (slot >= kSlots) continue;
    const uint64_t handle = load<uint64_t>(p + sizeof r + 8ull * i);
    to[slot] = handle;
    // The draw after the bind resolves it: its records are on their way.
    prefetch_handle(kImages ? handle & 0xfffff : handle);
  }
  if (!kImages) prefetch_next_bind(rc, p, length);
  return true;
}

// Replaces the whole set of attributes, so the count is taken from the record and not merged with
// the old one. More than 16 are cut off, but the record has to hold all the entries it claims.
bool bind_vertex_attribs(RenderContext& rc, const uint8_t* p, uint32_t length) {
  const auto r = load<gpu::rec::Count>(p);
  if (!fits(length, sizeof r, r.count, 4)) return false;
  rc.guest.vertex_attrib_count = r.count < 16 ? r.count : 16;
  for (uint32_t i = 0; i < rc.guest.vertex_attrib_count; ++i) {
    const auto info = gpu::decode(reinterpret_cast<const NVNvertexAttribState*>(p + sizeof r + 4ull * i));
    rc.guest.vertex_attribs[i] = {info.format, info.relative_offset, static_cast<int32_t>(info.stream_index)};
  }
  return true;
}

// As with the attributes, the record's count becomes the new count, cut at 16.
bool bind_vertex_streams(RenderContext& rc, const uint8_t* p, uint32_t length) {
  const auto r = load<gpu::rec::Count>(p);
  if (!fits(length, sizeof r, r.count, 8)) return false;
  rc.guest.vertex_stream_count = r.count < 16 ? r.count : 16;
  for (uint32_t i = 0; i < rc.guest.vertex_stream_count; ++i) {
    const auto info = gpu::decode(reinterpret_cast<const NVNvertexStreamState*>(p + sizeof r + 8ull * i));
    rc.guest.vertex_streams[i] = {info.stride, info.divisor};
  }
  return true;
}

// The object's kind is checked before the cast. An address of zero, or an object of another kind,
// empties the slot.
template <class Pool>
void set_pool(gpu::Ref<Pool>& slot, uint64_t address) {
  auto* obj = reinterpret_cast<gpu::Obj*>(address);
  Pool* pool = obj && obj->kind == static_cast<int32_t>(Pool::kKind) ? static_cast<Pool*>(obj) : nullptr;
  slot = gpu::Ref<Pool>::share(pool);
}

// SetViewports, SetScissors and SetDepthRanges: {first, count}, then the entries.
template <class T, size_t N>
bool set_ranges(const uint8_t* p, uint32_t length, T (&to)[16][N], uint32_t* count_field) {
  const auto r = load<gpu::rec::FirstCount>(p);
  constexpr uint64_t entry = sizeof(T) * N;
  if (!fits(length, sizeof r, r.count, entry)) return false;
  for (uint32_t i = 0; i < r.count; ++i) {
    const uint64_t slot = static_cast<uint64_t>(r.first) + i;
    // Slots only rise from here, so none of the remaining entries can be in range.
    if (slot >= 16) break;
    std::memcpy(to[slot], p + sizeof r + entry * i, entry);
  }
  // The count covers the highest slot set so far and is only raised here: setting 3 entries from
  // slot 2 makes it 5, and setting slot 0 alone afterwards leaves it at 5. Depth ranges pass null,
  // as they keep no count.
  if (count_field) {
    const uint64_t end = static_cast<uint64_t>(r.first) + r.count;
    const auto used = static_cast<uint32_t>(end < 16 ? end : 16);
    if (used > *count_field) *count_field = used;
  }
  return true;
}

// The face bits select which of the two entries are written, and a value of 3 sets both. A
// selector other than 0 or 1 means the write mask.
void set_stencil(RenderContext& rc, const uint8_t* p) {
  const auto r = load<gpu::rec::Stencil>(p);
  uint32_t* field = r.which == 0   ? rc.guest.stencil_ref
                    : r.which == 1 ? rc.guest.stencil_value_mask
                                   : rc.guest.stencil_write_mask;
  if (r.face & 1) field[0] = r.value;
  if (r.face & 2) field[1] = r.value;
}

// A short record carries a plain on or off value; one of 24 bytes or more compares two counters.
// The comparison is settled here, on the CPU, while the list is walked.
void set_render_enable(RenderContext& rc, const uint8_t* p, uint32_t length) {
  if (length < 24) {
    rc.guest.render_enable = load<gpu::rec::Value>(p).value != 0;
    return;
  }
  const auto r = load<gpu::rec::RenderEnableConditional>(p);
  uint64_t first = 0, second = 0;
  // When either counter's value cannot be had, or the mode is unknown, rendering stays on: drawing
  // something needless is preferred to losing it.
  if (!report_counter(r.counters, &first) || !report_counter(r.counters + 16, &second) || r.mode > 1) {
    rc.guest.render_enable = true;
    return;
  }
  // Mode 0 renders when the counters are equal, mode 1 when they differ. The second counter lies
  // 16 bytes after the first.
  rc.guest.render_enable = r.mode == 0 ? first == second : first != second;
}

// Gives null for address zero or an object of another kind, so callers can store the result
// without looking at the kind themselves.
gpu::Texture* texture_of(uint64_t address) {
  auto* obj = reinterpret_cast<gpu::Obj*>(address);
  return obj && obj->kind == static_cast<int32_t>(gpu::Kind::texture) ? static_cast<gpu::Texture*>(obj) : nullptr;
}

bool same_target(const gpu::Ref<gpu::Texture>& bound, bool bound_has_view, const gpu::TextureViewInfo& bound_view,
                 const gpu::rec::RenderTargetSlot& slot) {
  if (bound.get() != texture_of(slot.texture) || bound_has_view != (slot.has_view != 0)) return false;
  // Without a view on either side the view fields carry no meaning and must not make equal targets
  // look different.
  return !bound_has_view || same_view(bound_view, slot.view);
}

bool targets_unchanged(RenderContext& rc, const gpu::rec::RenderTargets& r) {
  // The bound count was cut at 8 when it was stored, so a record that names more cannot be
  // compared with it and counts as a change.
  if (r.count > 8 || r.count != rc.guest.color_count) return false;
  for (uint32_t i = 0; i < r.count; ++i) {
    if (!same_target(rc.guest.color_textures[i], rc.guest.color_has_view[i], rc.guest.color_views[i], r.colour[i]))
      return false;
  }
  return same_target(rc.guest.depth_texture, rc.guest.depth_has_view, rc.guest.depth_view, r.depth_stencil);
}

// Compares the record with what is still bound, so it has to run before set_render_targets stores
// the new targets; afterwards each record would look unchanged. Only with the exact setting on
// does an unchanged record leave the epoch alone.
void target_epoch(RenderContext& rc, const gpu::rec::RenderTargets& r) {
  if (epoch_exact_value(rc) && targets_unchanged(rc, r)) {
    split_count(kSplitSkippedTargets);
    return;
  }
  rc.replay.set_epoch += 1;
  split_count(kSplitEpoch);
  split_count(kSplitEpochTargets);
}

// All eight slots are rewritten, not only those the record uses, so that a texture bound beyond
// the new count does not stay referenced.
void set_render_targets(RenderContext& rc, const gpu::rec::RenderTargets& r) {
  rc.replay.targets_serial += 1;
  rc.guest.color_count = r.count < 8 ? r.count : 8;
  for (uint32_t slot = 0; slot < 8; ++slot) {
    const gpu::rec::RenderTargetSlot& e = r.colour[slot];
    gpu::Texture* texture = slot < rc.guest.color_count ? texture_of(e.texture) : nullptr;
    rc.guest.color_textures[slot] = gpu::Ref<gpu::Texture>::share(texture);
    if (slot >= rc.guest.color_count) {
      rc.guest.color_has_view[slot] = false;
      rc.guest.color_levels[slot] = rc.guest.color_base_layers[slot] = rc.guest.color_layer_counts[slot] = 0;
      continue;
    }
    rc.guest.color_views[slot] = e.view;
    rc.guest.color_has_view[slot] = e.has_view != 0;
    const bool view = e.has_view != 0;
    // Without a view that sets levels, rendering goes to level 0.
    rc.guest.color_levels[slot] = view && e.view.levels_set ? static_cast<uint32_t>(e.view.base_level) : 0;
    if (view && e.view.layers_set) {
      rc.guest.color_base_layers[slot] = static_cast<uint32_t>(e.view.first_layer);
      rc.guest.color_layer_counts[slot] = static_cast<uint32_t>(e.view.layer_count);
    } else {
      rc.guest.color_base_layers[slot] = 0;
      // Without a view that sets layers, the target is the whole texture from layer 0.
      rc.guest.color_layer_counts[slot] = texture ? texture->layers : 0;
    }
  }
  rc.guest.depth_texture = gpu::Ref<gpu::Texture>::share(texture_of(r.depth_stencil.texture));
  rc.guest.depth_view = r.depth_stencil.view;
  rc.guest.depth_has_view = r.depth_stencil.has_view != 0;
}

P_DrawIndirect decode_indirect(const gpu::rec::DrawIndirect& r) {
  P_DrawIndirect d;
  d.mode = r.primitive;
  d.index_type = r.index_type;
  d.multi = r.count_form;
  d.max_draws = r.max_draws;
  d.stride = r.stride;
  d.index_address = r.index_buffer;
  d.argument_address = r.indirect_buffer;
  d.count_address = r.count_buffer;
  return d;
}

// The ranges an indirect draw reads: its argument records, its count and
// the indices they reach.
void indirect_reads_first(const P_DrawIndirect& d) {
  // A negative index type marks a draw without indices.
  const bool indexed = d.index_type >= 0;
  // These are the sizes of Vulkan's indirect commands: five 32-bit words with indices, four
  // without. They also serve as the stride when the record gives none.
  const uint64_t tight = indexed ? 20 : 16;
  const uint64_t stride = d.stride ? d.stride : tight;
  const bool counted = d.multi != 0 && d.count_address != 0;
  // The count is still on the GPU, so the largest number of draws is assumed. An indexed draw of
  // up to 10 with no stride reads 20 + 9 * 20 = 200 bytes. Without a count buffer one record is
  // covered.
  const uint64_t n = counted ? std::max(d.max_draws, 1u) - 1 : 0;
  out_draw_read(d.argument_address, tight + n * stride, true, kWhyIndirect);
  if (counted) out_draw_read(d.count_address, 4, true, kWhyIndirect);
  // The index range is only an estimate of what the arguments reach, and any overlap with it lands
  // instead of being served.
  if (indexed) compute_out_guard(d.index_address, indirect_index_span(d), kWhyIndirect);
}

// Compute results still to be copied back land before an op reads or
// overwrites them. Copied back lazily, each op lands only the ranges it
// touches, so draws keep their pass; copied back eagerly, everything lands
// before any op that is not compute, a barrier or a debug label.
// gpu_written_first past its checks, with results pending: every op but
// the plain draw copied back lazily.
void gpu_written_first_op(RenderContext& rc, uint16_t op, const uint8_t* p, bool lazy) {
  const auto o = static_cast<gpu::Op>(op);
  // Compute ops may follow each other without landing, a barrier or debug label reads nothing, and
  // a called list has each of its own records checked when it runs.
  if (!lazy) {
    if (o == gpu::Op::Dispatch || o == gpu::Op::DispatchIndirect || o == gpu::Op::Barrier || o == gpu::Op::CallCommands ||
        o == gpu::Op::PushDebugGroup || o == gpu::Op::PopDebugGroup)
      return;
    flush_compute_out(kWhyOther);
    return;
  }
  switch (o) {
    case gpu::Op::DrawElements: {
      const auto r = load<gpu::rec::DrawElements>(p);
      const uint32_t size = gpu::index_size_bytes(static_cast<int>(r.index_type));
      out_draw_bindings();
      // An unknown index type is taken as the widest, 4 bytes per index, so the range is not
      // judged too short.
      out_draw_read(r.index_buffer, uint64_t{static_cast<uint32_t>(r.count)} * (size ? size : 4), true, kWhyDrawRead);
      // Tells the draw code that its reads are dealt with. It holds for this record alone: the
      // walk clears it after the executor.
      rc.replay.draw_reads_landed = true;
      return;
    }
    case gpu::Op::DrawIndirect:
      out_draw_bindings();
      indirect_reads_first(decode_indirect(load<gpu::rec::DrawIndirect>(p)));
      rc.replay.draw_reads_landed = true;
      return;
    case gpu::Op::ClearBuffer: {
      const auto r = load<gpu::rec::ClearBuffer>(p);
      compute_out_guard(r.address, r.size, kWhyBufferWrite);
      return;
    }
    case gpu::Op::UpdateUniformBuffer: {
      const auto r = load<gpu::rec::UpdateUniformBuffer>(p);
      compute_out_guard(r.address + r.offset, r.data_size, kWhyBufferWrite);
      return;
    }
    case gpu::Op::ReportCounter:
    case gpu::Op::ReportValue:
      // Both records begin with the address they write to, so one layout reads either.
      compute_out_guard(load<gpu::rec::ValueAddress>(p).address, 32, kWhyBufferWrite);
      return;
    case gpu::Op::SignalEvent: {
      auto* obj = reinterpret_cast<gpu::Obj*>(load<gpu::rec::SignalEvent>(p).event);
      // The record gives an object, not an address. What is not an event has no memory to guard,
      // and an event's 4 bytes are found through its pool and offset.
      if (!obj || obj->kind != static_cast<int32_t>(gpu::Kind::event)) return;
      const auto* e = static_cast<const gpu::Event*>(obj);
      const gpu::MemoryPool* pool = e->pool.get();
      if (pool && pool->storage) compute_out_guard(pool->gpu_address + e->offset, 4, kWhyEvent);
      return;
    }
    case gpu::Op::CopyBufferToBuffer: {
      const auto r = load<gpu::rec::CopyBufferToBuffer>(p);
      // The source may be read from a held result. The destination must land, or the old result
      // would later be copied over the new bytes.
      out_draw_read(r.src, r.size, true, kWhyBufferRead);
      compute_out_guard(r.dst, r.size, kWhyBufferWrite);
      return;
    }
    case gpu::Op::DrawXfb:
      // This record gives no range that could be checked on its own, so everything pending lands.
      flush_compute_out(kWhyIndirect);
      return;
    case gpu::Op::BeginXfb:
    case gpu::Op::EndXfb:
    case gpu::Op::PauseXfb:
    case gpu::Op::ResumeXfb:
      flush_compute_out(kWhyOther);
      return;
    default:
      // Known ops end up here when they touch no pending range or see to it in their own executor,
      // as the buffer and texture copies do. Of an opcode outside the table nothing is known, so
      // everything lands.
      if (op >= gpu::kOpCount) flush_compute_out(kWhyOther);
      return;
  }
}

// A state record touches no memory: the walk asks this only of work
// records and of the two state records that move the pass, which wait for
// results copied back eagerly. Inline up to the plain draw, the op most
// lists are made of.
[[gnu::always_inline]] inline void gpu_written_first(RenderContext& rc, uint16_t op, const uint8_t* p) {
  // The common case first: with nothing pending, a work record pays for this one test.
  if (!gpu::out_any()) return;
  const bool lazy = gpu::out_lazy();
  if (lazy && op == static_cast<uint16_t>(gpu::Op::DrawArrays)) {
    out_draw_bindings();
    rc.replay.draw_reads_landed = true;
    return;
  }
  gpu_written_first_op(rc, op, p, lazy);
}

// View and region are copied only when the record says they are there; otherwise the plan falls
// back to level 0 and the whole level. The strides become signed, and the plan takes any value
// below 1 as tightly packed.
P_CopyBufTex decode_copy(const gpu::rec::BufferTextureCopy& r) {
  P_CopyBufTex p;
  p.buffer = r.buffer;
  p.texture = texture_of(r.texture.texture);
  p.has_view = r.texture.has_view != 0;
  if (p.has_view) p.view = r.texture.view;
  p.has_region = r.texture.has_region != 0;
  if (p.has_region) {
    p.region.x = r.texture.region.x;
    p.region.y = r.texture.region.y;
    p.region.z = r.texture.region.z;
    p.region.width = static_cast<uint32_t>(r.texture.region.width);
    p.region.height = static_cast<uint32_t>(r.texture.region.height);
    p.region.depth = static_cast<uint32_t>(r.texture.region.depth);
  }
  p.row_stride = static_cast<int64_t>(r.row_stride);
  p.image_stride = static_cast<int64_t>(r.image_stride);
  return p;
}

// The executors, one per opcode row (nvn/gpu/cmd_ops.h). One that
// answers false found the record malformed.

bool run_nothing(RenderContext&, const uint8_t*, uint32_t, int) { return true; }
bool run_bind_program(RenderContext& rc, const uint8_t* p, uint32_t, int) { return bind_program(rc, p); }
bool run_bind_buffers(RenderContext& rc, const uint8_t* p, uint32_t length, int) { return bind_buffers(rc, p, length); }
bool run_bind_textures(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return bind_handles<false>(rc, p, length);
}
bool run_bind_images(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return bind_handles<true>(rc, p, length);
}
bool run_bind_vertex_attribs(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return bind_vertex_attribs(rc, p, length);
}
bool run_bind_vertex_streams(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return bind_vertex_streams(rc, p, length);
}

bool run_bind_blend(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const gpu::BlendStateInfo info = gpu::decode(reinterpret_cast<const NVNblendState*>(p));
  // A target index beyond the eight slots is ignored without ending the list.
  if (info.blend_target < 8) rc.guest.blend[info.blend_target] = info;
  return true;
}

bool run_bind_color(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.color_state = gpu::decode(reinterpret_cast<const NVNcolorState*>(p));
  return true;
}

bool run_bind_channel_mask(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.channel_masks = gpu::decode(reinterpret_cast<const NVNchannelMaskState*>(p));
  return true;
}

bool run_bind_depth_stencil(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.depth_stencil = gpu::decode(reinterpret_cast<const NVNdepthStencilState*>(p));
  return true;
}

bool run_bind_polygon(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.polygon = gpu::decode(reinterpret_cast<const NVNpolygonState*>(p));
  return true;
}

bool run_bind_multisample(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.multisample = gpu::decode(reinterpret_cast<const NVNmultisampleState*>(p));
  return true;
}

bool run_set_texture_pool(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  set_pool(rc.guest.texture_pool, load<uint64_t>(p));
  return true;
}

bool run_set_sampler_pool(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  set_pool(rc.guest.sampler_pool, load<uint64_t>(p));
  return true;
}

bool run_set_viewports(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return set_ranges(p, length, rc.guest.viewports, &rc.guest.viewport_count);
}

bool run_set_scissors(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return set_ranges(p, length, rc.guest.scissors, &rc.guest.scissor_count);
}

bool run_set_depth_ranges(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  return set_ranges(p, length, rc.guest.depth_ranges, nullptr);
}

bool run_set_depth_bounds(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::DepthBounds>(p);
  rc.guest.depth_bounds = r.enable != 0;
  rc.guest.depth_bounds_min = r.minimum;
  rc.guest.depth_bounds_max = r.maximum;
  return true;
}

bool run_set_stencil(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  set_stencil(rc, p);
  return true;
}

bool run_set_blend_color(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  // The size comes from the destination. Fixed-size payloads like this one are not checked here:
  // the walk has compared the record with its row's minimum length before calling an executor.
  std::memcpy(rc.guest.blend_color, p, sizeof rc.guest.blend_color);
  return true;
}

bool run_set_point_size(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.point_size = load<float>(p);
  return true;
}

bool run_set_line_width(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.line_width = load<float>(p);
  return true;
}

bool run_set_polygon_offset(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  std::memcpy(rc.guest.polygon_offset, p, sizeof rc.guest.polygon_offset);
  return true;
}

bool run_set_alpha_ref(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.alpha_ref = load<float>(p);
  return true;
}

bool run_set_sample_mask(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.sample_mask = load<uint32_t>(p);
  return true;
}

bool run_set_rasterizer_discard(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.rasterizer_discard = load<uint32_t>(p) != 0;
  return true;
}

bool run_set_depth_clamp(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.depth_clamp = load<uint32_t>(p) != 0;
  return true;
}

bool run_set_primitive_restart(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::PrimitiveRestart>(p);
  rc.guest.primitive_restart = r.enable != 0;
  rc.guest.primitive_restart_index = r.index;
  return true;
}

bool run_set_patch_size(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  rc.guest.patch_size = load<uint32_t>(p);
  return true;
}

bool run_set_tess_levels(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  // The first word selects the inner or outer levels and the values follow it, hence the offset of
  // 4.
  const uint32_t which = load<uint32_t>(p);
  if (which == 0)
    std::memcpy(rc.guest.tess_inner, p + 4, sizeof rc.guest.tess_inner);
  else
    std::memcpy(rc.guest.tess_outer, p + 4, sizeof rc.guest.tess_outer);
  return true;
}

bool run_set_render_enable(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  set_render_enable(rc, p, length);
  return true;
}

bool run_set_render_targets(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  set_render_targets(rc, load<gpu::rec::RenderTargets>(p));
  return true;
}

bool run_clear_color(RenderContext&, const uint8_t* p, uint32_t length, int) {
  do_clear_color(p, length);
  return true;
}

bool run_clear_depth_stencil(RenderContext&, const uint8_t* p, uint32_t length, int) {
  do_clear_depth_stencil(p, length);
  return true;
}

bool run_draw_texture(RenderContext&, const uint8_t*, uint32_t, int) {
  // The op is noted and skipped. Answering true keeps the rest of the list running, where false
  // would end it.
  gpu::note_unsupported("DrawTexture");
  return true;
}

bool run_wait_event(RenderContext&, const uint8_t*, uint32_t, int) {
  gpu::note_unsupported("GPU-side WaitEvent");
  return true;
}

bool run_resolve_depth(RenderContext&, const uint8_t*, uint32_t, int) {
  gpu::note_unsupported("ResolveDepthBuffer");
  return true;
}

bool run_call_commands(RenderContext& rc, const uint8_t* p, uint32_t length, int depth) {
  const auto r = load<gpu::rec::Count>(p);
  if (!fits(length, sizeof r, r.count, 8)) return false;
  for (uint32_t i = 0; i < r.count; ++i) {
    // The reference is held in a local for the length of the nested run, while the walk keeps raw
    // pointers into that list's records.
    const gpu::Ref<gpu::CmdList> nested = gpu::handle_lookup(load<uint64_t>(p + sizeof r + 8ull * i));
    if (!nested) {
      log_once("missing-handle", "CallCommands of an unknown handle skipped");
      continue;
    }
    // A malformed record in the called list ends only that list, as run_list reports nothing back;
    // the caller goes on with its next handle.
    run_list(rc, *nested, depth + 1);
  }
  return true;
}

bool run_copy_buffer_to_texture(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_copy_buffer_texture(decode_copy(load<gpu::rec::BufferTextureCopy>(p)), true);
  return true;
}

bool run_copy_texture_to_buffer(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_copy_buffer_texture(decode_copy(load<gpu::rec::BufferTextureCopy>(p)), false);
  return true;
}

bool run_update_uniform_buffer(RenderContext&, const uint8_t* p, uint32_t length, int) {
  const auto r = load<gpu::rec::UpdateUniformBuffer>(p);
  // The size is bounded first: it keeps the sum in the fit check from wrapping and makes the cast
  // to 32 bits below exact.
  if (r.data_size > UINT32_MAX || !fits(length, sizeof r, r.data_size, 1)) return false;
  do_update_uniform_buffer(r.address + r.offset, p + sizeof r, static_cast<uint32_t>(r.data_size));
  return true;
}

bool run_clear_texture(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_clear_texture(p);
  return true;
}

bool run_clear_buffer(RenderContext&, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::ClearBuffer>(p);
  do_clear_buffer(r.address, r.size, r.value);
  return true;
}

bool run_copy_buffer_to_buffer(RenderContext&, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::CopyBufferToBuffer>(p);
  do_copy_buffer(r.src, r.dst, r.size);
  return true;
}

bool run_copy_texture(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_copy_texture(p);
  return true;
}

bool run_downsample(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_downsample(p);
  return true;
}

bool run_dispatch(RenderContext&, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::Dispatch>(p);
  // An argument address of 0 marks a direct dispatch; the indirect form passes zero group counts
  // and the address.
  do_dispatch(r.x, r.y, r.z, 0);
  return true;
}

bool run_dispatch_indirect(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_dispatch(0, 0, 0, load<gpu::rec::Address>(p).address);
  return true;
}

bool run_draw_arrays(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::DrawArrays>(p);
  // Read before the draw, since do_draw_arrays may raise it; after_draw needs the old value to see
  // whether this draw was traced.
  const uint32_t traced = rc.replay.trace_draw_index;
  do_draw_arrays(r.primitive, static_cast<uint32_t>(r.first), static_cast<uint32_t>(r.count),
                 static_cast<uint32_t>(r.base_instance), static_cast<uint32_t>(r.instance_count));
  after_draw(rc, traced);
  return true;
}

bool run_draw_elements(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::DrawElements>(p);
  const uint32_t traced = rc.replay.trace_draw_index;
  do_draw_elements(r.primitive, r.index_type, static_cast<uint32_t>(r.count), static_cast<uint32_t>(r.instance_count),
                   r.base_vertex, static_cast<uint32_t>(r.base_instance), r.index_buffer);
  after_draw(rc, traced);
  return true;
}

bool run_draw_indirect(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const uint32_t traced = rc.replay.trace_draw_index;
  do_draw_indirect(decode_indirect(load<gpu::rec::DrawIndirect>(p)));
  after_draw(rc, traced);
  return true;
}

bool run_draw_xfb(RenderContext& rc, const uint8_t* p, uint32_t, int) {
  const auto r = load<gpu::rec::DrawXfb>(p);
  const uint32_t traced = rc.replay.trace_draw_index;
  do_draw_xfb(r.primitive, r.buffer);
  after_draw(rc, traced);
  return true;
}

bool run_report_counter(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_report_counter(p);
  return true;
}

bool run_report_value(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_report_value(p);
  return true;
}

bool run_reset_counter(RenderContext& rc, const uint8_t* p, uint32_t length, int) {
  // The second argument is the start of the next record and the third the end of the list, which
  // together bound any look ahead at the records that follow.
  do_reset_counter(p, p - sizeof(gpu::RecordHeader) + length, rc.replay.list_end);
  return true;
}

bool run_barrier(RenderContext&, const uint8_t*, uint32_t, int) {
  do_barrier();
  return true;
}

bool run_fence_sync(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_fence_sync(p);
  return true;
}

bool run_signal_event(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_signal_event(p);
  return true;
}

// Begin, End, Pause and Resume tell themselves apart by the opcode in the
// record's header.
bool run_xfb_section(RenderContext&, const uint8_t* p, uint32_t, int) {
  do_xfb_section(load<gpu::RecordHeader>(p - sizeof(gpu::RecordHeader)).op, p);
  return true;
}

bool run_push_debug_group(RenderContext&, const uint8_t* p, uint32_t length, int) {
  do_push_debug_group(p, length);
  return true;
}

bool run_pop_debug_group(RenderContext&, const uint8_t*, uint32_t, int) {
  do_pop_debug_group();
  return true;
}

#define ZOLT_NVN_OP_RUN(name, fixed, dirty, kind, run) &run,
// Built from the same op table as the rows, one executor per opcode and in the table's order, so
// an opcode indexes both. An executor must have the common signature even if it uses few of its
// arguments.
constexpr OpExecutor kExecutors[gpu::kOpCount] = {ZOLT_NVN_OPS(ZOLT_NVN_OP_RUN)};
#undef ZOLT_NVN_OP_RUN

void malformed(const gpu::CmdList& list, size_t offset) {
  log_once("malformed", strf("command list record at byte %zu of %zu is malformed: the rest of the list is skipped",
                             offset, list.records.size()));
}

// What a state record changes for the draws, before its executor runs;
// false when the executor would change nothing.
[[gnu::always_inline]] inline bool state_first(RenderContext& rc, uint16_t op, const uint8_t* payload, uint32_t length) {
  // The row's bits serve for all ops but BindBuffers, whose effect depends on the kind of buffer
  // and, for vertex buffers, on whether the ranges differ from the bound ones.
  uint32_t bits = gpu::kOps[op].dirty;
  bool changes = true;
  if (op == static_cast<uint16_t>(gpu::Op::BindBuffers)) {
    // The record's first word is its kind, and 0 means vertex buffers.
    if (load<uint32_t>(payload) != 0) {
      bits = 0x02;
    } else if (binds_bound_vertex_buffers(rc, payload, length)) {
      bits = 0;
      changes = false;
    } else {
      bits = 0x04;
    }
  }
  // New buffer bindings or shaders are checked against pending results
  // again; texture handles and pools name no buffer.
  if ((bits & 0x02) &&
      (op == static_cast<uint16_t>(gpu::Op::BindBuffers) || op == static_cast<uint16_t>(gpu::Op::BindProgram)))
    rc.replay.out_sets_clean_gen = 0;
  rc.replay.draw_dirty |= bits;
  // The comparison needs the old targets, so it is made here, ahead of the executor that replaces
  // them.
  if (op == static_cast<uint16_t>(gpu::Op::SetRenderTargets)) target_epoch(rc, load<gpu::rec::RenderTargets>(payload));
  if (op == static_cast<uint16_t>(gpu::Op::SetRenderEnable) || op == static_cast<uint16_t>(gpu::Op::SetRenderTargets))
    gpu_written_first(rc, op, payload);
  return changes;
}

// Stands in for RpOpScope in the walk that times nothing: not even its
// flag is kept.
struct UntimedOp {
  UntimedOp(bool, uint16_t) {}
  void handler_starts() {}
};

// The walk, built once with each record timed and once without: every
// record pays for the loop, and the timing's checks were a good part of it.
template <bool kTimed>
void run_records(RenderContext& rc, const gpu::CmdList& list, int depth) {
  using Scope = std::conditional_t<kTimed, RpOpScope, UntimedOp>;
  // These are raw pointers into the list's storage, so the records must not change while the walk
  // runs.
  const uint8_t* const end = list.records.data() + list.records.size();
  for (const uint8_t* at = list.records.data();;) {
    const auto left = static_cast<size_t>(end - at);
    const auto offset = [&] { return static_cast<size_t>(at - list.records.data()); };
    if (left < sizeof(gpu::RecordHeader)) [[unlikely]] {
      // Ending exactly on the last byte is the normal way out; a few bytes too short for a header
      // mean the stream is broken.
      if (left != 0) malformed(list, offset());
      return;
    }
    const auto h = load<gpu::RecordHeader>(at);
    const uint8_t* payload = at + sizeof(gpu::RecordHeader);
    bool ok = true;
    if (h.op >= gpu::kOpCount) [[unlikely]] {
      // With no row to give a minimum, only the header's size and the bytes left bound the record.
      // That is enough to step over it and continue.
      if (h.length < sizeof(gpu::RecordHeader) || h.length > left) return malformed(list, offset());
      Scope scope(true, h.op);
      gpu_written_first(rc, h.op, payload);
      scope.handler_starts();
      rc.replay.repeat.valid = false;
      gpu::note_unsupported(gpu::op_name(static_cast<gpu::Op>(h.op)));
    } else {
      const gpu::OpRow& row = gpu::kOps[h.op];
      // The minimum covers the fixed payload, which lets executors load it without checks; only
      // variable counts are left for them to test. A length past the end would send the walk
      // outside the list.
      if (h.length < row.min_length || h.length > left) return malformed(list, offset());
      Scope scope(true, h.op);
      if (row.kind == gpu::OpKind::state) {
        const bool changes = state_first(rc, h.op, payload, h.length);
        scope.handler_starts();
        // A bind that changes nothing skips its executor and also leaves the noted draw
        // repeatable, so repeated vertex binds between equal draws cost little.
        if (changes) {
          // New texture handles alone leave a noted draw repeatable.
          if (h.op == static_cast<uint16_t>(gpu::Op::BindTextures))
            rc.replay.repeat.rebound = true;
          else
            rc.replay.repeat.valid = false;
          ok = kExecutors[h.op](rc, payload, h.length, depth);
        }
      } else {
        // Pending results have to land before the executor records commands that read or overwrite
        // the same memory.
        gpu_written_first(rc, h.op, payload);
        scope.handler_starts();
        ok = kExecutors[h.op](rc, payload, h.length, depth);
        // A draw notes what the next may repeat; any other work may change it.
        if (h.op != static_cast<uint16_t>(gpu::Op::DrawArrays) && h.op != static_cast<uint16_t>(gpu::Op::DrawElements))
          rc.replay.repeat.valid = false;
      }
    }
    // Cleared after each record, so that no later draw takes its own reads as already landed.
    rc.replay.draw_reads_landed = false;
    if (!ok) return malformed(list, offset());
    at += h.length;
  }
}

}  // namespace

// For callers that hold an opcode of their own; one outside the table gives null and must be
// tested for.
OpExecutor op_executor(uint16_t op) { return op < gpu::kOpCount ? kExecutors[op] : nullptr; }

// Looks for a counter's value as the replay knows it, then in guest memory. False means there is
// no value, and out is not to be used.
bool report_counter(uint64_t address, uint64_t* out) {
  RenderContext& rc = render_context();
  const auto it = rc.replay.counter_values.find(address);
  if (it != rc.replay.counter_values.end()) {
    // All ones marks a counter that is known but has no value yet. Guest memory is not tried then,
    // as it may hold an older report.
    if (it->second == ~0ull) return false;
    *out = it->second;
    return true;
  }
  const gpu::PoolHit hit = gpu::pool_lookup(address);
  // The size is tested before 8 is taken from it, so a tiny pool cannot wrap the limit; the offset
  // then has to leave room for all 8 bytes.
  if (!hit.pool || !hit.pool->storage || (hit.pool->flags & 1) || hit.pool->size < 8 ||
      hit.offset > hit.pool->size - 8)
    return false;
  std::memcpy(out, reinterpret_cast<const uint8_t*>(hit.pool->storage) + hit.offset, 8);
  return true;
}

// Runs one list at the given nesting depth and picks the timed or untimed walk once, up front, for
// all its records.
void run_list(RenderContext& rc, const gpu::CmdList& list, int depth) {
  if (depth > kMaxDepth) {
    log_once("depth", "CallCommands nesting too deep");
    return;
  }
  if (gpu::Counters* c = gpu::counters_if()) c->lists.fetch_add(1, std::memory_order_relaxed);
  const bool profiling = ft::on() && rc.replay.rp_window_start != 0;

  // Puts the caller's list end back when this run is over. prefetch_next_bind and the counter
  // reset read list_end, and after a nested list they would otherwise measure the outer records
  // against the inner list's end. The old value is saved before the next statement replaces it.
  struct EndScope {
    ReplayState& replay;
    const uint8_t* saved;
    ~EndScope() { replay.list_end = saved; }
  } end_scope{rc.replay, rc.replay.list_end};
  rc.replay.list_end = list.records.data() + list.records.size();
  if (profiling)
    run_records<true>(rc, list, depth);
  else
    run_records<false>(rc, list, depth);
}

}  // namespace zolt::nvn::replay
