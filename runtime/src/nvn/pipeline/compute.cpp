// Compute pipelines by (shader identity, pipeline layout): built at the
// dispatch, ahead for the prewarm, or in the background once the game sets
// the program; whoever finds an entry being built waits for it.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/hitch.h"
#include "core/log.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/graphics_internal.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/pipeline_internal.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::pipeline {
namespace {

// A mutex-guarded table maps a shader and a layout to a pipeline whose state goes from 0 through 1
// to 2. Whoever moves an entry from 0 to 1 builds it with the mutex released, then stores the
// result and wakes the waiters, so threads that ask for the same key share one build. A dispatch
// comes in through compute_pipeline; the background workers and the prewarm use compute_build_bg.
// A failure is kept as a finished entry with a null pipeline and is not tried again.
constexpr const char* kComputeTag = "nvn.pipe";

struct ComputeEntry {
  uint32_t state = 0;  // 0 not built, 1 being built, 2 done
  VkPipeline pipeline = VK_NULL_HANDLE;
};

using ComputeKey = std::pair<uint64_t, VkPipelineLayout>;

// Compute pipelines by key, built on the render thread or the build workers.
std::mutex g_mu;
std::condition_variable g_cv;
// compute_pipeline keeps a reference to its entry while it waits with the mutex released; a
// std::map leaves such references valid when other keys are inserted.
std::map<ComputeKey, ComputeEntry> g_entries;

// Shaders whose compute key was recorded, from whichever thread built first.
std::mutex g_seen_mu;
// compute_program_set queues a shader when it is first inserted here; later sets of the same
// program return at once.
std::unordered_set<const shader_cache::ShaderInfo*> g_seen;

// Gauges counted by the render thread and the build workers.
std::atomic<uint64_t> g_skipped{0};
std::atomic<uint64_t> g_at_dispatch{0};
std::atomic<uint64_t> g_ahead{0};
std::atomic<uint64_t> g_background{0};

// Settings read once per process.
std::mutex g_decide_mu;
std::optional<bool> g_async;
std::optional<bool> g_prewarm;

GaugeCounter& gauge_keys() {
  static GaugeCounter g{"nvn.compute_pipeline_keys"};
  return g;
}

// Under the compute mutex.
ComputeEntry& entry_for(const shader_cache::ShaderInfo* shader, const ProgLayout& layout) {
  // The layout handle is part of the key, so one shader under two layouts has two entries.
  // try_emplace leaves a present entry alone and adds a missing one in state 0.
  auto [it, added] = g_entries.try_emplace(ComputeKey{detail::compute_identity(shader), layout.pipeline_layout});
  if (added) gauge_keys().add();
  return it->second;
}

const char* key_of(const shader_cache::ShaderInfo* s) { return s ? s->key.c_str() : "-"; }

VkPipeline create_compute(const shader_cache::ShaderInfo* shader, const ProgLayout& layout) {
  ensure_cache();
  if (!gpu::installed()) return VK_NULL_HANDLE;
  const VkShaderModule module = shader_module(shader);
  if (!module) return VK_NULL_HANDLE;
  VkPipelineCreationFeedback feedback{};
  VkPipelineCreationFeedbackCreateInfo feedback_info{VK_STRUCTURE_TYPE_PIPELINE_CREATION_FEEDBACK_CREATE_INFO};
  feedback_info.pPipelineCreationFeedback = &feedback;
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.pNext = &feedback_info;
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage.pNext = subgroup32_info(VK_SHADER_STAGE_COMPUTE_BIT);
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout.pipeline_layout;

  const VkPipelineCache cache = pipeline_cache_handle();
  const auto start = std::chrono::steady_clock::now();
  // The creation time goes into the hitch phases just for the render thread, since a compile on a
  // worker does not hold up that thread.
  const bool render_thread = hitch_on_render_thread();
  const uint64_t ticks = render_thread ? hitch_ticks() : 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult r = vkCreateComputePipelines(gpu::vkdev(), cache, 1, &info, nullptr, &pipeline);
  if (render_thread) hitch_phase_add(kHitchPipelineCreation, hitch_ticks() - ticks);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kComputeTag, "compute pipeline failed for %s", key_of(shader));
    return VK_NULL_HANDLE;
  }
  vk_gauge_pipelines().add();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds >= 3.0) {
    logf(LogLevel::warning, kComputeTag, "slow compute pipeline: %.1f s (cs %s)%s", seconds, key_of(shader),
         feedback.flags & VK_PIPELINE_CREATION_FEEDBACK_APPLICATION_PIPELINE_CACHE_HIT_BIT
             ? "; in the pipeline cache, so Metal compiled it again"
             : "");
  }
  platform::mac_metal_cache_report();
  if (gpu::Counters* c = gpu::counters_if()) c->pipelines_created.fetch_add(1, std::memory_order_relaxed);
  detail::gauge_pipelines().add();
  detail::gauge_pipelines_created().add();
  pipeline_cache_note_created(true);
  return pipeline;
}

