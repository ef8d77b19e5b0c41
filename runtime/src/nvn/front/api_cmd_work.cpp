// The work commands: draws, clears, copies, dispatches, queries and
// synchronisation, each one record for the replay; nothing runs here.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.h"
#include "nvn/front/cmd_emit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/front/cmd_state.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/front/families.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/nvn_types.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/front/thunk.h"
#include "nvn/gpu/nvn_gpu.h"

// Turns the game's work calls into records that a later replay carries out. An entry point looks
// up the host command buffer, packs its arguments into a zeroed or fully listed payload, and
// appends it with an op code. Simple commands go through small emit helpers; those that copy,
// clear or downsample textures open the list themselves, append, and then add references to the
// textures used. Records hold game addresses as plain numbers, but small data such as uniform
// updates and debug labels is embedded. Commands whose buffer is not live are dropped silently,
// and registration at the end connects names to functions.
struct NVNtextureView;

namespace zolt::nvn::front {
namespace {
// A setting read once per process.
std::atomic<int> g_debug_labels{-1};
}  // namespace
namespace detail {
// A negative value gives the decision back to gpu::debug_labels(), 0 forces labels off and a
// positive value forces them on. Relaxed order is enough because the integer stands alone and no
// other data is published through it.
void set_debug_labels_for_test(int value) { g_debug_labels.store(value, std::memory_order_relaxed); }
}  // namespace detail
}  // namespace zolt::nvn::front

