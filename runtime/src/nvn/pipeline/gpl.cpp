// The graphics pipeline library: its state and activation, the part keys
// and the part cache, linking, the part builders, the work queues with
// their "nvn-gpl" workers, the "nvn-gpl-up" upgrade threads, and stop and
// shutdown. One lock guards the state; no build or link runs under it.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/hostdetect.h"
#include "core/lend_mutex.h"
#include "core/log.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/compile_thread.h"
#include "nvn/gpu/format_guard.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/gpl_internal.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/graphics_internal.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/shader_cache/record.h"
#include "window/platform.h"

namespace zolt::nvn::pipeline {
namespace {

// Pipelines are linked from four library parts, kept in one table under byte-string keys. gpl_link
// makes a draw's keys, gets or builds the parts and links them; get_part lets one thread build a
// key while others wait. Programs the game sets or binds, and recorded keys, feed queues from
// which the workers build parts ahead of draws. After a link, an upgrade job can build a better
// pipeline, which gpl_take_upgrade swaps in. gpl_active takes the settings and starts the threads
// before other work, and gpl_stop joins them before gpl_shutdown destroys the parts.
constexpr const char* kGplTag = "nvn.gpl";
constexpr size_t kRecentPrograms = 512;
// gpl_link switches the libraries off after this many failed links in a row, provided that none
// has succeeded since the counts were last reset.
constexpr uint32_t kFailuresBeforeOff = 16;

// The raster state that is baked into a pre-raster part. The defaults are the first variant
// prebuilt for a program; another combination joins raster_variants when a draw or a recorded key
// brings it.
struct RasterKey {
  uint8_t polygon_mode = 0;
  uint8_t depth_clamp = 1;
  uint8_t neg_one = 1;
  // Held at zero, since the four bytes are copied whole into the part key and have to match there;
  // same() leaves it out.
  uint8_t zero = 0;
  bool same(const RasterKey& o) const {
    return polygon_mode == o.polygon_mode && depth_clamp == o.depth_clamp && neg_one == o.neg_one;
  }
};
static_assert(sizeof(RasterKey) == 4);

RasterKey raster_of(const GraphicsKey& k) { return {k.polygon_mode, k.depth_clamp, k.depth_minus_one_to_one, 0}; }

using Triple = std::array<const shader_cache::ShaderInfo*, 3>;

// The entry is put in the table before its part is built, so one that is not ready has a thread
// working on it. Ready with a null part means a failed build or one made in the prepare mode, and
// is not built again.
struct PartEntry {
  bool ready = false;
  VkPipeline part = VK_NULL_HANDLE;
};

enum : uint8_t { kPreRasterJob = 0, kFragmentJob = 1 };
// One shader part to build ahead. The raster state matters just for a pre-raster job; a fragment
// job carries the default.
struct Job {
  Triple program{};
  RasterKey raster{};
  uint8_t kind = kPreRasterJob;
};

// The layout is held by pointer and the parts by handle, so both must outlive the job.
// gpl_shutdown therefore joins the threads before it destroys parts.
struct UpJob {
  GraphicsKey key{};
  const ProgLayout* layout = nullptr;
  VkPipeline parts[4] = {};
  std::shared_ptr<PipeUpgrade> result;
};

struct GplState {
  // The render thread takes it around every link: its holders (the workers,
  // the upgraders, the game thread) run at the render thread's priority
  // while it waits.
  LendMutex mu;
  LendCondition work_cv;
  LendCondition up_cv;

  // Set by the first gpl_active and cleared by gpl_shutdown. After repeated link failures active
  // turns false while this stays true, so the libraries are not started again.
  bool decided = false;
  bool stopping = false;
  std::atomic<bool> active{false};
  bool enabled = false;
  bool lto_requested = false;
  bool retain_lto = false;
  bool cold_on = true;
  uint32_t upgrade_mode = 0;
  uint32_t link_failures_in_row = 0;
  // Signedness of the first integer attribute in the latest draw that had one.
  // predict_int_attributes gives it to the slots it predicts.
  std::atomic<bool> int_sign{false};
  uint32_t running_jobs = 0, running_upgrades = 0;

  std::vector<RasterKey> raster_variants;
  // A program enters programs_seen when it is first set and hot_programs when it is first bound,
  // and jobs are queued on that first insertion. A program reported as covered gets no jobs of its
  // own.
  std::set<Triple> programs_seen, hot_programs, covered_programs;
  std::deque<Triple> recent_programs;
  std::vector<std::thread> workers, upgraders;

  std::unordered_map<std::string, PartEntry> parts;
  // Keys with an exact job queued or running. Draws that ask for the same missing part frame after
  // frame would otherwise queue it again each time.
  std::unordered_set<std::string> pending_exact;
  std::deque<std::function<void()>> exact_queue, prebuild_queue;
  std::deque<Job> hot_queue, cold_queue;
  std::deque<UpJob> upgrade_queue;

