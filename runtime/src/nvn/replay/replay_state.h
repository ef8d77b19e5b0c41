// The render thread's context: the guest state the lists bind, the
// submission state with the open pass, and the bound-state caches of the
// draw path. The replay's own units and its tests include this; everything
// else goes through replay.h.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ftrace.h"
#include "core/split.h"
#include "nvn/gpu/api_state.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/texture_view.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"
#include "nvn/gpu/render_state.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/pipeline/render_state.h"
#include "nvn/texture/render_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/set_cache.h"
#include "nvn/replay/sets.h"
#include "nvn/replay/unsupported.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::pipeline {
struct BindingDesc;
struct ProgLayout;
}
namespace zolt::nvn::shader_cache {
struct ShaderInfo;
struct DescriptorBinding;
}

namespace zolt::nvn::replay {

using UploadAlloc = gpu::UploadSlice;

struct BufferRange {
  uint64_t address = 0;
  uint64_t size = 0;
};

struct VertexAttrib {
  uint32_t format = 0;
  uint64_t offset = 0;
  int32_t stream = 0;
};

struct VertexStream {
  uint64_t stride = 0;
  uint32_t step_rate = 0;
};

constexpr uint32_t kDrawDirtyAll = 0x1ff;
constexpr int kStages = 6;

// The guest state the command lists bind. Its destructor drops the pools
// and targets it holds.
struct GState {
  const shader_cache::ShaderInfo* stage_shaders[kStages] = {};
  BufferRange vertex_buffers[16] = {};
  BufferRange uniform_buffers[kStages][16] = {};
  BufferRange storage_buffers[kStages][16] = {};
  BufferRange xfb_buffers[4] = {};
  uint64_t texture_handles[kStages][64] = {};
  uint64_t image_handles[kStages][16] = {};
  gpu::Ref<gpu::TexturePool> texture_pool;
  gpu::Ref<gpu::SamplerPool> sampler_pool;
  VertexAttrib vertex_attribs[16] = {};
  uint32_t vertex_attrib_count = 0;
  VertexStream vertex_streams[16] = {};
  uint32_t vertex_stream_count = 0;
  gpu::BlendStateInfo blend[8] = {};
  gpu::ColorStateInfo color_state = {};
  gpu::ChannelMaskStateInfo channel_masks = {};
  gpu::DepthStencilStateInfo depth_stencil = {};
  gpu::PolygonStateInfo polygon = {};
  gpu::MultisampleStateInfo multisample = {};