namespace zolt::nvn::front {
namespace {

using gpu::CmdList;
using front::CommandBuffer;
using gpu::Obj;
using gpu::Op;
namespace rec = gpu::rec;

// Upper limit, 65536 bytes, for the data one uniform update embeds in the list.
constexpr uint64_t kMaxUniformUpdate = 0x10000;
// Longest label kept, in bytes and without the terminator; the buffer in push_group is one byte
// larger.
constexpr size_t kMaxLabel = 255;

// Null when the handle has no live command buffer behind it. Callers test for that and record
// nothing.
CommandBuffer* buffer_of(const NVNcommandBuffer* cmd) { return gpu::live<CommandBuffer>(cmd); }

// The override is read again on each call, so a change takes effect from the next push or pop. At
// its initial -1 the answer comes from the gpu setting; the gpu:: prefix is needed there because
// this function has the same name and would otherwise call itself.
bool debug_labels() {
  const int forced = g_debug_labels.load(std::memory_order_relaxed);
  return forced < 0 ? gpu::debug_labels() : forced != 0;
}

// The object list is for payloads that name a host object by address, such as the sync and event
// commands. It is empty by default, which suits records made of plain numbers.
template <class Payload>
void plain(NVNcommandBuffer* cmd, Op op, const Payload& a, std::initializer_list<Obj*> objects = {}) {
  if (CommandBuffer* b = buffer_of(cmd)) front::emit_a(b, op, a, objects);
}

// Records an op without any payload, for commands that the op code describes completely.
void bare(NVNcommandBuffer* cmd, Op op) {
  if (CommandBuffer* b = buffer_of(cmd)) front::emit(b, op, nullptr, 0);
}

// Adds one to list.draws along with the record, through the hook given to emit_a. A draw command
// sent through plain instead would be recorded but missing from that count.
template <class Payload>
void draw(NVNcommandBuffer* cmd, Op op, const Payload& a) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  front::emit_a(b, op, a, {}, [](CommandBuffer&, CmdList& list) { ++list.draws; });
}

// Builds the single-draw form that all four indirect entry points start from. An index_type of -1
// marks a draw without indices, which is why that field stays signed while the primitive is cast.
// count_form, stride and count_buffer remain 0 unless a count variant fills them in.
rec::DrawIndirect indirect(int32_t primitive, int32_t index_type, int64_t index_buffer, int64_t indirect_buffer) {
  rec::DrawIndirect a{};
  a.primitive = static_cast<uint32_t>(primitive);
  a.index_type = index_type;
  a.max_draws = 1;
  a.index_buffer = static_cast<uint64_t>(index_buffer);
  a.indirect_buffer = static_cast<uint64_t>(indirect_buffer);
  return a;
}

// One texture end of a copy or clear: a missing view is the default view,
// a missing region zeros.
Obj* endpoint(rec::TextureEndpoint& e, const NVNtexture* texture, const NVNtextureView* view,
              const rec::CopyRegion* region, uint32_t flags) {
  // Fills the endpoint and returns the texture so the caller can take a reference to it. With no
  // region given, region and has_region are left untouched, so the caller must pass an endpoint
  // that is already zeroed.
  gpu::Texture* t = gpu::live<gpu::Texture>(texture);
  e.texture = reinterpret_cast<uint64_t>(t);
  // The view is usable in either case, and has_view tells the replay whether the game asked for it
  // or the identity view was filled in.
  e.view = view ? decode(view) : identity_view();
  e.has_view = view ? 1 : 0;
  e.flags = flags;
  if (region) {
    e.region = *region;
    e.has_region = 1;
  }
  return t;
}

// Serves the three colour types through an untyped pointer. The components are copied as raw bytes
// without conversion, and kind says how to read them: 0 float, 1 signed, 2 unsigned. A null colour
// drops the clear.
void clear_color(NVNcommandBuffer* cmd, uint32_t kind, int32_t index, const void* colour, int32_t mask) {
  if (!colour) return;
  rec::ClearColor a{};
  a.index = static_cast<uint32_t>(index);
  a.kind = kind;
  a.mask = static_cast<uint32_t>(mask);
  std::memcpy(a.color, colour, sizeof a.color);
  plain(cmd, gpu::Op::ClearColor, a);
}

// Needs a live buffer, a live texture and a colour, and otherwise records nothing. The kind
// numbers are those of clear_color. It works on the list directly so that the reference can depend
// on whether the append succeeded.
void clear_texture(NVNcommandBuffer* cmd, uint32_t kind, const NVNtexture* texture, const NVNtextureView* view,
                   const rec::CopyRegion* region, const void* colour, int32_t mask) {
  CommandBuffer* b = buffer_of(cmd);
  gpu::Texture* t = gpu::live<gpu::Texture>(texture);
  if (!b || !t || !colour) return;
  // The lambda captures by reference, including this function's parameters, so with_list has to
  // run it before returning.
  front::with_list(b, [&](CommandBuffer&, CmdList& list) {
    rec::ClearTexture a{};
    a.texture = reinterpret_cast<uint64_t>(t);
    a.view = view ? decode(view) : identity_view();
    a.has_view = view ? 1 : 0;
    a.kind = kind;
    if (region) {
      a.region = *region;
      a.has_region = 1;
    }
    a.mask = mask;
    std::memcpy(a.color, colour, sizeof a.color);
    // The record holds the texture only as an address, so a shared reference is put in list.refs
    // beside it. If the append fails there is no record to cover, and no reference is taken.
    if (list.append(gpu::Op::ClearTexture, &a, sizeof a, nullptr, 0)) list.refs.push_back(gpu::Ref<Obj>::share(t));
  });
}

// Unlike the copies, this does not insist on live textures: a missing source or destination is
// recorded as address 0. Without with_views both view fields stay zeroed and the flag stays 0;
// with it, a null view becomes the identity view.
void downsample(NVNcommandBuffer* cmd, const NVNtexture* src, const NVNtextureView* src_view, const NVNtexture* dst,
                const NVNtextureView* dst_view, bool with_views) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  gpu::Texture* s = gpu::live<gpu::Texture>(src);
  gpu::Texture* d = gpu::live<gpu::Texture>(dst);
  front::with_list(b, [&](CommandBuffer&, CmdList& list) {
    rec::Downsample a{};
    a.src = reinterpret_cast<uint64_t>(s);
    a.dst = reinterpret_cast<uint64_t>(d);
    if (with_views) {
      a.src_view = src_view ? decode(src_view) : identity_view();
      a.dst_view = dst_view ? decode(dst_view) : identity_view();
      a.with_views = 1;
    }
    // A failed append leaves before any reference is added, so the list never holds textures for a
    // record that is not there.
    if (!list.append(gpu::Op::Downsample, &a, sizeof a, nullptr, 0)) return;
    // An end without a live texture is skipped. If source and destination are the same texture, it
    // simply gets two references.
    for (Obj* o : {static_cast<Obj*>(s), static_cast<Obj*>(d)}) {
      if (o) list.refs.push_back(gpu::Ref<Obj>::share(o));
    }
  });
}

// Copies the label into the list, so the game's string is not needed after the call. A 300-byte
// label is cut to 255 bytes and embedded as 256 with its terminator. An empty label still opens a
// group, with length 0 and one byte of data. The cut counts bytes and may fall inside a multi-byte
// character.
void push_group(NVNcommandBuffer* cmd, int32_t id, const char* label) {
  if (!label || !debug_labels()) return;
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  // strnlen stops at the limit, so a very long string is not scanned to its end and the copy
  // always leaves room for the terminator.
  const size_t length = strnlen(label, kMaxLabel);
  char text[kMaxLabel + 1];
  std::memcpy(text, label, length);
  text[length] = '\0';
  // The length in the record leaves out the terminator, while the data that follows includes it. A
  // reader that uses the length to find the end of the data must add one.
  const rec::PushDebugGroup a{static_cast<uint32_t>(id), static_cast<uint32_t>(length)};
  front::emit(b, gpu::Op::PushDebugGroup, &a, sizeof a, text, length + 1);
}

