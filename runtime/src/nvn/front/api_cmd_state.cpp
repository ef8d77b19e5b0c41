// The state commands: every one either appends one record to the list the
// buffer records or, for the few the back end has no use for, does nothing.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "nvn/front/objects.h"
#include "nvn/gpu/api_state.h"
#include "nvn/front/cmd_emit.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/front/cmd_state.h"
#include "nvn/front/api_program.h"
#include "nvn/front/families.h"
#include "nvn/front/nvn_types.h"
#include "nvn/front/pipeline_seam.h"
#include "nvn/gpu/program.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/front/thunk.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::front {
namespace {
// An observer installed at start; the game's threads call it.
std::atomic<detail::NoteBound> g_note_bound{nullptr};
}  // namespace

namespace detail {
// The release store pairs with the acquire load in note_bound, so a game thread that sees the new
// pointer also sees whatever was written before it was installed. Storing null brings back the
// default route to the texture registry.
void set_note_bound_for_test(NoteBound fn) { g_note_bound.store(fn, std::memory_order_release); }
}  // namespace detail

namespace {
// Reports freshly bound texture handles to one listener: the installed observer if there is one,
// otherwise the registry, never both. The pointer is loaded once into fn, so a change made by
// another thread between the test and the call cannot turn it into null.
void note_bound(TexturePool* pool, const uint64_t* handles, int count) {
  if (auto fn = g_note_bound.load(std::memory_order_acquire)) {
    fn(pool, handles, count);
  } else {
    texture::textures_note_bound(pool, handles, count);
  }
}
}  // namespace
}  // namespace zolt::nvn::front

