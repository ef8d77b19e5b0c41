// A game-like frame: 2,000 draws over 40 programs and 300 sampled textures,
// 20 render-target changes (each cleared), 200 uniform updates and 4
// compute dispatches. Three costs per draw, each timed by its own thread's
// CPU clock over one frame ("per_draw" in seconds):
//  - the game thread recording the frame through the NVN command-buffer
//    entry points (target: under 400 ns a draw);
//  - the render thread replaying that recorded list (target: within 3x of
//    the next one);
//  - recording the same Vulkan work by hand, on the render thread into the
//    frame's command buffer, submitted and waited for as the replay's is (so
//    both start a frame after lavapipe has drawn the last one on these
//    cores, and find their caches alike), and no more than the picture needs: pipeline binds at program changes, a
//    descriptor set (made beforehand, one per texture, the target's uniforms
//    at a dynamic offset) and draw per draw, the vertex buffer, viewport and
//    scissor once (command-buffer state outlives a pass), dynamic rendering
//    per target with a clear, uniform updates in the stream (the pass ended,
//    vkCmdUpdateBuffer between barriers, the pass resumed), dispatches with
//    their barriers.
// Some two thirds of the hand-written frame's instructions are lavapipe's
// own malloc (under callgrind), so the by-hand side measures mostly the
// driver's allocator, which neither side can avoid.
// Both Vulkan sides count their calls once, untimed (vk_calls_per_frame;
// by name on stderr with BRV_FRAME_TALLY set). A fourth run takes a
// replayed and a hand-written frame in turn and gives their ratio, which
// holds however this machine's speed drifts between the two runs above.
// The same frame five times over (10,000 draws) is replayed beside its
// hand-written twin and beside five of the smaller frames: its draws
// should cost what the smaller frame's cost.
// Untimed frames come first, so pipeline builds and texture uploads are
// not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/replay_kit.h"
#include "common/lifted_call.h"
#include "common/null_log.h"
#include "common/vk_tally.h"
#include "core/config.h"
#include "core/replace.h"
#include "kernel/mem.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/front/command_buffer.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/program.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pools.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace mem = zolt::mem;
using benchcall::a;
using benchcall::call;

constexpr int kTargets = 20, kDrawsPerTarget = 100, kDraws = kTargets * kDrawsPerTarget;
constexpr int kPrograms = 40, kDrawsPerProgram = kDraws / kPrograms;
// The same frame five times over: 100 targets, 10,000 draws, 1,000 uniform
// updates and 20 dispatches, the programs met in the same runs of 50 draws
// five times round and the same 300 textures.
constexpr int kLargeTargets = 5 * kTargets, kLargeDraws = kLargeTargets * kDrawsPerTarget;
constexpr int kTextures = 300;
constexpr int kDrawsPerUniformUpdate = 10;  // 200 updates
constexpr int kTargetsPerDispatch = 5;      // 4 dispatches
constexpr uint32_t kStride = 12, kQuads = 100, kUniformBytes = 256;
constexpr uint32_t kSize = 64;

// The guest pool: vertices, one uniform buffer per target, the dispatches'
// storage, then the textures' storage.
constexpr uint64_t kHeap = mem::kHeapBase;
constexpr uint64_t kPoolBytes = 4ull << 20;
constexpr uint64_t kVertices = kHeap, kVertexBytes = kQuads * 6 * kStride;
constexpr uint64_t kUniforms = kHeap + (64 << 10);
constexpr uint64_t kStorage = kHeap + (128 << 10), kStorageBytes = 4096;
constexpr uint64_t kTextureStorage = kHeap + (1 << 20), kTextureStride = 4096;

shader_cache::ShaderInfo load(const std::string& name, const std::string& key) {
  return brv_bench::load_shader(BRV_FRAME_BENCH_SPV, name, key);
}

std::string key(int n) {
  char text[17];
  std::snprintf(text, sizeof text, "%016x", 0xf000 + n);
  return text;
}

gpu::Texture* texture(uint32_t size, uint8_t* storage) {
  static uint64_t next_id = 95001;
  return brv_bench::rgba8_texture(size, size, next_id++, storage);
}