  float viewports[16][4] = {};
  uint32_t viewport_count = 0;
  int32_t scissors[16][4] = {};
  uint32_t scissor_count = 0;
  float depth_ranges[16][2] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1},
                               {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
  bool depth_bounds = false;
  float depth_bounds_min = 0.0f;
  float depth_bounds_max = 1.0f;
  uint32_t stencil_ref[2] = {0, 0};
  uint32_t stencil_value_mask[2] = {0xff, 0xff};
  uint32_t stencil_write_mask[2] = {0xff, 0xff};
  float blend_color[4] = {};
  float line_width = 1.0f;
  float point_size = 1.0f;
  float alpha_ref = 0.0f;
  float polygon_offset[3] = {};
  uint32_t sample_mask = 0xffffffffu;
  bool rasterizer_discard = false;
  bool depth_clamp = false;
  bool primitive_restart = false;
  bool render_enable = true;
  uint32_t primitive_restart_index = 0;
  uint32_t patch_size = 3;
  float tess_outer[4] = {1, 1, 1, 1};
  float tess_inner[2] = {1, 1};

  uint32_t color_count = 0;
  gpu::Ref<gpu::Texture> color_textures[8];
  gpu::TextureViewInfo color_views[8] = {gpu::identity_view(), gpu::identity_view(), gpu::identity_view(), gpu::identity_view(),
                                    gpu::identity_view(), gpu::identity_view(), gpu::identity_view(), gpu::identity_view()};
  bool color_has_view[8] = {};
  uint32_t color_levels[8] = {};
  uint32_t color_base_layers[8] = {};
  uint32_t color_layer_counts[8] = {};
  gpu::Ref<gpu::Texture> depth_texture;
  gpu::TextureViewInfo depth_view = gpu::identity_view();
  bool depth_has_view = false;

  uint32_t window_origin = 0;
  uint32_t depth_mode = 0;
};

// Why a pass ended; the summary counts each.
enum class PassEnd : uint8_t {
  Other = 0,
  NewTargets = 1,
  ModeChange = 2,
  UniformUpdate = 3,
  TextureUpload = 4,
  FeedbackCopy = 5,
  BufferCopy = 6,
  Compute = 7,
  Query = 8,
  Barrier = 9,
};
constexpr int kPassEndReasons = 10;

struct PassTarget {
  gpu::Texture* texture = nullptr;
  uint32_t level = 0;
  uint32_t base_layer = 0;
  uint32_t layer_count = 1;
  uint32_t view_format = 0;
};

struct PassRecord {
  bool open = false;
  uint32_t color_count = 0;
  PassTarget color[8];
  PassTarget depth;
  uint32_t extent[2] = {0, 0};
  VkFormat color_formats[8] = {};
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  bool depth_has_stencil = false;
  bool depth_read_only = false;
  uint32_t samples = 1;
  float scale = 1.0f;
  uint8_t feedback_mask = 0;
  // The targets serial at which the guest's targets last matched these.
  uint64_t matched = 0;
  // The attached textures stay alive until the pass ends, whatever the
  // lists bind meanwhile.
  gpu::Ref<gpu::Texture> held[9];
};

struct PendingWrite {
  gpu::Ref<gpu::Texture> texture;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

template <class T>
struct Cached {
  T value{};
  bool valid = false;
};

struct DynCache {
  Cached<VkCullModeFlags> cull_mode;
  Cached<VkFrontFace> front_face;
  Cached<bool> discard;
  Cached<bool> depth_test;
  Cached<bool> depth_write;
  Cached<VkCompareOp> depth_compare;
  Cached<bool> bounds_test;
  Cached<std::pair<float, float>> depth_bounds;
  Cached<bool> stencil_test;
  struct StencilOps {
    VkStencilOp fail, pass, depth_fail;
    VkCompareOp compare;
    bool operator==(const StencilOps&) const = default;
  };
  Cached<StencilOps> stencil_ops[2];
  Cached<uint32_t> stencil_ref[2];
  Cached<uint32_t> stencil_compare[2];
  Cached<uint32_t> stencil_write[2];
  Cached<bool> bias_enable;
  struct Bias {
    float constant, clamp, slope;
    bool operator==(const Bias&) const = default;
  };
  Cached<Bias> bias;
  Cached<float> line_width;
  struct Blend {
    float rgba[4];
    bool operator==(const Blend&) const = default;
  };
  Cached<Blend> blend_constants;
};

struct DynViewports {
  VkViewport v[16] = {};
  uint32_t count = 0;
  bool valid = false;
};
struct DynScissors {
  VkRect2D r[16] = {};
  uint32_t count = 0;
  bool valid = false;
};

// What the device offers that the replay gates on; refreshed at every
// submission start from the back end's device.
struct DeviceFacts {
  bool depth_bounds = false;
  bool depth_bias_clamp = false;
  bool wide_lines = false;
  bool transform_feedback = false;
  bool debug_utils = false;
  bool logic_op = false;
  bool fill_mode_non_solid = false;
  bool depth_clamp = false;
  bool unused_attachments = false;
  bool index_type_uint8 = false;
  // Present until a device says otherwise, as before they were asked.
  bool tessellation_shader = true;
  bool draw_indirect_count = true;
  bool triangle_fans = true;
  // Mesa's lavapipe reads indexed indirect draws' indices from the index
  // buffer's start, whatever offset it was bound at.
  bool indirect_ignores_index_offset = false;
  int checkpoint_level = 0;  // 0 off, 1 dispatches, 2 draws too
  uint64_t min_uniform_align = 0;
  uint64_t min_storage_align = 0;
};

// The last vertex buffer bound at one binding while coalescing is on.
struct VbBinding {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t stride = 0;
  bool valid = false;
};

struct CounterQuery {
  VkQueryPool pool = VK_NULL_HANDLE;
  bool tried = false;
  uint32_t next = 0;
  int32_t active = -1;
  int32_t last = -1;
};

// A copy of one layer of a 3D texture that a draw samples as 2D.
struct Vol3dCopy {
  gpu::Ref<gpu::Texture> source;
  gpu::Ref<gpu::Texture> copy;
  int32_t layer = 0;
  uint64_t copied_serial = ~0ull;
  uint64_t used_serial = 0;
};

// One texture or image handle resolved: for the current binding pass in
// the armed cache, for the submission in the handle table.
// The stamps and the hints fill the first cache line; the source, the view
// memo, the texture and the flags the second: a lookup of a texture without
// a view or sampler of its own reads those two.
struct alignas(64) ResolveEntry {
  static constexpr uint64_t kNoShape = ~0ull;
  uint64_t epoch = 0;
  uint64_t bind_gen = 0;
  uint64_t handle = 0;
  const gpu::TexturePool* texture_pool = nullptr;
  const gpu::SamplerPool* sampler_pool = nullptr;
  // The texture's pipeline record when it was resolved: only a prefetch
  // hint, never read through.
  const void* record_hint = nullptr;
  // The kept set's slot and words a draw binding the texture found last:
  // prefetch hints as well.
  const void* set_hints[2] = {};
  // Armed: the handle table's entry it was resolved from last.
  ResolveEntry* source = nullptr;
  // In the handle table: the sampled view last made of this resolution
  // for a binding of this shape (its reflection's dimension, arrayness,
  // depth flag and sampled type, and whether one slice stands in), with
  // the texture's serial for it; forgotten when the handle is resolved again.
  uint64_t view_shape = kNoShape;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t view_serial = 0;
  TexResolved resolved;
};

// A compute dispatch's private copy of a storage range, and one binding
// of the dispatch being built.
struct Shadow {
  gfx::Buffer buffer;
  uint64_t size = 0;
  uint64_t last_serial = 0;
};
struct ShadowUse {
  uint64_t address = 0;
  uint64_t size = 0;
  gpu::BufRef pool_ref;
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  bool written = false;
  bool direct = false;
  gpu::MirrorSpan mirror;
};

constexpr uint32_t kMaxSetHandles = 32;
// The last set built at one set index, reused while nothing it holds can
// have changed.
struct SetReuseSlot {
  const pipeline::ProgLayout* layout = nullptr;
  uint64_t set_epoch = 0;
  uint64_t bind_gen = 0;
  const void* texture_pool = nullptr;
  const void* sampler_pool = nullptr;
  const gpu::Texture* scene_texture = nullptr;
  VkImageView scene_view = VK_NULL_HANDLE;
  uint64_t nearest_hash = 0;
  uint32_t handle_count = 0;
  uint64_t handles[kMaxSetHandles] = {};
  VkDescriptorSet result = VK_NULL_HANDLE;
  // The handles were all read from the lists' bindings (none from guest
  // memory), so an unchanged handle serial vouches for them.
  bool from_bindings = false;
  uint64_t handle_serial = 0;
};

// The dynamic offsets of the set last built at one set index, in binding order.
struct DynamicOffsets {
  uint32_t values[pipeline::kMaxDynamicUniforms] = {};
  uint32_t count = 0;
  void add(uint32_t offset) {
    if (count < pipeline::kMaxDynamicUniforms) values[count++] = offset;
  }
};

// GPU-written memory. Copy-back why codes as the tracker names them.
enum OutWhy : int {
  kWhyReader = 0,
  kWhySubmitEnd = 1,
  kWhyCopiesOff = 2,
  kWhyDispatch = 3,
  kWhyDrawRead = 4,
  kWhyDrawStorage = 5,
  kWhyIndirect = 6,
  kWhyBufferWrite = 7,
  kWhyBufferRead = 8,
  kWhyTextureUpload = 9,
  kWhyEvent = 10,
  kWhyOther = 11,
};
constexpr uint32_t kGpuWrites = 1024;
struct GpuWrite {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t serial = 0;
};

// The loading detector's view of the last submissions.
struct PacingDetector {
  bool settings_read = false;
  bool unpaced_loading = true;
  double unpaced_loading_s = 20.0;
  uint64_t last_presents = 0;
  uint64_t last_draws = 0;
  int64_t last_eval_ns = 0;
  int64_t last_gap_ns = 0;
  uint32_t low_draw_streak = 0;
  int64_t streak_start_ns = 0;
  bool busy_frame_seen = false;
  bool limiter_unpaced = false;
};

// The upscale hooks' notes: what they logged once, and the jitter audit.
struct JitterAudit {
  bool read = false;
  bool on = false;
  struct Row {
    uint64_t draws = 0;
    std::string note;
  };
  std::unordered_map<std::string, Row> rows;
  uint64_t jittered = 0;
  uint64_t plain = 0;
  uint64_t last_report = 0;
};
struct UpscaleHookState {
  bool tonemap_logged = false;
  bool no_scene_logged = false;
  bool no_gbuffer_logged = false;
  bool scene_part_logged = false;
  int64_t nearest_logged = -1;
  JitterAudit audit;
  // The bound fragment shader's tone-map answer, asked once per program
  // bind: the key compare costs more than the rest of the hook.
  const shader_cache::ShaderInfo* tonemap_fs = nullptr;
  bool tonemap_answer = false;
};

// Events: the value of the last signal while its write may still be on
// its way to guest memory. The event objects are held so that no new one
// takes an address while it is in the table.
struct EventCache {
  gpu::Ref<gpu::Event> hold;
  std::atomic<uint32_t> value{0};
  std::atomic<uint8_t> cached{0};
  uint64_t serial = 0;
};

constexpr int kRpZones = 35;
constexpr int kRpDraw = 0, kRpDispatch = 10, kRpBegin = 27, kRpEnd = 28, kRpOpIn = 29, kRpOp = 30, kRpTail = 31,
              kRpTexPoll = 32, kRpMirror = 33, kRpOutEnd = 34;

// What a draw of a one-set program reads of its bindings, made once per
// layout: the set's bindings in order, each texture's handle word and view
// shape worked out, so that draws after texture binds ask the bindings'
// reflections nothing.
struct PlanEntry {
  enum Kind : uint8_t { texture, buffer, zero_offset };
  const pipeline::BindingDesc* binding = nullptr;
  const shader_cache::DescriptorBinding* desc = nullptr;
  const uint64_t* handle = nullptr;  // a texture's: the guest word holding it
  uint64_t shape = 0;                // a texture's view shape
  Kind kind = texture;
};

struct SetPlan {
  static constexpr uint32_t kMaxEntries = LastingKey::kMaxWrites;
  // Made for; null: none made yet.
  const pipeline::ProgLayout* layout = nullptr;
  // False: the layout's set is not one the plan answers.
  bool usable = false;
  uint32_t count = 0;
  uint32_t first_texture = kMaxEntries;
  PlanEntry entries[kMaxEntries];
};

// Everything else the replay keeps between records and submissions.
// What the last draw that went the whole way found, for a next draw that
// changes nothing: the same frame, pass, program and primitive mode.
// Valid only while nothing but draws and texture binds came since: the
// walk clears it at every other record that changes something, as does a
// dynamic-state reset, so a draw need not ask again what only those could
// change.
struct RepeatDraw {
  bool valid = false;
  // What nothing but records would change was asked at the first repeat.
  bool checked = false;
  // Texture handles were bound since the last draw: the next one builds its
  // sets again, and asks again only what the textures change.
  bool rebound = false;
  bool indexed = false;
  // The dynamic state that draw left answers this one as it stands.
  bool dyn_settled = false;
  int32_t mode = 0;
  int32_t index_type = 0;
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  const gpu::Frame* frame = nullptr;
  uint64_t passes_begun = 0;
  const pipeline::ProgLayout* layout = nullptr;
};

struct ReplayState {
  gpu::Frame* cur_frame = nullptr;
  uint64_t set_epoch = 1;
  uint32_t draw_dirty = kDrawDirtyAll;
  VkPipeline bound_pipeline = VK_NULL_HANDLE;
  RepeatDraw repeat;
  SetPlan set_plan;
  struct {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    VkIndexType type = VK_INDEX_TYPE_NONE_KHR;
    bool set = false;
  } bound_index;
  int32_t label_depth = 0;
  int64_t fb_clone_count = 0;
  UploadAlloc support_block;
  UploadAlloc support_cur;
  std::vector<PendingWrite> pending_writes;