  GplStats counts;
  uint64_t signature = 0;
};

// Never destroyed: a process may end with the threads still running.
GplState& g = *new GplState;

struct Prediction {
  std::mutex mu;
  std::unordered_map<const shader_cache::ShaderInfo*, std::vector<shader_cache::SpvIntSlot>> slots;
};
// What the library parts of the process are predicted from; shared by the render thread and the link workers.
Prediction g_pred;

// Set by gpl_link around its get_part calls so that log_slow_part can describe the draw. It stays
// null on the workers, which have no draw to report.
constinit thread_local const GraphicsKey* t_link_key = nullptr;

// The shader prepare mode: parts are destroyed as soon as they exist (only
// the driver's caches keep them), and quick ones are counted.
std::atomic<bool> g_preparing{false}, g_prepare_cache{true};
std::atomic<uint64_t> g_prepare_fast{0};
constexpr double kFastPartMs = 2.0;

// Once-per-process settings, read on first use (kUnread until then); the
// tests' forget clears them.
constexpr int64_t kUnread = INT64_MIN;
std::atomic<int64_t> g_async{kUnread}, g_ab_n{kUnread}, g_pause_n{kUnread};
std::atomic<int64_t> g_ab_window{-1}, g_pause_window{-1};

int64_t read_value(const BoolKey& k) { return setting(k) ? 1 : 0; }
int64_t read_value(const IntKey& k) { return setting(k); }

template <class Key>
int64_t once(std::atomic<int64_t>& slot, const Key& key) {
  int64_t v = slot.load(std::memory_order_relaxed);
  if (v != kUnread) return v;
  v = read_value(key);
  int64_t expected = kUnread;
  // Two first readers read the same setting: either answer stands.
  slot.compare_exchange_strong(expected, v, std::memory_order_relaxed);
  return slot.load(std::memory_order_relaxed);
}

bool async_on() { return once(g_async, keys::kNvnGplAsync) != 0; }
int64_t ab_windows() { return once(g_ab_n, keys::kNvnGplAb); }
int64_t pause_windows() { return once(g_pause_n, keys::kNvnGplAbPause); }

uint64_t presents_now() {
  gpu::Counters* c = gpu::counters_if();
  return c ? c->presents.load(std::memory_order_relaxed) : 0;
}

double ms_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
}
double ms_since(std::chrono::steady_clock::time_point start) {
  return ms_since(start, std::chrono::steady_clock::now());
}

const char* key_of(const shader_cache::ShaderInfo* s) { return s ? s->key.c_str() : "-"; }

// Lock held.
void report_backlog() {
  const size_t n = g.running_jobs + g.running_upgrades + g.exact_queue.size() + g.prebuild_queue.size() +
                   g.hot_queue.size() + g.cold_queue.size() + g.upgrade_queue.size();
  gfx::set_shader_backlog(static_cast<int>(std::min<size_t>(n, 0x7FFFFFFF)));
}

// The part builders have nothing for tcs, tes, patch_points, xfb or feedback_loop, so gpl_link
// answers null for such a draw and its caller must get a pipeline another way. Both vs and fs are
// required, because their modules are part of the keys.
bool eligible(const GraphicsKey& k) {
  return k.vs && k.fs && !k.tcs && !k.tes && !k.patch_points && !k.xfb && !k.feedback_loop;
}

// ---- part keys --------------------------------------------------------------

template <typename T>
void put(std::string& s, size_t at, T v) {
  std::memcpy(&s[at], &v, sizeof v);
}

// Part keys are byte strings of fixed length. The leading letter keeps the four kinds apart in one
// table, and unused bytes stay zero so that equal state gives equal strings. Here the count starts
// at 1, up to 16 attributes fill 9 to 136, the instancing bytes 137 to 152, and the topology sits
// at 153.
std::string vi_key(const GraphicsKey& k) {
  std::string s(161, '\0');
  s[0] = 'V';
  // Clamped so that the copy stays inside the 16 slots. Attributes past the count are left out, so
  // leftovers in the draw's array cannot split equal states into two parts.
  const uint32_t count = std::min<uint32_t>(k.attr_count, 16);
  put(s, 1, count);
  std::memcpy(&s[9], k.attrs, count * sizeof(KeyAttr));
  std::memcpy(&s[137], k.instanced, 16);
  s[153] = static_cast<char>(k.topology);
  return s;
}

// Modules go in by the id module_content_id gives, not by handle. The layout goes in by handle,
// which ties a part to that one layout object. A missing geometry module is written as 0.
std::string pre_key(VkShaderModule vs, VkShaderModule gs, const ProgLayout& layout, RasterKey r) {
  std::string s(33, '\0');
  s[0] = 'P';
  put(s, 1, module_content_id(vs));
  put(s, 9, gs ? module_content_id(gs) : uint64_t{0});
  put(s, 17, reinterpret_cast<uint64_t>(layout.pipeline_layout));
  r.zero = 0;
  put(s, 25, r);
  return s;
}

std::string fs_key(VkShaderModule fs, const ProgLayout& layout) {
  std::string s(17, '\0');
  s[0] = 'F';
  put(s, 1, module_content_id(fs));
  put(s, 9, reinterpret_cast<uint64_t>(layout.pipeline_layout));
  return s;
}

std::string fo_key(const GraphicsKey& k) {
  std::string s(121, '\0');
  s[0] = 'O';
  const uint32_t count = std::min<uint32_t>(k.color_count, 8);
  std::memcpy(&s[1], k.color_formats, count * 4);
  put(s, 33, count);
  put(s, 37, k.depth_format);
  put(s, 41, k.stencil_format);
  // 0 and 1 samples give the same key, in step with build_fo, which raises 0 to 1 as well.
  put(s, 45, std::max<uint32_t>(k.samples, 1));
  const uint8_t* arrays[8] = {k.blend_enable, k.src_color, k.dst_color, k.src_alpha,
                              k.dst_alpha,    k.color_op,  k.alpha_op,  k.write_mask};
  // Eight arrays of up to 8 bytes sit at 49, 57 and so on up to 105. With 2 colour targets the
  // first 2 bytes of each are filled and the rest stay zero, so blend state of unused targets does
  // not lead to another part.
  for (size_t i = 0; i < 8; ++i) std::memcpy(&s[49 + i * 8], arrays[i], count);
  s[113] = static_cast<char>(k.logic_op_enable);
  s[114] = static_cast<char>(k.logic_op);
  s[115] = static_cast<char>(k.alpha_to_coverage);
  return s;
}

// ---- part builders ------------------------------------------------------------

VkPipeline create_part(VkGraphicsPipelineCreateInfo& info, const char* name) {
  info.flags |= VK_PIPELINE_CREATE_LIBRARY_BIT_KHR;
  if (g.retain_lto) info.flags |= VK_PIPELINE_CREATE_RETAIN_LINK_TIME_OPTIMIZATION_INFO_BIT_EXT;
  const auto start = std::chrono::steady_clock::now();
  // A prepare run without the cache passes a null handle, so the driver neither reads the pipeline
  // cache for this part nor adds to it.
  const bool bypass = g_preparing.load(std::memory_order_relaxed) && !g_prepare_cache.load(std::memory_order_relaxed);
  const VkPipelineCache cache = bypass ? VK_NULL_HANDLE : pipeline_cache_handle();
  compiles_in_flight.fetch_add(1);
  const uint64_t ticks = hitch_ticks();
  VkPipeline part = VK_NULL_HANDLE;
  const VkResult r = vkCreateGraphicsPipelines(gpu::vkdev(), cache, 1, &info, nullptr, &part);
  if (hitch_on_render_thread()) hitch_phase_add(kHitchPipelineCreation, hitch_ticks() - ticks);
  compiles_in_flight.fetch_sub(1);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kGplTag, "pipeline part (%s) failed (%d)", name, static_cast<int>(r));
    return VK_NULL_HANDLE;
  }
  vk_gauge_pipelines().add();
  note_pipeline_created(ms_since(start), name);
  return part;
}

