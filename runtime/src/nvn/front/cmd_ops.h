// Every command-list opcode, one row each, in opcode order (a row's place
// is its opcode). The enum, the names, the shortest record of each opcode,
// the draw-state groups a state record dirties and the replay's dispatch
// are all expanded from these rows; a new command is one row here, its
// payload in nvn/front/cmd_records.h, its emitter and its executor.
//
// X(name, fixed, dirty, kind, run):
//   fixed  bytes of payload A every record of the opcode has
//   dirty  draw-state groups the record dirties (BindBuffers: its own rule)
//   kind   state (a record that only sets state) or work
//   run    the replay's executor, bool(payload, length, depth); only the
//          replay expands this column
#pragma once

#include "nvn/front/cmd_records.h"

namespace front = zolt::nvn::front;

// A row's position must equal the number its opcode has in Op, so Nop is 0, BindProgram 1 and
// PopDebugGroup 69; a row inserted in the middle shifts the rest. The dirty masks combine one bit
// per group: BindPolygon's 0x091 is 0x080, 0x010 and 0x001 together, while SetRenderTargets' 0x1ff
// sets nine bits. Work rows carry 0x000. The fixed size is a minimum, since array commands such as
// BindVertexAttribs list just their count struct and the array follows as payload B. Every row but
// the last needs its trailing backslash, and a line comment between rows would swallow the rows
// after it.
#define ZOLT_NVN_OPS(X)                                                                         \
  X(Nop, 0, 0x000, state, run_nothing)                                                          \
  X(BindProgram, sizeof(front::rec::BindProgram), 0x007, state, run_bind_program)                      \
  X(BindBuffers, sizeof(front::rec::BindBuffers), 0x002, state, run_bind_buffers)                      \
  X(BindTextures, sizeof(front::rec::BindHandles), 0x002, state, run_bind_textures)                    \
  X(BindImages, sizeof(front::rec::BindHandles), 0x002, state, run_bind_images)                        \
  X(BindVertexAttribs, sizeof(front::rec::Count), 0x005, state, run_bind_vertex_attribs)               \
  X(BindVertexStreams, sizeof(front::rec::Count), 0x005, state, run_bind_vertex_streams)               \
  X(BindBlend, sizeof(front::rec::PackedState), 0x001, state, run_bind_blend)                          \
  X(BindColor, sizeof(front::rec::PackedState), 0x001, state, run_bind_color)                          \
  X(BindChannelMask, sizeof(front::rec::PackedState), 0x001, state, run_bind_channel_mask)             \
  X(BindDepthStencil, sizeof(front::rec::PackedState), 0x060, state, run_bind_depth_stencil)           \
  X(BindPolygon, sizeof(front::rec::PackedState), 0x091, state, run_bind_polygon)                      \
  X(BindMultisample, sizeof(front::rec::PackedState), 0x001, state, run_bind_multisample)              \
  X(SetTexturePool, sizeof(front::rec::Object), 0x002, state, run_set_texture_pool)                    \
  X(SetSamplerPool, sizeof(front::rec::Object), 0x002, state, run_set_sampler_pool)                    \
  X(SetViewports, sizeof(front::rec::FirstCount), 0x008, state, run_set_viewports)                     \
  X(SetScissors, sizeof(front::rec::FirstCount), 0x008, state, run_set_scissors)                       \
  X(SetDepthRanges, sizeof(front::rec::FirstCount), 0x008, state, run_set_depth_ranges)                \
  X(SetDepthBounds, sizeof(front::rec::DepthBounds), 0x060, state, run_set_depth_bounds)               \
  X(SetStencil, sizeof(front::rec::Stencil), 0x040, state, run_set_stencil)                            \
  X(SetBlendColor, sizeof(front::rec::BlendColor), 0x100, state, run_set_blend_color)                  \
  X(SetPointSize, sizeof(front::rec::Float), 0x000, state, run_set_point_size)                         \
  X(SetLineWidth, sizeof(front::rec::Float), 0x010, state, run_set_line_width)                         \
  X(SetPolygonOffsetClamp, sizeof(front::rec::PolygonOffsetClamp), 0x080, state, run_set_polygon_offset) \
  X(SetAlphaRef, sizeof(front::rec::Float), 0x000, state, run_set_alpha_ref)                           \
  X(SetSampleMask, sizeof(front::rec::Value), 0x000, state, run_set_sample_mask)                       \
  X(SetRasterizerDiscard, sizeof(front::rec::Value), 0x010, state, run_set_rasterizer_discard)         \
  X(SetDepthClamp, sizeof(front::rec::Value), 0x001, state, run_set_depth_clamp)                       \
  X(SetPrimitiveRestart, sizeof(front::rec::PrimitiveRestart), 0x010, state, run_set_primitive_restart) \
  X(SetPatchSize, sizeof(front::rec::Value), 0x001, state, run_set_patch_size)                         \
  X(SetTessLevels, sizeof(front::rec::TessLevels), 0x000, state, run_set_tess_levels)                  \
  X(SetRenderEnable, sizeof(front::rec::Value), 0x000, state, run_set_render_enable)                   \
  X(SetRenderTargets, sizeof(front::rec::RenderTargets), 0x1ff, state, run_set_render_targets)         \
  X(SetCoverageModulationTable, sizeof(front::rec::CoverageModulationTable), 0x000, state, run_nothing) \
  X(SetConservativeRaster, sizeof(front::rec::Value), 0x000, state, run_nothing)                       \
  X(DrawArrays, sizeof(front::rec::DrawArrays), 0x000, work, run_draw_arrays)                          \
  X(DrawElements, sizeof(front::rec::DrawElements), 0x000, work, run_draw_elements)                    \
  X(DrawIndirect, sizeof(front::rec::DrawIndirect), 0x000, work, run_draw_indirect)                    \
  X(DrawTexture, sizeof(front::rec::DrawTexture), 0x000, work, run_draw_texture)                       \
  X(ClearColor, sizeof(front::rec::ClearColor), 0x000, work, run_clear_color)                          \
  X(ClearDepthStencil, sizeof(front::rec::ClearDepthStencil), 0x000, work, run_clear_depth_stencil)    \
  X(ClearTexture, sizeof(front::rec::ClearTexture), 0x000, work, run_clear_texture)                    \
  X(ClearBuffer, sizeof(front::rec::ClearBuffer), 0x000, work, run_clear_buffer)                       \
  X(CopyBufferToBuffer, sizeof(front::rec::CopyBufferToBuffer), 0x000, work, run_copy_buffer_to_buffer) \
  X(CopyBufferToTexture, sizeof(front::rec::BufferTextureCopy), 0x000, work, run_copy_buffer_to_texture) \
  X(CopyTextureToBuffer, sizeof(front::rec::BufferTextureCopy), 0x000, work, run_copy_texture_to_buffer) \
  X(CopyTextureToTexture, sizeof(front::rec::CopyTextureToTexture), 0x000, work, run_copy_texture)     \
  X(Downsample, sizeof(front::rec::Downsample), 0x000, work, run_downsample)                           \
  X(UpdateUniformBuffer, sizeof(front::rec::UpdateUniformBuffer), 0x000, work, run_update_uniform_buffer) \
  X(Dispatch, sizeof(front::rec::Dispatch), 0x000, work, run_dispatch)                                 \
  X(DispatchIndirect, sizeof(front::rec::Address), 0x000, work, run_dispatch_indirect)                 \
  X(ReportCounter, sizeof(front::rec::ValueAddress), 0x000, work, run_report_counter)                  \
  X(ReportValue, sizeof(front::rec::ValueAddress), 0x000, work, run_report_value)                      \
  X(ResetCounter, sizeof(front::rec::ValueAddress), 0x000, work, run_reset_counter)                    \
  X(Barrier, sizeof(front::rec::Value), 0x000, work, run_barrier)                                      \
  X(FenceSync, sizeof(front::rec::FenceSync), 0x000, work, run_fence_sync)                             \
  X(WaitSync, sizeof(front::rec::WaitSync), 0x000, work, run_nothing)                                  \
  X(SignalEvent, sizeof(front::rec::SignalEvent), 0x000, work, run_signal_event)                       \
  X(WaitEvent, sizeof(front::rec::WaitEvent), 0x000, work, run_wait_event)                             \
  X(CallCommands, sizeof(front::rec::Count), 0x000, work, run_call_commands)                           \
  X(DiscardColor, sizeof(front::rec::Value), 0x000, work, run_nothing)                                 \
  X(DiscardDepthStencil, 0, 0x000, work, run_nothing)                                           \
  X(ResolveDepth, 0, 0x000, work, run_resolve_depth)                                            \
  X(BeginXfb, sizeof(front::rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(EndXfb, sizeof(front::rec::Xfb), 0x000, work, run_xfb_section)                                     \
  X(PauseXfb, sizeof(front::rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(ResumeXfb, sizeof(front::rec::Xfb), 0x000, work, run_xfb_section)                                  \
  X(DrawXfb, sizeof(front::rec::DrawXfb), 0x000, work, run_draw_xfb)                                   \
  X(PushDebugGroup, sizeof(front::rec::PushDebugGroup), 0x000, work, run_push_debug_group)             \
  X(PopDebugGroup, sizeof(front::rec::PopDebugGroup), 0x000, work, run_pop_debug_group)