// Obeys the same switch as push_group, so turning labels off removes both halves of a pair and not
// just one.
void pop_group(NVNcommandBuffer* cmd, int32_t id) {
  if (!debug_labels()) return;
  plain(cmd, gpu::Op::PopDebugGroup, rec::PopDebugGroup{static_cast<uint32_t>(id), 0});
}

}  // namespace

// The plain form is the instanced record with base instance 0 and one instance, so the replay
// handles a single kind of array draw.
void nvnCommandBufferDrawArrays(NVNcommandBuffer* cmd, int32_t primitive, int32_t first, int32_t count) {
  draw(cmd, gpu::Op::DrawArrays, rec::DrawArrays{static_cast<uint32_t>(primitive), first, count, 0, 1, 0});
}
// Count and instances are recorded as given. A draw with zero vertices or zero instances still
// makes a record and still adds to list.draws.
void nvnCommandBufferDrawArraysInstanced(NVNcommandBuffer* cmd, int32_t primitive, int32_t first, int32_t count,
                                         int32_t base_instance, int32_t instances) {
  draw(cmd, gpu::Op::DrawArrays, rec::DrawArrays{static_cast<uint32_t>(primitive), first, count, base_instance, instances, 0});
}
// Fills the members it has no argument for with 1 instance, base vertex 0 and base instance 0. The
// base-vertex form below differs only in the fifth member.
void nvnCommandBufferDrawElements(NVNcommandBuffer* cmd, int32_t primitive, int32_t type, int32_t count,
                                  int64_t indices) {
  draw(cmd, gpu::Op::DrawElements,
       rec::DrawElements{static_cast<uint32_t>(primitive), static_cast<uint32_t>(type), count, 1, 0, 0,
                         static_cast<uint64_t>(indices)});
}
void nvnCommandBufferDrawElementsBaseVertex(NVNcommandBuffer* cmd, int32_t primitive, int32_t type, int32_t count,
                                            int64_t indices, int32_t base_vertex) {
  draw(cmd, gpu::Op::DrawElements,
       rec::DrawElements{static_cast<uint32_t>(primitive), static_cast<uint32_t>(type), count, 1, base_vertex, 0,
                         static_cast<uint64_t>(indices)});
}
// The record's order is not the argument order: instances moves ahead of the base vertex and the
// index address goes last. These neighbours are all int32, so swapping two of them would still
// compile and draw the wrong thing.
void nvnCommandBufferDrawElementsInstanced(NVNcommandBuffer* cmd, int32_t primitive, int32_t type, int32_t count,
                                           int64_t indices, int32_t base_vertex, int32_t base_instance,
                                           int32_t instances) {
  draw(cmd, gpu::Op::DrawElements,
       rec::DrawElements{static_cast<uint32_t>(primitive), static_cast<uint32_t>(type), count, instances, base_vertex,
                         base_instance, static_cast<uint64_t>(indices)});
}
// No index data here: -1 stands for the index type and 0 for the index address.
void nvnCommandBufferDrawArraysIndirect(NVNcommandBuffer* cmd, int32_t primitive, int64_t buffer) {
  draw(cmd, gpu::Op::DrawIndirect, indirect(primitive, -1, 0, buffer));
}
void nvnCommandBufferDrawElementsIndirect(NVNcommandBuffer* cmd, int32_t primitive, int32_t type, int64_t indices,
                                          int64_t buffer) {
  draw(cmd, gpu::Op::DrawIndirect, indirect(primitive, type, indices, buffer));
}
// Starts from the single-draw record and changes it to the count form. The draw count is found at
// count_buffer when the list is replayed, so only its address is stored here, together with the
// limit max_draws and the distance between argument blocks.
void nvnCommandBufferMultiDrawArraysIndirectCount(NVNcommandBuffer* cmd, int32_t primitive, int64_t buffer,
                                                  int64_t count_buffer, int32_t max_draws, int64_t stride) {
  rec::DrawIndirect a = indirect(primitive, -1, 0, buffer);
  a.count_form = 1;
  a.max_draws = static_cast<uint32_t>(max_draws);
  a.stride = static_cast<uint64_t>(stride);
  a.count_buffer = static_cast<uint64_t>(count_buffer);
  draw(cmd, gpu::Op::DrawIndirect, a);
}
void nvnCommandBufferMultiDrawElementsIndirectCount(NVNcommandBuffer* cmd, int32_t primitive, int32_t type,
                                                    int64_t indices, int64_t buffer, int64_t count_buffer,
                                                    int32_t max_draws, int64_t stride) {
  // Differs from the array version only in passing a real index type and index address. The four
  // assignments after it must stay in step with that version.
  rec::DrawIndirect a = indirect(primitive, type, indices, buffer);
  a.count_form = 1;
  a.max_draws = static_cast<uint32_t>(max_draws);
  a.stride = static_cast<uint64_t>(stride);
  a.count_buffer = static_cast<uint64_t>(count_buffer);
  draw(cmd, gpu::Op::DrawIndirect, a);
}
void nvnCommandBufferDrawTransformFeedback(NVNcommandBuffer* cmd, int32_t primitive, int64_t buffer) {
  draw(cmd, gpu::Op::DrawXfb, rec::DrawXfb{static_cast<uint32_t>(primitive), 0, static_cast<uint64_t>(buffer)});
}
// Goes through plain and not draw, so it does not add to list.draws. Either rectangle may be null,
// in which case its fields stay zero in the record. The texture is given as a handle, a plain
// number, so there is no host object to pass along.
void nvnCommandBufferDrawTexture(NVNcommandBuffer* cmd, uint64_t handle, const float* dst, const float* src) {
  rec::DrawTexture a{};
  a.handle = handle;
  if (dst) std::memcpy(a.dst, dst, sizeof a.dst);
  if (src) std::memcpy(a.src, src, sizeof a.src);
  plain(cmd, gpu::Op::DrawTexture, a);
}

