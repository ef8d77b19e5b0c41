// The graphics pipeline cache by key and the whole build of a key's
// pipeline, with the back end's pipeline shutdown.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/format_guard.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/graphics_internal.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/pipeline_internal.h"
#include "nvn/pipeline/render_state.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::pipeline {
namespace {

constexpr const char* kGraphicsTag = "nvn.pipe";
constexpr const char* kMetalAgain = "; in the pipeline cache, so Metal compiled it again";


// The cache's generation, which the pipeline shutdown changes; the cache
// itself is the render thread's (render_state.h).
std::atomic<uint32_t> g_generation{1};

// The entry found last on this thread, compared by its own key, with the
// back end's counters of the time: a back end goes only after the pipeline
// shutdown that changes the generation, so they live as long as the record.
struct LastHit {
  GfxEntry* entry;
  uint32_t generation;
  gpu::Counters* counters;
};
constinit __attribute__((tls_model("initial-exec"))) thread_local LastHit t_last{nullptr, 0, nullptr};

// Gauges counted by the render thread and the build workers.
std::atomic<uint64_t> g_built_at_draw{0};
std::atomic<uint64_t> g_built_async{0};
std::atomic<uint64_t> g_skipped_async{0};

// Settings read once per process.
std::mutex g_decide_mu;
std::atomic<int> g_pipe_last{-1};  // -1: not read yet
std::optional<detail::Subgroup32> g_subgroup32;

const VkDynamicState kDynamicStates[] = {
    VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT,
    VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT,
    VK_DYNAMIC_STATE_CULL_MODE,
    VK_DYNAMIC_STATE_FRONT_FACE,
    VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY,
    VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
    VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,
    VK_DYNAMIC_STATE_DEPTH_BOUNDS_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
    VK_DYNAMIC_STATE_STENCIL_OP,
    VK_DYNAMIC_STATE_DEPTH_BIAS_ENABLE,
    VK_DYNAMIC_STATE_RASTERIZER_DISCARD_ENABLE,
    VK_DYNAMIC_STATE_PRIMITIVE_RESTART_ENABLE,
    VK_DYNAMIC_STATE_VERTEX_INPUT_BINDING_STRIDE,
    VK_DYNAMIC_STATE_DEPTH_BIAS,
    VK_DYNAMIC_STATE_BLEND_CONSTANTS,
    VK_DYNAMIC_STATE_DEPTH_BOUNDS,
    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
    VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
    VK_DYNAMIC_STATE_STENCIL_REFERENCE,
    VK_DYNAMIC_STATE_LINE_WIDTH,
};
static_assert(std::size(kDynamicStates) == 22);
const VkPipelineDynamicStateCreateInfo kDynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO, nullptr, 0,
                                                22, kDynamicStates};

[[gnu::cold, gnu::noinline]] bool read_pipe_last() {
  const bool on = setting(keys::kNvnPipeLast);
  g_pipe_last.store(on ? 1 : 0, std::memory_order_relaxed);
  return on;
}

// Out of the way of every lookup but the first.
inline bool pipe_last() {
  const int v = g_pipe_last.load(std::memory_order_relaxed);
  if (v >= 0) return v == 1;
  return read_pipe_last();
}

const char* key_of(const shader_cache::ShaderInfo* s) { return s ? s->key.c_str() : "-"; }

