#include "brv_mode.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/abi.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/descriptor.h"
#include "games/brv/play_patches.h"
#include "guest/kit.h"
#include "play/game_tables.h"

namespace testgame {
namespace {

namespace brv = zolt::games::brv;
using zolt::test::kMainBase;

constexpr uint64_t kSyncWait = 16666666;
constexpr uint32_t kSvcSleepThread = 0x0B;

zolt::game::GameDescriptor g_brv{};
// Stays all ones until an update gets past the sync site, so an early return shows up in the
// printed value.
uint64_t g_x22_after_sync = ~0ull;
double g_fixed_rate = 0;

// The game's per-frame update: the time multiplier, the 60 Hz wait and the
// fixed-step rate, each at its site.
void frame_update(Ctx* ctx) {
  // A true result from any of these hook calls ends the update here, leaving the later sites
  // unreached.
  if (nx_hook_entry(ctx, kMainBase + brv::kFrameUpdateSite)) return;
  ctx->v[8].f32[0] = 1.0f / 60.0f;
  ctx->v[0].f32[0] = 1.0f;
  if (nx_site_midhook(ctx, kMainBase + brv::kSiteFrameMultiplier)) return;
  ctx->x[22] = kSyncWait;
  if (nx_site_midhook(ctx, kMainBase + brv::kSiteSyncPeriod)) return;
  g_x22_after_sync = ctx->x[22];
  ctx->x[25] = 10;
  ctx->x[28] = 12;
  ctx->v[8].f64[0] = 240.0;
  ctx->v[0].f64[0] = 120.0;
  if (nx_site_midhook(ctx, kMainBase + brv::kSiteFixedStepRate)) return;
  g_fixed_rate = ctx->v[0].f64[0];
}

}  // namespace

bool brv_setup() {
  const char* mode = std::getenv("BRV_TEST_MODE");
  if (!mode || std::string(mode) != "brv") return false;
  // Static storage keeps the copy alive after setup, since set_current receives its address.
  g_brv = brv::registered_info();
  g_brv.min_romfs_files = 0;
  g_brv.min_romfs_bytes = 0;
  zolt::game::set_current(&g_brv);
  zolt::fn_register(kMainBase + brv::kFrameUpdateSite, frame_update);
  return true;
}

void brv_run(Ctx* ctx) {
  zolt::logf(zolt::LogLevel::info, "test", "guest: brv entry");
  const char* frames_text = std::getenv("BRV_TEST_BRV_FRAMES");
  // Base 0 accepts hex, so "0x10" runs 16 frames; unset or empty gives 120, and text without a
  // number gives none.
  const long frames = frames_text && *frames_text ? std::strtol(frames_text, nullptr, 0) : 120;
  for (long f = 0; f < frames; ++f) {
    zolt::dispatch_call(ctx, kMainBase + brv::kFrameUpdateSite);
    if (f == 0) {
      std::printf("guest: x22 after the sync site %llu, fixed-step rate %.1f\n",
                  static_cast<unsigned long long>(g_x22_after_sync), g_fixed_rate);
      std::fflush(stdout);
    }
    // The game's polling wait, from one of its polling loops.
    ctx->x[0] = 50000000;
    // x30 is the link register, so the sleep appears to come from this place in main.
    ctx->x[30] = kMainBase + 0x5AAE44;
    guest_svc(ctx, kSvcSleepThread);
  }
  // Play mode's status line as the game module writes it.
  char status[512];
  if (const zolt::game::GamePlay* play = zolt::game::info().play; play && play->status_text) {
    play->status_text(status, sizeof status);
    std::printf("guest: status%s\n", status);
    std::fflush(stdout);
  }
  ctx->x[0] = 0;
}

}  // namespace testgame