// Begin, end, pause and resume share one payload that holds just the control address; the op code
// alone tells them apart.
void nvnCommandBufferBeginTransformFeedback(NVNcommandBuffer* cmd, int64_t control) {
  plain(cmd, gpu::Op::BeginXfb, rec::Xfb{0, static_cast<uint64_t>(control)});
}
void nvnCommandBufferEndTransformFeedback(NVNcommandBuffer* cmd, int64_t control) {
  plain(cmd, gpu::Op::EndXfb, rec::Xfb{0, static_cast<uint64_t>(control)});
}
void nvnCommandBufferPauseTransformFeedback(NVNcommandBuffer* cmd, int64_t control) {
  plain(cmd, gpu::Op::PauseXfb, rec::Xfb{0, static_cast<uint64_t>(control)});
}
void nvnCommandBufferResumeTransformFeedback(NVNcommandBuffer* cmd, int64_t control) {
  plain(cmd, gpu::Op::ResumeXfb, rec::Xfb{0, static_cast<uint64_t>(control)});
}

// The three colour clears differ only in the pointer type and the kind they pass, so the kind must
// match the type of the array: 0 here, 1 for int32 and 2 for uint32.
void nvnCommandBufferClearColor(NVNcommandBuffer* cmd, int32_t index, const float* colour, int32_t mask) {
  clear_color(cmd, 0, index, colour, mask);
}
void nvnCommandBufferClearColori(NVNcommandBuffer* cmd, int32_t index, const int32_t* colour, int32_t mask) {
  clear_color(cmd, 1, index, colour, mask);
}
void nvnCommandBufferClearColorui(NVNcommandBuffer* cmd, int32_t index, const uint32_t* colour, int32_t mask) {
  clear_color(cmd, 2, index, colour, mask);
}
// The two masks are treated differently. The depth mask is an on/off flag and only its low byte
// counts, so 0x100 becomes 0. The stencil mask selects bits and is kept whole.
void nvnCommandBufferClearDepthStencil(NVNcommandBuffer* cmd, float depth, int32_t depth_mask, int32_t stencil,
                                       int32_t stencil_mask) {
  plain(cmd, gpu::Op::ClearDepthStencil,
        rec::ClearDepthStencil{depth, static_cast<uint32_t>(depth_mask) & 0xff, static_cast<uint32_t>(stencil),
                               static_cast<uint32_t>(stencil_mask)});
}
void nvnCommandBufferClearTexture(NVNcommandBuffer* cmd, const NVNtexture* texture, const NVNtextureView* view,
                                  const rec::CopyRegion* region, const float* colour, int32_t mask) {
  clear_texture(cmd, 0, texture, view, region, colour, mask);
}
void nvnCommandBufferClearTexturei(NVNcommandBuffer* cmd, const NVNtexture* texture, const NVNtextureView* view,
                                   const rec::CopyRegion* region, const int32_t* colour, int32_t mask) {
  clear_texture(cmd, 1, texture, view, region, colour, mask);
}
void nvnCommandBufferClearTextureui(NVNcommandBuffer* cmd, const NVNtexture* texture, const NVNtextureView* view,
                                    const rec::CopyRegion* region, const uint32_t* colour, int32_t mask) {
  clear_texture(cmd, 2, texture, view, region, colour, mask);
}
// The fill value is a 32-bit pattern, so -1 is recorded as 0xffffffff. The address and the size
// are stored as given and no memory is touched.
void nvnCommandBufferClearBuffer(NVNcommandBuffer* cmd, int64_t address, int64_t size, int32_t value) {
  plain(cmd, gpu::Op::ClearBuffer,
        rec::ClearBuffer{static_cast<uint64_t>(address), static_cast<uint64_t>(size), static_cast<uint32_t>(value), 0});
}