// The game side: its objects and the command buffer it records into.
struct Game {
  alignas(16) uint8_t cmd[256] = {};
  alignas(16) uint8_t programs[kPrograms + 1][64] = {};
  alignas(16) uint8_t targets[kLargeTargets][256] = {};
  const void* target_pointers[kLargeTargets] = {};
  LiftedFn set_targets, clear, bind_program, bind_uniform, update_uniform, bind_texture, bind_vertex, draw,
      bind_storage, dispatch;

  Game() {
    benchlog::open_null_log();
    zolt::nvn::front::register_all_impls();
    call(zolt::hle_lookup("nvnCommandBufferInitialize"), {a(cmd), 0});
    for (auto& p : programs) call(zolt::hle_lookup("nvnProgramInitialize"), {a(p), 0});
    call(zolt::hle_lookup("nvnCommandBufferBeginRecording"), {a(cmd)});
    set_targets = zolt::hle_lookup("nvnCommandBufferSetRenderTargets");
    clear = zolt::hle_lookup("nvnCommandBufferClearColor");
    bind_program = zolt::hle_lookup("nvnCommandBufferBindProgram");
    bind_uniform = zolt::hle_lookup("nvnCommandBufferBindUniformBuffer");
    update_uniform = zolt::hle_lookup("nvnCommandBufferUpdateUniformBuffer");
    bind_texture = zolt::hle_lookup("nvnCommandBufferBindTexture");
    bind_vertex = zolt::hle_lookup("nvnCommandBufferBindVertexBuffer");
    draw = zolt::hle_lookup("nvnCommandBufferDrawArrays");
    bind_storage = zolt::hle_lookup("nvnCommandBufferBindStorageBuffer");
    dispatch = zolt::hle_lookup("nvnCommandBufferDispatchCompute");
    for (int i = 0; i < kLargeTargets; ++i) target_pointers[i] = targets[i];
  }

  gpu::CmdList& list() { return *gpu::live<front::CommandBuffer>(cmd)->current_list; }
  void empty() {
    list().records.clear();
    list().refs.clear();
  }

  // One frame's commands over the first `frame_targets`, as a game makes them.
  void record(int frame_targets = kTargets) {
    const float black[4] = {0, 0, 0, 1};
    float tint[4] = {1, 1, 1, 1};
    int draw_index = 0;
    for (int t = 0; t < frame_targets; ++t) {
      if (t % kTargetsPerDispatch == 0) {
        call(bind_program, {a(cmd), a(programs[kPrograms]), 0x20});
        call(bind_storage, {a(cmd), 5, 0, kStorage, kStorageBytes});
        call(dispatch, {a(cmd), kStorageBytes / 4 / 3 / 16 + 1, 1, 1});
      }
      call(set_targets, {a(cmd), 1, a(&target_pointers[t]), 0, 0, 0});
      call(clear, {a(cmd), 0, a(black), 0xf});
      const uint64_t uniforms = kUniforms + uint64_t{kUniformBytes} * t;
      call(bind_uniform, {a(cmd), 1, 0, uniforms, kUniformBytes});
      for (int d = 0; d < kDrawsPerTarget; ++d, ++draw_index) {
        if (draw_index % kDrawsPerProgram == 0) {
          call(bind_program, {a(cmd), a(programs[draw_index / kDrawsPerProgram % kPrograms]), 0x1f});
        }
        if (draw_index % kDrawsPerUniformUpdate == 0) {
          tint[0] = static_cast<float>(draw_index % kDraws) / kDraws;
          call(update_uniform, {a(cmd), uniforms, kUniformBytes, 0, sizeof tint, a(tint)});
        }
        call(bind_texture, {a(cmd), 1, 0, static_cast<uint64_t>(1 + (draw_index * 7) % kTextures)});
        call(bind_vertex, {a(cmd), 0, kVertices, kVertexBytes});
        call(draw, {a(cmd), 4, 6 * (static_cast<uint64_t>(d) % kQuads), 6});
      }
    }
  }
};

struct World {
  std::deque<shader_cache::ShaderInfo> shaders;
  shader_cache::ShaderInfo* cs = nullptr;
  std::vector<gpu::Ref<gpu::Texture>> targets, sampled;
  gpu::Ref<gpu::TexturePool> texture_pool;
  gpu::MemoryPool* pool = nullptr;
  Game* game = nullptr;
  gpu::Ref<gpu::CmdList> frame_list, large_list;
  bool up = false;

