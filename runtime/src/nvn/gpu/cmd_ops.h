// Every command-list opcode, one row each, in opcode order (a row's place
// is its opcode). The enum, the names, the shortest record of each opcode,
// the draw-state groups a state record dirties and the replay's dispatch
// are all expanded from these rows; a new command is one row here, its
// payload in nvn/gpu/cmd_records.h, its emitter and its executor.
//
// X(name, fixed, dirty, kind, run):
//   fixed  bytes of payload A every record of the opcode has
//   dirty  draw-state groups the record dirties (BindBuffers: its own rule)
//   kind   state (a record that only sets state) or work
//   run    the replay's executor, bool(context, payload, length, depth);
//          only the replay expands this column
#pragma once

#include "nvn/gpu/cmd_records.h"

namespace gpu = zolt::nvn::gpu;

// Each user passes its own X and gets one expansion per row, so a row inserted in the middle
// renumbers every opcode after it. Rows setting state come first and carry a mask of bits 0x001 to
// 0x100: 0x091 is 0x080, 0x010 and 0x001 together, and 0x1ff is all nine. Work rows carry 0x000.
// The shortest record is 8 plus fixed rounded up to 8, so Nop needs 8 bytes and a 12-byte payload
// would need 24. Rows using run_nothing are recorded but replay without effect. Every row but the
// last needs its trailing backslash.
#define ZOLT_NVN_OPS(X)                                                                         \
  X(Nop, 0, 0x000, state, run_nothing)                                                          \
  X(BindProgram, sizeof(gpu::rec::BindProgram), 0x007, state, run_bind_program)                      \
  X(BindBuffers, sizeof(gpu::rec::BindBuffers), 0x002, state, run_bind_buffers)                      \
  X(BindTextures, sizeof(gpu::rec::BindHandles), 0x002, state, run_bind_textures)                    \
  X(BindImages, sizeof(gpu::rec::BindHandles), 0x002, state, run_bind_images)                        \
  X(BindVertexAttribs, sizeof(gpu::rec::Count), 0x005, state, run_bind_vertex_attribs)               \
  X(BindVertexStreams, sizeof(gpu::rec::Count), 0x005, state, run_bind_vertex_streams)               \
  X(BindBlend, sizeof(gpu::rec::PackedState), 0x001, state, run_bind_blend)                          \
  X(BindColor, sizeof(gpu::rec::PackedState), 0x001, state, run_bind_color)                          \
  X(BindChannelMask, sizeof(gpu::rec::PackedState), 0x001, state, run_bind_channel_mask)             \
  X(BindDepthStencil, sizeof(gpu::rec::PackedState), 0x060, state, run_bind_depth_stencil)           \
  X(BindPolygon, sizeof(gpu::rec::PackedState), 0x091, state, run_bind_polygon)                      \
  X(BindMultisample, sizeof(gpu::rec::PackedState), 0x001, state, run_bind_multisample)              \
  X(SetTexturePool, sizeof(gpu::rec::Object), 0x002, state, run_set_texture_pool)                    \
  X(SetSamplerPool, sizeof(gpu::rec::Object), 0x002, state, run_set_sampler_pool)                    \
  X(SetViewports, sizeof(gpu::rec::FirstCount), 0x008, state, run_set_viewports)                     \
  X(SetScissors, sizeof(gpu::rec::FirstCount), 0x008, state, run_set_scissors)                       \
  X(SetDepthRanges, sizeof(gpu::rec::FirstCount), 0x008, state, run_set_depth_ranges)                \
  X(SetDepthBounds, sizeof(gpu::rec::DepthBounds), 0x060, state, run_set_depth_bounds)               \
  X(SetStencil, sizeof(gpu::rec::Stencil), 0x040, state, run_set_stencil)                            \
  X(SetBlendColor, sizeof(gpu::rec::BlendColor), 0x100, state, run_set_blend_color)                  \
  X(SetPointSize, sizeof(gpu::rec::Float), 0x000, state, run_set_point_size)                         \
  X(SetLineWidth, sizeof(gpu::rec::Float), 0x010, state, run_set_line_width)                         \
  X(SetPolygonOffsetClamp, sizeof(gpu::rec::PolygonOffsetClamp), 0x080, state, run_set_polygon_offset) \
  X(SetAlphaRef, sizeof(gpu::rec::Float), 0x000, state, run_set_alpha_ref)                           \
  X(SetSampleMask, sizeof(gpu::rec::Value), 0x000, state, run_set_sample_mask)                       \
  X(SetRasterizerDiscard, sizeof(gpu::rec::Value), 0x010, state, run_set_rasterizer_discard)         \
  X(SetDepthClamp, sizeof(gpu::rec::Value), 0x001, state, run_set_depth_clamp)                       \
  X(SetPrimitiveRestart, sizeof(gpu::rec::PrimitiveRestart), 0x010, state, run_set_primitive_restart) \
  X(SetPatchSize, sizeof(gpu::rec::Value), 0x001, state, run_set_patch_size)                         \
  X(SetTessLevels, sizeof(gpu::rec::TessLevels), 0x000, state, run_set_tess_levels)                  \
  X(SetRenderEnable, sizeof(gpu::rec::Value), 0x000, state, run_set_render_enable)                   \
  X(SetRenderTargets, sizeof(gpu::rec::RenderTargets), 0x1ff, state, run_set_render_targets)         \
  X(SetCoverageModulationTable, sizeof(gpu::rec::CoverageModulationTable), 0x000, state, run_nothing) \
  X(SetConservativeRaster, sizeof(gpu::rec::Value), 0x000, state, run_nothing)                       \
  X(DrawArrays, sizeof(gpu::rec::DrawArrays), 0x000, work, run_draw_arrays)                          \
  X(DrawElements, sizeof(gpu::rec::DrawElements), 0x000, work, run_draw_elements)                    \
  X(DrawIndirect, sizeof(gpu::rec::DrawIndirect), 0x000, work, run_draw_indirect)                    \
  X(DrawTexture, sizeof(gpu::rec::DrawTexture), 0x000, work, run_draw_texture)                       \
  X(ClearColor, sizeof(gpu::rec::ClearColor), 0x000, work, run_clear_color)                          \
  X(ClearDepthStencil, sizeof(gpu::rec::ClearDepthStencil), 0x000, work, run_clear_depth_stencil)    \
  X(ClearTexture, sizeof(gpu::rec::ClearTexture), 0x000, work, run_clear_texture)                    \
  X(ClearBuffer, sizeof(gpu::rec::ClearBuffer), 0x000, work, run_clear_buffer)                       \
  X(CopyBufferToBuffer, sizeof(gpu::rec::CopyBufferToBuffer), 0x000, work, run_copy_buffer_to_buffer) \
  X(CopyBufferToTexture, sizeof(gpu::rec::BufferTextureCopy), 0x000, work, run_copy_buffer_to_texture) \
  X(CopyTextureToBuffer, sizeof(gpu::rec::BufferTextureCopy), 0x000, work, run_copy_texture_to_buffer) \
  X(CopyTextureToTexture, sizeof(gpu::rec::CopyTextureToTexture), 0x000, work, run_copy_texture)     \
  X(Downsample, sizeof(gpu::rec::Downsample), 0x000, work, run_downsample)                           \
  X(UpdateUniformBuffer, sizeof(gpu::rec::UpdateUniformBuffer), 0x000, work, run_update_uniform_buffer) \
  X(Dispatch, sizeof(gpu::rec::Dispatch), 0x000, work, run_dispatch)                                 \
  X(DispatchIndirect, sizeof(gpu::rec::Address), 0x000, work, run_dispatch_indirect)                 \
  X(ReportCounter, sizeof(gpu::rec::ValueAddress), 0x000, work, run_report_counter)                  \
  X(ReportValue, sizeof(gpu::rec::ValueAddress), 0x000, work, run_report_value)                      \
  X(ResetCounter, sizeof(gpu::rec::ValueAddress), 0x000, work, run_reset_counter)                    \
  X(Barrier, sizeof(gpu::rec::Value), 0x000, work, run_barrier)                                      \
  X(FenceSync, sizeof(gpu::rec::FenceSync), 0x000, work, run_fence_sync)                             \
  X(WaitSync, sizeof(gpu::rec::WaitSync), 0x000, work, run_nothing)                                  \
  X(SignalEvent, sizeof(gpu::rec::SignalEvent), 0x000, work, run_signal_event)                       \
  X(WaitEvent, sizeof(gpu::rec::WaitEvent), 0x000, work, run_wait_event)                             \
  X(CallCommands, sizeof(gpu::rec::Count), 0x000, work, run_call_commands)                           \
  X(DiscardColor, sizeof(gpu::rec::Value), 0x000, work, run_nothing)                                 \
  X(DiscardDepthStencil, 0, 0x000, work, run_nothing)                                           \
  X(ResolveDepth, 0, 0x000, work, run_resolve_depth)                                            \
  X(BeginXfb, sizeof(gpu::rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(EndXfb, sizeof(gpu::rec::Xfb), 0x000, work, run_xfb_section)                                     \
  X(PauseXfb, sizeof(gpu::rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(ResumeXfb, sizeof(gpu::rec::Xfb), 0x000, work, run_xfb_section)                                  \
  X(DrawXfb, sizeof(gpu::rec::DrawXfb), 0x000, work, run_draw_xfb)                                   \
  X(PushDebugGroup, sizeof(gpu::rec::PushDebugGroup), 0x000, work, run_push_debug_group)             \
  X(PopDebugGroup, sizeof(gpu::rec::PopDebugGroup), 0x000, work, run_pop_debug_group)