inline void count_lookup_hit(gpu::Counters* counters) {
  // Only the render thread adds to it, so a plain store is enough.
  if (!counters) return;
  std::atomic<uint64_t>& c = counters->pipeline_cache_answers;
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void count_lookup_hit() { count_lookup_hit(gpu::counters_if()); }

VkPipeline use_entry(GfxEntry& e, const ProgLayout& layout) {
  count_lookup_hit();
  if (e.upgrade && e.upgrade->retry_at_draw && !e.pipeline && !e.upgrade->pipeline &&
      e.upgrade->state.load(std::memory_order_acquire) == 1) {
    e.upgrade = async_whole_on() && !e.key.xfb ? aw_queue(e.key, layout) : nullptr;
    if (!e.upgrade) {
      e.pipeline = build_graphics_pipeline(e.key, layout);
      if (e.pipeline) g_built_at_draw.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (e.upgrade && e.upgrade->state.load(std::memory_order_acquire) != 0)
    gpl_take_upgrade(e.pipeline, e.whole, e.upgrade);
  if (e.whole && gpl_ab_whole()) return e.whole;
  if (!e.pipeline && e.upgrade) {
    g_skipped_async.fetch_add(1, std::memory_order_relaxed);
    return VK_NULL_HANDLE;
  }
  return e.pipeline;
}

// The slots' own hash. The key hash's 40 dependent multiply steps cost
// more than the rest of a hit; here the 20 word pairs each make one
// 128-bit product with their own constants, all independent, so the
// words cost about their multiplies' throughput.
struct PairConstants {
  uint64_t c[40];
  constexpr PairConstants() : c{} {
    uint64_t z = 0x243F6A8885A308D3ull;
    for (uint64_t& v : c) {
      z += 0x9E3779B97F4A7C15ull;
      uint64_t x = z;
      x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
      v = x ^ (x >> 31);
    }
  }
};
constexpr PairConstants kPair;

inline uint64_t fold_product(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

inline uint64_t key_word(const GraphicsKey& key, size_t i) {
  uint64_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&key) + 8 * i, 8);
  return w;
}

// The words are read in place and the lanes kept in registers: a copy of
// the key first costs a string move as long as the products. Always inlined:
// its public copy (graphics_slot_hash) must not cost the lookup a call.
[[gnu::always_inline]] inline uint64_t slot_hash(const GraphicsKey& key) {
  uint64_t l0 = 0, l1 = 0, l2 = 0, l3 = 0;
#pragma GCC unroll 5
  for (size_t i = 0; i < 40; i += 8) {
    l0 += fold_product(key_word(key, i) ^ kPair.c[i], key_word(key, i + 1) ^ kPair.c[i + 1]);
    l1 += fold_product(key_word(key, i + 2) ^ kPair.c[i + 2], key_word(key, i + 3) ^ kPair.c[i + 3]);
    l2 += fold_product(key_word(key, i + 4) ^ kPair.c[i + 4], key_word(key, i + 5) ^ kPair.c[i + 5]);
    l3 += fold_product(key_word(key, i + 6) ^ kPair.c[i + 6], key_word(key, i + 7) ^ kPair.c[i + 7]);
  }
  const uint64_t h = fold_product(l0 ^ 0x9E3779B97F4A7C15ull, l1 ^ 0xC2B2AE3D27D4EB4Full) +
                     fold_product(l2 ^ 0x165667B19E3779F9ull, l3 ^ 0x27D4EB2F165667C5ull);
  return h ^ (h >> 29);
}

// Equal or not, never which is less, so no byte order and no early exit:
// every lane's difference is or-ed into one test. Every byte of a key is a
// field (no hidden padding), so this answers exactly as memcmp over the
// bytes would, without a library call. Plain vectors: 32-byte operations
// where the caller is built for them, pairs of 16-byte ones elsewhere.
using KeyLane = uint64_t __attribute__((vector_size(32), aligned(8)));

[[gnu::always_inline]] inline bool same_key(const GraphicsKey& a, const GraphicsKey& b) {
  static_assert(sizeof(GraphicsKey) % (2 * sizeof(KeyLane)) == 0);
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  KeyLane d0 = {}, d1 = {};
#pragma GCC unroll 5
  for (size_t i = 0; i < sizeof(GraphicsKey); i += 2 * sizeof(KeyLane)) {
    KeyLane x0, y0, x1, y1;
    std::memcpy(&x0, pa + i, sizeof x0);
    std::memcpy(&y0, pb + i, sizeof y0);
    std::memcpy(&x1, pa + i + sizeof x1, sizeof x1);
    std::memcpy(&y1, pb + i + sizeof y1, sizeof y1);
    d0 |= x0 ^ y0;
    d1 |= x1 ^ y1;
  }
  const KeyLane d = d0 | d1;
  return ((d[0] | d[1]) | (d[2] | d[3])) == 0;
}

GfxEntry* find_entry(const GraphicsKey& key, uint64_t hash) {
  GraphicsCache& cache = render_state().graphics;
  if (cache.slots.empty()) return nullptr;
  const size_t mask = cache.slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const GfxSlot& s = cache.slots[i];
    if (!s.entry) return nullptr;
    if (s.hash == hash && same_key(s.entry->key, key)) return s.entry;
  }
}

void place(std::vector<GfxSlot>& slots, const GfxSlot& slot) {
  const size_t mask = slots.size() - 1;
  size_t i = slot.hash & mask;
  while (slots[i].entry) i = (i + 1) & mask;
  slots[i] = slot;
}

VkPipeline append(uint64_t hash, const GraphicsKey& key, VkPipeline pipeline, std::shared_ptr<PipeUpgrade> upgrade,
                  bool remember) {
  GraphicsCache& cache = render_state().graphics;
  if ((cache.entries.size() + 1) * 2 > cache.slots.size()) {
    std::vector<GfxSlot> bigger(cache.slots.empty() ? 1024 : cache.slots.size() * 2);
    for (const GfxSlot& s : cache.slots)
      if (s.entry) place(bigger, s);
    cache.slots.swap(bigger);
  }
  GfxEntry& e = cache.entries.emplace_back(GfxEntry{key, pipeline, VK_NULL_HANDLE, std::move(upgrade)});
  place(cache.slots, {hash, &e});
  if (remember) t_last = {&e, g_generation.load(std::memory_order_relaxed), gpu::counters_if()};
  return pipeline;
}

void destroy_pipeline(VkPipeline p) {
  if (!p || !gpu::installed()) return;
  vkDestroyPipeline(gpu::vkdev(), p, nullptr);
  vk_gauge_pipelines().sub();
}

const detail::Subgroup32& subgroup32() {
  std::lock_guard hold(g_decide_mu);
  if (!g_subgroup32) {
    detail::SubgroupDevice d;
    if (gpu::installed()) {
      const gfx::Device& dev = *gpu::device();
      d = {dev.subgroup_size, dev.subgroup_min, dev.subgroup_max, dev.subgroup_required_stages,
           dev.subgroup_size_control};
    }
    g_subgroup32 = detail::decide_subgroup32(setting(keys::kNvnSubgroup32), d);
    if (!g_subgroup32->line.empty()) logf(LogLevel::warning, "nvn", "%s", g_subgroup32->line.c_str());
  }
  return *g_subgroup32;
}

}  // namespace

