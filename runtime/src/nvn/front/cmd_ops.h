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

#define ZOLT_NVN_OPS(X)                                                                         \
  X(Nop, 0, 0x000, state, run_nothing)                                                          \
  X(BindProgram, sizeof(rec::BindProgram), 0x007, state, run_bind_program)                      \
  X(BindBuffers, sizeof(rec::BindBuffers), 0x002, state, run_bind_buffers)                      \
  X(BindTextures, sizeof(rec::BindHandles), 0x002, state, run_bind_textures)                    \
  X(BindImages, sizeof(rec::BindHandles), 0x002, state, run_bind_images)                        \
  X(BindVertexAttribs, sizeof(rec::Count), 0x005, state, run_bind_vertex_attribs)               \
  X(BindVertexStreams, sizeof(rec::Count), 0x005, state, run_bind_vertex_streams)               \
  X(BindBlend, sizeof(rec::PackedState), 0x001, state, run_bind_blend)                          \
  X(BindColor, sizeof(rec::PackedState), 0x001, state, run_bind_color)                          \
  X(BindChannelMask, sizeof(rec::PackedState), 0x001, state, run_bind_channel_mask)             \
  X(BindDepthStencil, sizeof(rec::PackedState), 0x060, state, run_bind_depth_stencil)           \
  X(BindPolygon, sizeof(rec::PackedState), 0x091, state, run_bind_polygon)                      \
  X(BindMultisample, sizeof(rec::PackedState), 0x001, state, run_bind_multisample)              \
  X(SetTexturePool, sizeof(rec::Object), 0x002, state, run_set_texture_pool)                    \
  X(SetSamplerPool, sizeof(rec::Object), 0x002, state, run_set_sampler_pool)                    \
  X(SetViewports, sizeof(rec::FirstCount), 0x008, state, run_set_viewports)                     \
  X(SetScissors, sizeof(rec::FirstCount), 0x008, state, run_set_scissors)                       \
  X(SetDepthRanges, sizeof(rec::FirstCount), 0x008, state, run_set_depth_ranges)                \
  X(SetDepthBounds, sizeof(rec::DepthBounds), 0x060, state, run_set_depth_bounds)               \
  X(SetStencil, sizeof(rec::Stencil), 0x040, state, run_set_stencil)                            \
  X(SetBlendColor, sizeof(rec::BlendColor), 0x100, state, run_set_blend_color)                  \
  X(SetPointSize, sizeof(rec::Float), 0x000, state, run_set_point_size)                         \
  X(SetLineWidth, sizeof(rec::Float), 0x010, state, run_set_line_width)                         \
  X(SetPolygonOffsetClamp, sizeof(rec::PolygonOffsetClamp), 0x080, state, run_set_polygon_offset) \
  X(SetAlphaRef, sizeof(rec::Float), 0x000, state, run_set_alpha_ref)                           \
  X(SetSampleMask, sizeof(rec::Value), 0x000, state, run_set_sample_mask)                       \
  X(SetRasterizerDiscard, sizeof(rec::Value), 0x010, state, run_set_rasterizer_discard)         \
  X(SetDepthClamp, sizeof(rec::Value), 0x001, state, run_set_depth_clamp)                       \
  X(SetPrimitiveRestart, sizeof(rec::PrimitiveRestart), 0x010, state, run_set_primitive_restart) \
  X(SetPatchSize, sizeof(rec::Value), 0x001, state, run_set_patch_size)                         \
  X(SetTessLevels, sizeof(rec::TessLevels), 0x000, state, run_set_tess_levels)                  \
  X(SetRenderEnable, sizeof(rec::Value), 0x000, state, run_set_render_enable)                   \
  X(SetRenderTargets, sizeof(rec::RenderTargets), 0x1ff, state, run_set_render_targets)         \
  X(SetCoverageModulationTable, sizeof(rec::CoverageModulationTable), 0x000, state, run_nothing) \
  X(SetConservativeRaster, sizeof(rec::Value), 0x000, state, run_nothing)                       \
  X(DrawArrays, sizeof(rec::DrawArrays), 0x000, work, run_draw_arrays)                          \
  X(DrawElements, sizeof(rec::DrawElements), 0x000, work, run_draw_elements)                    \
  X(DrawIndirect, sizeof(rec::DrawIndirect), 0x000, work, run_draw_indirect)                    \
  X(DrawTexture, sizeof(rec::DrawTexture), 0x000, work, run_draw_texture)                       \
  X(ClearColor, sizeof(rec::ClearColor), 0x000, work, run_clear_color)                          \
  X(ClearDepthStencil, sizeof(rec::ClearDepthStencil), 0x000, work, run_clear_depth_stencil)    \
  X(ClearTexture, sizeof(rec::ClearTexture), 0x000, work, run_clear_texture)                    \
  X(ClearBuffer, sizeof(rec::ClearBuffer), 0x000, work, run_clear_buffer)                       \
  X(CopyBufferToBuffer, sizeof(rec::CopyBufferToBuffer), 0x000, work, run_copy_buffer_to_buffer) \
  X(CopyBufferToTexture, sizeof(rec::BufferTextureCopy), 0x000, work, run_copy_buffer_to_texture) \
  X(CopyTextureToBuffer, sizeof(rec::BufferTextureCopy), 0x000, work, run_copy_texture_to_buffer) \
  X(CopyTextureToTexture, sizeof(rec::CopyTextureToTexture), 0x000, work, run_copy_texture)     \
  X(Downsample, sizeof(rec::Downsample), 0x000, work, run_downsample)                           \
  X(UpdateUniformBuffer, sizeof(rec::UpdateUniformBuffer), 0x000, work, run_update_uniform_buffer) \
  X(Dispatch, sizeof(rec::Dispatch), 0x000, work, run_dispatch)                                 \
  X(DispatchIndirect, sizeof(rec::Address), 0x000, work, run_dispatch_indirect)                 \
  X(ReportCounter, sizeof(rec::ValueAddress), 0x000, work, run_report_counter)                  \
  X(ReportValue, sizeof(rec::ValueAddress), 0x000, work, run_report_value)                      \
  X(ResetCounter, sizeof(rec::ValueAddress), 0x000, work, run_reset_counter)                    \
  X(Barrier, sizeof(rec::Value), 0x000, work, run_barrier)                                      \
  X(FenceSync, sizeof(rec::FenceSync), 0x000, work, run_fence_sync)                             \
  X(WaitSync, sizeof(rec::WaitSync), 0x000, work, run_nothing)                                  \
  X(SignalEvent, sizeof(rec::SignalEvent), 0x000, work, run_signal_event)                       \
  X(WaitEvent, sizeof(rec::WaitEvent), 0x000, work, run_wait_event)                             \
  X(CallCommands, sizeof(rec::Count), 0x000, work, run_call_commands)                           \
  X(DiscardColor, sizeof(rec::Value), 0x000, work, run_nothing)                                 \
  X(DiscardDepthStencil, 0, 0x000, work, run_nothing)                                           \
  X(ResolveDepth, 0, 0x000, work, run_resolve_depth)                                            \
  X(BeginXfb, sizeof(rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(EndXfb, sizeof(rec::Xfb), 0x000, work, run_xfb_section)                                     \
  X(PauseXfb, sizeof(rec::Xfb), 0x000, work, run_xfb_section)                                   \
  X(ResumeXfb, sizeof(rec::Xfb), 0x000, work, run_xfb_section)                                  \
  X(DrawXfb, sizeof(rec::DrawXfb), 0x000, work, run_draw_xfb)                                   \
  X(PushDebugGroup, sizeof(rec::PushDebugGroup), 0x000, work, run_push_debug_group)             \
  X(PopDebugGroup, sizeof(rec::PopDebugGroup), 0x000, work, run_pop_debug_group)
