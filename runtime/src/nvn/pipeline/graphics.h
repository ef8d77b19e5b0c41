// Graphics and compute pipelines: the key every draw describes its state
// with, the cache that finds or builds the pipeline for a key, the stage
// modules (with the shader variants a key needs) a whole build uses, the
// background builds that keep compiles off the render thread, and the
// compute pipelines the dispatches bind.
#pragma once

#include <volk.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/shader_cache/spirv_passes.h"

namespace zolt::nvn::pipeline {

struct KeyAttr {
  uint8_t location = 0;
  uint8_t binding = 0;  // 0 to 15
  uint16_t offset = 0;
  uint32_t format = 0;  // VkFormat
};

// Every byte of a draw's pipeline state, compared and hashed raw: zero it
// whole before setting fields. Bytes 24 to 303 are also the body of a
// record of the pipeline key file, so this layout is a file format.
struct GraphicsKey {
  const shader_cache::ShaderInfo* vs = nullptr;
  const shader_cache::ShaderInfo* fs = nullptr;
  const shader_cache::ShaderInfo* gs = nullptr;
  uint32_t color_formats[8] = {};  // 0 at and beyond color_count
  uint32_t color_count = 0;        // 0 to 8
  uint32_t depth_format = 0;
  uint32_t stencil_format = 0;  // the depth format when it has stencil
  uint32_t samples = 0;         // 0 is taken as 1
  uint32_t attr_count = 0;      // 0 to 16
  KeyAttr attrs[16] = {};
  uint8_t instanced[16] = {};  // per vertex binding: 1 per-instance
  uint8_t blend_enable[8] = {};
  uint8_t src_color[8] = {};
  uint8_t dst_color[8] = {};
  uint8_t src_alpha[8] = {};
  uint8_t dst_alpha[8] = {};
  uint8_t color_op[8] = {};
  uint8_t alpha_op[8] = {};
  uint8_t write_mask[8] = {};
  uint8_t logic_op_enable = 0;
  uint8_t logic_op = 0;
  uint8_t topology = 0;
  uint8_t polygon_mode = 0;
  uint8_t depth_clamp = 0;
  uint8_t alpha_to_coverage = 0;
  uint8_t depth_minus_one_to_one = 0;
  uint8_t patch_points = 0;   // 0: no tessellation
  uint8_t spare_binding = 0;  // 1 + the binding the replay adds; 0 none
  uint8_t xfb = 0;
  uint8_t dual_source = 0;
  uint8_t outputs_private = 0;
  uint8_t feedback_loop = 0;
  uint8_t padding[7] = {};
  const shader_cache::ShaderInfo* tcs = nullptr;
  const shader_cache::ShaderInfo* tes = nullptr;
};

static_assert(sizeof(GraphicsKey) == 320);
static_assert(std::has_unique_object_representations_v<GraphicsKey>, "a key has no hidden padding");
static_assert(offsetof(GraphicsKey, vs) == 0 && offsetof(GraphicsKey, fs) == 8 && offsetof(GraphicsKey, gs) == 16);
static_assert(offsetof(GraphicsKey, color_formats) == 24 && offsetof(GraphicsKey, color_count) == 56);
static_assert(offsetof(GraphicsKey, depth_format) == 60 && offsetof(GraphicsKey, stencil_format) == 64);
static_assert(offsetof(GraphicsKey, samples) == 68 && offsetof(GraphicsKey, attr_count) == 72);
static_assert(offsetof(GraphicsKey, attrs) == 76 && sizeof(KeyAttr) == 8);
static_assert(offsetof(GraphicsKey, instanced) == 204 && offsetof(GraphicsKey, blend_enable) == 220);
static_assert(offsetof(GraphicsKey, src_color) == 228 && offsetof(GraphicsKey, dst_color) == 236);
static_assert(offsetof(GraphicsKey, src_alpha) == 244 && offsetof(GraphicsKey, dst_alpha) == 252);
static_assert(offsetof(GraphicsKey, color_op) == 260 && offsetof(GraphicsKey, alpha_op) == 268);
static_assert(offsetof(GraphicsKey, write_mask) == 276 && offsetof(GraphicsKey, logic_op_enable) == 284);
static_assert(offsetof(GraphicsKey, logic_op) == 285 && offsetof(GraphicsKey, topology) == 286);
static_assert(offsetof(GraphicsKey, polygon_mode) == 287 && offsetof(GraphicsKey, depth_clamp) == 288);
static_assert(offsetof(GraphicsKey, alpha_to_coverage) == 289 && offsetof(GraphicsKey, depth_minus_one_to_one) == 290);
static_assert(offsetof(GraphicsKey, patch_points) == 291 && offsetof(GraphicsKey, spare_binding) == 292);
static_assert(offsetof(GraphicsKey, xfb) == 293 && offsetof(GraphicsKey, dual_source) == 294);
static_assert(offsetof(GraphicsKey, outputs_private) == 295 && offsetof(GraphicsKey, feedback_loop) == 296);
static_assert(offsetof(GraphicsKey, padding) == 297 && offsetof(GraphicsKey, tcs) == 304);
static_assert(offsetof(GraphicsKey, tes) == 312);

// The part of a key the key file stores (no stage pointers).
constexpr size_t kKeyBodyOffset = 24;
constexpr size_t kKeyBodyBytes = 280;

uint64_t graphics_key_hash(const GraphicsKey& key);
// The hash the graphics cache finds a key's slot by: cheaper than
// graphics_key_hash and kept to this process (no file holds it).
uint64_t graphics_slot_hash(const GraphicsKey& key);

// A pipeline someone builds for a key while its draws go on without it.
// The builder writes `pipeline`, then state 1 with release order; the
// cache reads the state with acquire order before touching the pipeline.
struct PipeUpgrade {
  std::atomic<uint32_t> state{0};  // 0 pending, 1 finished, 2 taken
  VkPipeline pipeline = VK_NULL_HANDLE;  // null when the build failed
  // Built from the shader cache's records rather than the draw's shaders:
  // a failure is not the draw's, which then builds its pipeline itself.
  bool retry_at_draw = false;
};

// ---- stage modules and variants -------------------------------------------

// Vertex, fragment, geometry, tess control, tess eval; null where absent.
using StageModules = std::array<VkShaderModule, 5>;

// False when a module the key needs is null.
bool resolve_stage_modules(const GraphicsKey& key, StageModules* out);
// The integer vertex attributes that feed float shader inputs.
std::vector<shader_cache::SpvIntSlot> key_int_slots(const GraphicsKey& key);
VkShaderModule producer_module(const shader_cache::ShaderInfo* producer, const shader_cache::ShaderInfo* consumer,
                               const std::vector<shader_cache::SpvIntSlot>& int_slots);
struct XfbVariant {
  VkShaderModule module = VK_NULL_HANDLE;  // null: none could be made
  uint32_t stride = 0;                     // bytes per vertex
};
XfbVariant xfb_variant(const shader_cache::ShaderInfo* vertex);
// 0 for a null shader or one without a variant.
uint32_t xfb_stride(const shader_cache::ShaderInfo* vertex);

// ---- graphics pipelines ---------------------------------------------------

// Render thread only. Null: skip the draw (building, or a failed build).
VkPipeline graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout);
// Any thread; the caller owns the result.
VkPipeline build_graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout);
const VkPipelineDynamicStateCreateInfo* pipeline_dynamic_state();
// The record asking for 32-wide subgroups in `stage`, or null.
const void* subgroup32_info(VkShaderStageFlagBits stage);
// Counts a pipeline another path made.
void note_pipeline_created(double ms, const char* what);
uint64_t pipelines_built_at_draw();
uint64_t pipelines_built_async();
uint64_t draws_skipped_async();