  World() {
    // The pools as a running game has them on this machine and the target.
    brv_bench::use_replay_pools(false);
    if (!mem::heap_create(4 * kPoolBytes) || !mem::heap_commit(0, 4 * kPoolBytes)) return;
    if (!gpu::installed() && !brv_bench::bring_up_without_files()) return;
    pool = new gpu::MemoryPool;
    pool->storage = pool->gpu_address = kHeap;
    pool->size = kPoolBytes;
    gpu::pool_register(pool);
    write_vertices();
    make_textures();
    game = new Game;
    make_programs();
    game->record();
    frame_list = gpu::Ref<gpu::CmdList>::share(&game->list());
    Game* large = copy_of_game();
    large->record(kLargeTargets);
    large_list = gpu::Ref<gpu::CmdList>::share(&large->list());
    up = true;
  }

  void write_vertices() {
    for (uint32_t q = 0; q < kQuads; ++q) {
      const float x0 = -1.0f + (q % 10) / 5.0f, y0 = -1.0f + (q / 10) / 5.0f, x1 = x0 + 0.2f, y1 = y0 + 0.2f;
      const float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
      auto* base = reinterpret_cast<uint8_t*>(kVertices + q * 6 * kStride);
      for (int v = 0; v < 6; ++v) {
        std::memcpy(base + v * kStride, corners[v], 8);
        const uint32_t colour = 0xff8040ffu;
        std::memcpy(base + v * kStride + 8, &colour, 4);
      }
    }
  }

  void make_textures() {
    for (int i = 0; i < kLargeTargets; ++i) targets.push_back(gpu::Ref<gpu::Texture>::adopt(texture(kSize, nullptr)));
    texture_pool = gpu::Ref<gpu::TexturePool>::adopt(new gpu::TexturePool);
    texture_pool->count = kTextures + 1;
    texture_pool->entries.resize(kTextures + 1);
    for (int i = 0; i < kTextures; ++i) {
      auto* storage = reinterpret_cast<uint8_t*>(kTextureStorage + i * kTextureStride);
      std::memset(storage, 0x40 + i % 128, kTextureStride);
      sampled.push_back(gpu::Ref<gpu::Texture>::adopt(texture(4, storage)));
      texture_pool->entries[i + 1].texture = sampled.back();
      texture_pool->entries[i + 1].registered = 1;
    }
  }

  // 40 vertex and fragment pairs of their own keys, and one compute
  // program; the render targets' game blocks.
  void make_programs() {
    for (int i = 0; i < kPrograms; ++i) {
      shader_cache::ShaderInfo& vs = shaders.emplace_back(load("draw.vert", key(2 * i)));
      shader_cache::ShaderInfo& fs = shaders.emplace_back(load("tex.frag", key(2 * i + 1)));
      for (auto& b : fs.reflection.bindings) {
        b.used = true;
        b.meaning = b.binding == 0 ? shader_cache::BindingMeaning::uniform_buffer : shader_cache::BindingMeaning::texture;
        b.meaning_index = 0;
      }
      gpu::Program* p = gpu::live<gpu::Program>(game->programs[i]);
      p->stages[0] = &vs;
      p->stages[1] = &fs;
    }
    cs = &shaders.emplace_back(load("colour.comp", key(2 * kPrograms)));
    cs->local_size = {16, 1, 1};
    for (auto& b : cs->reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::storage_buffer;
      b.meaning_index = static_cast<int32_t>(b.binding);
    }
    gpu::live<gpu::Program>(game->programs[kPrograms])->stages[5] = cs;
    for (int i = 0; i < kLargeTargets; ++i) {
      targets[i]->retain();  // the game block's own reference
      gpu::bind_guest(game->targets[i], targets[i].get());
    }
  }

  // The state objects the frame does not bind itself.
  void fixed_state() {
    replay::RenderContext& rc = replay::render_context();
    brv_bench::two_attribute_state(rc.guest, kStride, kSize);
    rc.guest.texture_pool = texture_pool;
    rc.replay.draw_dirty = replay::kDrawDirtyAll;
  }

