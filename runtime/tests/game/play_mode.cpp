#include "game/play_mode.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/abi.h"
#include "core/hooks.h"
#include "game/guest_ipc.h"
#include "game/present_mode.h"
#include "gfx/pacing.h"
#include "play/game_tables.h"
#include "play/selftest.h"
#include "tt/probes.h"
#include "tt/tt.h"

namespace testgame {
namespace {

constexpr uint64_t kFrameUpdateOffset = 0x3000;
constexpr uint64_t kAskerOffset = 0x3100;
// A 16:9 picture of one colour, so the window shows it without bars.
constexpr int kScreenWidth = 64, kScreenHeight = 36;
// Ends a run whose script never ends it; BRV_TEST_FRAMES sets another
// count, "0" none (the player ends the game by closing its window).
constexpr int kMaxFrames = 60 * 60;

int frame_limit() {
  const char* text = std::getenv("BRV_TEST_FRAMES");
  if (!text || !*text) return kMaxFrames;
  const int n = std::atoi(text);
  return n > 0 ? n : std::numeric_limits<int>::max();
}

std::atomic<uint64_t> g_presents{0};
zolt::game::GamePlay g_play{};

void frame_update(Ctx* ctx) {
  if (nx_hook_entry(ctx, zolt::test::kMainBase + kFrameUpdateOffset)) return;
}

uint64_t presented(zolt::gfx::Renderer*) { return g_presents.load(); }

bool is_play(const char* mode) { return mode && (std::string(mode) == "play" || std::string(mode) == "play-screen"); }

// What the screen loop's latest frame shows, for the harness's frame hash.
std::atomic<uint32_t> g_shown_digest{0};

// Frames the screen loop presented; the question waits for some, so the
// window shows the picture before the keyboard covers it.
std::atomic<int> g_screen_frames{0};
constexpr int kFramesBeforeAsking = 30;

// A second guest thread asks, so the main one goes on drawing frames
// (and play mode on handing the window's keys to the keyboard).
void asker(Ctx* ctx) {
  for (int i = 0; i < 1000 && g_screen_frames.load() < kFramesBeforeAsking; ++i) {
    ctx->x[0] = 10000000;
    guest_svc(ctx, 0x0B);
  }
  Guest g(ctx);
  std::string text;
  if (ask_keyboard(g, 6, &text)) std::printf("guest: keyboard answered \"%s\"\n", text.c_str());
  std::fflush(stdout);
  guest_svc(ctx, 0x0A);
}

bool start_asker(Ctx* ctx, uint64_t stack_top) {
  ctx->x[1] = zolt::test::kMainBase + kAskerOffset;
  ctx->x[2] = 0;
  ctx->x[3] = stack_top;
  ctx->x[4] = 44;
  ctx->x[5] = static_cast<uint64_t>(-2);
  guest_svc(ctx, 0x08);
  if (ctx->x[0] != 0) return false;
  ctx->x[0] = ctx->x[1];
  guest_svc(ctx, 0x09);
  return ctx->x[0] == 0;
}

// The harness's frames come at the frame-update site; each hashes the
// picture size, the presents so far and the digest of the picture shown.
int screen_frame(Ctx* ctx, uint64_t, void*) {
  zolt::tt::frame_boundary(ctx);
  return 0;
}

void install_screen_hooks() { zolt::hook_add_entry(zolt::test::kMainBase + kFrameUpdateOffset, screen_frame, nullptr); }

bool read_screen(zolt::tt::GameState* g) {
  g->has_extra = 1;
  g->extra[0] = kScreenWidth;
  g->extra[1] = kScreenHeight;
  g->extra[2] = g_screen_frames.load();
  g->has_prog = 1;
  g->prog = static_cast<int32_t>(g_shown_digest.load() & 0x7FFFFFFF);
  return true;
}

constexpr zolt::game::GameProbes kScreenProbes{.install_hooks = install_screen_hooks, .read_state = read_screen};

}  // namespace

void play_setup(zolt::game::GameDescriptor& descriptor) {
  const char* mode = std::getenv("BRV_TEST_MODE");
  if (!is_play(mode)) return;
  g_play.frame_update_site = kFrameUpdateOffset;
  descriptor.play = &g_play;
  if (std::string(mode) == "play-screen") descriptor.probes = &kScreenProbes;
}

void play_modules(zolt::test::GameModules& m) {
  m.main.function(kFrameUpdateOffset, frame_update).function(kAskerOffset, asker);
}

void play_mode(Ctx* ctx) {
  std::printf("guest: play\n");
  std::fflush(stdout);
  // The stand-in renderer presents nothing: each frame counts as one
  // present, as the render thread would note it.
  zolt::play::detail::set_presented_counter(presented);
  for (int i = 0; i < kMaxFrames; ++i) {
    zolt::gfx::pace_note_present();
    g_presents.fetch_add(1);
    zolt::test::call(*ctx, zolt::test::kMainBase + kFrameUpdateOffset);
  }
  std::printf("guest: play ended by frames\n");
  std::fflush(stdout);
}

void play_screen_mode(Ctx* ctx, uint64_t stack_top) {
  say("play screen");
  NvnScreen screen;
  if (!screen.open(ctx, kScreenWidth, kScreenHeight, [](int, int, uint8_t* p) {
        p[0] = kScreenColour[0];
        p[1] = kScreenColour[1];
        p[2] = kScreenColour[2];
        p[3] = 255;
      }))
    return;
  const char* ask = std::getenv("BRV_TEST_ASK");
  if (ask && std::string(ask) == "keyboard" && !start_asker(ctx, stack_top)) say("asker not started");
  const int frames = frame_limit();
  for (int i = 0; i < frames; ++i) {
    screen.present();
    g_shown_digest.store(screen.shown_digest());
    g_screen_frames.fetch_add(1);
    zolt::test::call(*ctx, zolt::test::kMainBase + kFrameUpdateOffset);
  }
  screen.finish();
  say("play ended by frames");
}

}  // namespace testgame