// Only the addresses are recorded. The bytes copied are those found at the source when the list is
// replayed, not those present at the time of this call.
void nvnCommandBufferCopyBufferToBuffer(NVNcommandBuffer* cmd, int64_t src, int64_t dst, int64_t size, int32_t flags) {
  plain(cmd, gpu::Op::CopyBufferToBuffer,
        rec::CopyBufferToBuffer{static_cast<uint64_t>(src), static_cast<uint64_t>(dst), static_cast<uint64_t>(size),
                                static_cast<uint32_t>(flags), 0});
}

void nvnCommandBufferCopyBufferToTexture(NVNcommandBuffer* cmd, int64_t src, const NVNtexture* texture,
                                         const NVNtextureView* view, const rec::CopyRegion* region, int32_t flags) {
  CommandBuffer* b = buffer_of(cmd);
  // The test comes before the list is opened, so a dead texture leaves nothing behind. Its result
  // is dropped because endpoint looks the texture up again.
  if (!b || !gpu::live<gpu::Texture>(texture)) return;
  front::with_list(b, [&](CommandBuffer& buf, CmdList& list) {
    rec::BufferTextureCopy a{};
    a.buffer = static_cast<uint64_t>(src);
    Obj* t = endpoint(a.texture, texture, view, region, static_cast<uint32_t>(flags));
    // The strides are not arguments but state held in the command buffer. They are copied into the
    // record, so changing them later affects only the copies recorded afterwards.
    a.row_stride = static_cast<uint64_t>(buf.copy_row_stride);
    a.image_stride = static_cast<uint64_t>(buf.copy_image_stride);
    if (list.append(gpu::Op::CopyBufferToTexture, &a, sizeof a, nullptr, 0)) list.refs.push_back(gpu::Ref<Obj>::share(t));
  });
}

// Mirror of the buffer-to-texture copy with the same payload type. The buffer field is now the
// destination, and the op code is the only thing that gives the direction. The strides describe
// the buffer side in both cases.
void nvnCommandBufferCopyTextureToBuffer(NVNcommandBuffer* cmd, const NVNtexture* texture, const NVNtextureView* view,
                                         const rec::CopyRegion* region, int64_t dst, int32_t flags) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b || !gpu::live<gpu::Texture>(texture)) return;
  front::with_list(b, [&](CommandBuffer& buf, CmdList& list) {
    rec::BufferTextureCopy a{};
    a.buffer = static_cast<uint64_t>(dst);
    Obj* t = endpoint(a.texture, texture, view, region, static_cast<uint32_t>(flags));
    a.row_stride = static_cast<uint64_t>(buf.copy_row_stride);
    a.image_stride = static_cast<uint64_t>(buf.copy_image_stride);
    if (list.append(gpu::Op::CopyTextureToBuffer, &a, sizeof a, nullptr, 0)) list.refs.push_back(gpu::Ref<Obj>::share(t));
  });
}

// Both textures must be live, or nothing is recorded. Each end has its own optional view and
// region, so source and destination can use different formats of access and different areas.
void nvnCommandBufferCopyTextureToTexture(NVNcommandBuffer* cmd, const NVNtexture* src, const NVNtextureView* src_view,
                                          const rec::CopyRegion* src_region, const NVNtexture* dst,
                                          const NVNtextureView* dst_view, const rec::CopyRegion* dst_region,
                                          int32_t flags) {
  CommandBuffer* b = buffer_of(cmd);
  if (!b || !gpu::live<gpu::Texture>(src) || !gpu::live<gpu::Texture>(dst)) return;
  front::with_list(b, [&](CommandBuffer&, CmdList& list) {
    rec::CopyTextureToTexture a{};
    // The record has a flags word for each end but the call supplies one, which is stored with the
    // source; the destination gets 0.
    Obj* s = endpoint(a.src, src, src_view, src_region, static_cast<uint32_t>(flags));
    Obj* d = endpoint(a.dst, dst, dst_view, dst_region, 0);
    // The two references are added only after the append has succeeded, one for each address in
    // the record.
    if (!list.append(gpu::Op::CopyTextureToTexture, &a, sizeof a, nullptr, 0)) return;
    list.refs.push_back(gpu::Ref<Obj>::share(s));
    list.refs.push_back(gpu::Ref<Obj>::share(d));
  });
}

