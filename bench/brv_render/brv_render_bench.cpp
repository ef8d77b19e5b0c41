/*
 * Times the level-of-detail hooks and the option text hook against the least work each could do.
 * install_quality() and open_page() each prepare their part of one shared guest image once, and
 * the benchmarks call them before using a hook or a guest function. The LodObj group runs on four
 * threads and separates the hook itself, the way through its site, and a shared counter. The last
 * group compares the text hook with an empty guest call, plain and through guest_call.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "games/brv/brv_options.h"
#include "games/brv/brv_quality.h"
#include "games/brv/guest_call.h"
#include "guest/kit.h"
#include "guest/world.h"
#include "play/play.h"
#include "play/settings.h"

namespace {

namespace brv = zolt::games::brv;
constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kRecords = kBase + 0x1000000;
constexpr size_t kCount = brv::kLodTableMax;

zolt::test::GuestWorld& main_image() {
  // Never freed, so the mapping outlives every benchmark that uses its addresses.
  static auto* w = new zolt::test::GuestWorld(kBase, zolt::test::GuestWorld::kFakeMainSize);
  return *w;
}

// The quality hooks with lod_distance 2 and 8192 records already known.
void install_quality() {
  // The four-thread benchmarks all come through here; the static lets one thread install while the
  // others wait.
  static const bool done = [] {
    main_image();
    // Set before quality_install, so the value is in place when the hooks go in.
    zolt::config_set("brv", "lod_distance", "2");
    brv::quality_install(kBase, zolt::play::Settings{});
    main_image().commit(kRecords, kCount * brv::kLodRecordBytes);
    Ctx ctx = zolt::test::make_ctx();
    for (size_t i = 0; i < kCount; ++i) {
      const float d[8] = {10, 20, 40, 80, 160, 320, 640, 1280};
      std::memcpy(reinterpret_cast<void*>(kRecords + i * brv::kLodRecordBytes + brv::kLodDistances), d, sizeof d);
      ctx.x[0] = kRecords + i * brv::kLodRecordBytes;
      // The first call for each record happens here, untimed, so the benchmark loop meets records
      // the hook has seen.
      brv::detail::hook_parts_lod(&ctx, kBase + brv::kSitePartsLod[0], nullptr);
    }
    return true;
  }();
  (void)done;
}

void BM_PartsLodKnownRecord(benchmark::State& state) {
  install_quality();
  Ctx ctx = zolt::test::make_ctx();
  size_t i = 0;
  for (auto _ : state) {
    ctx.x[0] = kRecords + i * brv::kLodRecordBytes;
    brv::detail::hook_parts_lod(&ctx, kBase + brv::kSitePartsLod[0], nullptr);
    // 2897 is odd and the count is a power of two, so all 8192 records are visited before one
    // repeats: 0, 2897, 5794, 499 and so on.
    i = (i + 2897) % kCount;  // strided: no record stays in the cache
  }
}
BENCHMARK(BM_PartsLodKnownRecord);

// The least any lookup can do: find the record and compare ten floats.
void BM_MapFindAndCompare(benchmark::State& state) {
  // Runs before the map is filled, so the copies hold the distances as the hook left them.
  install_quality();
  std::unordered_map<uint64_t, std::vector<float>> known;
  for (size_t i = 0; i < kCount; ++i) {
    const float* at = reinterpret_cast<const float*>(kRecords + i * brv::kLodRecordBytes + brv::kLodDistances);
    // Ten floats are kept, though the setup writes eight; the last two are whatever the record
    // holds there.
    known[kRecords + i * brv::kLodRecordBytes] = std::vector<float>(at, at + 10);
  }
  size_t i = 0;
  for (auto _ : state) {
    const uint64_t rec = kRecords + i * brv::kLodRecordBytes;
    // No test for end(): every record the index can reach was inserted above.
    auto it = known.find(rec);
    benchmark::DoNotOptimize(
        std::memcmp(it->second.data(), reinterpret_cast<const void*>(rec + brv::kLodDistances), 40) == 0);
    i = (i + 2897) % kCount;
  }
}
BENCHMARK(BM_MapFindAndCompare);

void BM_LodObj(benchmark::State& state) {
  install_quality();
  Ctx ctx = zolt::test::make_ctx();
  for (auto _ : state) {
    // Loaded again on each pass; a value scaled in place would otherwise grow without limit.
    ctx.v[11].f32[0] = 2500.0f;
    brv::detail::hook_lod_obj(&ctx, kBase + brv::kSiteLodObj, nullptr);
    benchmark::DoNotOptimize(ctx.v[11]);
  }
}
BENCHMARK(BM_LodObj)->Threads(4);

void BM_BareMultiply(benchmark::State& state) {
  Ctx ctx = zolt::test::make_ctx();
  // volatile forces a load of the factor in each iteration and stops the product from being folded
  // into a constant. Reading it once into f keeps that to one load: 2500 * 2 * 2 = 10000.
  volatile float factor = 2.0f;
  for (auto _ : state) {
    ctx.v[11].f32[0] = 2500.0f;
    const float f = factor;
    ctx.v[11].f32[0] *= f * f;
    benchmark::DoNotOptimize(ctx.v[11]);
  }
}
BENCHMARK(BM_BareMultiply)->Threads(4);

// Through the site as lifted code reaches it, next to an empty hook at a site.
void BM_LodObjAtSite(benchmark::State& state) {
  install_quality();
  Ctx ctx = zolt::test::make_ctx();
  for (auto _ : state) {
    ctx.v[11].f32[0] = 2500.0f;
    // This reaches the hook only because install_quality() has installed it at the site.
    nx_site_midhook(&ctx, kBase + brv::kSiteLodObj);
    benchmark::DoNotOptimize(ctx.v[11]);
  }
}
BENCHMARK(BM_LodObjAtSite)->Threads(4);

int empty_hook(Ctx*, uint64_t, void*) { return 0; }
void BM_EmptyHookAtSite(benchmark::State& state) {
  static const uint32_t id = zolt::hook_add_mid(kBase + 0x10, empty_hook, nullptr);
  (void)id;
  Ctx ctx = zolt::test::make_ctx();
  for (auto _ : state) {
    ctx.v[11].f32[0] = 2500.0f;
    nx_site_midhook(&ctx, kBase + 0x10);
    benchmark::DoNotOptimize(ctx.v[11]);
  }
}
BENCHMARK(BM_EmptyHookAtSite)->Threads(4);

// The multiply with one call counter all threads share: what the hook's
// per-thread counter avoids.
std::atomic<uint64_t> g_shared_calls{0};
void BM_MultiplySharedCounter(benchmark::State& state) {
  Ctx ctx = zolt::test::make_ctx();
  volatile float factor = 2.0f;
  for (auto _ : state) {
    ctx.v[11].f32[0] = 2500.0f;
    const float f = factor;
    ctx.v[11].f32[0] *= f * f;
    // Even with relaxed order this is an atomic update of one cache line, which the four threads
    // must pass between them.
    g_shared_calls.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(ctx.v[11]);
  }
}
BENCHMARK(BM_MultiplySharedCounter)->Threads(4);

// ---- The description hook ----

constexpr uint64_t kGame = kBase + 0x2000000;
constexpr uint64_t kEntries = kBase + 0x2004000;
constexpr uint64_t kRecordsOpt = kBase + 0x2005000;
constexpr uint64_t kPage = kBase + 0x2010000;
constexpr uint64_t kStack = kBase + 0x2100000;
// The three kFn values are offsets from kBase, unlike the full addresses above, so each use adds
// kBase.
constexpr uint64_t kFnRegistry = 0x1F00000;
constexpr uint64_t kFnEntry = 0x1F00010;
constexpr uint64_t kFnEmpty = 0x1F00020;

void lifted_empty(Ctx*) {}
void lifted_registry(Ctx* ctx) { ctx->x[0] = kGame + 0x200; }
// Ids start at 37 and entries are 16 bytes: id 37 gives the first, id 50 the fourteenth, at offset
// 208. A lower id would point before the table.
void lifted_entry(Ctx* ctx) { ctx->x[0] = kEntries + 16 * (ctx->x[1] - 37); }

// A Display tab on an options page with all fourteen records.
void open_page() {
  static const bool done = [] {
    zolt::test::GuestWorld& m = main_image();
    // Guest functions are registered before the hook entry below can call them by address.
    zolt::fn_register(kBase + brv::kFnSetText, lifted_empty);
    zolt::fn_register(kBase + kFnRegistry, lifted_registry);
    zolt::fn_register(kBase + kFnEntry, lifted_entry);
    zolt::fn_register(kBase + kFnEmpty, lifted_empty);
    // Builds the chain of pointers to an option entry. The slot leads to kGame, whose field 0x838
    // names an object at +0x100; slot 0x38 of that object's function table is lifted_registry. It
    // returns the object at +0x200, where slot 0x30 of the table is lifted_entry.
    m.put<uint64_t>(kBase + brv::kGameObjectSlot, kGame);
    m.put<uint64_t>(kGame + 0x838, kGame + 0x100);
    m.put<uint64_t>(kGame + 0x100, kGame + 0x300);
    m.put<uint64_t>(kGame + 0x300 + 0x38, kBase + kFnRegistry);
    m.put<uint64_t>(kGame + 0x200, kGame + 0x400);
    m.put<uint64_t>(kGame + 0x400 + 0x30, kBase + kFnEntry);
    // The second word of each entry points to its own 24-byte record.
    for (uint64_t i = 0; i < 14; ++i) m.put<uint64_t>(kEntries + 16 * i + 8, kRecordsOpt + 24 * i);
    m.commit(kRecordsOpt, 24 * 14);
    // The stack grows down, so the 64 KiB below kStack are committed and sp starts at the top.
    m.commit(kStack - 0x10000, 0x10000);
    m.commit(kPage, 0x400);
    m.put<uint8_t>(kPage + 0x360, 2);
    m.put<uint32_t>(kPage + 0x364, 3);
    m.put<uint8_t>(kPage + 0x386, 1);
    brv::options_install(kBase, nullptr);
    Ctx ctx = zolt::test::make_ctx();
    ctx.x[0] = kPage;
    ctx.sp = kStack;
    // Runs the page-open hook once, after options_install has placed it, so BM_TextById starts
    // with the page already open.
    nx_hook_entry(&ctx, kBase + brv::kSiteOptOpen);
    return true;
  }();
  (void)done;
}

void BM_TextById(benchmark::State& state) {
  open_page();
  Ctx ctx = zolt::test::make_ctx();
  ctx.sp = kStack;
  for (auto _ : state) {
    // Set again on each pass, in case the hook changes the register.
    ctx.x[2] = 801 + 7;  // Render Scale: the longest text, with the restart note
    benchmark::DoNotOptimize(brv::detail::hook_text_by_id(&ctx, kBase + brv::kSiteOptTextById, nullptr));
  }
}
BENCHMARK(BM_TextById);

void BM_DispatchEmpty(benchmark::State& state) {
  // Needed for the registration of kFnEmpty, not for the page.
  open_page();
  Ctx ctx = zolt::test::make_ctx();
  ctx.sp = kStack;
  for (auto _ : state) {
    zolt::dispatch_call(&ctx, kBase + kFnEmpty);
    benchmark::DoNotOptimize(ctx.x[0]);
  }
}
BENCHMARK(BM_DispatchEmpty);

// The same empty call with the whole context saved and restored around it.
void BM_GuestCallEmpty(benchmark::State& state) {
  open_page();
  Ctx ctx = zolt::test::make_ctx();
  ctx.sp = kStack;
  for (auto _ : state) benchmark::DoNotOptimize(brv::guest_call(&ctx, kBase + kFnEmpty, {1, 2, 3}));
}
BENCHMARK(BM_GuestCallEmpty);

}  // namespace
