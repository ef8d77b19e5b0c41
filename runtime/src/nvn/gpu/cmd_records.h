// Payload layouts of the command-list records (see nvn/gpu/cmd_list.h).
// Binding for the replay: every offset and width below is what it decodes.
//
// Conventions: "object" fields hold the address of a back-end object of
// this process (0 when the game passed none), each with a reference in the
// list's refs; GPU addresses are the game's; "bool" fields hold the low
// byte of the game's boolean; unnamed bytes are zero. Payload B, where an
// opcode has one, follows payload A padded to 8 bytes, with its element
// count or size in payload A.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/gpu/texture_view.h"

namespace zolt::nvn::gpu::rec {

// Shared blocks.

struct BufferRange {  // the game's NVNbufferRange
  uint64_t address;
  uint64_t size;
};
static_assert(sizeof(BufferRange) == 16);

struct CopyRegion {  // the game's NVNcopyRegion
  int32_t x, y, z, width, height, depth;
};
static_assert(sizeof(CopyRegion) == 24);

struct TextureEndpoint {
  uint64_t texture;  // object
  TextureViewInfo view;
  uint32_t has_view;
  uint32_t flags;  // copy flags; 0 in a texture-to-texture destination
  CopyRegion region;
  uint32_t has_region;
  uint8_t zero[8];
};
static_assert(sizeof(TextureEndpoint) == 104);
static_assert(offsetof(TextureEndpoint, view) == 8 && offsetof(TextureEndpoint, has_view) == 60);
static_assert(offsetof(TextureEndpoint, flags) == 64 && offsetof(TextureEndpoint, region) == 68);
static_assert(offsetof(TextureEndpoint, has_region) == 92);

// Binds and pools.

struct BindProgram {  // 1; no B
  uint64_t program;   // object
  uint32_t stages;
  uint32_t zero;
};
static_assert(sizeof(BindProgram) == 16);

struct BindBuffers {  // 2; B: count BufferRange
  uint32_t kind;      // 0 vertex, 1 uniform, 2 storage, 3 transform feedback
  uint32_t stage;     // 0 for kinds 0 and 3
  uint32_t first;
  uint32_t count;
};
static_assert(sizeof(BindBuffers) == 16);

struct BindHandles {  // 3 BindTextures, 4 BindImages; B: count u64 handles
  uint32_t stage;
  uint32_t first;
  uint32_t count;
  uint32_t zero;
};
static_assert(sizeof(BindHandles) == 16);

// 5 BindVertexAttribs (B: count 4-byte states), 6 BindVertexStreams (B:
// count 8-byte states), 59 CallCommands (B: count u64 handles).
struct Count {
  uint32_t count;
  uint32_t zero;
};
static_assert(sizeof(Count) == 8);

struct PackedState {  // 7 to 12; no B
  uint8_t bytes[24];  // the state object's leading bytes, the rest zero
  uint32_t copied;    // 8 blend, 4 colour, 4 channel mask, 8 depth-stencil, 4 polygon, 24 multisample
  uint32_t zero;
};
static_assert(sizeof(PackedState) == 32);

struct Object {    // 13 SetTexturePool, 14 SetSamplerPool
  uint64_t object;  // object
};
static_assert(sizeof(Object) == 8);

// Fixed-function state.

// 15 SetViewports (B: count {x, y, width, height} f32), 16 SetScissors (B:
// count {x, y, width, height} i32), 17 SetDepthRanges (B: count {near, far} f32).
struct FirstCount {
  uint32_t first;
  uint32_t count;
};
static_assert(sizeof(FirstCount) == 8);

struct DepthBounds {  // 18
  uint32_t enable;    // bool
  float minimum;
  float maximum;
  uint32_t zero;
};
static_assert(sizeof(DepthBounds) == 16);

struct Stencil {   // 19
  uint32_t which;  // 0 reference, 1 value mask, 2 write mask
  uint32_t face;
  uint32_t value;
  uint32_t zero;
};
static_assert(sizeof(Stencil) == 16);

struct BlendColor {  // 20
  float rgba[4];
};
static_assert(sizeof(BlendColor) == 16);

struct Float {  // 21 SetPointSize, 22 SetLineWidth, 24 SetAlphaRef
  float value;
  uint32_t zero;
};
static_assert(sizeof(Float) == 8);

struct PolygonOffsetClamp {  // 23
  float factor;
  float units;
  float clamp;
  uint32_t zero;
};
static_assert(sizeof(PolygonOffsetClamp) == 16);

// 25 SetSampleMask, 26 SetRasterizerDiscard (bool), 27 SetDepthClamp
// (bool), 29 SetPatchSize, 31 SetRenderEnable plain form (bool), 34
// SetConservativeRaster (bool), 54 Barrier, 60 DiscardColor (target index).
struct Value {
  uint32_t value;
  uint32_t zero;
};
static_assert(sizeof(Value) == 8);

struct PrimitiveRestart {  // 28
  uint32_t enable;         // bool
  uint32_t index;
};
static_assert(sizeof(PrimitiveRestart) == 8);

struct TessLevels {  // 30: the only payload A that is not a multiple of 8
  uint32_t which;    // 0 inner (two levels, then two zeros), 1 outer
  float levels[4];
};
static_assert(sizeof(TessLevels) == 20);

// 31 SetRenderEnable, conditional form; told from the plain form by the
// record length (16 plain, 24 conditional).
struct RenderEnableConditional {
  uint32_t mode;
  uint32_t zero;
  uint64_t counters;  // GPU address of the game's counter pair
};
static_assert(sizeof(RenderEnableConditional) == 16);

struct RenderTargetSlot {
  uint64_t texture;  // object; 0 when none
  TextureViewInfo view;  // all zero when no view was passed
  uint32_t has_view;
  uint8_t zero[8];
};
static_assert(sizeof(RenderTargetSlot) == 72);
static_assert(offsetof(RenderTargetSlot, has_view) == 60);

struct RenderTargets {  // 32; no B
  uint32_t count;       // colour targets, 0..8; slots at or above it are zero
  uint32_t zero;
  RenderTargetSlot colour[8];
  RenderTargetSlot depth_stencil;
};
static_assert(sizeof(RenderTargets) == 656);
static_assert(offsetof(RenderTargets, colour) == 8 && offsetof(RenderTargets, depth_stencil) == 584);

struct CoverageModulationTable {  // 33; B: sixteen f32 (64 bytes)
  uint8_t zero[8];
};
static_assert(sizeof(CoverageModulationTable) == 8);

// Draws; none has a B.

struct DrawArrays {  // 35
  uint32_t primitive;
  int32_t first;
  int32_t count;
  int32_t base_instance;
  int32_t instance_count;
  uint32_t zero;
};
static_assert(sizeof(DrawArrays) == 24);

struct DrawElements {  // 36
  uint32_t primitive;
  uint32_t index_type;
  int32_t count;
  int32_t instance_count;
  int32_t base_vertex;
  int32_t base_instance;
  uint64_t index_buffer;
};
static_assert(sizeof(DrawElements) == 32);

struct DrawIndirect {  // 37
  uint32_t primitive;
  int32_t index_type;   // -1 for non-indexed draws
  uint32_t count_form;  // 1 for the count-buffer multi-draws
  uint32_t max_draws;   // 1 for single draws
  uint64_t stride;      // 0 for single draws
  uint64_t index_buffer;
  uint64_t indirect_buffer;
  uint64_t count_buffer;  // 0 for single draws
};
static_assert(sizeof(DrawIndirect) == 48);

struct DrawTexture {  // 38
  uint64_t handle;
  float dst[4];  // x0, y0, x1, y1; zero when none was passed
  float src[4];
};
static_assert(sizeof(DrawTexture) == 40);

struct DrawXfb {  // 67
  uint32_t primitive;
  uint32_t zero;
  uint64_t buffer;
};
static_assert(sizeof(DrawXfb) == 16);

// Clears.

struct ClearColor {  // 39
  uint32_t index;
  uint32_t kind;  // 0 float, 1 signed integer, 2 unsigned integer
  uint32_t mask;
  uint32_t zero;
  uint32_t color[4];  // as the game passed them
};
static_assert(sizeof(ClearColor) == 32);

struct ClearDepthStencil {  // 40
  float depth;
  uint32_t depth_mask;  // bool
  uint32_t stencil;
  uint32_t stencil_mask;
};
static_assert(sizeof(ClearDepthStencil) == 16);

struct ClearTexture {  // 41
  uint64_t texture;    // object
  TextureViewInfo view;
  uint32_t has_view;
  uint32_t kind;
  CopyRegion region;
  uint32_t has_region;
  int32_t mask;
  uint32_t color[4];
  uint32_t zero;
};
static_assert(sizeof(ClearTexture) == 120);
static_assert(offsetof(ClearTexture, kind) == 64 && offsetof(ClearTexture, region) == 68);
static_assert(offsetof(ClearTexture, mask) == 96 && offsetof(ClearTexture, color) == 100);

struct ClearBuffer {  // 42
  uint64_t address;
  uint64_t size;
  uint32_t value;
  uint32_t zero;
};
static_assert(sizeof(ClearBuffer) == 24);

// Copies and downsampling.

struct CopyBufferToBuffer {  // 43
  uint64_t src;
  uint64_t dst;
  uint64_t size;
  uint32_t flags;
  uint32_t zero;
};
static_assert(sizeof(CopyBufferToBuffer) == 32);

// 44 CopyBufferToTexture (destination endpoint), 45 CopyTextureToBuffer
// (source endpoint); the strides are the command buffer's when recorded.
struct BufferTextureCopy {
  uint64_t buffer;  // GPU address
  TextureEndpoint texture;
  uint64_t row_stride;
  uint64_t image_stride;
};
static_assert(sizeof(BufferTextureCopy) == 128);
static_assert(offsetof(BufferTextureCopy, row_stride) == 112);

struct CopyTextureToTexture {  // 46
  TextureEndpoint src;         // carries the copy flags
  TextureEndpoint dst;
};
static_assert(sizeof(CopyTextureToTexture) == 208);

struct Downsample {  // 47
  uint64_t src;      // object
  uint64_t dst;      // object
  TextureViewInfo src_view;
  TextureViewInfo dst_view;
  uint32_t with_views;  // 0: both views zero
  uint32_t zero;
};
static_assert(sizeof(Downsample) == 128);
static_assert(offsetof(Downsample, dst_view) == 68 && offsetof(Downsample, with_views) == 120);

// Data, compute, queries and synchronisation.

struct UpdateUniformBuffer {  // 48; B: data_size bytes
  uint64_t address;
  uint64_t buffer_size;
  uint64_t offset;
  uint64_t data_size;  // at most 65536
};
static_assert(sizeof(UpdateUniformBuffer) == 32);

struct Dispatch {  // 49
  uint32_t x, y, z;
  uint32_t zero;
};
static_assert(sizeof(Dispatch) == 16);

struct Address {  // 50 DispatchIndirect
  uint64_t address;
};
static_assert(sizeof(Address) == 8);

// 51 ReportCounter (counter type), 52 ReportValue (value), 53 ResetCounter
// (counter type, no address).
struct ValueAddress {
  uint32_t value;
  uint32_t zero;
  uint64_t address;
};
static_assert(sizeof(ValueAddress) == 16);

struct FenceSync {  // 55
  uint64_t sync;    // object
  uint32_t condition;
  uint32_t flags;
};
static_assert(sizeof(FenceSync) == 16);

struct WaitSync {  // 56
  uint64_t sync;   // object
  uint64_t zero;
};
static_assert(sizeof(WaitSync) == 16);

struct SignalEvent {  // 57
  uint64_t event;     // object
  uint32_t mode;
  uint32_t location;
  uint32_t flags;
  uint32_t value;
  uint64_t zero;
};
static_assert(sizeof(SignalEvent) == 32);

struct WaitEvent {  // 58
  uint64_t event;   // object
  uint32_t mode;
  uint32_t zero0;
  uint32_t zero1;
  uint32_t value;
  uint64_t zero2;
};
static_assert(sizeof(WaitEvent) == 32 && offsetof(WaitEvent, value) == 20);

// Nesting, transform feedback and debug groups (61 DiscardDepthStencil and
// 62 ResolveDepth have no payload).

struct Xfb {  // 63 BeginXfb, 64 EndXfb, 65 PauseXfb, 66 ResumeXfb
  uint64_t zero;
  uint64_t control;  // GPU address of the game's control buffer
};
static_assert(sizeof(Xfb) == 16);

struct PushDebugGroup {  // 68; B: the label's bytes and one zero byte
  uint32_t id;
  uint32_t length;  // at most 255
};
static_assert(sizeof(PushDebugGroup) == 8);

struct PopDebugGroup {  // 69
  uint32_t id;          // 0 for the form without an id
  uint32_t zero;
};
static_assert(sizeof(PopDebugGroup) == 8);

}  // namespace zolt::nvn::gpu::rec