  // Trace switches.
  int64_t trace_frame = -2;
  std::vector<int64_t> trace_extra_frames;
  bool trace_after_fs_read = false;
  std::string trace_after_fs;
  bool trace_after_fs_seen = false;
  bool trace_after_fs_fired = false;
  int64_t trace_after_fs_present = -1;
  bool trace_sec_read = false;
  double trace_sec = 0;
  int64_t trace_sec_start = 0;
  bool trace_sec_fired = false;
  std::atomic<bool> trace_requested{false};
  bool tracing = false;
  uint32_t trace_draw_index = 0;
  // Number of the current submission within the traced present, from 1.
  uint32_t trace_submission = 0;
  // What a traced frame keeps for its dumps: the targets drawn into, the
  // textures each draw samples, and the snapshots of sampled textures.
  std::vector<gpu::Ref<gpu::Texture>> trace_targets;
  std::vector<gpu::Ref<gpu::Texture>> trace_sampled;
  struct TraceSnap {
    int snapshot = -1;
    uint32_t draw = 0;
    std::string path;
    const char* kind = "raw";
    std::string label;
  };
  std::vector<TraceSnap> trace_snaps;
  std::vector<uint32_t> trace_dumped_ids;
  bool trace_dump_tex_read = false;
  std::string trace_dump_tex;