namespace zolt::nvn::front {
namespace {

using gpu::CmdList;
using front::CommandBuffer;
using gpu::Obj;
using gpu::Op;
namespace rec = gpu::rec;

// Turns the game's handle into the host object. A null result means there is nothing to record
// into, so the helpers and entry points that use it test for it and drop the command silently.
CommandBuffer* buffer_of(const NVNcommandBuffer* cmd) { return gpu::live<CommandBuffer>(cmd); }

// Keeps the low 8 bits of a flag argument and discards the rest: 0x101 becomes 1, 0x100 becomes 0
// and -1 becomes 255. The result is not reduced to 0 or 1, so a reader should test for non-zero.
uint32_t low_byte(int32_t v) { return static_cast<uint32_t>(v) & 0xff; }

// Snapshots one of the game's packed state objects into a fixed-size record, so the game may
// change or reuse its object as soon as the call returns. The caller must keep bytes within the
// capacity of a.bytes; the Bind entry points pass the size of the state type itself.
void packed(NVNcommandBuffer* cmd, Op op, const void* state, uint32_t bytes) {
  if (!state) return;
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  // The braces zero the whole payload, so the bytes beyond the copied size are zeros rather than
  // leftover stack contents. The copied member says how many of them came from the game.
  rec::PackedState a{};
  std::memcpy(a.bytes, state, bytes);
  a.copied = bytes;
  front::emit_a(b, op, a);
}

// A record of payload A alone.
template <class Payload>
void plain(NVNcommandBuffer* cmd, Op op, const Payload& a) {
  if (CommandBuffer* b = buffer_of(cmd)) front::emit_a(b, op, a);
}

// Records a fixed payload followed by a variable array, where bytes is the array's total size and
// not its element count. Some callers pass the address of a local or of a parameter, so emit must
// have finished with the array when it returns.
template <class Payload>
void with_array(NVNcommandBuffer* cmd, Op op, const Payload& a, const void* array, uint64_t bytes) {
  if (CommandBuffer* b = buffer_of(cmd)) front::emit(b, op, &a, sizeof a, array, bytes);
}

// Common path for the four buffer families, told apart by kind: 0 vertex, 1 uniform, 2 storage, 3
// transform feedback. The replay has to use the same numbering. The count is tested while still
// signed, because a negative one would become a huge unsigned count after the casts.
void buffers(NVNcommandBuffer* cmd, uint32_t kind, int32_t stage, int32_t first, int32_t count, const void* ranges) {
  if (count < 1 || !ranges) return;
  const rec::BindBuffers a{kind, static_cast<uint32_t>(stage), static_cast<uint32_t>(first), static_cast<uint32_t>(count)};
  // The count is widened to 64 bits before the multiplication, so the product cannot wrap at 32
  // bits.
  with_array(cmd, gpu::Op::BindBuffers, a, ranges, static_cast<uint64_t>(count) * sizeof(rec::BufferRange));
}

// Wraps a single address and size in a range on the stack and sends it through buffers with a
// count of 1. Single and plural binds thus leave records of the same shape, and the replay needs
// no separate case.
void one_buffer(NVNcommandBuffer* cmd, uint32_t kind, int32_t stage, int32_t index, int64_t address, int64_t size) {
  const rec::BufferRange r{static_cast<uint64_t>(address), static_cast<uint64_t>(size)};
  buffers(cmd, kind, stage, index, 1, &r);
}

// Goes to emit directly instead of through with_array because it needs the trailing hook, which
// tells the texture side which handles were bound. A count below 1 or a null array leaves neither
// a record nor a report.
void textures(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count, const uint64_t* handles) {
  if (count < 1 || !handles) return;
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  const rec::BindHandles a{static_cast<uint32_t>(stage), static_cast<uint32_t>(first), static_cast<uint32_t>(count), 0};
  front::emit(b, gpu::Op::BindTextures, &a, sizeof a, handles, static_cast<uint64_t>(count) * 8, {},
           [&](CommandBuffer& buf, CmdList&) {
             // The pool is the one the SetTexturePool hook last stored in this command buffer, so
             // the game has to set a pool before binding for its handles to be reported. Without
             // one the bind is still recorded and only the report is skipped.
             if (buf.texture_pool) note_bound(buf.texture_pool, handles, count);
           });
}

// Uses the same head and the same 8 bytes per handle as textures, but has no hook: image handles
// are not passed to note_bound.
void images(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count, const uint64_t* handles) {
  if (count < 1 || !handles) return;
  const rec::BindHandles a{static_cast<uint32_t>(stage), static_cast<uint32_t>(first), static_cast<uint32_t>(count), 0};
  with_array(cmd, gpu::Op::BindImages, a, handles, static_cast<uint64_t>(count) * 8);
}

// Records an array of state objects. The byte count comes from the element type, so changing the
// size of State changes the record with it. The head holds a count and no first index, so these
// binds cannot address a range that starts in the middle.
template <class State>
void states(NVNcommandBuffer* cmd, Op op, int32_t count, const State* array) {
  if (count < 1 || !array) return;
  const rec::Count a{static_cast<uint32_t>(count), 0};
  with_array(cmd, op, a, array, static_cast<uint64_t>(count) * sizeof(State));
}

// Records count elements that start at slot first, with each giving the bytes per element. For
// example, first 2, count 3 and each 16 give a head of {2, 3} followed by 48 bytes.
void first_count(NVNcommandBuffer* cmd, Op op, int32_t first, int32_t count, const void* values, uint64_t each) {
  if (count < 1 || !values) return;
  const rec::FirstCount a{static_cast<uint32_t>(first), static_cast<uint32_t>(count)};
  with_array(cmd, op, a, values, static_cast<uint64_t>(count) * each);
}

// One op serves three settings, chosen by which: 0 is the reference value, 1 the value mask and 2
// the write mask, as the three setters below pass them. The face and the value keep their bit
// patterns.
void stencil(NVNcommandBuffer* cmd, uint32_t which, int32_t face, int32_t value) {
  plain(cmd, gpu::Op::SetStencil, rec::Stencil{which, static_cast<uint32_t>(face), static_cast<uint32_t>(value), 0});
}

// Carries one 32-bit word. Entry points whose argument is an on/off flag narrow it with low_byte
// first, while masks and sizes come through whole.
void value(NVNcommandBuffer* cmd, Op op, uint32_t v) { plain(cmd, op, rec::Value{v, 0}); }
void real(NVNcommandBuffer* cmd, Op op, float v) { plain(cmd, op, rec::Float{v, 0}); }

// Shares one record between the inner levels (which 0, two floats) and the outer levels (which 1,
// four floats). The payload starts zeroed, so the slots an inner call does not fill stay 0. The
// game's array must hold at least n values.
void tess(NVNcommandBuffer* cmd, uint32_t which, const float* levels, int n) {
  if (!levels) return;
  rec::TessLevels a{};
  a.which = which;
  std::copy(levels, levels + n, a.levels);
  plain(cmd, gpu::Op::SetTessLevels, a);
}

// A render-target slot: the texture's host object and, when given, the
// decoded view.
Obj* target_slot(rec::RenderTargetSlot& slot, const NVNtexture* texture, const NVNtextureView* view) {
  // A null or dead texture leaves address 0 in the slot and returns null, which the caller passes
  // on as an empty object. The view is looked at independently of that, so a slot can carry a view
  // without a texture.
  gpu::Texture* t = gpu::live<gpu::Texture>(texture);
  slot.texture = reinterpret_cast<uint64_t>(t);
  // With no view, has_view keeps the 0 from the zeroed record and slot.view stays all zeros. That
  // differs from the copy and clear commands, which fill in the identity view instead.
  if (view) {
    slot.view = decode(view);
    slot.has_view = 1;
  }
  return t;
}

}  // namespace

// The expression sizeof *s is never evaluated, so a null state is harmless here and is turned away
// inside packed. The other packed-state binds below rely on the same thing.
void nvnCommandBufferBindBlendState(NVNcommandBuffer* cmd, const NVNblendState* s) {
  packed(cmd, gpu::Op::BindBlend, s, sizeof *s);
}
void nvnCommandBufferBindChannelMaskState(NVNcommandBuffer* cmd, const NVNchannelMaskState* s) {
  packed(cmd, gpu::Op::BindChannelMask, s, sizeof *s);
}
void nvnCommandBufferBindColorState(NVNcommandBuffer* cmd, const NVNcolorState* s) {
  packed(cmd, gpu::Op::BindColor, s, sizeof *s);
}
void nvnCommandBufferBindMultisampleState(NVNcommandBuffer* cmd, const NVNmultisampleState* s) {
  packed(cmd, gpu::Op::BindMultisample, s, sizeof *s);
}
void nvnCommandBufferBindPolygonState(NVNcommandBuffer* cmd, const NVNpolygonState* s) {
  packed(cmd, gpu::Op::BindPolygon, s, sizeof *s);
}
void nvnCommandBufferBindDepthStencilState(NVNcommandBuffer* cmd, const NVNdepthStencilState* s) {
  packed(cmd, gpu::Op::BindDepthStencil, s, sizeof *s);
}
// A count of zero or a null array records nothing at all, so such a call leaves the attributes
// bound earlier in the list in force instead of clearing them.
void nvnCommandBufferBindVertexAttribState(NVNcommandBuffer* cmd, int32_t count, const NVNvertexAttribState* s) {
  states(cmd, gpu::Op::BindVertexAttribs, count, s);
}
void nvnCommandBufferBindVertexStreamState(NVNcommandBuffer* cmd, int32_t count, const NVNvertexStreamState* s) {
  states(cmd, gpu::Op::BindVertexStreams, count, s);
}

// The notices about the program come before the command buffer is looked up, so they happen even
// when cmd has no live buffer. A null or dead program skips the notices but is still recorded,
// with address 0.
void nvnCommandBufferBindProgram(NVNcommandBuffer* cmd, const NVNprogram* program, int32_t stage_bits) {
  gpu::Program* p = gpu::live<gpu::Program>(program);
  if (p) {
    // Even off recording: the pipeline side hears of each linked program once.
    front::program_retry_missing(p);
    // The order of the two tests matters. The exchange runs only once the program is linked, so a
    // bind made before linking does not use up the single notice. When two threads bind the same
    // program together, the exchange lets just one of them through. The acquire load makes the
    // linked results visible before stage_table reads them.
    if (p->linked.load(std::memory_order_acquire) && !p->first_bind_seen.exchange(1, std::memory_order_acq_rel)) {
      // This table lives on the stack for the length of the block, so tell_program_bound must not
      // hold on to its address.
      const shader_cache::ShaderInfo* table[gpu::kProgramSlots];
      p->stage_table(table);
      front::tell_program_bound(table);
    }
  }
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  // The record names the program only by its address as a number, so p is passed to emit_a in the
  // object list as well. A null p goes the same way.
  const rec::BindProgram a{reinterpret_cast<uint64_t>(p), static_cast<uint32_t>(stage_bits), 0};
  front::emit_a(b, gpu::Op::BindProgram, a, {p});
}

// Vertex buffers belong to no shader stage, so the stage word is a filler 0. The transform
// feedback binds do the same.
void nvnCommandBufferBindVertexBuffer(NVNcommandBuffer* cmd, int32_t index, int64_t address, int64_t size) {
  one_buffer(cmd, 0, 0, index, address, size);
}
void nvnCommandBufferBindVertexBuffers(NVNcommandBuffer* cmd, int32_t first, int32_t count, const void* ranges) {
  buffers(cmd, 0, 0, first, count, ranges);
}
void nvnCommandBufferBindUniformBuffer(NVNcommandBuffer* cmd, int32_t stage, int32_t index, int64_t address,
                                       int64_t size) {
  one_buffer(cmd, 1, stage, index, address, size);
}
void nvnCommandBufferBindUniformBuffers(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count,
                                        const void* ranges) {
  buffers(cmd, 1, stage, first, count, ranges);
}
void nvnCommandBufferBindStorageBuffer(NVNcommandBuffer* cmd, int32_t stage, int32_t index, int64_t address,
                                       int64_t size) {
  one_buffer(cmd, 2, stage, index, address, size);
}
void nvnCommandBufferBindStorageBuffers(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count,
                                        const void* ranges) {
  buffers(cmd, 2, stage, first, count, ranges);
}
void nvnCommandBufferBindTransformFeedbackBuffer(NVNcommandBuffer* cmd, int32_t index, int64_t address, int64_t size) {
  one_buffer(cmd, 3, 0, index, address, size);
}
void nvnCommandBufferBindTransformFeedbackBuffers(NVNcommandBuffer* cmd, int32_t first, int32_t count,
                                                  const void* ranges) {
  buffers(cmd, 3, 0, first, count, ranges);
}

// The handle is a by-value parameter, so its address is good only until this function returns;
// textures and the hook it passes to emit must be done with it by then.
void nvnCommandBufferBindTexture(NVNcommandBuffer* cmd, int32_t stage, int32_t index, uint64_t handle) {
  textures(cmd, stage, index, 1, &handle);
}
void nvnCommandBufferBindTextures(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count,
                                  const uint64_t* handles) {
  textures(cmd, stage, first, count, handles);
}
void nvnCommandBufferBindImage(NVNcommandBuffer* cmd, int32_t stage, int32_t index, uint64_t handle) {
  images(cmd, stage, index, 1, &handle);
}
void nvnCommandBufferBindImages(NVNcommandBuffer* cmd, int32_t stage, int32_t first, int32_t count,
                                const uint64_t* handles) {
  images(cmd, stage, first, count, handles);
}

// Besides recording the switch, this updates the pool that later texture binds on the same command
// buffer report against. A null or dead pool is recorded as 0 and clears that pointer, which stops
// the reports until another pool is set.
void nvnCommandBufferSetTexturePool(NVNcommandBuffer* cmd, const NVNtexturePool* pool) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  gpu::TexturePool* p = gpu::live<gpu::TexturePool>(pool);
  // The hook captures p by value and writes to the buffer it is handed, not to b. The stored
  // pointer is front-end bookkeeping; the replay takes its pool from the record.
  front::emit_a(b, gpu::Op::SetTexturePool, rec::Object{reinterpret_cast<uint64_t>(p)}, {p},
             [p](CommandBuffer& buf, CmdList&) { buf.texture_pool = p; });
}