void nvnCommandBufferDownsample(NVNcommandBuffer* cmd, const NVNtexture* src, const NVNtexture* dst) {
  downsample(cmd, src, nullptr, dst, nullptr, false);
}
// Leaves exactly the same record as the plain downsample, so the replay cannot tell a tiled
// request from an ordinary one. The view variants below are paired in the same way.
void nvnCommandBufferTiledDownsample(NVNcommandBuffer* cmd, const NVNtexture* src, const NVNtexture* dst) {
  downsample(cmd, src, nullptr, dst, nullptr, false);
}
// Passing true makes the views count even when both are null, in which case the record carries two
// identity views and with_views set to 1.
void nvnCommandBufferDownsampleTextureView(NVNcommandBuffer* cmd, const NVNtexture* src, const NVNtextureView* sv,
                                           const NVNtexture* dst, const NVNtextureView* dv) {
  downsample(cmd, src, sv, dst, dv, true);
}
void nvnCommandBufferTiledDownsampleTextureView(NVNcommandBuffer* cmd, const NVNtexture* src,
                                                const NVNtextureView* sv, const NVNtexture* dst,
                                                const NVNtextureView* dv) {
  downsample(cmd, src, sv, dst, dv, true);
}

// Embeds the data itself in the list, so the game may overwrite its copy after the call, unlike
// the buffer copies, which keep only addresses. The buffer size and the offset are passed on
// unchecked for the replay to use.
void nvnCommandBufferUpdateUniformBuffer(NVNcommandBuffer* cmd, int64_t address, int64_t buffer_size, int64_t offset,
                                         int64_t size, const void* data) {
  if (!data) return;
  auto bytes = static_cast<uint64_t>(size);
  // An update of 70000 bytes, for example, is logged and cut to 65536; exactly 65536 passes
  // without a warning. This comes before the buffer lookup, so the warning appears even if nothing
  // is then recorded.
  if (bytes > kMaxUniformUpdate) {
    logf(LogLevel::warning, "nvn", "UpdateUniformBuffer of %llu bytes clamped to %u",
         static_cast<unsigned long long>(bytes), static_cast<unsigned>(kMaxUniformUpdate));
    bytes = kMaxUniformUpdate;
  }
  CommandBuffer* b = buffer_of(cmd);
  if (!b) return;
  // Carries the size after clamping, which has to equal the length of the data given to emit just
  // below.
  const rec::UpdateUniformBuffer a{static_cast<uint64_t>(address), static_cast<uint64_t>(buffer_size),
                                   static_cast<uint64_t>(offset), bytes};
  front::emit(b, gpu::Op::UpdateUniformBuffer, &a, sizeof a, data, bytes);
}

// The group counts are recorded without a check, so a dispatch with a zero dimension still makes a
// record.
void nvnCommandBufferDispatchCompute(NVNcommandBuffer* cmd, int32_t x, int32_t y, int32_t z) {
  plain(cmd, gpu::Op::Dispatch,
        rec::Dispatch{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z), 0});
}
// The group counts lie in memory at this address and are not read here, so they may still be
// written after recording.
void nvnCommandBufferDispatchComputeIndirect(NVNcommandBuffer* cmd, int64_t address) {
  plain(cmd, gpu::Op::DispatchIndirect, rec::Address{static_cast<uint64_t>(address)});
}
// The same payload serves ReportCounter, ResetCounter and ReportValue. Its first word is a counter
// type for the first two and a literal value for the last, so it can be read only together with
// the op.
void nvnCommandBufferReportCounter(NVNcommandBuffer* cmd, int32_t type, int64_t address) {
  plain(cmd, gpu::Op::ReportCounter, rec::ValueAddress{static_cast<uint32_t>(type), 0, static_cast<uint64_t>(address)});
}
// A reset writes no result, so the address is 0.
void nvnCommandBufferResetCounter(NVNcommandBuffer* cmd, int32_t type) {
  plain(cmd, gpu::Op::ResetCounter, rec::ValueAddress{static_cast<uint32_t>(type), 0, 0});
}
void nvnCommandBufferReportValue(NVNcommandBuffer* cmd, int32_t value, int64_t address) {
  plain(cmd, gpu::Op::ReportValue, rec::ValueAddress{static_cast<uint32_t>(value), 0, static_cast<uint64_t>(address)});
}
void nvnCommandBufferBarrier(NVNcommandBuffer* cmd, int32_t bits) {
  plain(cmd, gpu::Op::Barrier, rec::Value{static_cast<uint32_t>(bits), 0});
}