  // Barrier mode.
  bool barrier_mode_read = false;
  int64_t gpuperf_ab = 0;
  int32_t gpuperf_phase = -1;
  bool pass_barriers_tracked = true;
  bool narrow_barriers = true;

  // Profiling.
  bool replay_fine_read = false;
  bool replay_fine = false;
  uint64_t rp_window_start = 0;
  bool rp_zones_made = false;
  uint16_t rp_zone_ids[kRpZones] = {};
  uint64_t rp_ticks[kRpZones] = {};
  uint32_t rp_counts[kRpZones] = {};
  uint64_t rp_draw_dispatch_ticks = 0;

  std::unordered_map<std::string, bool> log_once_keys;

  // The pass (render passes and targets).
  PassRecord pass;
  // Moves with every render-target bind, so that a pass found to match
  // the guest's targets needs no field compares till the next.
  uint64_t targets_serial = 1;
  // The targets' Vulkan records were made for this target bind and bind
  // generation (a released or remade image moves the generation).
  uint64_t attachments_serial = 0;
  uint64_t attachments_gen = 0;
  bool pass_full_barrier = false;
  bool full_barrier_next_end = false;
  // Full barriers recorded, so that one straight after another is left out.
  uint64_t full_barriers = 0;
  bool xfb_enabled = false;
  bool xfb_active = false;
  bool xfb_paused = false;
  bool epoch_exact_read = false;
  bool epoch_exact = false;
  uint32_t xfb_counter_slot = 0;
  gfx::Buffer xfb_counter_buffer;
  uint8_t xfb_counter_valid[256] = {};
  uint64_t barriers_kept_open = 0;
  uint64_t pass_end_uploads = 0;
  uint64_t pass_end_layouts = 0;
  uint64_t passes_begun = 0;
  int64_t pass_summary_due = 0;
  uint64_t pass_end_counts[kPassEndReasons] = {};
  uint32_t pass_draw_count = 0;
  uint64_t pass_vertex_count = 0;

  // Dynamic state.
  int32_t cur_topology = 2147483647;
  bool restart_valid = false;
  bool cur_restart = false;
  bool bind_coalesce_read = false;
  bool bind_coalesce = true;
  DynViewports dyn_viewports;
  DynScissors dyn_scissors;
  DynCache dyn_cache;
  // Every input of the last set_dynamic_state, so that an unchanged draw
  // is one compare; valid only while the caches above are.
  struct DynKey {
    uint32_t words[256];
    uint32_t length = 0;
    bool valid = false;
    uint32_t skipped = 0;  // commands that call skipped
    bool noted = false;    // it noted an unusable restart index
    // A pass ended since: the next draw compares the new pass's part of
    // the key before taking the state as unchanged.
    bool pass_check = false;
  } dyn_key;
  DeviceFacts facts;

  // The draw path's per-submission state reset at every begin.
  uint32_t submit_draw_index = 0;
  const pipeline::ProgLayout* layout = nullptr;
  const shader_cache::ShaderInfo* generated_tcs = nullptr;
  bool writes_storage = false;
  VkPipeline key_pipeline = VK_NULL_HANDLE;
  uint32_t key_topology = 2147483647;
  bool key_xfb = false;
  bool key_feedback = false;
  uint32_t key_attrib_count = 0;
  uint8_t key_attrib_bindings[16] = {};
  int32_t draw_base_instance = 0;
  int32_t sets_base_instance = 0;
  VbBinding vb_cache[16];
  uint64_t pipeline_binds = 0;
  std::string skip_fs_setting;
  bool skip_fs_read = false;
  std::vector<std::string> skip_fs_tokens;
  uint64_t skip_fs_read_ns = 0;
  bool vb_bound = false;
  bool samples_depth_target = false;
  bool feedback_recheck = false;
  // While a draw's sets are built: its sampled textures were found settled
  // (textures_settled) and no tone-map substitution was made, so none is a
  // colour target and the set build asks no texture again.
  bool draw_settled = false;
  uint8_t key_dummy_binding = 0;
  std::unordered_map<uint64_t, VkDescriptorSet> set_cache;
  LastingSets lasting_sets;
  // The pass-through control shaders made (tess.cpp) by vertex shader,
  // evaluation shader and patch size, none where none could be made; kept
  // for the process, since pipelines key on them.
  std::map<std::tuple<const shader_cache::ShaderInfo*, const shader_cache::ShaderInfo*, uint32_t>,
           std::shared_ptr<shader_cache::ShaderInfo>>
      passthrough_tcs;
  std::unordered_map<uint64_t, UploadAlloc> support_cache;
  std::unordered_map<uint64_t, UploadAlloc> driver_bank_cache;
  std::unordered_map<gpu::Texture*, gpu::Texture*> fb_subst;
  // The upscalers' per-draw substitutions: the scene texture's upscaled
  // view, and the inputs the tone-map draw samples nearest.
  struct {
    gpu::Texture* texture = nullptr;
    VkImageView view = VK_NULL_HANDLE;
  } scene_subst;
  uint32_t nearest_count = 0;
  gpu::Texture* nearest_inputs[8] = {};
  gpu::Ref<gpu::Texture> scene_depth;
  uint64_t tonemap_draws = 0;
  // Raised whenever a list binds texture or image handles or uniform
  // buffers, so an unchanged set is known without comparing its handles.
  uint64_t handle_serial = 0;

