#include "game/play_mode.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/abi.h"
#include "core/hooks.h"
#include "gfx/pacing.h"
#include "play/game_tables.h"
#include "play/selftest.h"

namespace testgame {
namespace {

constexpr uint64_t kFrameUpdateOffset = 0x3000;
// Ends a run whose script never ends it.
constexpr int kMaxFrames = 60 * 60;

std::atomic<uint64_t> g_presents{0};
zolt::game::GamePlay g_play{};

void frame_update(Ctx* ctx) {
  if (nx_hook_entry(ctx, zolt::test::kMainBase + kFrameUpdateOffset)) return;
}

uint64_t presented(zolt::gfx::Renderer*) { return g_presents.load(); }

}  // namespace

void play_setup(zolt::game::GameDescriptor& descriptor) {
  const char* mode = std::getenv("BRV_TEST_MODE");
  if (!mode || std::string(mode) != "play") return;
  g_play.frame_update_site = kFrameUpdateOffset;
  descriptor.play = &g_play;
}

void play_modules(zolt::test::GameModules& m) { m.main.function(kFrameUpdateOffset, frame_update); }

void play_mode(Ctx* ctx) {
  std::printf("guest: play\n");
  std::fflush(stdout);
  // The stand-in renderer presents nothing: each frame counts as one
  // present, as the render thread would note it.
  zolt::play::detail::set_presented_counter(presented);
  for (int i = 0; i < kMaxFrames; ++i) {
    zolt::extras::pace_note_present();
    g_presents.fetch_add(1);
    zolt::test::call(*ctx, zolt::test::kMainBase + kFrameUpdateOffset);
  }
  std::printf("guest: play ended by frames\n");
  std::fflush(stdout);
}

}  // namespace testgame