// A null or dead sync drops the fence entirely, in contrast to binds such as BindProgram, which
// record address 0. The sync is also passed as an object because the record holds only its
// address.
void nvnCommandBufferFenceSync(NVNcommandBuffer* cmd, const NVNsync* sync, int32_t condition, int32_t flags) {
  gpu::Sync* s = gpu::live<gpu::Sync>(sync);
  if (!s) return;
  plain(cmd, gpu::Op::FenceSync,
        rec::FenceSync{reinterpret_cast<uint64_t>(s), static_cast<uint32_t>(condition), static_cast<uint32_t>(flags)},
        {s});
}
// With no live sync there is no record, and the replayed list goes on without waiting at this
// point.
void nvnCommandBufferWaitSync(NVNcommandBuffer* cmd, const NVNsync* sync) {
  gpu::Sync* s = gpu::live<gpu::Sync>(sync);
  if (!s) return;
  plain(cmd, gpu::Op::WaitSync, rec::WaitSync{reinterpret_cast<uint64_t>(s), 0}, {s});
}
// The payload is filled by position with four neighbouring 32-bit words in the order mode,
// location, flags, value, so the order of the casts must follow the record's layout.
void nvnCommandBufferSignalEvent(NVNcommandBuffer* cmd, const NVNevent* event, int32_t mode, int32_t location,
                                 int32_t flags, int32_t value) {
  gpu::Event* e = gpu::live<gpu::Event>(event);
  if (!e) return;
  plain(cmd, gpu::Op::SignalEvent,
        rec::SignalEvent{reinterpret_cast<uint64_t>(e), static_cast<uint32_t>(mode), static_cast<uint32_t>(location),
                         static_cast<uint32_t>(flags), static_cast<uint32_t>(value), 0},
        {e});
}
void nvnCommandBufferWaitEvent(NVNcommandBuffer* cmd, const NVNevent* event, int32_t mode, int32_t value) {
  gpu::Event* e = gpu::live<gpu::Event>(event);
  if (!e) return;
  // The two zeros between mode and value are in the places where SignalEvent puts its location and
  // flags; a wait has neither.
  plain(cmd, gpu::Op::WaitEvent,
        rec::WaitEvent{reinterpret_cast<uint64_t>(e), static_cast<uint32_t>(mode), 0, 0, static_cast<uint32_t>(value), 0},
        {e});
}

void nvnCommandBufferDiscardColor(NVNcommandBuffer* cmd, int32_t index) {
  plain(cmd, gpu::Op::DiscardColor, rec::Value{static_cast<uint32_t>(index), 0});
}
// Needs no index, as the colour version does, because a render-target record has just one
// depth-stencil slot.
void nvnCommandBufferDiscardDepthStencil(NVNcommandBuffer* cmd) { bare(cmd, gpu::Op::DiscardDepthStencil); }
void nvnCommandBufferResolveDepthBuffer(NVNcommandBuffer* cmd) { bare(cmd, gpu::Op::ResolveDepth); }

// Static, dynamic and plain pushes all end in push_group, so a static label is copied into the
// list as well, even though its string would outlive the call.
void nvnCommandBufferPushDebugGroupStatic(NVNcommandBuffer* cmd, int32_t id, const char* label) {
  push_group(cmd, id, label);
}
void nvnCommandBufferPushDebugGroupDynamic(NVNcommandBuffer* cmd, int32_t id, const char* label) {
  push_group(cmd, id, label);
}
void nvnCommandBufferPushDebugGroup(NVNcommandBuffer* cmd, int32_t id, const char* label) {
  push_group(cmd, id, label);
}
// The form without an id records id 0. Whether an id matches the group being closed is not checked
// here.
void nvnCommandBufferPopDebugGroup(NVNcommandBuffer* cmd) { pop_group(cmd, 0); }
void nvnCommandBufferPopDebugGroupId(NVNcommandBuffer* cmd, int32_t id) { pop_group(cmd, id); }

// Accepted without effect.
void nvnCommandBufferSaveZCullData(NVNcommandBuffer*, int64_t, int64_t) {}
void nvnCommandBufferRestoreZCullData(NVNcommandBuffer*, int64_t, int64_t) {}
// Markers and checkpoints do nothing even with labels turned on; only push and pop groups reach
// the list.
void nvnCommandBufferInsertDebugMarkerStatic(NVNcommandBuffer*, int32_t, const char*) {}
void nvnCommandBufferInsertDebugMarkerDynamic(NVNcommandBuffer*, int32_t, const char*) {}
void nvnCommandBufferInsertDebugMarker(NVNcommandBuffer*, const char*) {}
void nvnCommandBufferInsertCheckpointStatic(NVNcommandBuffer*, int32_t, const char*) {}
void nvnCommandBufferInsertCheckpointDynamic(NVNcommandBuffer*, int32_t, const char*) {}
void nvnCommandBufferOverrideSubtileSize(NVNcommandBuffer*, int32_t, int32_t) {}