  // Queries.
  VkQueryPool occlusion_pool = VK_NULL_HANDLE;
  bool occlusion_pool_tried = false;
  int32_t occlusion_active = -1;
  uint32_t occlusion_next_slot = 0;
  int32_t occlusion_last = -1;
  uint64_t xfb_prims_written = 0;
  uint64_t prims_generated = 0;
  CounterQuery counter_queries[2];
  std::unordered_map<uint64_t, uint32_t> xfb_slots;
  uint32_t xfb_slots_used = 0;

  // Memory writes.
  std::unordered_map<uint64_t, uint64_t> counter_values;
  uint64_t gw_count = 0;
  uint64_t gw_head = 0;
  uint64_t gw_forgotten_serial = 0;
  uint64_t out_flushes = 0;
  int32_t copy3d_logs = 0;
  int32_t copy_skip_logs = 0;
  int32_t copy_convert_logs = 0;
  int32_t copy_scaled_logs = 0;
  bool pool_copy_warned = false;
  bool gpu_write_rebind = false;
  // The interpreter landed what the current draw op reads before its
  // handler: the draw path need not ask again for its vertex buffers.
  bool draw_reads_landed = false;
  // The compute-out generation at which the uniform, storage and
  // transform-feedback bindings were last found with nothing to land; 0:
  // they changed since (a bind, a program, a new submission).
  uint64_t out_sets_clean_gen = 0;

  // The loading detector's verdict.
  bool loading = true;
  // The render scale as each submission starts: a setting that arrives
  // later takes effect at the next submission, and no draw reads the
  // settings.
  float render_scale = 1.0f;

  std::string missing_compute_blocks;
  bool lazy_barriers_read = false;
  bool lazy_barriers = true;

  // The interpreter: the end of the list being walked, for handlers that
  // look ahead in it.
  const uint8_t* list_end = nullptr;
  // Masked clears: the helper is initialised once, and one that failed
  // stays failed.
  bool mask_clear_tried = false;
  bool mask_clear_ok = false;
  // A primitive query the end of a submission ended: its window's report
  // copies its result.
  bool ended_by_submit[2] = {};
  // Dynamic-state commands skipped as already set, and whether an unusable
  // restart index was noted, since the last set_dynamic_state.
  uint32_t dyn_skipped = 0;
  bool dyn_noted = false;
  // The id the next feedback-loop clone gets.
  uint32_t fb_clone_next_id = 0x7f000000;
  // The ring of GPU-written ranges.
  GpuWrite gw[kGpuWrites];
  // Layers of 3D textures sampled as 2D: the copies, the one each bound
  // texture stands for, and the id the next copy gets.
  std::unordered_map<gpu::Texture*, Vol3dCopy> vol3d_copies;
  std::unordered_map<gpu::Texture*, gpu::Texture*> vol3d_bound;
  uint32_t vol3d_next_id = 0x7e000000;
  // Handles resolved within one binding pass of one layout.
  uint64_t resolve_epoch = 0;
  const pipeline::ProgLayout* resolve_layout = nullptr;
  std::vector<ResolveEntry> resolve_cache;
  // What resolve_texture answers for a binding outside the armed cache.
  TexResolved resolve_spare;
  // The binding last resolved in this pass from the draw's own handles
  // (not a uniform buffer's words) and the word it read: asked again, its
  // entry answers while the word holds its handle and no pool entry changed.
  const pipeline::BindingDesc* resolve_last_binding = nullptr;
  ResolveEntry* resolve_last_entry = nullptr;
  const uint64_t* resolve_last_word = nullptr;
  uint64_t resolve_last_epoch = 0;
  // Handles resolved before, by handle, for the draws after: a texture
  // bound draw after draw in turn with others is looked up in the pools
  // once, and again only after a registration moved the bind generation
  // (or the pools changed). Sized on first use.
  std::vector<ResolveEntry> handle_resolves;
  uint64_t handle_epoch = 1;
  uint64_t resolve_lookups = 0;
  // Compute dispatches: the shadows by range, the bindings of the dispatch
  // being built, and the pages buffer copies read back to the CPU.
  std::unordered_map<uint64_t, Shadow> shadows;
  std::vector<ShadowUse> shadow_uses;
  bool shadows_active = false;
  bool shadow_in_recorded = false;
  bool shadow_barrier_done = false;
  int shadow_skip_logs = 0;
  uint64_t shadow_report_serial = 0;
  std::unordered_set<uint64_t> readback_pages;
  struct {
    uint64_t fill_bytes = 0, direct_after_fill = 0, bound = 0, direct = 0, no_mirror = 0, from_mirror = 0,
             in_mirror = 0, in_pool = 0, out = 0, merged = 0;
  } shadow_stats;
  // Descriptor sets: the slot reused at each set index, the write arrays
  // one build fills, the keys already logged, the allocator tests put in
  // place, and what the last builds resolved.
  SetReuseSlot set_slots[4];
  DynamicOffsets set_offsets[4];
  std::vector<VkWriteDescriptorSet> set_writes;
  std::vector<VkDescriptorBufferInfo> set_buffer_infos;
  std::vector<VkDescriptorImageInfo> set_image_infos;
  std::vector<VkBufferView> set_texel_views;
  std::unordered_set<std::string> set_logged_keys;
  detail::SetAllocator set_allocator;
  uint64_t sets_resolved = 0;
  uint64_t last_set_key[4] = {};
  uint32_t set_feedback_logs = 0;
  // The set being built names an object whose end nobody notes (upload
  // space, shadows, stand-in views): it lives for its submission only.
  bool set_transient = false;
  // The loading detector, the upscale hooks' notes, the events signalled
  // with writes still on their way, and the key of the last graphics
  // pipeline a draw asked for.
  PacingDetector pacing;
  UpscaleHookState upscale_hooks;
  std::unordered_map<const gpu::Event*, std::unique_ptr<EventCache>> events;
  pipeline::GraphicsKey last_graphics_key{};
  // As out_sets_clean_gen, for the vertex buffers: none lay near a pending
  // result then. Last, so that the fields the draws read keep their lines.
  uint64_t out_vertex_clean_gen = 0;