// ---- background builds ------------------------------------------------------

struct AsyncJob {
  GraphicsKey key{};  // all zero for a compute job
  const ProgLayout* layout = nullptr;
  std::shared_ptr<PipeUpgrade> result;  // graphics jobs only
  const shader_cache::ShaderInfo* compute = nullptr;  // compute jobs only
};

bool async_whole_on();
// Empty when the queue no longer takes jobs (the caller builds at once).
std::shared_ptr<PipeUpgrade> aw_queue(const GraphicsKey& key, const ProgLayout& layout);
// False once the queue is stopping; the first push starts the threads.
bool aw_push(AsyncJob job, bool to_front);

// ---- compute pipelines ------------------------------------------------------

// Render thread.
VkPipeline compute_pipeline(const shader_cache::ShaderInfo* shader, const ProgLayout& layout);
bool compute_pipeline_done(const shader_cache::ShaderInfo* shader, const ProgLayout& layout);
// True when the entry existed; else whether a front-of-queue job went in.
bool compute_queue_front(const shader_cache::ShaderInfo* shader, const ProgLayout& layout);
void compute_program_set(const shader_cache::ShaderInfo* shader);
bool compute_build_ahead(const shader_cache::ShaderInfo* shader, uint64_t layout_key);
void compute_build_bg(const shader_cache::ShaderInfo* shader, const ProgLayout& layout, bool ahead);
uint64_t compute_layout_key(const ProgLayout& layout);
struct ComputeStats {
  uint64_t skipped = 0;
  uint64_t at_dispatch = 0;
  uint64_t ahead = 0;
  uint64_t background = 0;
};
ComputeStats compute_stats();
void compute_note_skipped();
bool async_compute_on();
bool compute_prewarm_on();

namespace detail {

// Lookups that had to hash the key (the last-hit record answers the rest).
uint64_t lookup_hashes();

struct AsyncDecision {
  bool on = false;
  std::string line;
};
AsyncDecision decide_async_whole(const std::string& configured, int64_t gpl_ab, bool wine);
struct ThreadCount {
  int count = 1;
  std::string line;
};
ThreadCount async_thread_count(int64_t configured);
// Threads the background pool runs now, and jobs waiting in its queue.
int async_threads();
size_t async_queued();
// Tests: the once-per-process decisions of this layer are taken again, and
// the background pool may start again after a shutdown.
void forget_pipeline_decisions();

// The shader identity compute entries are keyed by.
uint64_t compute_identity(const shader_cache::ShaderInfo* shader);

// The HDR tone-map variants made so far.
size_t hdr_variant_count();

}  // namespace detail

}  // namespace zolt::nvn::pipeline