  // A second command buffer's worth of the game's calls, on the same objects.
  Game* copy_of_game() const {
    auto* g = new Game;
    std::memcpy(g->programs, game->programs, sizeof g->programs);
    std::memcpy(g->targets, game->targets, sizeof g->targets);
    for (int i = 0; i < kLargeTargets; ++i) g->target_pointers[i] = g->targets[i];
    return g;
  }

  // One frame on the render thread; answers its CPU seconds in the walk.
  // `counted`: the walk's Vulkan calls are tallied (not the submission's).
  double replay(bool counted = false) { return replay_list(*frame_list, counted); }
  double replay_large() { return replay_list(*large_list, false); }

  double replay_list(gpu::CmdList& list, bool counted) {
    double spent = 0;
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      fixed_state();
      std::optional<brv_bench::VkTally> armed;
      if (counted) armed.emplace();
      const double start = brv_bench::thread_cpu_seconds();
      replay::run_list(replay::render_context(), list, 0);
      spent = brv_bench::thread_cpu_seconds() - start;
      armed.reset();
      replay::replay_end_submit(f);
    });
    return spent;
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

// One untimed run of `frame`, which counts its own Vulkan calls: their total
// as a counter, and by name on stderr with BRV_FRAME_TALLY set, so the
// replay's work can be set beside the hand-written frame's.
template <class F>
void tally(benchmark::State& state, const char* name, F&& frame) {
  frame();
  uint64_t total = 0;
  for (const uint64_t n : brv_bench::tallies()) total += n;
  state.counters["vk_calls_per_frame"] = benchmark::Counter(static_cast<double>(total));
  static bool shown = false;
  if (!shown && std::getenv("BRV_FRAME_TALLY")) std::fprintf(stderr, "%s:\n%s", name, brv_bench::VkTally::text().c_str());
  shown = true;
}

// Builds the 41 pipelines and uploads the 300 textures, then, once a
// process, replays untimed frames until two running cost under half the
// dearest so far (5 s at most): a process's first second or so of frames
// on lavapipe costs every draw several times its later cost, whichever
// side records them. Every frame benchmark starts after it, whichever
// runs first.
void settle(World& w) {
  for (int i = 0; i < 3; ++i) w.replay();
  static const bool settled = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    double dearest = 0;
    for (int cheap = 0; cheap < 2 && std::chrono::steady_clock::now() < end;) {
      const double spent = w.replay();
      dearest = std::max(dearest, spent);
      cheap = spent < 0.5 * dearest ? cheap + 1 : 0;
    }
    return true;
  }();
  (void)settled;
}