  // The interpreter's per-record path.
  // Bytes from the record after a bind of textures to the next one, as the
  // last two binds found them, the latest first: the next bind's prefetch
  // tries them first.
  size_t next_bind_gaps[2] = {};
};

// Everything the render thread keeps for the replay, in one object, and
// the render-thread state of the floors below that the replay's calls
// reach (each floor owns its own; render_state.h there says how long it
// lives).
struct RenderContext {
  GState guest;
  ReplayState replay;
  gpu::RenderState& gpu = gpu::render_state();
  texture::RenderState& texture = texture::render_state();
  pipeline::RenderState& pipeline = pipeline::render_state();
};

namespace detail {
// The storage behind render_context(); nothing else names it. Not exported
// from the runtime, so its many reads need no indirection.
extern RenderContext render_context_object __attribute__((visibility("hidden")));
}  // namespace detail

// The process's one render context. The replay owns it and it lives as long
// as the process, since the back end runs one render thread and may come up
// and go down more than once in a process. While the back end runs only the
// render thread touches it (trace_requested and the gauge of clones
// excepted); its tear-down empties it (replay_shutdown). Tests reach it
// after detail::replay_reset_for_test, in the back end's jobs or on their
// own thread while no render thread replays. Functions read it once and
// keep the reference.
inline RenderContext& render_context() { return detail::render_context_object; }

void ResolveScope::arm(const pipeline::ProgLayout* layout) {
  if (!resolve_once_on()) return;
  RenderContext& rc = render_context();
  rc.replay.resolve_epoch += 1;
  rc.replay.resolve_layout = layout;
  if (layout && rc.replay.resolve_cache.size() < layout->bindings.size()) grow(*layout);
}

ResolveScope::~ResolveScope() { render_context().replay.resolve_layout = nullptr; }

// Render-split counter slots the replay raises.
enum SplitSlot : int {
  kSplitDraws = 0,
  kSplitDyn = 3,
  kSplitBarrier = 4,
  kSplitPasses = 5,
  kSplitEpoch = 6,
  kSplitSubmissions = 9,
  kSplitSkipped = 10,
  kSplitResolves = 12,
  kSplitFromArray = 13,
  kSplitEpochGpuWrote = 16,
  kSplitEpochEndPass = 17,
  kSplitEpochBeginPass = 18,
  kSplitEpochVol3d = 20,
  kSplitEpochTargets = 21,
  kSplitEpochSubmission = 22,
  kSplitSkippedEndPass = 23,
  kSplitSkippedTargets = 24,
};
// Always inline: the draw path counts several times per draw, mostly with
// the split off, and a call would cost more than the check.
[[gnu::always_inline]] inline void split_count(int slot, uint64_t n = 1) {
  if (ft::split_on()) ft::g_split_cnt[slot] += n;
}
namespace detail {
// The armed entry of the binding this pass resolved last; null for any
// other binding, another pass or no armed one.
[[gnu::always_inline]] inline ResolveEntry* last_armed_entry(const pipeline::BindingDesc& binding) {
  const RenderContext& rc = render_context();
  if (rc.replay.resolve_last_binding != &binding || rc.replay.resolve_last_epoch != rc.replay.resolve_epoch ||
      !rc.replay.resolve_layout)
    return nullptr;
  return rc.replay.resolve_last_entry;
}
// That entry while it still answers as a restamp would: its handle word
// holds the same handle, the pools are the same and no pool entry was
// registered since.
[[gnu::always_inline]] inline const ResolveEntry* resolved_last(const pipeline::BindingDesc& binding) {
  const RenderContext& rc = render_context();
  const ResolveEntry* e = last_armed_entry(binding);
  if (!e || *rc.replay.resolve_last_word != e->handle ||
      e->bind_gen != gpu::g_bind_gen.load(std::memory_order_acquire) ||
      e->texture_pool != rc.guest.texture_pool.get() || e->sampler_pool != rc.guest.sampler_pool.get())
    return nullptr;
  return e;
}
}  // namespace detail

const TexResolved& resolve_texture(const pipeline::BindingDesc& binding) {
  if (const ResolveEntry* e = detail::resolved_last(binding)) {
    split_count(kSplitFromArray);
    return e->resolved;
  }
  return detail::resolve_texture_anew(binding);
}

gpu::Texture* resolved_texture(const pipeline::BindingDesc& binding) {
  if (const ResolveEntry* e = detail::resolved_last(binding)) {
    split_count(kSplitFromArray);
    return e->resolved.texture;
  }
  return detail::resolved_texture_anew(binding);
}

// What pool imports and lookups of the render thread are put down to,
// for one scope.
class PoolReason {
 public:
  explicit PoolReason(int reason) : saved_(gpu::t_pool_reason) { gpu::t_pool_reason = reason; }
  ~PoolReason() { gpu::t_pool_reason = saved_; }
  PoolReason(const PoolReason&) = delete;
  PoolReason& operator=(const PoolReason&) = delete;

