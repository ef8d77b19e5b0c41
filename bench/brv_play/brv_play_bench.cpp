/*
 * Times the play hooks and the camera ray against simple baselines: a free mutex, an empty hook
 * and raw table reads. install_play() puts the patches in once, on a fixed clock, and the hook
 * benchmarks that need them call it first. The ray benchmarks use their own block world, built by
 * ray_world() at fixed guest addresses. BM_TweenStep calls its hook directly, while
 * BM_FrameMultiplier goes through nx_site_midhook, whose own cost BM_EmptyMidHook shows.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/hooks.h"
#include "games/brv/aim.h"
#include "games/brv/play_patches.h"
#include "guest/kit.h"
#include "guest/world.h"
#include "play/settings.h"

namespace {

namespace brv = zolt::games::brv;
constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kHeap = 0x7300000000ull;
// Both tables lie inside the 0x10000000 bytes that RayWorld maps at kHeap; moving either beyond
// that would leave it unmapped.
constexpr uint64_t kChunkTable = kHeap + 0x7000000;
constexpr uint64_t kBlockData = kHeap + 0x8000000;

uint64_t fixed_clock() { return 5000000000ull; }
bool never() { return false; }
void ignore_fps(double) {}
double zero_fps() { return 0; }
zolt::hid::Jc2MouseMode mode_off() { return zolt::hid::Jc2MouseMode::off; }
void ignore_request(bool) {}
void ignore_space(int, int) {}

const brv::PlayEnv kEnv = {fixed_clock, never, ignore_fps, zero_fps, ignore_fps, mode_off,
                           never,       never, ignore_request, ignore_space};

// The play patches installed once, on a fixed clock, without a host.
void install_play() {
  // The library may call a benchmark function several times while it settles on an iteration
  // count. The static keeps those calls from installing the patches again.
  static const bool done = [] {
    brv::detail::set_play_env(&kEnv);
    brv::play_install(kBase, nullptr, zolt::play::Settings{});
    return true;
  }();
  (void)done;
}

void BM_TweenStep(benchmark::State& state) {
  install_play();
  Ctx ctx = zolt::test::make_ctx();
  int32_t counter = 0;
  for (auto _ : state) {
    ctx.x[19] = 0x7100AA0000;
    ctx.x[10] = static_cast<uint32_t>(counter);
    ctx.v[0].f32[0] = 0.4f;
    brv::detail::hook_tween_step(&ctx, kBase + brv::kSiteTweenStep[0], nullptr);
    // The whole part of the step left in v0 moves the counter given to the next call, so
    // successive calls follow one running tween.
    counter += static_cast<int32_t>(ctx.v[0].f32[0]);
    benchmark::DoNotOptimize(ctx.v[0]);
  }
}
BENCHMARK(BM_TweenStep);

void BM_UncontendedMutex(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_UncontendedMutex);

void BM_FrameMultiplier(benchmark::State& state) {
  install_play();
  Ctx ctx = zolt::test::make_ctx();
  for (auto _ : state) {
    // Both inputs are loaded again on each pass, so a result written to v0 is not fed back in.
    ctx.v[8].f32[0] = 1.0f / 144;
    ctx.v[0].f32[0] = 1.0f;
    nx_site_midhook(&ctx, kBase + brv::kSiteFrameMultiplier);
    benchmark::DoNotOptimize(ctx.v[0]);
  }
}
BENCHMARK(BM_FrameMultiplier);

int empty_hook(Ctx*, uint64_t, void*) { return 0; }

void BM_EmptyMidHook(benchmark::State& state) {
  // Static, so repeated calls of this function register one hook and not a growing chain at the
  // same address.
  static const uint32_t id = zolt::hook_add_mid(kBase + 0x10, empty_hook, nullptr);
  (void)id;
  Ctx ctx = zolt::test::make_ctx();
  for (auto _ : state) {
    ctx.v[0].f32[0] = 1.0f;
    nx_site_midhook(&ctx, kBase + 0x10);
    benchmark::DoNotOptimize(ctx.v[0]);
  }
}
BENCHMARK(BM_EmptyMidHook);

// A block world with a block in every loaded chunk's row 10 at z 1002, and
// two cameras: the game's third-person one 4 cells behind and 2 rows above
// the player, looking at that block (the walk the hooks make several times
// a frame), and a far one whose walk takes all 127 steps (the worst case).
struct RayWorld {
  zolt::test::GuestWorld main{kBase, zolt::test::GuestWorld::kFakeMainSize};
  zolt::test::GuestWorld heap{kHeap, 0x10000000};
  float player[3] = {};
  float camera[3] = {};
  float look[3] = {};
  float far_camera[3] = {};
  // Not of unit length: the ray rises 1 in y for every 20 in z.
  float far_look[3] = {0, 0.05f, 1};
  RayWorld() {
    main.put<uint64_t>(kBase + brv::kBlockWorldSlot, kHeap);
    heap.put<uint64_t>(kHeap + brv::kWorldBlockData, kBlockData);
    heap.put<uint64_t>(kHeap + brv::kWorldChunkTable, kChunkTable);
    std::vector<uint16_t> table(64 * 64, 0);  // every column loaded, chunk 0
    heap.write(kChunkTable, table.data(), table.size() * 2);
    heap.commit(kBlockData, brv::kChunkBytes);
    main.commit(kBase + brv::kBlockFlags, 4096);
    // Entry 1 of a table of 16-bit flags, matching the block id 1 written below.
    main.put<uint16_t>(kBase + brv::kBlockFlags + 2, 1);
    const uint16_t solid = 1;
    // Blocks take 3 bytes, with the id in the first two, and run along x, then z, then by row.
    // Here 1000 % 32 is 8 and 1002 % 32 is 10, so the index is 8 + 320 + 10240 = 10568, at byte
    // 31704.
    heap.write(kBlockData + 3 * uint64_t((1000 % 32) + 32 * (1002 % 32) + 1024 * 10), &solid, 2);
    player[0] = brv::cell_centre(1000);
    player[1] = 1000;
    player[2] = brv::cell_centre(1000);
    camera[0] = player[0];
    camera[1] = 1250;
    camera[2] = brv::cell_centre(996);
    look[0] = 0;
    // Aims from y 1250 down to 1050, a drop of 200, while z runs from cell 996 to 1002.
    look[1] = 1050 - camera[1];
    look[2] = brv::cell_centre(1002) - camera[2];
    far_camera[0] = player[0];
    far_camera[1] = 50;
    far_camera[2] = brv::cell_centre(1000 - 120);
  }
};

RayWorld& ray_world() {
  static RayWorld* w = new RayWorld;
  return *w;
}

void BM_CameraRay(benchmark::State& state) {
  RayWorld& w = ray_world();
  brv::RayHit hit;
  for (auto _ : state) benchmark::DoNotOptimize(brv::camera_ray(kBase, 3, w.player, w.camera, w.look, &hit));
}
BENCHMARK(BM_CameraRay);

void BM_CameraRayFullWalk(benchmark::State& state) {
  RayWorld& w = ray_world();
  brv::RayHit hit;
  for (auto _ : state)
    benchmark::DoNotOptimize(brv::camera_ray(kBase, 200, w.player, w.far_camera, w.far_look, &hit));
}
BENCHMARK(BM_CameraRayFullWalk);

// What a ray's block lookups come to without the walk: 127 u16 reads of
// the chunk table.
void BM_RawChunkReads127(benchmark::State& state) {
  // Called for its side effect: it maps and fills the table read below.
  ray_world();
  // volatile keeps all 127 loads, which the compiler could otherwise merge or move out of the
  // loop.
  const auto* table = reinterpret_cast<const volatile uint16_t*>(kChunkTable);
  for (auto _ : state) {
    uint32_t sum = 0;
    // A step of 37 entries is 74 bytes, so consecutive reads fall on different 64-byte cache
    // lines. The mask wraps at 4096 entries: i = 111 gives 4107, which reads entry 11.
    for (int i = 0; i < 127; ++i) sum += table[(i * 37) & 4095];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_RawChunkReads127);

}  // namespace