void per_draw(benchmark::State& state) {
  state.counters["per_draw"] =
      benchmark::Counter(kDraws, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FrameRecordedThroughNvnCalls(benchmark::State& state) {
  World& w = world();
  if (!w.up) {
    state.SkipWithError("no back end or guest heap");
    return;
  }
  static Game* game = w.copy_of_game();
  game->record();
  for (auto _ : state) {
    game->empty();
    const double start = brv_bench::thread_cpu_seconds();
    game->record();
    state.SetIterationTime(brv_bench::thread_cpu_seconds() - start);
  }
  game->empty();
  per_draw(state);
}
BENCHMARK(BM_FrameRecordedThroughNvnCalls)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

void BM_FrameReplayed(benchmark::State& state) {
  World& w = world();
  if (!w.up) {
    state.SkipWithError("no back end or guest heap");
    return;
  }
  settle(w);
  tally(state, "replayed", [&] { w.replay(true); });
  gpu::Counters* c = gpu::counters();
  uint64_t drawn = 0, dispatched = 0, passes = 0, sets = 0, uploads = 0;
  for (auto _ : state) {
    const uint64_t d0 = c->draws.load(), c0 = c->dispatches.load(), p0 = c->passes.load(),
                   s0 = c->descriptor_sets.load(), u0 = c->texture_uploads.load();
    state.SetIterationTime(w.replay());
    drawn += c->draws.load() - d0;
    dispatched += c->dispatches.load() - c0;
    passes += c->passes.load() - p0;
    sets += c->descriptor_sets.load() - s0;
    uploads += c->texture_uploads.load() - u0;
  }
  const auto per_frame = [&](uint64_t n) { return benchmark::Counter(static_cast<double>(n) / state.iterations()); };
  state.counters["passes_per_frame"] = per_frame(passes);
  state.counters["sets_per_frame"] = per_frame(sets);
  state.counters["uploads_per_frame"] = per_frame(uploads);
  if (drawn != uint64_t{kDraws} * state.iterations()) state.SkipWithError("some draws were skipped");
  if (dispatched != uint64_t{kDraws / kDrawsPerTarget / kTargetsPerDispatch} * state.iterations()) {
    state.SkipWithError("some dispatches were skipped");
  }
  per_draw(state);
}
BENCHMARK(BM_FrameReplayed)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

// The same frame's Vulkan work written by hand.
struct Hand {
  zolt::gfx::Device& dev = brv_bench::lavapipe_device();
  std::vector<zolt::gfx::Image> targets, textures;
  zolt::gfx::Buffer vertices{}, uniforms{}, storage{};
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout draw_layout = VK_NULL_HANDLE, compute_layout = VK_NULL_HANDLE;
  VkPipelineLayout draw_pipeline_layout = VK_NULL_HANDLE, compute_pipeline_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptors = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> sets;
  VkDescriptorSet compute_set = VK_NULL_HANDLE;
  std::vector<VkPipeline> pipelines;
  VkPipeline compute = VK_NULL_HANDLE;
  bool up = false;

  static std::vector<uint32_t> spirv(const char* name) { return load(name, key(999)).spirv; }

  VkShaderModule module(const std::vector<uint32_t>& code) {
    VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = code.size() * 4;
    info.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(dev.device, &info, nullptr, &m);
    return m;
  }

  bool image(uint32_t size, VkImageUsageFlags usage, std::vector<zolt::gfx::Image>& into) {
    zolt::gfx::ImageDesc desc;
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.width = desc.height = size;
    desc.usage = usage;
    desc.make_view = true;
    std::string error;
    into.emplace_back();
    return dev.create_image(desc, &into.back(), &error) == VK_SUCCESS;
  }

  Hand() {
    for (int i = 0; i < kLargeTargets; ++i) {
      if (!image(kSize, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, targets)) return;
    }
    for (int i = 0; i < kTextures; ++i) {
      if (!image(4, VK_IMAGE_USAGE_SAMPLED_BIT, textures)) return;
    }
    if (dev.create_buffer(kVertexBytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, zolt::gfx::MemoryUse::Upload, &vertices) ||
        dev.create_buffer(uint64_t{kUniformBytes} * kLargeTargets,
                          VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, zolt::gfx::MemoryUse::Upload, &uniforms) ||
        dev.create_buffer(kStorageBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, zolt::gfx::MemoryUse::Upload, &storage)) {
      return;
    }
    VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    vkCreateSampler(dev.device, &sampler_info, nullptr, &sampler);
    make_layouts();
    make_sets();
    make_pipelines();
    up = true;
  }

  void make_layouts() {
    const VkDescriptorSetLayoutBinding draw_bindings[2] = {
        {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 2;
    info.pBindings = draw_bindings;
    vkCreateDescriptorSetLayout(dev.device, &info, nullptr, &draw_layout);
    const VkDescriptorSetLayoutBinding compute_binding = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                          VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    info.bindingCount = 1;
    info.pBindings = &compute_binding;
    vkCreateDescriptorSetLayout(dev.device, &info, nullptr, &compute_layout);
    VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &draw_layout;
    vkCreatePipelineLayout(dev.device, &layout, nullptr, &draw_pipeline_layout);
    layout.pSetLayouts = &compute_layout;
    vkCreatePipelineLayout(dev.device, &layout, nullptr, &compute_pipeline_layout);
  }

  // A set per texture, its uniforms at a dynamic offset.
  void make_sets() {
    const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kTextures},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kTextures},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = kTextures + 1;
    pool.poolSizeCount = 3;
    pool.pPoolSizes = sizes;
    vkCreateDescriptorPool(dev.device, &pool, nullptr, &descriptors);
    std::vector<VkDescriptorSetLayout> layouts(kTextures, draw_layout);
    sets.resize(kTextures);
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = descriptors;
    alloc.descriptorSetCount = kTextures;
    alloc.pSetLayouts = layouts.data();
    vkAllocateDescriptorSets(dev.device, &alloc, sets.data());
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &compute_layout;
    vkAllocateDescriptorSets(dev.device, &alloc, &compute_set);
    for (int i = 0; i < kTextures; ++i) {
      const VkDescriptorBufferInfo buffer{uniforms.buffer, 0, kUniformBytes};
      const VkDescriptorImageInfo image{sampler, textures[i].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}, {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
      writes[0].dstSet = writes[1].dstSet = sets[i];
      writes[0].descriptorCount = writes[1].descriptorCount = 1;
      writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
      writes[0].pBufferInfo = &buffer;
      writes[1].dstBinding = 1;
      writes[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[1].pImageInfo = &image;
      vkUpdateDescriptorSets(dev.device, 2, writes, 0, nullptr);
    }
    const VkDescriptorBufferInfo buffer{storage.buffer, 0, kStorageBytes};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = compute_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer;
    vkUpdateDescriptorSets(dev.device, 1, &write, 0, nullptr);
  }

  void make_pipelines() {
    const VkShaderModule vs = module(spirv("draw.vert")), fs = module(spirv("tex.frag")),
                         cs = module(spirv("colour.comp"));
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    const VkVertexInputBindingDescription binding{0, kStride, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                             {1, 0, VK_FORMAT_R8G8B8A8_UNORM, 8}};
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 2;
    input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState attachment{};
    attachment.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &attachment;
    const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = draw_pipeline_layout;
    pipelines.resize(kPrograms);
    for (auto& p : pipelines) vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &info, nullptr, &p);
    VkComputePipelineCreateInfo compute_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    compute_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    compute_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    compute_info.stage.module = cs;
    compute_info.stage.pName = "main";
    compute_info.layout = compute_pipeline_layout;
    vkCreateComputePipelines(dev.device, VK_NULL_HANDLE, 1, &compute_info, nullptr, &compute);
    for (VkShaderModule m : {vs, fs, cs}) vkDestroyShaderModule(dev.device, m, nullptr);
  }

  static void barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
  }

  void record(VkCommandBuffer cmd, int frame_targets) {
    float tint[4] = {1, 1, 1, 1};
    int draw_index = 0;
    const VkViewport viewport{0, 0, kSize, kSize, 0, 1};
    const VkRect2D scissor{{0, 0}, {kSize, kSize}};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    const VkDeviceSize vertex_offset = 0;
    vkCmdBindVertexBuffers(cmd, 0, 1, &vertices.buffer, &vertex_offset);
    for (int t = 0; t < frame_targets; ++t) {
      if (t % kTargetsPerDispatch == 0) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, compute_pipeline_layout, 0, 1, &compute_set, 0,
                                nullptr);
        vkCmdDispatch(cmd, kStorageBytes / 4 / 3 / 16 + 1, 1, 1);
        barrier(cmd);
      }
      VkRenderingAttachmentInfo colour{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
      colour.imageView = targets[t].view;
      colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
      colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
      colour.clearValue.color = {{0, 0, 0, 1}};
      VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
      rendering.renderArea = {{0, 0}, {kSize, kSize}};
      rendering.layerCount = 1;
      rendering.colorAttachmentCount = 1;
      rendering.pColorAttachments = &colour;
      VkRenderingAttachmentInfo load = colour;
      load.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      const uint32_t uniform_offset = kUniformBytes * static_cast<uint32_t>(t);
      vkCmdBeginRendering(cmd, &rendering);
      for (int d = 0; d < kDrawsPerTarget; ++d, ++draw_index) {
        if (draw_index % kDrawsPerProgram == 0) {
          vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[draw_index / kDrawsPerProgram % kPrograms]);
        }
        // An update in the command stream: outside the pass, between barriers.
        if (draw_index % kDrawsPerUniformUpdate == 0) {
          tint[0] = static_cast<float>(draw_index % kDraws) / kDraws;
          vkCmdEndRendering(cmd);
          barrier(cmd);
          vkCmdUpdateBuffer(cmd, uniforms.buffer, uniform_offset, sizeof tint, tint);
          barrier(cmd);
          rendering.pColorAttachments = &load;
          vkCmdBeginRendering(cmd, &rendering);
        }
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, draw_pipeline_layout, 0, 1,
                                &sets[(draw_index * 7) % kTextures], 1, &uniform_offset);
        vkCmdDraw(cmd, 6, 1, 6 * (static_cast<uint32_t>(d) % kQuads), 0);
      }
      vkCmdEndRendering(cmd);
    }
  }
};