 private:
  int saved_;
};

// A draw bound a graphics pipeline: counted for the gauge "nvn.cnt.pipeline_binds".
void note_pipeline_bind();

// Once per key per process: a warning with tag "nvn.replay".
void log_once(const std::string& key, const std::string& message);
// Emits the profiling window as frame-trace events and clears it.
void rp_flush();

// Times one zone while the frame trace is on.
// Inline up to the trace check, so that a scope with the trace off, as a
// draw mostly has, makes no call.
class RpScope {
 public:
  explicit RpScope(int zone) : zone_(zone), start_(ft::on() ? ft::ticks() : 0) {}
  ~RpScope() {
    if (start_ != 0) finish();
  }
  RpScope(const RpScope&) = delete;
  RpScope& operator=(const RpScope&) = delete;

 private:
  void finish();
  int zone_;
  uint64_t start_;
};

// Times one record: its lead-in and its handler, less what the draw and
// dispatch scopes inside it counted already.
class RpOpScope {
 public:
  // Inline while the profile is off: every record pays these.
  RpOpScope(bool active, uint16_t op) : active_(active), op_(op) {
    if (active_) begin();
  }
  ~RpOpScope() {
    if (active_) end();
  }
  void handler_starts() {
    if (active_) inner_ = ft::ticks();
  }
  RpOpScope(const RpOpScope&) = delete;
  RpOpScope& operator=(const RpOpScope&) = delete;

