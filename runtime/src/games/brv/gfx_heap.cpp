/*
 * Enlarges the game's graphics memory pools and their arena for render sizes above 1920x1080.
 * gfx_heap_plan works out the sizes and shrinks a resolution whose pools would grow too far;
 * gfx_heap_install stores the plan and hooks the two places where the game sets its sizes. The
 * hooks then replace those sizes, but only where they find the stock values they expect.
 */
#include "games/brv/gfx_heap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kGfxHeapTag = "brv";
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kPoolLimit = 0xFFF00000;
constexpr uint64_t kRenderTargetMaxAdd = 595 * kMiB;
constexpr int64_t kConsolePixels = 1920 * 1080;

uint64_t up_mib(uint64_t v) { return (v + kMiB - 1) / kMiB * kMiB; }
uint64_t down_mib(uint64_t v) { return v / kMiB * kMiB; }

GfxHeapPlan plan_for(int32_t w, int32_t h) {
  GfxHeapPlan p;
  p.width = w;
  p.height = h;
  const int64_t pixels = (w > 0 && h > 0) ? int64_t{w} * h : 0;
  // Only pixels beyond 1920x1080 cost extra, and smaller or invalid sizes give 0. For 2560x1440
  // that is 1,612,800 pixels: times 56 rounds up to 87 MiB for the general pool, and times 160 to
  // 247 MiB for render targets.
  const uint64_t extra = static_cast<uint64_t>(std::max<int64_t>(pixels - kConsolePixels, 0));
  p.general_add = up_mib(extra * 56);
  p.general_total = kGeneralPool + p.general_add;
  // The limit caps only the first term. The second is a floor that also grows with the extra
  // pixels and wins when larger; with no extra pixels it is 1962 MiB.
  p.render_target_total =
      std::max(std::min(up_mib(extra * 160) + kRenderTargetPool, kPoolLimit), down_mib(extra * 160 + 0x7AA99998));
  p.render_target_add = p.render_target_total > kRenderTargetPool ? p.render_target_total - kRenderTargetPool : 0;
  p.arena = p.general_add + p.render_target_add + kArena;
  return p;
}

// The general pool is judged by its total, render targets by their growth.
bool fits(const GfxHeapPlan& p) { return p.general_total <= kPoolLimit && p.render_target_add <= kRenderTargetMaxAdd; }

std::mutex g_lock;
GfxHeapPlan g_plan;
std::atomic<bool> g_pass_logged{false}, g_pass_warned{false}, g_arena_logged{false}, g_arena_warned{false};

GfxHeapPlan current_plan() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_plan;
}

int hook_pass_config(Ctx* ctx, uint64_t, void*) {
  const uint64_t at = ctx->sp + 0x40;
  // 104 bytes reach from sp + 0x40 to the end of the 8-byte value at sp + 0xA0, so both fields are
  // covered.
  if (!mem::is_mapped(at, 104)) return 0;
  uint64_t general = 0, targets = 0;
  peek(at, &general);
  peek(ctx->sp + 0xA0, &targets);
  // Either value differing leaves both alone, so the two pools are never changed separately.
  if (general != kGeneralPool || targets != kRenderTargetPool) {
    if (!g_pass_warned.exchange(true))
      logf(LogLevel::warning, kGfxHeapTag, "graphics pools: unexpected config (general 0x%llx, render targets 0x%llx), left alone",
           ull(general), ull(targets));
    return 0;
  }
  const GfxHeapPlan p = current_plan();
  poke(at, p.general_total);
  poke(ctx->sp + 0xA0, p.render_target_total);
  if (!g_pass_logged.exchange(true))
    logf(LogLevel::info, kGfxHeapTag, "graphics pools: general %llu MiB, render targets %llu MiB", ull(p.general_total / kMiB),
         ull(p.render_target_total / kMiB));
  return 0;
}

int hook_arena_config(Ctx* ctx, uint64_t, void*) {
  const uint64_t at = ctx->x[3] + 0x48;
  uint64_t size = 0;
  if (!peek(at, &size)) return 0;
  if (size != kArena) {
    if (!g_arena_warned.exchange(true))
      logf(LogLevel::warning, kGfxHeapTag, "graphics arena: unexpected size 0x%llx, left alone", ull(size));
    return 0;
  }
  const GfxHeapPlan p = current_plan();
  poke(at, p.arena);
  if (!g_arena_logged.exchange(true)) logf(LogLevel::info, kGfxHeapTag, "graphics arena: 0x%llx bytes", ull(p.arena));
  return 0;
}

}  // namespace

GfxHeapPlan gfx_heap_plan(int width, int height) {
  const GfxHeapPlan asked = plan_for(width, height);
  if (width <= 0 || height <= 0 || fits(asked)) return asked;
  const bool sixteen_nine = int64_t{width} * 9 == int64_t{height} * 16 && height % 18 == 0;
  // At 16:9 a step of 18 lines keeps the width exact: 2160 goes to 2142, which gives 3808. Other
  // shapes step by 2 and round the width down to even: 3440x1440 goes to 3434x1438.
  const int32_t step = sixteen_nine ? 18 : 2;
  for (int32_t h = height - step; h > 0; h -= step) {
    int32_t w = 0;
    if (sixteen_nine) {
      w = static_cast<int32_t>(int64_t{h} * 16 / 9);
    } else {
      w = static_cast<int32_t>(std::lround(double(width) * h / height));
      w &= ~1;
    }
    if (w <= 0) break;
    GfxHeapPlan p = plan_for(w, h);
    // Heights are tried downwards, so the first fit is the largest on this ladder. The plan
    // carries the reduced width and height.
    if (fits(p)) {
      p.clamped = true;
      return p;
    }
  }
  return GfxHeapPlan{};
}

void gfx_heap_install(uint64_t base, const GfxHeapPlan& plan, std::vector<uint32_t>* hooks) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // Stored before the hooks are added, because they read it as soon as they run.
    g_plan = plan;
  }
  if (plan.general_add == 0 && plan.render_target_add == 0) {
    logf(LogLevel::info, kGfxHeapTag, "graphics pools: the console's (game targets %dx%d), not hooked", plan.width, plan.height);
    return;
  }
  const uint32_t pass = hook_add_mid(base + kSitePassConfig, hook_pass_config, nullptr);
  const uint32_t arena = hook_add_mid(base + kSiteArenaConfig, hook_arena_config, nullptr);
  // Only nonzero hook ids are passed back to the caller.
  if (hooks) {
    if (pass) hooks->push_back(pass);
    if (arena) hooks->push_back(arena);
  }
  logf(LogLevel::info, kGfxHeapTag,
       "graphics pools for %dx%d game targets: general +%llu MiB (%llu MiB), render targets +%llu MiB (%llu MiB), arena "
       "0x%llx (+%llu MiB)",
       plan.width, plan.height, ull(plan.general_add / kMiB), ull(plan.general_total / kMiB),
       ull(plan.render_target_add / kMiB), ull(plan.render_target_total / kMiB), ull(plan.arena),
       ull((plan.arena - kArena) / kMiB));
}

}  // namespace zolt::games::brv