GaugeCounter& detail::gauge_pipelines() {
  static GaugeCounter g{"nvn.pipelines"};
  return g;
}
GaugeCounter& detail::gauge_pipelines_created() {
  static GaugeCounter g{"nvn.pipelines_created"};
  return g;
}
GaugeCounter& detail::gauge_pipeline_keys() {
  static GaugeCounter g{"nvn.pipeline_keys"};
  return g;
}

uint64_t graphics_slot_hash(const GraphicsKey& key) { return slot_hash(key); }

uint64_t graphics_key_hash(const GraphicsKey& key) {
  uint64_t words[40];
  std::memcpy(words, &key, sizeof words);
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const uint64_t w : words) {
    const unsigned __int128 p = static_cast<unsigned __int128>(h ^ w) * 0xC2B2AE3D27D4EB4Full;
    h = (static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p)) + 0x9E3779B97F4A7C15ull;
  }
  return h ^ (h >> 32);
}

const VkPipelineDynamicStateCreateInfo* pipeline_dynamic_state() { return &kDynamic; }

detail::Subgroup32 detail::decide_subgroup32(bool setting, const SubgroupDevice& d) {
  Subgroup32 s;
  const bool wanted = setting && d.size != 32;
  const bool possible = d.size_control && d.min <= 32 && d.max >= 32;
  if (!wanted) return s;
  s.stages = possible ? d.required_stages & 0x3F : 0;
  s.chain = possible;
  char line[320];
  std::snprintf(line, sizeof line,
                "subgroups are %u wide here, the game's shaders assume 32: asking for 32 in stages 0x%x%s", d.size,
                s.stages,
                possible && (d.required_stages & 0x3F) == 0x3F
                    ? ""
                    : "; the other stages run at the driver's width (Mesa RADV: "
                      "RADV_PERFTEST=cswave32,pswave32,gewave32 makes them 32 wide)");
  s.line = line;
  return s;
}