Hand& hand() {
  static Hand* h = new Hand;
  return *h;
}

// The render thread's CPU time recording one frame by hand into its command
// buffer, which the back end then submits and waits for.
double hand_frame(bool counted = false, int frame_targets = kTargets) {
  double spent = 0;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    std::optional<brv_bench::VkTally> armed;
    if (counted) armed.emplace();
    const double start = brv_bench::thread_cpu_seconds();
    hand().record(f.cmd, frame_targets);
    spent = brv_bench::thread_cpu_seconds() - start;
  });
  return spent;
}

// The world and the hand-written frame's resources made and the frames
// settled; false (the benchmark skipped) when either cannot be made.
bool both_ready(benchmark::State& state) {
  World& w = world();
  if (!w.up || !hand().up) {
    state.SkipWithError("no back end or lavapipe resources");
    return false;
  }
  settle(w);
  return true;
}

void BM_SameFrameRecordedByHandInVulkan(benchmark::State& state) {
  if (!both_ready(state)) return;
  for (int i = 0; i < 3; ++i) hand_frame();
  tally(state, "by hand", [&] { hand_frame(true); });
  for (auto _ : state) state.SetIterationTime(hand_frame());
  per_draw(state);
}
BENCHMARK(BM_SameFrameRecordedByHandInVulkan)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