// Needs no hook, unlike the texture pool, because none of the commands here look the current
// sampler pool up again while recording.
void nvnCommandBufferSetSamplerPool(NVNcommandBuffer* cmd, const NVNsamplerPool* pool) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  gpu::SamplerPool* p = gpu::live<gpu::SamplerPool>(pool);
  front::emit_a(b, gpu::Op::SetSamplerPool, rec::Object{reinterpret_cast<uint64_t>(p)}, {p});
}

// The integers are converted to floats so that the single form can share the record of
// SetViewports. A viewport of 0, 0, 1280, 720 becomes first 0, count 1 and 16 bytes of data.
// Floats hold whole numbers exactly up to 16777216, far beyond usual viewport sizes.
void nvnCommandBufferSetViewport(NVNcommandBuffer* cmd, int32_t x, int32_t y, int32_t w, int32_t h) {
  const float v[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
  first_count(cmd, gpu::Op::SetViewports, 0, 1, v, sizeof v);
}
void nvnCommandBufferSetViewports(NVNcommandBuffer* cmd, int32_t first, int32_t count, const float* values) {
  first_count(cmd, gpu::Op::SetViewports, first, count, values, 16);
}
// Scissors stay integers, unlike viewports. The element is 16 bytes in both cases, but the replay
// must read this one as int32 values.
void nvnCommandBufferSetScissor(NVNcommandBuffer* cmd, int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t v[4] = {x, y, w, h};
  first_count(cmd, gpu::Op::SetScissors, 0, 1, v, sizeof v);
}
void nvnCommandBufferSetScissors(NVNcommandBuffer* cmd, int32_t first, int32_t count, const int32_t* values) {
  first_count(cmd, gpu::Op::SetScissors, first, count, values, 16);
}
// One element is two floats, 8 bytes, which must agree with the stride given in the plural form.
// The two values are neither ordered nor clamped, so a reversed range with near above far is
// recorded as it is.
void nvnCommandBufferSetDepthRange(NVNcommandBuffer* cmd, float near, float far) {
  const float v[2] = {near, far};
  first_count(cmd, gpu::Op::SetDepthRanges, 0, 1, v, sizeof v);
}
void nvnCommandBufferSetDepthRanges(NVNcommandBuffer* cmd, int32_t first, int32_t count, const float* values) {
  first_count(cmd, gpu::Op::SetDepthRanges, first, count, values, 8);
}
// The bounds travel even when enable is 0, so the record always describes the complete setting and
// does not lean on an earlier one.
void nvnCommandBufferSetDepthBounds(NVNcommandBuffer* cmd, int32_t enable, float minimum, float maximum) {
  plain(cmd, gpu::Op::SetDepthBounds, rec::DepthBounds{low_byte(enable), minimum, maximum, 0});
}
void nvnCommandBufferSetStencilRef(NVNcommandBuffer* cmd, int32_t face, int32_t v) { stencil(cmd, 0, face, v); }
void nvnCommandBufferSetStencilValueMask(NVNcommandBuffer* cmd, int32_t face, int32_t v) { stencil(cmd, 1, face, v); }
void nvnCommandBufferSetStencilMask(NVNcommandBuffer* cmd, int32_t face, int32_t v) { stencil(cmd, 2, face, v); }
// The size comes from the record's own array, so the game's pointer must cover that many bytes.
void nvnCommandBufferSetBlendColor(NVNcommandBuffer* cmd, const float* rgba) {
  if (!rgba) return;
  rec::BlendColor a{};
  std::memcpy(a.rgba, rgba, sizeof a.rgba);
  plain(cmd, gpu::Op::SetBlendColor, a);
}
void nvnCommandBufferSetPointSize(NVNcommandBuffer* cmd, float v) { real(cmd, gpu::Op::SetPointSize, v); }
void nvnCommandBufferSetLineWidth(NVNcommandBuffer* cmd, float v) { real(cmd, gpu::Op::SetLineWidth, v); }
void nvnCommandBufferSetAlphaRef(NVNcommandBuffer* cmd, float v) { real(cmd, gpu::Op::SetAlphaRef, v); }
void nvnCommandBufferSetPolygonOffsetClamp(NVNcommandBuffer* cmd, float factor, float units, float clamp) {
  plain(cmd, gpu::Op::SetPolygonOffsetClamp, rec::PolygonOffsetClamp{factor, units, clamp, 0});
}
// The mask is a bit pattern, so the signed argument is reinterpreted and not narrowed: -1 becomes
// 0xffffffff, with every sample bit set.
void nvnCommandBufferSetSampleMask(NVNcommandBuffer* cmd, int32_t mask) {
  value(cmd, gpu::Op::SetSampleMask, static_cast<uint32_t>(mask));
}
void nvnCommandBufferSetRasterizerDiscard(NVNcommandBuffer* cmd, int32_t on) {
  value(cmd, gpu::Op::SetRasterizerDiscard, low_byte(on));
}
void nvnCommandBufferSetDepthClamp(NVNcommandBuffer* cmd, int32_t on) { value(cmd, gpu::Op::SetDepthClamp, low_byte(on)); }
void nvnCommandBufferSetConservativeRasterEnable(NVNcommandBuffer* cmd, int32_t on) {
  value(cmd, gpu::Op::SetConservativeRaster, low_byte(on));
}
// Only the enable flag is cut to a byte. The restart index needs all 32 bits: -1 from the game
// must arrive as 0xffffffff.
void nvnCommandBufferSetPrimitiveRestart(NVNcommandBuffer* cmd, int32_t enable, int32_t index) {
  plain(cmd, gpu::Op::SetPrimitiveRestart, rec::PrimitiveRestart{low_byte(enable), static_cast<uint32_t>(index)});
}
void nvnCommandBufferSetPatchSize(NVNcommandBuffer* cmd, int32_t size) {
  value(cmd, gpu::Op::SetPatchSize, static_cast<uint32_t>(size));
}
void nvnCommandBufferSetInnerTessellationLevels(NVNcommandBuffer* cmd, const float* levels) {
  tess(cmd, 0, levels, 2);
}
void nvnCommandBufferSetOuterTessellationLevels(NVNcommandBuffer* cmd, const float* levels) {
  tess(cmd, 1, levels, 4);
}
void nvnCommandBufferSetRenderEnable(NVNcommandBuffer* cmd, int32_t on) {
  value(cmd, gpu::Op::SetRenderEnable, low_byte(on));
}
// Uses the same op as SetRenderEnable but a longer payload, with the mode where the plain form has
// its on/off value and the counter address after it. Whatever reads this op must cope with both
// payloads.
void nvnCommandBufferSetRenderEnableConditional(NVNcommandBuffer* cmd, int32_t mode, int64_t counters) {
  plain(cmd, gpu::Op::SetRenderEnable,
        rec::RenderEnableConditional{static_cast<uint32_t>(mode), 0, static_cast<uint64_t>(counters)});
}

// Records the complete set of targets in one go. A count of 0 is still recorded, since a
// depth-only pass has no colour targets. The count is clamped to the eight slots: -1 becomes 0 and
// 12 becomes 8.
void nvnCommandBufferSetRenderTargets(NVNcommandBuffer* cmd, int32_t n, const NVNtexture* const* colour,
                                      const NVNtextureView* const* views, const NVNtexture* depth,
                                      const NVNtextureView* depth_view) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  rec::RenderTargets a{};
  a.count = static_cast<uint32_t>(std::clamp(n, 0, 8));
  // Eight colour objects plus the depth-stencil one, which sits at index 8 whatever the count is.
  // Entries that are not used stay null, and all nine are handed to emit_a, so it has to accept
  // nulls in the list.
  Obj* objects[9] = {};
  for (uint32_t i = 0; i < a.count; ++i) {
    // Either array may be null, and so may a single entry. A missing texture leaves an empty slot
    // at its own index, so a gap at colour 1 does not move colour 2 down.
    objects[i] = target_slot(a.colour[i], colour ? colour[i] : nullptr, views ? views[i] : nullptr);
  }
  objects[8] = target_slot(a.depth_stencil, depth, depth_view);
  front::emit_a(b, gpu::Op::SetRenderTargets, a,
             {objects[0], objects[1], objects[2], objects[3], objects[4], objects[5], objects[6], objects[7], objects[8]});
}