const void* subgroup32_info(VkShaderStageFlagBits stage) {
  static const VkPipelineShaderStageRequiredSubgroupSizeCreateInfo kRequired{
      VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO, nullptr, 32};
  const detail::Subgroup32& s = subgroup32();
  return s.chain && (s.stages & static_cast<uint32_t>(stage)) ? &kRequired : nullptr;
}

void note_pipeline_created(double ms, const char* what) {
  if (gpu::Counters* c = gpu::counters_if()) c->pipelines_created.fetch_add(1, std::memory_order_relaxed);
  detail::gauge_pipelines_created().add();
  pipeline_cache_note_created(ms >= 2.0);
  if (log_enabled(LogLevel::debug)) logf(LogLevel::debug, kGraphicsTag, "%s created in %.1f ms", what, ms);
}

uint64_t pipelines_built_at_draw() { return g_built_at_draw.load(std::memory_order_relaxed); }
uint64_t pipelines_built_async() { return g_built_async.load(std::memory_order_relaxed); }
uint64_t draws_skipped_async() { return g_skipped_async.load(std::memory_order_relaxed); }
void detail::note_built_async() { g_built_async.fetch_add(1, std::memory_order_relaxed); }
uint64_t detail::lookup_hashes() { return render_state().graphics.lookup_hashes; }