VkPipelineShaderStageCreateInfo stage_info(VkShaderModule module, VkShaderStageFlagBits bit) {
  VkPipelineShaderStageCreateInfo s{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  s.pNext = subgroup32_info(bit);
  s.stage = bit;
  s.module = module;
  s.pName = "main";
  return s;
}

VkPipeline build_vi(const GraphicsKey& key) {
  // The vertex input subset takes no shader stage and no pipeline layout, just vertex and assembly
  // state. That is why vi_key holds no module and no layout, and one such part can serve many
  // programs.
  const detail::VertexInput vertex_input(key);
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = static_cast<VkPrimitiveTopology>(key.topology);

  VkGraphicsPipelineLibraryCreateInfoEXT lib{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  lib.flags = VK_GRAPHICS_PIPELINE_LIBRARY_VERTEX_INPUT_INTERFACE_BIT_EXT;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &lib;
  info.pVertexInputState = &vertex_input.info;
  info.pInputAssemblyState = &assembly;
  info.pDynamicState = pipeline_dynamic_state();
  return create_part(info, "vertex input part");
}

VkPipeline build_pre(VkShaderModule vs, VkShaderModule gs, const ProgLayout& layout, RasterKey raster) {
  VkPipelineShaderStageCreateInfo stages[2];
  uint32_t n = 0;
  if (vs) stages[n++] = stage_info(vs, VK_SHADER_STAGE_VERTEX_BIT);
  if (gs) stages[n++] = stage_info(gs, VK_SHADER_STAGE_GEOMETRY_BIT);

  VkPipelineViewportDepthClipControlCreateInfoEXT clip{
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT};
  clip.negativeOneToOne = raster.neg_one ? VK_TRUE : VK_FALSE;
  // The viewport and scissor counts stay 0, which Vulkan accepts only when both are dynamic
  // together with their counts; pipeline_dynamic_state has to supply those states.
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Chained only when the device has depth clip control, because Vulkan allows this struct only
  // with the feature enabled.
  if (gpu::device()->depth_clip_control) viewport.pNext = &clip;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.depthClampEnable = raster.depth_clamp ? VK_TRUE : VK_FALSE;
  rs.polygonMode = detail::polygon_mode_for(raster.polygon_mode);
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;

  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkGraphicsPipelineLibraryCreateInfoEXT lib{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  lib.pNext = &rendering;
  lib.flags = VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &lib;
  info.stageCount = n;
  info.pStages = n ? stages : nullptr;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rs;
  info.pDynamicState = pipeline_dynamic_state();
  info.layout = layout.pipeline_layout;
  return create_part(info, "pre-raster part");
}

VkPipeline build_fs(VkShaderModule fs, const ProgLayout& layout) {
  const VkPipelineShaderStageCreateInfo stage = stage_info(fs, VK_SHADER_STAGE_FRAGMENT_BIT);
  // fs_key holds no depth or stencil state, so draws that differ in it share this part. What a
  // draw changes there must come from the dynamic state, not from this struct.
  VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth.maxDepthBounds = 1.0f;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  VkGraphicsPipelineLibraryCreateInfoEXT lib{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  lib.pNext = &rendering;
  lib.flags = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_SHADER_BIT_EXT;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &lib;
  info.stageCount = 1;
  info.pStages = &stage;
  info.pDepthStencilState = &depth;
  info.pDynamicState = pipeline_dynamic_state();
  info.layout = layout.pipeline_layout;
  return create_part(info, "fragment shader part");
}

VkPipeline build_fo(const GraphicsKey& key) {
  VkPipelineColorBlendAttachmentState blends[8];
  const uint32_t count = detail::color_blend_attachments(key, blends);
  VkFormat formats[8];
  for (uint32_t i = 0; i < count; ++i) formats[i] = static_cast<VkFormat>(key.color_formats[i]);
  VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.logicOpEnable = key.logic_op_enable ? VK_TRUE : VK_FALSE;
  blend.logicOp = static_cast<VkLogicOp>(key.logic_op);
  blend.attachmentCount = count;
  blend.pAttachments = count ? blends : nullptr;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(std::max<uint32_t>(1, key.samples));
  ms.alphaToCoverageEnable = key.alpha_to_coverage ? VK_TRUE : VK_FALSE;

  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = count;
  rendering.pColorAttachmentFormats = count ? formats : nullptr;
  rendering.depthAttachmentFormat = static_cast<VkFormat>(key.depth_format);
  rendering.stencilAttachmentFormat = static_cast<VkFormat>(key.stencil_format);
  VkGraphicsPipelineLibraryCreateInfoEXT lib{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT};
  lib.pNext = &rendering;
  lib.flags = VK_GRAPHICS_PIPELINE_LIBRARY_FRAGMENT_OUTPUT_INTERFACE_BIT_EXT;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &lib;
  info.pMultisampleState = &ms;
  info.pColorBlendState = &blend;
  info.pDynamicState = pipeline_dynamic_state();
  return create_part(info, "fragment output part");
}

// Links the four parts; null on failure. Counted like a part creation.
VkPipeline link_parts(const VkPipeline parts[4], const ProgLayout& layout, VkPipelineCreateFlags flags,
                      VkResult* result = nullptr) {
  VkPipelineLibraryCreateInfoKHR libs{VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR};
  libs.libraryCount = 4;
  libs.pLibraries = parts;
  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.pNext = &libs;
  info.flags = flags;
  info.layout = layout.pipeline_layout;
  compiles_in_flight.fetch_add(1);
  const uint64_t ticks = hitch_ticks();
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = vkCreateGraphicsPipelines(gpu::vkdev(), pipeline_cache_handle(), 1, &info, nullptr, &pipeline);
  if (hitch_on_render_thread()) hitch_phase_add(kHitchPipelineCreation, hitch_ticks() - ticks);
  compiles_in_flight.fetch_sub(1);
  if (result) *result = r;
  if (r != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_pipelines().add();
  return pipeline;
}

// Lock held: queues an exact job for a part a deferred draw waits for.
void queue_exact_locked(const std::string& key, std::function<VkPipeline()> build) {
  if (!g.pending_exact.insert(key).second) return;
  ++g.counts.exact_parts_queued;
  // The job erases its key after get_part, so a draw that comes during the build still finds it
  // pending. It runs without the lock, which get_part takes itself, and finds the part in the
  // table if another thread got to it first.
  g.exact_queue.push_back([key, build = std::move(build)] {
    get_part(key, false, build);
    std::lock_guard hold(g.mu);
    g.pending_exact.erase(key);
  });
  report_backlog();
  g.work_cv.notify_all();
}

// Lock held.
void queue_program(const Triple& t, bool hot) {
  std::deque<Job>& q = hot ? g.hot_queue : g.cold_queue;
  // One fragment job and one pre-raster job for each known variant: with 3 variants a program adds
  // 4 jobs. A part that is ready by then costs its job no more than a lookup.
  q.push_back({t, RasterKey{}, kFragmentJob});
  for (const RasterKey& r : g.raster_variants) q.push_back({t, r, kPreRasterJob});
  g.counts.jobs_queued += 1 + g.raster_variants.size();
  report_backlog();
  g.work_cv.notify_all();
}

// Lock held.
void remember_recent(const Triple& t) {
  g.recent_programs.push_back(t);
  if (g.recent_programs.size() > kRecentPrograms) g.recent_programs.pop_front();
}

void slots_text(const std::vector<shader_cache::SpvIntSlot>& slots, std::string& out) {
  for (const shader_cache::SpvIntSlot& s : slots) out += " " + std::to_string(s.location) + (s.is_signed ? "s" : "u");
}

// Lock held: why a shader part of a synchronous link was slow.
void log_slow_part(const std::string& key, double ms) {
  const GraphicsKey& k = *t_link_key;
  const Triple t{k.vs, k.fs, k.gs};
  std::string drawn, predicted;
  slots_text(key_int_slots(k), drawn);
  // Runs the prediction again on a key with just the vertex shader, as a worker job does, so the
  // log shows whether the workers aimed at other integer slots than the draw has. This takes the
  // prediction's mutex inside the library lock, so code holding that mutex must not take the
  // library lock.
  GraphicsKey only{};
  only.vs = k.vs;
  only.samples = 1;
  predict_int_attributes(only);
  std::vector<shader_cache::SpvIntSlot> pred;
  for (uint32_t i = 0; i < only.attr_count; ++i)
    pred.push_back({only.attrs[i].location, static_cast<uint8_t>(only.attrs[i].format == VK_FORMAT_R32_SINT)});
  slots_text(pred, predicted);
  logf(LogLevel::warning, kGplTag,
       "program was set %d, bound %d; queue %zu hot %zu cold, %d running; integer slots of the draw:%s, predicted:%s",
       g.programs_seen.count(t) ? 1 : 0, g.hot_programs.count(t) ? 1 : 0, g.hot_queue.size(), g.cold_queue.size(),
       static_cast<int>(g.running_jobs), drawn.c_str(), predicted.c_str());
  logf(LogLevel::warning, kGplTag,
       "a %s part took %.1f ms at the draw (vs %s fs %s, polygon mode %d, depth clamp %d, neg one %d, %u attributes)",
       key[0] == 'P' ? "pre-raster" : "fragment", ms, key_of(k.vs), key_of(k.fs), k.polygon_mode, k.depth_clamp,
       k.depth_minus_one_to_one, k.attr_count);
}

void worker_main();
void upgrade_main();

}  // namespace

// While the libraries are on this is one atomic load. The first caller after the start or a
// shutdown decides under the lock, reading the settings and starting the threads; with the
// libraries off, later callers find decided set and get false.
bool gpl_active() {
  if (g.active.load(std::memory_order_acquire)) return true;
  std::lock_guard hold(g.mu);
  if (g.decided) return false;
  g.decided = true;
  g.stopping = false;
  const bool device_can = gpu::installed() && gpu::device()->graphics_pipeline_library;
  g.enabled = setting(keys::kNvnGpl) && device_can;
  g.lto_requested = setting(keys::kNvnGplLto);
  g.cold_on = setting(keys::kNvnGplCold);

  const std::string configured = setting(keys::kNvnGplUpgrade);
  // A value outside this list counts as automatic, which means no upgrades under Wine and whole
  // pipelines elsewhere.
  const bool named = configured == "0" || configured == "off" || configured == "false" || configured == "whole" ||
                     configured == "lto";
  const bool wine = !named && host_is_wine();
  const std::string value = named ? configured : wine ? "off" : "whole";
  logf(LogLevel::info, kGplTag, "gpl_upgrade %s (%s)", value.c_str(), named ? "set" : wine ? "auto, Wine" : "auto, not Wine");
  g.upgrade_mode = value == "lto" ? 2 : value == "whole" ? 1 : 0;
  // Vulkan links with link-time optimisation only from libraries that were created to retain the
  // information for it. The choice therefore has to stand before the first part is built, whether
  // the first link or the upgrade is to be optimised.
  g.retain_lto = g.lto_requested || value == "lto";
  g.active.store(g.enabled, std::memory_order_release);

  if (g.enabled) {
    g.raster_variants.assign(1, RasterKey{});
    // hardware_concurrency may answer 0 for unknown, which falls into the one-thread case.
    // Otherwise a sixth of the hardware threads is taken, up to 4: 16 gives 2, and 24 or more
    // gives 4. A configured count replaces this.
    const unsigned hw = std::thread::hardware_concurrency();
    const int64_t fallback = hw < 6 ? 1 : std::min<int64_t>(hw / 6, 4);
    const int64_t workers = setting(keys::kNvnGplThreads, fallback);
    for (int64_t i = 0; i < workers; ++i) g.workers.emplace_back(worker_main);
    if (g.upgrade_mode) {
      const int64_t ups = setting(keys::kNvnGplUpgradeThreads);
      for (int64_t i = 0; i < ups; ++i) g.upgraders.emplace_back(upgrade_main);
    }
    static const char* const kModes[3] = {"nothing (gpl_upgrade is off)", "whole pipelines",
                                          "link-time optimised links"};
    logf(LogLevel::info, kGplTag, "pipeline libraries on: %zu background threads%s; linked pipelines are replaced by %s",
         g.workers.size(), g.lto_requested ? ", link-time optimisation requested" : "", kModes[g.upgrade_mode]);
  } else {
    logf(LogLevel::info, kGplTag, "pipeline libraries off (%s)",
         device_can ? "[nvn] gpl is false" : "the GPU or driver does not support them");
  }
  return g.enabled;
}

// Returns the part for a key and builds it if this is the first request. The entry goes in under
// the lock and is built without it, so work on other keys goes on, while a second request for the
// same key waits until it is ready. at_draw picks the counters and the trace zone. The builder
// runs on the calling thread before the return, so it may capture the caller's locals by
// reference.
VkPipeline get_part(const std::string& key, bool at_draw, const std::function<VkPipeline()>& build) {
  std::unique_lock lock(g.mu);
  auto it = g.parts.find(key);
  if (it != g.parts.end()) {
    // Entries are nodes: the reference survives rehashing while we wait.
    PartEntry& e = it->second;
    if (e.ready) {
      if (at_draw) ++g.counts.ready_at_draw;
      return e.part;
    }
    static const uint16_t zone = ft::zone_id("pipe.libwait");
    const uint64_t zone_start = ft::now_ns();
    const auto start = std::chrono::steady_clock::now();
    // The condition also signals new jobs, so the predicate is checked after each wake. A stop
    // ends the wait as well, and a part that is not ready then comes back as null.
    g.work_cv.wait(lock, [&] { return e.ready || g.stopping; });
    ft::event(zone, zone_start, ft::now_ns(), 0);
    if (at_draw) {
      ++g.counts.waits_at_draw;
      g.counts.wait_ms += ms_since(start);
    }
    return e.ready ? e.part : VK_NULL_HANDLE;
  }
  // Inserting the entry claims the build. The reference is used again after the unlocked build, so
  // the table must not be cleared while a build is running.
  PartEntry& e = g.parts[key];
  lock.unlock();

  static const uint16_t draw_zone = ft::zone_id("pipe.lib");
  static const uint16_t ahead_zone = ft::zone_id("lib.build");
  const uint64_t zone_start = ft::now_ns();
  const auto start = std::chrono::steady_clock::now();
  VkPipeline part = build();
  const double ms = ms_since(start);
  ft::event(at_draw ? draw_zone : ahead_zone, zone_start, ft::now_ns(), 0);
  // In the prepare mode the entry still becomes ready, but with a null part. A second request for
  // the key therefore builds nothing, and no pipeline can be linked from such an entry.
  if (g_preparing.load(std::memory_order_relaxed)) {
    if (ms < kFastPartMs) g_prepare_fast.fetch_add(1, std::memory_order_relaxed);
    if (part) {
      vkDestroyPipeline(gpu::vkdev(), part, nullptr);
      vk_gauge_pipelines().sub();
      part = VK_NULL_HANDLE;
    }
  }

  lock.lock();
  e.ready = true;
  e.part = part;
  if (at_draw && ms > 8.0 && (key[0] == 'P' || key[0] == 'F') && t_link_key) log_slow_part(key, ms);
  if (at_draw) {
    ++g.counts.parts_at_draw;
    g.counts.draw_build_ms += ms;
  } else {
    ++g.counts.parts_ahead;
    g.counts.worker_ms += ms;
  }
  lock.unlock();
  // Idle workers wait on the same condition, so a single wake could go to one of them instead of
  // the thread that needs this part.
  g.work_cv.notify_all();
  return part;
}

// Null has two meanings. With *deferred true the missing parts are queued or being built, and a
// later draw can try again; otherwise this draw could not be linked and needs its pipeline from
// elsewhere. A caller that passes no deferred pointer has the parts built or waited for here.
VkPipeline gpl_link(const GraphicsKey& key, const ProgLayout& layout, std::shared_ptr<PipeUpgrade>* upgrade,
                    bool* deferred) {
  if (deferred) *deferred = false;
  if (!gpl_active() || !eligible(key)) return VK_NULL_HANDLE;
  static const uint16_t zone = ft::zone_id("pipe.link");
  const uint64_t zone_start = ft::now_ns();
  // The link time runs from here: making the stage modules is part of it.
  const auto start = std::chrono::steady_clock::now();
  struct ZoneEnd {
    uint64_t start;
    ~ZoneEnd() { ft::event(zone, start, ft::now_ns(), 0); }
  } zone_end{zone_start};

  StageModules m;
  if (!resolve_stage_modules(key, &m)) return VK_NULL_HANDLE;
  const RasterKey raster = raster_of(key);
  {
    std::lock_guard hold(g.mu);
    const bool known = std::any_of(g.raster_variants.begin(), g.raster_variants.end(),
                                   [&](const RasterKey& r) { return r.same(raster); });
    if (!known) {
      // A raster state not seen before: the recent programs get a pre-raster job for it, since
      // their next draws may use it too. The jobs go to the cold queue and so come after those of
      // bound programs.
      g.raster_variants.push_back(raster);
      for (const Triple& t : g.recent_programs) g.cold_queue.push_back({t, raster, kPreRasterJob});
      g.counts.jobs_queued += g.recent_programs.size();
      report_backlog();
      g.work_cv.notify_all();
    }
  }
  const std::vector<shader_cache::SpvIntSlot> ints = key_int_slots(key);
  if (!ints.empty()) g.int_sign.store(ints[0].is_signed != 0, std::memory_order_relaxed);

  const std::string keys[4] = {vi_key(key), pre_key(m[0], m[2], layout, raster), fs_key(m[1], layout), fo_key(key)};
  // Putting a draw off needs a caller that can take it, the async setting and an open gate. While
  // the gate is closed the parts are built during the call instead.
  if (deferred && async_on() && gpl_gate_open()) {
    std::unique_lock lock(g.mu);
    auto ready = [&](const std::string& k) {
      auto it = g.parts.find(k);
      return it != g.parts.end() && it->second.ready;
    };
    // The check and the queueing share one hold of the lock, so a part cannot become ready between
    // them and leave the draw deferred for nothing.
    if (!g.stopping && !std::all_of(std::begin(keys), std::end(keys), ready)) {
      uint32_t missing = 0;
      bool in_progress = false;
      // Shader parts first: they take longest.
      for (const int i : {1, 2, 0, 3}) {
        const std::string& k = keys[i];
        auto it = g.parts.find(k);
        if (it != g.parts.end() && it->second.ready) continue;
        ++missing;
        // Present but not ready means that a thread is building it. It counts as missing but is
        // not queued a second time.
        if (it != g.parts.end()) {
          in_progress = true;
          continue;
        }
        std::function<VkPipeline()> build;
        // These jobs run after the call has returned. The key, module handles and raster state are
        // therefore captured by value, while the layout goes by pointer and has to live on.
        const ProgLayout* lay = &layout;
        if (i == 0)
          build = [key] { return build_vi(key); };
        else if (i == 1)
          build = [vs = m[0], gs = m[2], lay, raster] { return build_pre(vs, gs, *lay, raster); };
        else if (i == 2)
          build = [fs = m[1], lay] { return build_fs(fs, *lay); };
        else
          build = [key] { return build_fo(key); };
        queue_exact_locked(k, std::move(build));
      }
      ++g.counts.draws_deferred;
      if (in_progress) ++g.counts.deferred_in_progress;
      ft::mark("gpl.defer.part", missing);
      *deferred = true;
      return VK_NULL_HANDLE;
    }
  }

  t_link_key = &key;
  VkPipeline parts[4];
  parts[0] = get_part(keys[0], true, [&] { return build_vi(key); });
  parts[1] = get_part(keys[1], true, [&] { return build_pre(m[0], m[2], layout, raster); });
  parts[2] = get_part(keys[2], true, [&] { return build_fs(m[1], layout); });
  parts[3] = get_part(keys[3], true, [&] { return build_fo(key); });
  t_link_key = nullptr;

  // A null part comes from a failed build or from a stop during the wait. The driver is then not
  // asked to link, but the draw still counts as a link failure below.
  const bool all = parts[0] && parts[1] && parts[2] && parts[3];
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (all) {
    VkResult r = VK_SUCCESS;
    pipeline =
        link_parts(parts, layout, g.lto_requested ? VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT : 0, &r);
    if (!pipeline)
      logf(LogLevel::warning, kGplTag, "linking the parts failed (%d): vs %s fs %s", static_cast<int>(r),
           key_of(key.vs), key_of(key.fs));
  }
  const auto end = std::chrono::steady_clock::now();
  std::lock_guard hold(g.mu);
  if (!pipeline) {
    ++g.counts.link_failures;
    ++g.link_failures_in_row;
    // Giving up is meant for a driver that has not linked once: 16 failures in a row and no link
    // in the counts. After one success, failures are counted but no longer switch the libraries
    // off.
    if (g.link_failures_in_row >= kFailuresBeforeOff && g.counts.links == 0 && g.active.load()) {
      logf(LogLevel::warning, kGplTag, "pipeline libraries never linked on this driver: switched off");
      g.active.store(false, std::memory_order_release);
    }
    return VK_NULL_HANDLE;
  }
  g.link_failures_in_row = 0;
  ++g.counts.links;
  const double ms = ms_since(start, end);
  g.counts.link_ms += ms;
  note_pipeline_created(ms, "linked pipeline");
  // The linked pipeline is returned at once and serves until the upgrade is taken. The caller and
  // the job share the PipeUpgrade, so it stays alive whichever of them lets go first.
  if (upgrade && g.upgrade_mode && !g.stopping) {
    auto up = std::make_shared<PipeUpgrade>();
    *upgrade = up;
    UpJob job;
    job.key = key;
    job.layout = &layout;
    std::copy(parts, parts + 4, job.parts);
    job.result = std::move(up);
    g.upgrade_queue.push_back(std::move(job));
    ++g.counts.upgrades_queued;
    report_backlog();
    g.up_cv.notify_one();
  }
  return pipeline;
}

// Asks about the two shader parts alone; the vertex input and fragment output parts may still be
// missing when this is true. It reads active directly, so the question does not start the threads
// or take the settings.
bool gpl_ready(const GraphicsKey& key, const ProgLayout& layout) {
  if (!g.active.load(std::memory_order_acquire) || !eligible(key)) return false;
  StageModules m;
  if (!resolve_stage_modules(key, &m)) return false;
  const std::string pre = pre_key(m[0], m[2], layout, raster_of(key));
  const std::string fs = fs_key(m[1], layout);
  std::lock_guard hold(g.mu);
  for (const std::string* k : {&pre, &fs}) {
    auto it = g.parts.find(*k);
    if (it == g.parts.end() || !it->second.ready) return false;
  }
  return true;
}

// ---- programs and workers -----------------------------------------------------

void gpl_program(const shader_cache::ShaderInfo* const* stages, bool covered) {
  if (!stages || stages[3] || stages[4] || !gpl_active()) return;
  std::lock_guard hold(g.mu);
  if (g.stopping) return;
  ++g.counts.programs_set;
  if (!stages[0] || !stages[1]) {
    ++g.counts.single_stage;
    return;
  }
  const Triple t{stages[0], stages[1], stages[2]};
  if (covered) {
    ++g.counts.covered_programs;
    g.covered_programs.insert(t);
    return;
  }
  if (!g.programs_seen.insert(t).second) return;
  ++g.counts.new_programs;
  remember_recent(t);
  queue_program(t, false);
}

void gpl_program_bound(const shader_cache::ShaderInfo* const* stages) {
  if (!stages || !stages[0] || !stages[1] || stages[3] || stages[4] || !gpl_active()) return;
  std::lock_guard hold(g.mu);
  ++g.counts.bound_programs;
  const Triple t{stages[0], stages[1], stages[2]};
  if (g.stopping || g.covered_programs.count(t)) return;
  if (!g.hot_programs.insert(t).second) return;
  ++g.counts.new_bound_programs;
  if (g.programs_seen.insert(t).second) remember_recent(t);
  // A program that was set earlier may still have cold jobs waiting. It is queued again here
  // because the workers empty the hot queue first; cold jobs that come later find the parts in the
  // table.
  queue_program(t, true);
}

void program_bound(const shader_cache::ShaderInfo* const* stages) { gpl_program_bound(stages); }

// ---- prebuild of recorded keys -----------------------------------------------

namespace {

void prebuild_parts(const GraphicsKey& key, const ProgLayout& layout, const StageModules& m) {
  const RasterKey raster = raster_of(key);
  const ProgLayout* lay = &layout;
  const std::string keys[4] = {pre_key(m[0], m[2], layout, raster), fs_key(m[1], layout), vi_key(key),
                               fo_key(key)};
  // Captured by reference, because get_part calls the builder before it returns. The queued
  // builders in gpl_link outlive their call and cannot do this.
  const std::function<VkPipeline()> builds[4] = {
      [&] { return build_pre(m[0], m[2], *lay, raster); },
      [&] { return build_fs(m[1], *lay); },
      [&] { return build_vi(key); },
      [&] { return build_fo(key); },
  };
  for (size_t i = 0; i < 4; ++i) {
    {
      std::lock_guard hold(g.mu);
      if (g.stopping) return;
      // A part that is in the table, even one still being built, is skipped rather than waited
      // for, so the worker moves on. A key with a pending exact job is left to that job.
      if (g.parts.count(keys[i]) || g.pending_exact.count(keys[i])) continue;
    }
    get_part(keys[i], false, builds[i]);
  }
  std::lock_guard hold(g.mu);
  const bool known = std::any_of(g.raster_variants.begin(), g.raster_variants.end(),
                                 [&](const RasterKey& r) { return r.same(raster); });
  // Unlike a draw, a recorded key does not queue the recent programs for its raster state; the
  // variant counts for programs queued from here on.
  if (!known) g.raster_variants.push_back(raster);
}

void run_prebuild(const PrebuildGenerator& generator) {
  GraphicsKey key{};
  key.samples = 1;
  const ProgLayout* layout = nullptr;
  if (!generator(key, layout) || !layout) return;
  {
    std::lock_guard hold(g.mu);
    ++g.counts.keyfile_run;
  }
  if (!eligible(key)) return;
  StageModules m;
  if (!resolve_stage_modules(key, &m) || !m[0] || !m[1]) {
    std::lock_guard hold(g.mu);
    ++g.counts.jobs_no_modules;
    return;
  }
  prebuild_parts(key, *layout, m);
}

}  // namespace

bool gpl_prebuild(PrebuildGenerator generator, bool front) {
  // Refused here: an empty one would throw on a worker and end the process.
  if (!generator || !gpl_active()) return false;
  std::lock_guard hold(g.mu);
  if (g.stopping) return false;
  auto request = [generator = std::move(generator)] { run_prebuild(generator); };
  if (front) {
    g.prebuild_queue.push_front(std::move(request));
  } else {
    ++g.counts.keyfile_queued;
    g.prebuild_queue.push_back(std::move(request));
  }
  report_backlog();
  g.work_cv.notify_one();
  return true;
}

// ---- the shader prepare mode's hooks -------------------------------------------

void detail::gpl_prepare_begin(bool use_cache) {
  {
    std::lock_guard hold(g.mu);
    // A single variant means that gpl_prepare_program asks for two parts for a program. The stop
    // flag is cleared because get_part would give up its wait at once if an earlier stop had left
    // it set.
    g.raster_variants.assign(1, RasterKey{0, 1, 1, 0});
    g.stopping = false;
  }
  g_prepare_fast.store(0);
  g_prepare_cache.store(use_cache);
  g_preparing.store(true);
}

void detail::gpl_prepare_end() { g_preparing.store(false); }

uint64_t detail::gpl_prepare_fast() { return g_prepare_fast.load(); }

uint64_t detail::gpl_prepare_program(VkShaderModule vs, VkShaderModule gs, VkShaderModule fs,
                                     const ProgLayout& layout) {
  std::vector<RasterKey> rasters;
  {
    std::lock_guard hold(g.mu);
    rasters = g.raster_variants;
  }
  uint64_t n = 0;
  for (const RasterKey& r : rasters) {
    get_part(pre_key(vs, gs, layout, r), false, [&] { return build_pre(vs, gs, layout, r); });
    ++n;
  }
  get_part(fs_key(fs, layout), false, [&] { return build_fs(fs, layout); });
  return n + 1;
}

void detail::gpl_prepare_clear_parts() {
  std::lock_guard hold(g.mu);
  // Entries left by the prepare mode hold null and are just dropped. With the table empty the same
  // keys are built again, for instance in a second pass.
  for (auto& [key, entry] : g.parts) {
    if (!entry.part || !gpu::installed()) continue;
    vkDestroyPipeline(gpu::vkdev(), entry.part, nullptr);
    vk_gauge_pipelines().sub();
  }
  g.parts.clear();
}

// A part built ahead of its draw has no vertex attributes to go by, so the integer inputs are
// predicted from the vertex shader and appended to the key with a location and a format. The slots
// are cached under the shader's address, which is why gpl_shutdown clears the cache. Slots past
// the 16th attribute are dropped.
void predict_int_attributes(GraphicsKey& key) {
  if (!key.vs) return;
  std::vector<shader_cache::SpvIntSlot> slots;
  {
    std::lock_guard hold(g_pred.mu);
    auto it = g_pred.slots.find(key.vs);
    if (it == g_pred.slots.end()) it = g_pred.slots.emplace(key.vs, shader_cache::spirv_predict_int_inputs(key.vs->spirv)).first;
    slots = it->second;
  }
  const bool sign = g.int_sign.load(std::memory_order_relaxed);
  for (const shader_cache::SpvIntSlot& s : slots) {
    if (key.attr_count >= 16) break;
    KeyAttr& a = key.attrs[key.attr_count++];
    a.location = static_cast<uint8_t>(s.location);
    a.format = sign ? VK_FORMAT_R32_SINT : VK_FORMAT_R32_UINT;
  }
}

namespace {

void run_part_job(const Job& job) {
  const ProgramStages stages{job.program[0], job.program[1], job.program[2], nullptr, nullptr, nullptr};
  const ProgLayout* layout = prog_layout(stages);
  if (!layout) {
    std::lock_guard hold(g.mu);
    ++g.counts.jobs_no_layout;
    return;
  }
  GraphicsKey k{};
  k.vs = job.program[0];
  k.fs = job.program[1];
  k.gs = job.program[2];
  k.samples = 1;
  // The predicted attributes have to be in the key before it is handed to resolve_stage_modules. A
  // fragment job goes without them, since its part key takes just the fragment module and the
  // layout.
  if (job.kind == kPreRasterJob) predict_int_attributes(k);
  StageModules m;
  const bool ok = resolve_stage_modules(k, &m);
  {
    std::lock_guard hold(g.mu);
    ++(ok ? g.counts.jobs_run : g.counts.jobs_no_modules);
  }
  if (!ok) return;
  if (job.kind == kFragmentJob)
    get_part(fs_key(m[1], *layout), false, [&] { return build_fs(m[1], *layout); });
  else
    get_part(pre_key(m[0], m[2], *layout, job.raster), false,
             [&] { return build_pre(m[0], m[2], *layout, job.raster); });
}

// Lock held.
bool job_available() {
  return !g.exact_queue.empty() || !g.hot_queue.empty() || !g.prebuild_queue.empty() ||
         (g.cold_on && !g.cold_queue.empty());
}

void worker_main() {
  log_set_thread_name("nvn-gpl");
  gpu::set_compile_thread_priority(true);
  for (;;) {
    std::unique_lock lock(g.mu);
    // With gpl_ab_pause at 1 or more the workers rest in even windows of that many presents and
    // work in odd ones. At 100, presents 200 to 299 are window 2 and rest, 300 to 399 are window 3
    // and work. No one signals the start of a window, so the loop looks again after at most 20 ms.
    const int64_t pause = setting(keys::kNvnGplAbPause);
    if (pause < 1) {
      g.work_cv.wait(lock, [] { return g.stopping || job_available(); });
      if (g.stopping) return;
    } else {
      for (;;) {
        if (g.stopping) return;
        if (job_available()) {
          const int64_t n = std::max<int64_t>(pause_windows(), 1);
          const int64_t w = static_cast<int64_t>(presents_now()) / n;
          if (g_pause_window.exchange(w) != w)
            logf(LogLevel::info, kGplTag, "ab: present %lld starts a window with the compile threads %s",
                 static_cast<long long>(w * n), w % 2 ? "working" : "resting");
          if (w % 2) break;
        }
        g.work_cv.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    std::function<void()> call;
    Job job;
    // The order of these tests is the priority: parts that a deferred draw waits for, bound
    // programs, recorded keys, then programs merely set. The cold queue is taken from the back, so
    // its newest job runs first; the other queues are taken from the front.
    if (!g.exact_queue.empty()) {
      call = std::move(g.exact_queue.front());
      g.exact_queue.pop_front();
    } else if (!g.hot_queue.empty()) {
      job = g.hot_queue.front();
      g.hot_queue.pop_front();
    } else if (!g.prebuild_queue.empty()) {
      call = std::move(g.prebuild_queue.front());
      g.prebuild_queue.pop_front();
    } else {
      job = g.cold_queue.back();
      g.cold_queue.pop_back();
    }
    ++g.running_jobs;
    report_backlog();
    lock.unlock();
    if (call)
      call();
    else
      run_part_job(job);
    lock.lock();
    --g.running_jobs;
    report_backlog();
  }
}

void upgrade_main() {
  log_set_thread_name("nvn-gpl-up");
  gpu::set_compile_thread_priority(true);
  for (;;) {
    std::unique_lock lock(g.mu);
    g.up_cv.wait(lock, [] { return g.stopping || !g.upgrade_queue.empty(); });
    if (g.stopping) return;
    UpJob job = std::move(g.upgrade_queue.front());
    g.upgrade_queue.pop_front();
    ++g.running_upgrades;
    report_backlog();
    const uint32_t mode = g.upgrade_mode;
    lock.unlock();

    const auto start = std::chrono::steady_clock::now();
    static const uint16_t zone = ft::zone_id("pipe.upgrade");
    const uint64_t zone_start = ft::now_ns();
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (mode == 2) {
      // Mode 2 links the draw's own parts again with optimisation, so those handles must still be
      // alive. Mode 1 builds the pipeline anew from the key and does not use them.
      pipeline = link_parts(job.parts, *job.layout, VK_PIPELINE_CREATE_LINK_TIME_OPTIMIZATION_BIT_EXT);
      if (pipeline) note_pipeline_created(ms_since(start), "optimised link");
    } else {
      pipeline = build_graphics_pipeline(job.key, *job.layout);
    }
    ft::event(zone, zone_start, ft::now_ns(), 0);
    const auto end = std::chrono::steady_clock::now();
    job.result->pipeline = pipeline;
    // Pairs with the acquire load in gpl_take_upgrade, so the pipeline must be written first. A
    // failed upgrade reports 1 as well, with a null pipeline, and the linked one stays in use.
    job.result->state.store(1, std::memory_order_release);

    lock.lock();
    --g.running_upgrades;
    if (pipeline) {
      ++g.counts.upgrades_built;
      g.counts.upgrade_ms += ms_since(start, end);
    } else {
      ++g.counts.upgrades_failed;
    }
    report_backlog();
  }
}

}  // namespace

// ---- upgrades -------------------------------------------------------------------

void gpl_take_upgrade(VkPipeline& current, VkPipeline& alternate, std::shared_ptr<PipeUpgrade>& upgrade) {
  // The state is 1 once the result is delivered and 2 once it is taken; before that the call
  // changes nothing, so it can be repeated draw after draw. Ownership of the handle moves into the
  // caller's slots, and the shared field is nulled so that two places do not hold it.
  if (!upgrade || upgrade->state.load(std::memory_order_acquire) != 1) return;
  const VkPipeline made = upgrade->pipeline;
  upgrade->pipeline = VK_NULL_HANDLE;
  if (made) {
    // An entry with nothing current (a background build) has nothing to
    // alternate with: the upgrade simply serves.
    if (current && setting(keys::kNvnGplAb) >= 1) {
      // In an A/B run both pipelines are kept, so that a draw can use either as gpl_ab_whole
      // alternates.
      alternate = made;
    } else {
      if (const VkPipeline old = current) {
        // Command buffers already recorded or running may still use the old pipeline, so its
        // destruction is put off.
        gpu::defer_destroy([old] {
          if (!gpu::installed()) return;
          vkDestroyPipeline(gpu::vkdev(), old, nullptr);
          vk_gauge_pipelines().sub();
        });
      }
      current = made;
    }
    std::lock_guard hold(g.mu);
    ++g.counts.upgrades_taken;
  }
  upgrade->state.store(2, std::memory_order_release);
  upgrade.reset();
}

bool gpl_ab_whole() {
  const int64_t n = ab_windows();
  if (n < 1) return false;
  // Windows alternate by present count: with gpl_ab at 50, presents 0 to 49 use linked pipelines
  // and 50 to 99 optimised ones. The exchange lets the first caller that sees a new window log it.
  const int64_t w = static_cast<int64_t>(presents_now()) / n;
  if (g_ab_window.exchange(w) != w)
    logf(LogLevel::info, kGplTag, "ab: present %lld starts a window of %s pipelines", static_cast<long long>(w * n),
         w % 2 ? "optimised" : "linked");
  return w % 2 != 0;
}

// ---- stop and shutdown ------------------------------------------------------------

void gpl_stop() {
  std::vector<std::thread> workers, upgraders;
  {
    std::lock_guard hold(g.mu);
    if (!g.decided) return;
    g.stopping = true;
    // The threads are moved out so that the joins run without the lock, which a worker needs to
    // finish its job. A build in progress is not interrupted; the stop waits for it.
    workers.swap(g.workers);
    upgraders.swap(g.upgraders);
    g.hot_queue.clear();
    g.cold_queue.clear();
    g.prebuild_queue.clear();
    g.exact_queue.clear();
    g.pending_exact.clear();
    // The PipeUpgrade of a dropped job stays in state 0, so gpl_take_upgrade leaves the linked
    // pipeline in place.
    g.upgrade_queue.clear();
    report_backlog();
  }
  g.work_cv.notify_all();
  g.up_cv.notify_all();
  for (std::thread& t : workers) t.join();
  for (std::thread& t : upgraders) t.join();
}

void gpl_shutdown() {
  // The threads must be joined before the parts go: a worker may hold a reference into the table,
  // and an upgrade may be linking from these handles.
  gpl_stop();
  GplStats copy;
  size_t programs = 0, rasters = 0;
  {
    std::lock_guard hold(g.mu);
    if (!g.decided) return;
    copy = g.counts;
    for (auto& [key, entry] : g.parts) {
      if (!entry.part || !gpu::installed()) continue;
      vkDestroyPipeline(gpu::vkdev(), entry.part, nullptr);
      vk_gauge_pipelines().sub();
    }
    g.parts.clear();
    programs = g.programs_seen.size();
    rasters = g.raster_variants.size();
    g.recent_programs.clear();
    g.programs_seen.clear();
    g.hot_programs.clear();
    g.covered_programs.clear();
    g.raster_variants.clear();
    // Lets the next gpl_active read the settings again and start new threads. That call also
    // clears the stop flag, which is still set here.
    g.decided = false;
    g.enabled = false;
    g.active.store(false, std::memory_order_release);
    g.counts = {};
    g.signature = 0;
    g.link_failures_in_row = 0;
  }
  {
    // Shader records end with the back end, and a new one may reuse
    // their addresses.
    std::lock_guard hold(g_pred.mu);
    g_pred.slots.clear();
  }
  if (copy.links || copy.parts_ahead || copy.parts_at_draw) detail::gpl_log_summary(copy, programs, rasters);
}

// ---- statistics and gauges ---------------------------------------------------------

GplStats gpl_stats() {
  std::lock_guard hold(g.mu);
  GplStats s = g.counts;
  // Cold jobs count only when the workers may take them. With cold_on false they would stay in the
  // queue, and a caller waiting for this number to reach zero would wait forever.
  s.pending_jobs = g.exact_queue.size() + g.hot_queue.size() + g.prebuild_queue.size() +
                   (g.cold_on ? g.cold_queue.size() : 0) + g.running_jobs;
  return s;
}

void gpl_progress_log() {
  GplStats s;
  {
    std::lock_guard hold(g.mu);
    if (!g.decided || !g.enabled) return;
    const GplStats& c = g.counts;
    // These counters grow until a shutdown resets them along with the signature, and each has a
    // positive weight, so the sum moves when one of them does. It starts at 0, so nothing is
    // logged before the first event.
    const uint64_t sig = 3 * c.links + 5 * c.parts_ahead + 7 * c.parts_at_draw + 11 * c.waits_at_draw +
                         13 * c.link_failures + 17 * c.upgrades_built + 19 * c.upgrades_taken;
    if (sig == g.signature) return;
    g.signature = sig;
    s = c;
  }
  detail::gpl_log_progress(s);
}

namespace {

// The library's gauges, for the life of the process.
struct GplGauges {
  struct Entry {
    const char* name;
    uint64_t id;
  };
  std::vector<Entry> entries;
  void add(const char* name, std::function<int64_t()> fn) { entries.push_back({name, gauge_register(name, fn)}); }
  template <typename F>
  void locked(const char* name, F f) {
    add(name, [f] {
      std::lock_guard hold(g.mu);
      return static_cast<int64_t>(f());
    });
  }
  GplGauges() {
    // Made now, not first under the library lock (see the callbacks).
    vk_gauge_pipelines();
    detail::gauge_pipelines_created();
    locked("nvn.gpl.parts", [] { return g.parts.size(); });
    locked("nvn.gpl.hot_queue", [] { return g.hot_queue.size(); });
    locked("nvn.gpl.cold_queue", [] { return g.cold_queue.size(); });
    locked("nvn.gpl.upgrade_queue", [] { return g.upgrade_queue.size(); });
    locked("nvn.gpl.programs_seen", [] { return g.programs_seen.size(); });
    locked("nvn.gpl.hot_programs", [] { return g.hot_programs.size(); });
    locked("nvn.gpl.covered_programs", [] { return g.covered_programs.size(); });
    locked("nvn.gpl.recent_programs", [] { return g.recent_programs.size(); });
    locked("nvn.gpl.rasters", [] { return g.raster_variants.size(); });
    add("nvn.gpl.pred_cache", [] {
      std::lock_guard hold(g_pred.mu);
      return static_cast<int64_t>(g_pred.slots.size());
    });
  }
  ~GplGauges() {
    for (const Entry& e : entries) gauge_unregister(e.name, e.id);
  }
};
GplGauges g_gauges;

}  // namespace

// ---- test seams ---------------------------------------------------------------------

std::array<std::string, 4> detail::gpl_part_keys(const GraphicsKey& key, const StageModules& m,
                                                 const ProgLayout& layout) {
  return {vi_key(key), pre_key(m[0], m[2], layout, raster_of(key)), fs_key(m[1], layout), fo_key(key)};
}

void detail::gpl_queue_prebuild(std::function<void()> job) {
  std::lock_guard hold(g.mu);
  if (g.stopping) return;
  ++g.counts.keyfile_queued;
  // Here keyfile_run goes up after the job has run, while run_prebuild counts before it builds, so
  // a test that waits for this count knows that its job has ended.
  g.prebuild_queue.push_back([job = std::move(job)] {
    job();
    std::lock_guard again(g.mu);
    ++g.counts.keyfile_run;
  });
  report_backlog();
  g.work_cv.notify_all();
}

detail::GplThreads detail::gpl_threads() {
  std::lock_guard hold(g.mu);
  return {g.workers.size(), g.upgraders.size()};
}

void detail::forget_gpl_link_decisions() {
  g_async.store(kUnread);
  g_ab_n.store(kUnread);
  g_pause_n.store(kUnread);
  // A present count cannot give window -1, so the first window after this is logged again.
  g_ab_window.store(-1);
  g_pause_window.store(-1);
}

}  // namespace zolt::nvn::pipeline