// Under the compute mutex: the build is in, everyone waiting sees it.
void finish(const shader_cache::ShaderInfo* shader, const ProgLayout& layout, VkPipeline pipeline) {
  ComputeEntry& e = entry_for(shader, layout);
  // A null pipeline is stored as done too: the waiters are released, and a failed shader is not
  // compiled again at the next dispatch.
  e.pipeline = pipeline;
  e.state = 2;
  g_cv.notify_all();
}

}  // namespace

// Reads the shader's key as a hexadecimal number, so records with the same key share a pipeline:
// "1F" gives 1 << 4 | 15 = 31. A key with another character falls back to the record's address,
// and so does a value of 0, which stays reserved for the null shader.
uint64_t detail::compute_identity(const shader_cache::ShaderInfo* shader) {
  if (!shader) return 0;
  const std::string& key = shader->key;
  const auto pointer = reinterpret_cast<uint64_t>(shader);
  // More than 16 digits would not fit: two shaders would share a number.
  if (key.empty() || key.size() > 16) return pointer;
  uint64_t v = 0;
  for (const char c : key) {
    uint64_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint64_t>(c - 'A' + 10);
    else
      return pointer;
    v = v << 4 | digit;
  }
  return v ? v : pointer;
}

// The key is made from the layout's description and holds no handle or address, so a recorded key
// can be compared with a layout made later, as compute_build_ahead does. A change to the mixing,
// the fields or their order would make recorded keys stop matching.
uint64_t compute_layout_key(const ProgLayout& layout) {
  constexpr uint64_t P = 0x100000001B3ull;
  constexpr uint64_t Q = 0x0CAEE32A7D4F6A63ull;
  uint64_t h = 0x14650FB0739D0383ull;
  // Folds a value in byte by byte, lowest first: 0x01020304 goes in as 04, 03, 02, 01. The chain
  // depends on order, so the same bindings listed differently give another key.
  auto mix = [&h](uint32_t v) {
    h = ((((h ^ (v & 0xFF)) * P ^ (v >> 8 & 0xFF)) * P ^ (v >> 16 & 0xFF)) * P ^ (v >> 24)) * Q;
  };
  for (const BindingDesc& b : layout.bindings) {
    mix(b.set);
    mix(b.binding);
    mix(b.type);
    mix(b.stages);
  }
  mix(layout.push_stages);
  mix(layout.push_size);
  return h;
}

bool async_compute_on() {
  std::lock_guard hold(g_decide_mu);
  if (!g_async) {
    g_async = setting(keys::kNvnAsyncCompute);
    logf(LogLevel::info, kComputeTag, "async_compute %s",
         *g_async ? "on: compute pipelines are built in the background when a program is set, a dispatch that "
                    "only GPU memory sees is skipped while its pipeline builds"
                  : "off");
  }
  return *g_async;
}

bool compute_prewarm_on() {
  std::lock_guard hold(g_decide_mu);
  if (!g_prewarm) g_prewarm = setting(keys::kNvnComputePrewarm);
  return *g_prewarm;
}

VkPipeline compute_pipeline(const shader_cache::ShaderInfo* shader, const ProgLayout& layout) {
  std::unique_lock lock(g_mu);
  ComputeEntry& e = entry_for(shader, layout);
  if (e.state == 2) return e.pipeline;
  if (e.state == 1) {
    static const uint16_t zone = ft::zone_id("cs.wait");
    ft::Scope scope(zone);
    g_cv.wait(lock, [&e] { return e.state == 2; });
    return e.pipeline;
  }
  // Claimed before the mutex is released, so that a worker reaching the same key sees 1 and leaves
  // it alone. The compile can take seconds and must not block lookups of other keys.
  e.state = 1;
  lock.unlock();
  const auto start = std::chrono::steady_clock::now();
  const VkPipeline pipeline = create_compute(shader, layout);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  lock.lock();
  finish(shader, layout, pipeline);
  lock.unlock();
  g_at_dispatch.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::info, kComputeTag, "compute built at the dispatch %s (%.1f ms%s)", key_of(shader), ms,
       gpl_gate_open() ? "" : ", loading");
  if (pipeline) prewarm_record_compute(shader, compute_layout_key(layout));
  return pipeline;
}