VkPipeline build_graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout) {
  ensure_cache();
  if (!gpu::installed()) return VK_NULL_HANDLE;
  // The replay skips fan draws on such a device; keys from elsewhere (the
  // key file, the prewarm, a background job) are refused the same way.
  if (key.topology == VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN && !gpu::device()->triangle_fans) {
    gpu::note_unsupported("triangle fan draw (the device has no triangle fans)");
    return VK_NULL_HANDLE;
  }
  const auto start = std::chrono::steady_clock::now();

  StageModules modules;
  if (!resolve_stage_modules(key, &modules)) return VK_NULL_HANDLE;

  static const VkShaderStageFlagBits kStageBits[5] = {
      VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
      VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
  VkPipelineShaderStageCreateInfo stages[5];
  uint32_t stage_count = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (!modules[i]) continue;
    VkPipelineShaderStageCreateInfo& s = stages[stage_count++];
    s = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    s.pNext = subgroup32_info(kStageBits[i]);
    s.stage = kStageBits[i];
    s.module = modules[i];
    s.pName = "main";
  }

  // Keys read back from disk reach here too: never more entries than the
  // arrays hold, whatever the counts say.
  const uint32_t color_count = std::min<uint32_t>(key.color_count, 8);

  const detail::VertexInput vertex_input(key);

  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = static_cast<VkPrimitiveTopology>(key.topology);

  VkPipelineTessellationStateCreateInfo tessellation{VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  tessellation.patchControlPoints = key.patch_points;

  VkPipelineViewportDepthClipControlCreateInfoEXT clip{
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
  clip.negativeOneToOne = key.depth_minus_one_to_one ? VK_TRUE : VK_FALSE;
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  if (gpu::device()->depth_clip_control) viewport.pNext = &clip;

  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.depthClampEnable = key.depth_clamp ? VK_TRUE : VK_FALSE;
  raster.polygonMode = detail::polygon_mode_for(key.polygon_mode);
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(std::max<uint32_t>(1, key.samples));
  multisample.alphaToCoverageEnable = key.alpha_to_coverage ? VK_TRUE : VK_FALSE;

  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.maxDepthBounds = 1.0f;

  VkPipelineColorBlendAttachmentState blends[8];
  detail::color_blend_attachments(key, blends);
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.logicOpEnable = key.logic_op_enable ? VK_TRUE : VK_FALSE;
  blend.logicOp = static_cast<VkLogicOp>(key.logic_op);
  blend.attachmentCount = color_count;
  blend.pAttachments = color_count ? blends : nullptr;

  VkPipelineCreationFeedback feedback{};
  VkPipelineCreationFeedbackCreateInfo feedback_info{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
  feedback_info.pPipelineCreationFeedback = &feedback;
  VkFormat color_formats[8];
  for (uint32_t i = 0; i < color_count; ++i) color_formats[i] = static_cast<VkFormat>(key.color_formats[i]);
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.pNext = &feedback_info;
  rendering.colorAttachmentCount = color_count;
  rendering.pColorAttachmentFormats = color_count ? color_formats : nullptr;
  rendering.depthAttachmentFormat = static_cast<VkFormat>(key.depth_format);
  rendering.stencilAttachmentFormat = static_cast<VkFormat>(key.stencil_format);

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &rendering;
  info.flags = key.feedback_loop ? VK_PIPELINE_CREATE_COLOR_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT : 0;
  info.stageCount = stage_count;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input.info;
  info.pInputAssemblyState = &assembly;
  info.pTessellationState = key.patch_points ? &tessellation : nullptr;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &kDynamic;
  info.layout = layout.pipeline_layout;

  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkPipelineCache cache = pipeline_cache_handle();
  const bool render_thread = hitch_on_render_thread();
  const uint64_t ticks = render_thread ? hitch_ticks() : 0;
  compiles_in_flight.fetch_add(1);
  const VkResult r = vkCreateGraphicsPipelines(gpu::vkdev(), cache, 1, &info, nullptr, &pipeline);
  compiles_in_flight.fetch_sub(1);
  if (render_thread) hitch_phase_add(kHitchPipelineCreation, hitch_ticks() - ticks);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kGraphicsTag, "graphics pipeline failed (%d): vs %s fs %s, %u colour targets", static_cast<int>(r),
         key_of(key.vs), key_of(key.fs), key.color_count);
    return VK_NULL_HANDLE;
  }
  vk_gauge_pipelines().add();
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count()) /
      1e6;
  detail::note_whole_built(key, ms, (feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT) != 0);
  return pipeline;
}

void detail::note_whole_built(const GraphicsKey& key, double ms, bool cache_hit) {
  if (gpu::Counters* c = gpu::counters_if()) c->pipelines_created.fetch_add(1, std::memory_order_relaxed);
  gauge_pipelines_created().add();
  pipeline_cache_note_created(true);
  platform::mac_metal_cache_report();
  if (ms >= 3000.0) {
    logf(LogLevel::warning, kGraphicsTag, "slow graphics pipeline: %.1f s (vs %s fs %s gs %s, %u colour targets)%s",
         ms / 1000.0, key_of(key.vs), key_of(key.fs), key_of(key.gs), key.color_count, cache_hit ? kMetalAgain : "");
  } else if (log_enabled(LogLevel::debug)) {
    logf(LogLevel::debug, kGraphicsTag, "graphics pipeline created in %.1f ms (vs %s fs %s)", ms, key_of(key.vs),
         key_of(key.fs));
  }
}