// Ties each work command to its NVN name, including those without effect. A command defined above
// but not listed here is not offered by this function.
void register_api_cmd_work() {
  NVN_REGISTER(nvnCommandBufferDrawArrays);
  NVN_REGISTER(nvnCommandBufferDrawArraysInstanced);
  NVN_REGISTER(nvnCommandBufferDrawElements);
  NVN_REGISTER(nvnCommandBufferDrawElementsBaseVertex);
  NVN_REGISTER(nvnCommandBufferDrawElementsInstanced);
  NVN_REGISTER(nvnCommandBufferDrawArraysIndirect);
  NVN_REGISTER(nvnCommandBufferDrawElementsIndirect);
  NVN_REGISTER(nvnCommandBufferMultiDrawArraysIndirectCount);
  NVN_REGISTER(nvnCommandBufferMultiDrawElementsIndirectCount);
  NVN_REGISTER(nvnCommandBufferDrawTransformFeedback);
  NVN_REGISTER(nvnCommandBufferDrawTexture);
  NVN_REGISTER(nvnCommandBufferBeginTransformFeedback);
  NVN_REGISTER(nvnCommandBufferEndTransformFeedback);
  NVN_REGISTER(nvnCommandBufferPauseTransformFeedback);
  NVN_REGISTER(nvnCommandBufferResumeTransformFeedback);
  NVN_REGISTER(nvnCommandBufferClearColor);
  NVN_REGISTER(nvnCommandBufferClearColori);
  NVN_REGISTER(nvnCommandBufferClearColorui);
  NVN_REGISTER(nvnCommandBufferClearDepthStencil);
  NVN_REGISTER(nvnCommandBufferClearTexture);
  NVN_REGISTER(nvnCommandBufferClearTexturei);
  NVN_REGISTER(nvnCommandBufferClearTextureui);
  NVN_REGISTER(nvnCommandBufferClearBuffer);
  NVN_REGISTER(nvnCommandBufferCopyBufferToBuffer);
  NVN_REGISTER(nvnCommandBufferCopyBufferToTexture);
  NVN_REGISTER(nvnCommandBufferCopyTextureToBuffer);
  NVN_REGISTER(nvnCommandBufferCopyTextureToTexture);
  NVN_REGISTER(nvnCommandBufferDownsample);
  NVN_REGISTER(nvnCommandBufferTiledDownsample);
  NVN_REGISTER(nvnCommandBufferDownsampleTextureView);
  NVN_REGISTER(nvnCommandBufferTiledDownsampleTextureView);
  NVN_REGISTER(nvnCommandBufferUpdateUniformBuffer);
  NVN_REGISTER(nvnCommandBufferDispatchCompute);
  NVN_REGISTER(nvnCommandBufferDispatchComputeIndirect);
  NVN_REGISTER(nvnCommandBufferReportCounter);
  NVN_REGISTER(nvnCommandBufferResetCounter);
  NVN_REGISTER(nvnCommandBufferReportValue);
  NVN_REGISTER(nvnCommandBufferBarrier);
  NVN_REGISTER(nvnCommandBufferFenceSync);
  NVN_REGISTER(nvnCommandBufferWaitSync);
  NVN_REGISTER(nvnCommandBufferSignalEvent);
  NVN_REGISTER(nvnCommandBufferWaitEvent);
  NVN_REGISTER(nvnCommandBufferDiscardColor);
  NVN_REGISTER(nvnCommandBufferDiscardDepthStencil);
  NVN_REGISTER(nvnCommandBufferResolveDepthBuffer);
  NVN_REGISTER(nvnCommandBufferPushDebugGroupStatic);
  NVN_REGISTER(nvnCommandBufferPushDebugGroupDynamic);
  NVN_REGISTER(nvnCommandBufferPushDebugGroup);
  NVN_REGISTER(nvnCommandBufferPopDebugGroup);
  NVN_REGISTER(nvnCommandBufferPopDebugGroupId);
  NVN_REGISTER(nvnCommandBufferSaveZCullData);
  NVN_REGISTER(nvnCommandBufferRestoreZCullData);
  NVN_REGISTER(nvnCommandBufferInsertDebugMarkerStatic);
  NVN_REGISTER(nvnCommandBufferInsertDebugMarkerDynamic);
  NVN_REGISTER(nvnCommandBufferInsertDebugMarker);
  NVN_REGISTER(nvnCommandBufferInsertCheckpointStatic);
  NVN_REGISTER(nvnCommandBufferInsertCheckpointDynamic);
  NVN_REGISTER(nvnCommandBufferOverrideSubtileSize);
  // The graphics and compute names share one implementation, so the record does not say which kind
  // of group the game asked for.
  register_extra_impl("nvnCommandBufferPushDebugGroupGraphics", &abi::Thunk<&nvnCommandBufferPushDebugGroup>::call);
  register_extra_impl("nvnCommandBufferPushDebugGroupCompute", &abi::Thunk<&nvnCommandBufferPushDebugGroup>::call);
  // The pops for these names lead to the form that takes an id, not to the plain pop, so the id
  // given by the game ends up in the record.
  register_extra_impl("nvnCommandBufferPopDebugGroupGraphics", &abi::Thunk<&nvnCommandBufferPopDebugGroupId>::call);
  register_extra_impl("nvnCommandBufferPopDebugGroupCompute", &abi::Thunk<&nvnCommandBufferPopDebugGroupId>::call);
}

}  // namespace zolt::nvn::front