bool compute_pipeline_done(const shader_cache::ShaderInfo* shader, const ProgLayout& layout) {
  std::lock_guard hold(g_mu);
  auto it = g_entries.find(ComputeKey{detail::compute_identity(shader), layout.pipeline_layout});
  // Done means that the build has ended, which includes a failure, so a caller that holds back
  // dispatches until this is true does not wait forever on a shader that fails to compile.
  return it != g_entries.end() && it->second.state == 2;
}

bool compute_queue_front(const shader_cache::ShaderInfo* shader, const ProgLayout& layout) {
  std::lock_guard hold(g_mu);
  const ComputeKey key{detail::compute_identity(shader), layout.pipeline_layout};
  if (g_entries.count(key)) return true;
  // The entry goes in at state 0: a second call finds it and queues nothing, while a dispatch that
  // gets there first can still claim it, and the queued job then returns early. The push below
  // takes the build queue's mutex inside this one; the workers run jobs without holding theirs, so
  // the order is not reversed.
  g_entries.emplace(key, ComputeEntry{});
  gauge_keys().add();
  AsyncJob job;
  job.layout = &layout;
  job.compute = shader;
  return aw_push(std::move(job), true);
}

void compute_program_set(const shader_cache::ShaderInfo* shader) {
  if (!shader || !async_compute_on()) return;
  {
    std::lock_guard hold(g_seen_mu);
    if (!g_seen.insert(shader).second) return;
  }
  AsyncJob job;
  job.compute = shader;
  aw_push(std::move(job), false);
}

void compute_build_bg(const shader_cache::ShaderInfo* shader, const ProgLayout& layout, bool ahead) {
  {
    std::lock_guard hold(g_mu);
    ComputeEntry& e = entry_for(shader, layout);
    // State 1 or 2 means that another thread has claimed or finished the build. Unlike a dispatch,
    // a background build does not wait for it.
    if (e.state != 0) return;
    e.state = 1;
  }
  VkPipeline pipeline;
  {
    static const uint16_t zone = ft::zone_id("cs.build");
    ft::Scope scope(zone);
    pipeline = create_compute(shader, layout);
  }
  {
    std::lock_guard hold(g_mu);
    finish(shader, layout, pipeline);
  }
  (ahead ? g_ahead : g_background).fetch_add(1, std::memory_order_relaxed);
  // A build ahead came with a layout key its caller already had, so it is not recorded again.
  if (!ahead && pipeline) prewarm_record_compute(shader, compute_layout_key(layout));
}

bool compute_build_ahead(const shader_cache::ShaderInfo* shader, uint64_t layout_key) {
  if (!shader) return false;
  ProgramStages stages{};
  stages[5] = shader;
  const ProgLayout* layout = prog_layout(stages);
  // The layout is derived afresh from the shader. If its key differs from the one passed in, that
  // key does not describe this shader's layout and nothing is built.
  if (!layout || compute_layout_key(*layout) != layout_key) return false;
  compute_build_bg(shader, *layout, true);
  return true;
}

ComputeStats compute_stats() {
  return {g_skipped.load(std::memory_order_relaxed), g_at_dispatch.load(std::memory_order_relaxed),
          g_ahead.load(std::memory_order_relaxed), g_background.load(std::memory_order_relaxed)};
}

void compute_note_skipped() { g_skipped.fetch_add(1, std::memory_order_relaxed); }

void detail::compute_destroy() {
  std::lock_guard hold(g_mu);
  for (auto& [key, e] : g_entries) {
    if (!e.pipeline || !gpu::installed()) continue;
    vkDestroyPipeline(gpu::vkdev(), e.pipeline, nullptr);
    vk_gauge_pipelines().sub();
  }
  // The table is emptied under the same hold of the mutex as the destruction; an entry left in
  // state 2 would hand out a destroyed handle.
  g_entries.clear();
  gauge_keys().set(0);
}

void detail::forget_compute_decisions() {
  {
    std::lock_guard hold(g_decide_mu);
    g_async.reset();
    g_prewarm.reset();
  }
  std::lock_guard hold(g_seen_mu);
  g_seen.clear();
}

}  // namespace zolt::nvn::pipeline