namespace {

// Everything but the repeated key, out of line so that the repeated key
// costs little more than its comparison.
[[gnu::noinline]] VkPipeline lookup(const GraphicsKey& key, const ProgLayout& layout, bool last) {
  const uint32_t generation = g_generation.load(std::memory_order_relaxed);
  ++render_state().graphics.lookup_hashes;
  const uint64_t hash = slot_hash(key);
  if (GfxEntry* e = find_entry(key, hash)) {
    if (last) t_last = {e, generation, gpu::counters_if()};
    return use_entry(*e, layout);
  }

  // Only what a miss makes goes through the pipeline cache.
  ensure_cache();
  prewarm_init();
  const bool background = async_whole_on() && !key.xfb && gpl_gate_open();
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::shared_ptr<PipeUpgrade> prewarm_upgrade;
  if (prewarm_take(key, &pipeline, [&key, &layout] { return gpl_ready(key, layout); }, &prewarm_upgrade,
                   background) &&
      pipeline) {
    detail::gauge_pipelines().add();
    detail::gauge_pipeline_keys().add();
    return append(hash, key, pipeline, nullptr, last);
  }

  std::shared_ptr<PipeUpgrade> upgrade = prewarm_upgrade;
  bool deferred = false;
  pipeline = gpl_link(key, layout, prewarm_upgrade ? nullptr : &upgrade, &deferred);
  prewarm_record(key);

  if (deferred) {
    if (!prewarm_upgrade) return VK_NULL_HANDLE;
    detail::gauge_pipeline_keys().add();
    if (pipeline) detail::gauge_pipelines().add();
    return append(hash, key, pipeline, upgrade, last);
  }
  detail::gauge_pipeline_keys().add();
  if (pipeline) {
    detail::gauge_pipelines().add();
    return append(hash, key, pipeline, upgrade, last);
  }
  if (background) {
    if (!upgrade) upgrade = aw_queue(key, layout);
    if (upgrade) {
      detail::gauge_pipelines().add();
      g_skipped_async.fetch_add(1, std::memory_order_relaxed);
      return append(hash, key, VK_NULL_HANDLE, std::move(upgrade), last);
    }
  }
  {
    static const uint16_t zone = ft::zone_id("pipe.create");
    ft::Scope scope(zone);
    pipeline = build_graphics_pipeline(key, layout);
  }
  if (pipeline) {
    detail::gauge_pipelines().add();
    g_built_at_draw.fetch_add(1, std::memory_order_relaxed);
  }
  return append(hash, key, pipeline, std::move(upgrade), last);
}

// The repeated key's road once the last hit is on, inlined into each build
// of it below.
[[gnu::always_inline]] inline VkPipeline last_hit_or_lookup(const GraphicsKey& key, const ProgLayout& layout) {
  const LastHit hit = t_last;
  if (hit.entry && hit.generation == g_generation.load(std::memory_order_relaxed) && same_key(hit.entry->key, key)) {
    // An entry with neither an upgrade nor a whole pipeline is answered
    // here, as use_entry would answer it, without the call.
    GfxEntry& e = *hit.entry;
    if (!e.upgrade && !e.whole) {
      // Recorded before any back end: ask again.
      count_lookup_hit(hit.counters ? hit.counters : gpu::counters_if());
      return e.pipeline;
    }
    return use_entry(e, layout);
  }
  return lookup(key, layout, true);
}

// Both builds out of line, so that the choice between them below takes no
// stack and jumps straight in.
[[gnu::noinline]] VkPipeline last_hit_or_lookup_lanes(const GraphicsKey& key, const ProgLayout& layout) {
  return last_hit_or_lookup(key, layout);
}

#if defined(__x86_64__)
// The comparison in 32-byte operations: half the loads of the 16-byte ones.
[[gnu::target("avx2"), gnu::noinline]] VkPipeline last_hit_or_lookup_avx2(const GraphicsKey& key,
                                                                          const ProgLayout& layout) {
  return last_hit_or_lookup(key, layout);
}
#endif

}  // namespace

VkPipeline graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout) {
  if (!pipe_last()) return lookup(key, layout, false);
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return last_hit_or_lookup_avx2(key, layout);
#endif
  return last_hit_or_lookup_lanes(key, layout);
}

void detail::graphics_cache_destroy() {
  GraphicsCache& cache = render_state().graphics;
  for (GfxEntry& e : cache.entries) {
    destroy_pipeline(e.pipeline);
    destroy_pipeline(e.whole);
    if (e.upgrade && e.upgrade->state.load(std::memory_order_acquire) == 1) {
      destroy_pipeline(e.upgrade->pipeline);
      e.upgrade->pipeline = VK_NULL_HANDLE;
    }
  }
  cache.slots.clear();
  cache.entries.clear();
  g_generation.fetch_add(1, std::memory_order_relaxed);
  gauge_pipeline_keys().set(0);
}