// The call has no count argument: the table is fixed at 64 bytes, that is 16 floats, and the
// game's array must hold all of them.
void nvnCommandBufferBindCoverageModulationTable(NVNcommandBuffer* cmd, const float* table) {
  if (!table) return;
  with_array(cmd, gpu::Op::SetCoverageModulationTable, rec::CoverageModulationTable{}, table, 64);
}

// Accepted without effect.
void nvnCommandBufferSetColorReductionEnable(NVNcommandBuffer*, int32_t) {}
void nvnCommandBufferSetColorReductionThresholds(NVNcommandBuffer*, int32_t, int32_t) {}
void nvnCommandBufferSetStencilCullCriteria(NVNcommandBuffer*, int32_t, int32_t, int32_t) {}
void nvnCommandBufferSetCommandMemoryCallbackEnabled(NVNcommandBuffer*, int32_t) {}
void nvnCommandBufferSetViewportSwizzles(NVNcommandBuffer*, int32_t, int32_t, const void*) {}
void nvnCommandBufferSetConservativeRasterDilate(NVNcommandBuffer*, float) {}
void nvnCommandBufferSetSubpixelPrecisionBias(NVNcommandBuffer*, int32_t, int32_t) {}
void nvnCommandBufferSetShaderScratchMemory(NVNcommandBuffer*, const void*, int64_t, int64_t) {}
void nvnCommandBufferSetProgramSubroutines(NVNcommandBuffer*, const void*, int32_t, int32_t, int32_t, const void*) {}
void nvnCommandBufferSetTiledCacheAction(NVNcommandBuffer*, int32_t) {}
void nvnCommandBufferSetTiledCacheTileSize(NVNcommandBuffer*, int32_t, int32_t) {}
// The separate binds leave no record, and so their handles are not reported to note_bound either.
void nvnCommandBufferBindSeparateTexture(NVNcommandBuffer*, int32_t, int32_t, uint64_t) {}
void nvnCommandBufferBindSeparateSampler(NVNcommandBuffer*, int32_t, int32_t, uint64_t) {}
void nvnCommandBufferBindSeparateTextures(NVNcommandBuffer*, int32_t, int32_t, int32_t, const uint64_t*) {}
void nvnCommandBufferBindSeparateSamplers(NVNcommandBuffer*, int32_t, int32_t, int32_t, const uint64_t*) {}