// A replayed frame and the hand-written one in turn, so that both meet the
// machine alike however its speed drifts: the time is the replay's, the
// counters each side's CPU time a draw and their ratio.
void replayed_beside_by_hand(benchmark::State& state, int frame_targets) {
  if (!both_ready(state)) return;
  World& w = world();
  const bool large = frame_targets == kLargeTargets;
  auto replayed_frame = [&] { return large ? w.replay_large() : w.replay(); };
  for (int i = 0; i < 3; ++i) {
    replayed_frame();
    hand_frame(false, frame_targets);
  }
  double replayed = 0, by_hand = 0;
  for (auto _ : state) {
    const double r = replayed_frame();
    by_hand += hand_frame(false, frame_targets);
    replayed += r;
    state.SetIterationTime(r);
  }
  brv_bench::side_by_side<benchmark::State, benchmark::Counter>(
      state, "replay_per_draw", replayed, "by_hand_per_draw", by_hand,
      static_cast<double>(frame_targets * kDrawsPerTarget) * static_cast<double>(state.iterations()));
}

void BM_FrameReplayedBesideByHand(benchmark::State& state) { replayed_beside_by_hand(state, kTargets); }
BENCHMARK(BM_FrameReplayedBesideByHand)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);

void BM_LargeFrameReplayedBesideByHand(benchmark::State& state) { replayed_beside_by_hand(state, kLargeTargets); }
BENCHMARK(BM_LargeFrameReplayedBesideByHand)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// The 10,000-draw frame and the 2,000-draw one replayed in turn: a draw of
// the larger frame should cost what one of the smaller costs, so nothing
// the replay keeps a frame grows with its draws. The time is the larger
// frame's; the counters each frame's CPU time a draw and their ratio.
void BM_LargeFrameReplayedBesideTheFrame(benchmark::State& state) {
  if (!both_ready(state)) return;
  World& w = world();
  for (int i = 0; i < 3; ++i) {
    w.replay_large();
    w.replay();
  }
  double large = 0, small = 0;
  for (auto _ : state) {
    const double l = w.replay_large();
    // As many small frames as draws: the two sides meet the machine alike.
    for (int i = 0; i < kLargeTargets / kTargets; ++i) small += w.replay();
    large += l;
    state.SetIterationTime(l);
  }
  brv_bench::side_by_side<benchmark::State, benchmark::Counter>(
      state, "large_per_draw", large, "frame_per_draw", small,
      static_cast<double>(kLargeDraws) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LargeFrameReplayedBesideTheFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