 private:
  void begin();
  void end();
  bool active_;
  uint16_t op_;
  uint64_t start_ = 0;
  uint64_t inner_ = 0;
  uint64_t kept_ = 0;
};

// The interpreter: one list, `depth` levels below a submitted one.
void run_list(RenderContext& rc, const gpu::CmdList& list, int depth);
// Runs one record's payload; false when the record is malformed.
using OpExecutor = bool (*)(RenderContext& rc, const uint8_t* payload, uint32_t length, int depth);
// The opcode's executor; null past the table.
OpExecutor op_executor(uint16_t op);

// Passes.
bool ensure_pass(bool depth_read_only, uint8_t feedback_mask);
void end_pass(bool keep_tracking, PassEnd reason);
float attach_targets(bool rescale);
bool targets_match();
// The quick half of targets_match: the guest's targets were found alike
// since their last bind and still name the pass's textures.
[[gnu::always_inline]] inline bool targets_still_match(const RenderContext& rc) {
  const PassRecord& pass = rc.replay.pass;
  if (pass.color_count != rc.guest.color_count || pass.matched != rc.replay.targets_serial) return false;
  if (pass.depth.texture != rc.guest.depth_texture.get()) return false;
  for (uint32_t i = 0; i < rc.guest.color_count; ++i)
    if (pass.color[i].texture != rc.guest.color_textures[i].get()) return false;
  return true;
}
bool same_view(const gpu::TextureViewInfo& a, const gpu::TextureViewInfo& b);
void xfb_end_in_pass();
bool epoch_exact_on();

// Dynamic state. `index_type`: 0 8-bit, 1 16-bit, 2 32-bit.
namespace detail {
void set_dynamic_state_slow(uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type);
}
// No group dirtied since the last call: its inputs are the same but for
// the draw's own, the first words of its key, and it sets nothing.
[[gnu::always_inline]] inline bool dynamic_state_unchanged(uint32_t groups, VkPrimitiveTopology topology, bool indexed, int32_t index_type) {
  const ReplayState::DynKey& kept = render_context().replay.dyn_key;
  return render_context().replay.bind_coalesce && kept.valid && (groups & ~7u) == 0 &&
         kept.words[1] == static_cast<uint32_t>(topology) && kept.words[2] == (indexed ? 1u : 0u) &&
         kept.words[3] == static_cast<uint32_t>(index_type);
}
// The last call's state stands for this one, and a call would set nothing:
// no pass ended since, and no unusable restart index to note again.
[[gnu::always_inline]] inline bool dynamic_state_settled(uint32_t groups, VkPrimitiveTopology topology, bool indexed,
                                                         int32_t index_type) {
  const ReplayState& r = render_context().replay;
  return r.cur_frame && !r.dyn_key.noted && !r.dyn_key.pass_check &&
         dynamic_state_unchanged(groups, topology, indexed, index_type);
}
// The unchanged draw answered inline, as every draw asks; one that noted an
// unusable restart index notes it again out of line.
[[gnu::always_inline]] inline void set_dynamic_state(uint32_t groups, VkPrimitiveTopology topology, bool indexed,
                                                     int32_t index_type) {
  if (dynamic_state_settled(groups, topology, indexed, index_type)) {
    split_count(kSplitSkipped, render_context().replay.dyn_key.skipped);
    return;
  }
  detail::set_dynamic_state_slow(groups, topology, indexed, index_type);
}
bool bind_coalesce_on();
// Every dynamic-state value is recorded again at its next use.
void dyn_invalidate();
// Everything the command buffer had bound is bound again by the next draw.
void forget_bound_commands();

// Draws. `mode` is the NVN primitive; false: record nothing for the draw.
bool begin_draw(int32_t mode, bool indexed, int32_t index_type, VkPrimitiveTopology* topology_out);
// The draw was not recorded: counted for the back end's summary.
void count_skipped_draw();
std::vector<uint32_t> convert_prim_indices(int conversion, const std::vector<uint32_t>& indices);
void bind_index_buffer(VkCommandBuffer cmd, VkBuffer buffer, uint64_t offset, VkIndexType type);
struct P_DrawIndirect {
  uint32_t mode = 0;
  int32_t index_type = -1;  // -1: not indexed
  uint32_t multi = 0;
  uint32_t max_draws = 1;
  uint64_t stride = 0;
  uint64_t index_address = 0;
  uint64_t argument_address = 0;
  uint64_t count_address = 0;
};
// Bytes from the index address that the draw's indices can reach.
uint64_t indirect_index_span(const P_DrawIndirect& draw);
void do_draw_arrays(uint32_t mode, uint32_t first, uint32_t count, uint32_t base_instance, uint32_t instances);
void do_draw_elements(uint32_t mode, uint32_t index_type, uint32_t count, uint32_t instances, int32_t base_vertex,
                      uint32_t base_instance, uint64_t index_address);
void do_draw_indirect(const P_DrawIndirect& draw);
void do_draw_xfb(uint32_t mode, uint64_t control);
// Device-lost checkpoints: a draw's at checkpoint level 2, a dispatch's
// from level 1, with the shaders' keys and three numbers.
void checkpoint_draw(uint32_t a, uint32_t b, uint32_t c, bool indirect);
void checkpoint_dispatch(const shader_cache::ShaderInfo* cs, uint32_t a, uint32_t b, uint32_t c, bool indirect);
// The replay's shutdown: the indirect quads' pipeline and index buffer go.
void quad_args_shutdown();

// Clears of the bound targets.
void do_clear_color(const uint8_t* payload, uint32_t length);
void do_clear_depth_stencil(const uint8_t* payload, uint32_t length);
// The rectangle every attachment clear uses: the pass, or scissor 0 scaled and cut to the pass.
VkClearRect full_rect();

// Transfers: texture and buffer clears, copies, resolves, uniform updates.
void do_clear_texture(const uint8_t* payload);
void do_clear_buffer(uint64_t address, uint64_t size, uint32_t value);
void do_copy_buffer(uint64_t source, uint64_t destination, uint64_t size);
void do_copy_texture(const uint8_t* payload);
void do_downsample(const uint8_t* payload);
void do_update_uniform_buffer(uint64_t address, const void* data, uint32_t size);

// Counters, sync objects, transform-feedback sections, debug labels.
// `rest` and `end` bound the records after a ResetCounter in its list.
void do_report_counter(const uint8_t* payload);
void do_report_value(const uint8_t* payload);
void do_reset_counter(const uint8_t* payload, const uint8_t* rest, const uint8_t* end);
void do_barrier();
void do_fence_sync(const uint8_t* payload);
void do_signal_event(const uint8_t* payload);
void do_xfb_section(uint16_t op, const uint8_t* payload);
void do_push_debug_group(const uint8_t* payload, uint32_t length);
void do_pop_debug_group();
// The submission's end: open queries end and stay their counters' last.
void close_queries(VkCommandBuffer cmd);
void counters_shutdown();
// Destroys the masked-clear helper (replay shutdown, device alive).
void mask_clear_shutdown();

// The 64-bit report value at a guest address; false while unknown.
bool report_counter(uint64_t address, uint64_t* out);

void gpu_wrote(uint64_t address, uint64_t size, int why);
// Null while a GPU write of the range may still be pending.
const void* cpu_view(uint64_t address, uint64_t size);
void flush_compute_out(int why);
void compute_out_guard(uint64_t address, uint64_t size, int why);
void out_draw_read(uint64_t address, uint64_t size, bool may_serve, int why);
void out_draw_bindings();
void out_texture_read(gpu::Texture* texture);
gpu::BufRef held_or_pool(uint64_t address, uint64_t size, int why, bool flush);

// The decoded payload of CopyBufferToTexture and CopyTextureToBuffer.
struct P_CopyBufTex {
  uint64_t buffer = 0;
  gpu::Texture* texture = nullptr;
  gpu::TextureViewInfo view = gpu::identity_view();
  bool has_view = false;
  struct {
    int32_t x = 0, y = 0, z = 0;
    uint32_t width = 0, height = 0, depth = 0;
  } region;
  bool has_region = false;
  int64_t row_stride = 0;
  int64_t image_stride = 0;
};

// What a buffer/texture copy covers, from the texture's block geometry.
struct CopyGeometry {
  uint32_t block_w = 1, block_h = 1, block_bytes = 4;
  VkExtent3D level_extent = {};
  bool is_3d = false;
  uint32_t texture_layers = 1;
  bool depth_format = false;
};
struct CopyPlan {
  bool refused = false;
  VkBufferImageCopy region = {};
  uint64_t bytes = 0;  // bytes of the buffer it touches
};
CopyPlan plan_buffer_texture_copy(const P_CopyBufTex& p, const CopyGeometry& g);

void do_copy_buffer_texture(const P_CopyBufTex& p, bool to_texture);
void do_write_memory(uint64_t address, const void* data, uint32_t size);

// "t%u:%s %dx%dx%d L%u/%u%s%s", or "-" for no texture.
std::string texture_label(const gpu::Texture* texture);
// " %08x" for each whole 32-bit word of the first bytes at at.
std::string words_of(const void* at, uint64_t bytes);

// What the declaring shader reflected for a binding, or null when it is out
// of range. Inline: every pass over a draw's bindings asks it per binding.
inline const shader_cache::DescriptorBinding* reflected(const pipeline::BindingDesc& b) {
  if (b.desc) return b.desc;
  if (!b.shader || b.index < 0 || static_cast<size_t>(b.index) >= b.shader->reflection.bindings.size()) return nullptr;
  return &b.shader->reflection.bindings[static_cast<size_t>(b.index)];
}

namespace detail {
// Stands in for the device's checkpoints: its level and what records one
// (kind 1 dispatch, 2 draw); a null tap restores the device.
using CheckpointTap = void (*)(int kind, const char* key_a, const char* key_b, uint32_t a, uint32_t b, uint32_t c,
                               bool indirect);
void set_checkpoint_tap(int level, CheckpointTap tap);
// Every part of the replay state back to its process start, with the
// settings read again at their next use.
void replay_reset_for_test();
// The present counter the frame reads (null: the back end's).
void set_present_source(uint64_t (*source)());
// The completed serial CPU reads check (null: the back end's).
void set_completed_source(uint64_t (*source)());
}  // namespace detail

}  // namespace zolt::nvn::replay