// Ties each entry point to its NVN name. A new command has to be added here as well as defined
// above. The commands without effect are registered too, so their names lead to a function that
// does nothing.
void register_api_cmd_state() {
  NVN_REGISTER(nvnCommandBufferBindBlendState);
  NVN_REGISTER(nvnCommandBufferBindChannelMaskState);
  NVN_REGISTER(nvnCommandBufferBindColorState);
  NVN_REGISTER(nvnCommandBufferBindMultisampleState);
  NVN_REGISTER(nvnCommandBufferBindPolygonState);
  NVN_REGISTER(nvnCommandBufferBindDepthStencilState);
  NVN_REGISTER(nvnCommandBufferBindVertexAttribState);
  NVN_REGISTER(nvnCommandBufferBindVertexStreamState);
  NVN_REGISTER(nvnCommandBufferBindProgram);
  NVN_REGISTER(nvnCommandBufferBindVertexBuffer);
  NVN_REGISTER(nvnCommandBufferBindVertexBuffers);
  NVN_REGISTER(nvnCommandBufferBindUniformBuffer);
  NVN_REGISTER(nvnCommandBufferBindUniformBuffers);
  // The deferred name has no function of its own, so it is spelled out and pointed at the
  // immediate version. The signature string has one letter per parameter, here cmd, stage, first,
  // count and ranges, and must change along with the parameter list.
  abi::register_checked("nvnCommandBufferBindUniformBuffersDeferred",
                        &abi::Thunk<&nvnCommandBufferBindUniformBuffers>::call, 'v', "piiip");
  NVN_REGISTER(nvnCommandBufferBindStorageBuffer);
  NVN_REGISTER(nvnCommandBufferBindStorageBuffers);
  abi::register_checked("nvnCommandBufferBindStorageBuffersDeferred",
                        &abi::Thunk<&nvnCommandBufferBindStorageBuffers>::call, 'v', "piiip");
  NVN_REGISTER(nvnCommandBufferBindTransformFeedbackBuffer);
  NVN_REGISTER(nvnCommandBufferBindTransformFeedbackBuffers);
  NVN_REGISTER(nvnCommandBufferBindTexture);
  NVN_REGISTER(nvnCommandBufferBindTextures);
  // As this runs the same function as the immediate bind, deferred texture binds also report their
  // handles to the texture side.
  abi::register_checked("nvnCommandBufferBindTexturesDeferred", &abi::Thunk<&nvnCommandBufferBindTextures>::call,
                        'v', "piiip");
  NVN_REGISTER(nvnCommandBufferBindImage);
  NVN_REGISTER(nvnCommandBufferBindImages);
  abi::register_checked("nvnCommandBufferBindImagesDeferred", &abi::Thunk<&nvnCommandBufferBindImages>::call, 'v',
                        "piiip");
  NVN_REGISTER(nvnCommandBufferSetTexturePool);
  NVN_REGISTER(nvnCommandBufferSetSamplerPool);
  NVN_REGISTER(nvnCommandBufferSetViewport);
  NVN_REGISTER(nvnCommandBufferSetViewports);
  NVN_REGISTER(nvnCommandBufferSetScissor);
  NVN_REGISTER(nvnCommandBufferSetScissors);
  NVN_REGISTER(nvnCommandBufferSetDepthRange);
  NVN_REGISTER(nvnCommandBufferSetDepthRanges);
  NVN_REGISTER(nvnCommandBufferSetDepthBounds);
  NVN_REGISTER(nvnCommandBufferSetStencilRef);
  NVN_REGISTER(nvnCommandBufferSetStencilValueMask);
  NVN_REGISTER(nvnCommandBufferSetStencilMask);
  NVN_REGISTER(nvnCommandBufferSetBlendColor);
  NVN_REGISTER(nvnCommandBufferSetPointSize);
  NVN_REGISTER(nvnCommandBufferSetLineWidth);
  NVN_REGISTER(nvnCommandBufferSetAlphaRef);
  NVN_REGISTER(nvnCommandBufferSetPolygonOffsetClamp);
  NVN_REGISTER(nvnCommandBufferSetSampleMask);
  NVN_REGISTER(nvnCommandBufferSetRasterizerDiscard);
  NVN_REGISTER(nvnCommandBufferSetDepthClamp);
  NVN_REGISTER(nvnCommandBufferSetConservativeRasterEnable);
  NVN_REGISTER(nvnCommandBufferSetPrimitiveRestart);
  NVN_REGISTER(nvnCommandBufferSetPatchSize);
  NVN_REGISTER(nvnCommandBufferSetInnerTessellationLevels);
  NVN_REGISTER(nvnCommandBufferSetOuterTessellationLevels);
  NVN_REGISTER(nvnCommandBufferSetRenderEnable);
  NVN_REGISTER(nvnCommandBufferSetRenderEnableConditional);
  NVN_REGISTER(nvnCommandBufferSetRenderTargets);
  NVN_REGISTER(nvnCommandBufferBindCoverageModulationTable);

  NVN_REGISTER(nvnCommandBufferSetColorReductionEnable);
  NVN_REGISTER(nvnCommandBufferSetColorReductionThresholds);
  NVN_REGISTER(nvnCommandBufferSetStencilCullCriteria);
  NVN_REGISTER(nvnCommandBufferSetCommandMemoryCallbackEnabled);
  NVN_REGISTER(nvnCommandBufferSetViewportSwizzles);
  NVN_REGISTER(nvnCommandBufferSetConservativeRasterDilate);
  NVN_REGISTER(nvnCommandBufferSetSubpixelPrecisionBias);
  NVN_REGISTER(nvnCommandBufferSetShaderScratchMemory);
  NVN_REGISTER(nvnCommandBufferSetProgramSubroutines);
  NVN_REGISTER(nvnCommandBufferSetTiledCacheAction);
  NVN_REGISTER(nvnCommandBufferSetTiledCacheTileSize);
  NVN_REGISTER(nvnCommandBufferBindSeparateTexture);
  NVN_REGISTER(nvnCommandBufferBindSeparateSampler);
  NVN_REGISTER(nvnCommandBufferBindSeparateTextures);
  NVN_REGISTER(nvnCommandBufferBindSeparateSamplers);
}

}  // namespace zolt::nvn::front