void detail::forget_graphics_decisions() {
  std::lock_guard hold(g_decide_mu);
  g_pipe_last.store(-1);
  g_subgroup32.reset();
}

void pipeline_shutdown() {
  prewarm_shutdown();
  detail::async_stop();
  gpl_stop();
  detail::cache_shutdown_save();
  detail::graphics_cache_destroy();
  gpl_shutdown();
  detail::compute_destroy();
  detail::layouts_destroy();
  // The tone-map variants too: they would outlive the device otherwise.
  detail::hdr_variants_destroy();
  module_cache_clear();
  detail::constant_banks_destroy();
  detail::cache_destroy();
  detail::gauge_pipelines().set(0);
}

pipeline::detail::VertexInput::VertexInput(const GraphicsKey& key) {
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  uint32_t n_attrs = 0, n_bindings = 0;
  uint16_t bound = 0;
  gpu::FormatGuard& guard = gpu::format_guard();
  // Never more entries than the arrays hold, whatever the count says.
  const uint32_t count = std::min<uint32_t>(key.attr_count, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const KeyAttr& a = key.attrs[i];
    const VkFormat f = guard.vertex_fetch_format(static_cast<VkFormat>(a.format));
    if (!f) continue;
    const uint32_t binding = a.binding & 15u;
    attrs[n_attrs++] = {a.location, binding, f, a.offset};
    if (bound & (1u << binding)) continue;
    bound = static_cast<uint16_t>(bound | (1u << binding));
    // Only 1 means per instance; another byte from a damaged key file is a
    // per-vertex binding on every path. The stride is dynamic and this one
    // ignored, but a portability-subset device checks it against its stride
    // alignment (4), which 0 fails.
    bindings[n_bindings++] = {binding, 4,
                              key.instanced[binding] == 1 ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX};
  }
  info.vertexBindingDescriptionCount = n_bindings;
  info.pVertexBindingDescriptions = n_bindings ? bindings : nullptr;
  info.vertexAttributeDescriptionCount = n_attrs;
  info.pVertexAttributeDescriptions = n_attrs ? attrs : nullptr;
}

VkPolygonMode detail::polygon_mode_for(uint8_t mode) {
  // As on a device without non-solid fill: what it cannot rasterise as
  // points it fills.
  if (mode == VK_POLYGON_MODE_POINT && !gpu::device()->point_polygons) return VK_POLYGON_MODE_FILL;
  return static_cast<VkPolygonMode>(mode);
}

uint32_t detail::color_blend_attachments(const GraphicsKey& key, VkPipelineColorBlendAttachmentState (&blends)[8]) {
  gpu::FormatGuard& guard = gpu::format_guard();
  const uint32_t count = std::min<uint32_t>(key.color_count, 8);
  for (uint32_t i = 0; i < count; ++i) {
    VkPipelineColorBlendAttachmentState& b = blends[i];
    b = {};
    b.blendEnable = key.blend_enable[i] && guard.blend_allowed(static_cast<VkFormat>(key.color_formats[i]))
                        ? VK_TRUE
                        : VK_FALSE;
    b.srcColorBlendFactor = static_cast<VkBlendFactor>(key.src_color[i]);
    b.dstColorBlendFactor = static_cast<VkBlendFactor>(key.dst_color[i]);
    b.colorBlendOp = static_cast<VkBlendOp>(key.color_op[i]);
    b.srcAlphaBlendFactor = static_cast<VkBlendFactor>(key.src_alpha[i]);
    b.dstAlphaBlendFactor = static_cast<VkBlendFactor>(key.dst_alpha[i]);
    b.alphaBlendOp = static_cast<VkBlendOp>(key.alpha_op[i]);
    b.colorWriteMask = key.write_mask[i] & 0xFu;
  }
  return count;
}

}  // namespace zolt::nvn::pipeline
