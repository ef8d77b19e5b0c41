/*
 * Runs a small simulated world as guest code: a player record in the guest heap is moved by input,
 * timed by the guest counter and stirred with the kernel's random entropy, one step at a time.
 * world_run allocates and clears the record, then publishes its address in an atomic, through
 * which the probe installed by world_setup copies the state out. Environment variables set the
 * number and pace of steps and can add a second thread, a trap or a stall.
 */
#include "world.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/abi.h"
#include "guest/kit.h"
#include "services/hid/input_source.h"
#include "tt/probes.h"
#include "tt/tt.h"

namespace testgame {
namespace {

constexpr uint64_t kHeapBytes = 0x200000;
constexpr uint32_t kSvcSetHeapSize = 0x01;
constexpr uint32_t kSvcGetInfo = 0x29;
constexpr uint32_t kInfoRandomEntropy = 11;

// The player record in the guest heap.
struct WorldPlayer {
  // Stick x moves element 0 and stick y element 2; element 1 stays 0.
  float pos[3];
  float yaw;
  double igt;  // seconds of guest clock
  uint64_t mix;
  uint32_t steps;
  uint32_t mixed;  // entropy has been mixed in
};

// Address of the live record, 0 until world_run has cleared it; read_world answers false while it
// is 0.
std::atomic<uint64_t> g_player{0};

// An unset or empty variable gives the fallback. Base 0 also accepts hexadecimal and octal, so
// 0x10 is 16 and 010 is 8.
long env_int(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 0) : fallback;
}

// Works on a copy fetched through read_mem, so an unreadable address gives false instead of a
// fault. Progress is reported only after the first entropy has been mixed in, and the 31-bit mask
// keeps it from going negative.
bool read_world(zolt::tt::GameState* g) {
  const uint64_t at = g_player.load();
  WorldPlayer p;
  if (!at || !zolt::tt::detail::read_mem(at, &p, sizeof p)) return false;
  g->has_pos = 1;
  std::memcpy(g->pos, p.pos, sizeof p.pos);
  g->yaw = p.yaw;
  g->state = p.steps;
  g->has_igt = 1;
  g->igt = p.igt;
  if (p.mixed) {
    g->has_prog = 1;
    g->prog = static_cast<int32_t>(p.mix & 0x7FFFFFFF);
  }
  return true;
}

constexpr zolt::game::GameProbes kWorldProbes{.read_state = read_world};

// The stick, or a full deflection from the d-pad while it rests.
zolt::hid::StickValue steer(const zolt::hid::NpadInput& pad) {
  // Any stick movement wins over the buttons. Opposite buttons held together cancel to 0.
  zolt::hid::StickValue s = pad.left_stick;
  if (s.x != 0 || s.y != 0) return s;
  if (pad.buttons & zolt::hid::kButtonRight) s.x += 32767;
  if (pad.buttons & zolt::hid::kButtonLeft) s.x -= 32767;
  if (pad.buttons & zolt::hid::kButtonUp) s.y += 32767;
  if (pad.buttons & zolt::hid::kButtonDown) s.y -= 32767;
  return s;
}

// A second reader of the clock and the random bytes, racing the first.
void reader(std::atomic<bool>* stop) {
  // The thread needs its own context, because guest calls pass arguments and results through its
  // registers.
  Ctx ctx = zolt::test::make_ctx();
  uint8_t bytes[8];
  while (!stop->load()) {
    guest_mrs(&ctx, zolt::kSysregVirtualCounter);
    zolt::tt::rng_fill(bytes, sizeof bytes);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

void world_setup(zolt::game::GameDescriptor& descriptor) {
  descriptor.probes = &kWorldProbes;
}

void world_run(Ctx* ctx) {
  std::printf("guest: world\n");
  std::fflush(stdout);
  ctx->x[1] = kHeapBytes;
  guest_svc(ctx, kSvcSetHeapSize);
  // The call returns its result in x0 and the heap address in x1, so the address counts only when
  // x0 is 0.
  auto* player = reinterpret_cast<WorldPlayer*>(ctx->x[0] == 0 ? ctx->x[1] : 0);
  if (!player) {
    std::printf("guest: no heap\n");
    ctx->x[0] = 1;
    return;
  }
  // Cleared before its address is published, so a probe does not pick up leftover heap contents as
  // a player.
  std::memset(player, 0, sizeof *player);
  g_player.store(reinterpret_cast<uint64_t>(player));

  std::atomic<bool> stop{false};
  std::thread second;
  if (env_int("BRV_TEST_WORLD_THREADS", 1) == 2) second = std::thread(reader, &stop);

  const long steps = env_int("BRV_TEST_WORLD_STEPS", 300);
  const long pace_ms = env_int("BRV_TEST_WORLD_PACE_MS", 0);
  // Steps count from 0, so the default of -1 never matches and neither the trap nor the stall
  // happens.
  const long trap_at = env_int("BRV_TEST_WORLD_TRAP_AT", -1);
  const long stall_at = env_int("BRV_TEST_WORLD_STALL_AT", -1);
  const double hz = static_cast<double>(guest_mrs(ctx, zolt::kSysregCounterFrequency));
  uint64_t last = guest_mrs(ctx, zolt::kSysregVirtualCounter);
  for (long step = 0; step < steps; ++step) {
    if (step == trap_at) guest_trap("the world's trap", static_cast<uint64_t>(step));
    // A guest stuck in its own loop: no more supervisor calls, so no frames.
    while (step == stall_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    zolt::hid::InputSnapshot snapshot;
    if (const auto source = zolt::hid::input_source()) source->poll(snapshot);
    const zolt::hid::StickValue s = steer(snapshot.pads[0]);
    // Full deflection moves exactly kWorldSpeed per step, whatever time the step took, so the
    // position depends on input and step count alone.
    player->pos[0] += static_cast<float>(s.x) / 32767.0f * kWorldSpeed;
    player->pos[2] += static_cast<float>(s.y) / 32767.0f * kWorldSpeed;
    const uint64_t now = guest_mrs(ctx, zolt::kSysregVirtualCounter);
    // Adds the ticks since the previous reading: 19200 ticks at 19200000 Hz add 0.001 s.
    player->igt += static_cast<double>(now - last) / hz;
    last = now;
    // The answer comes back in x1, over the query's own argument, so the registers are loaded
    // again each step.
    ctx->x[1] = kInfoRandomEntropy;
    ctx->x[2] = 0;
    ctx->x[3] = static_cast<uint64_t>(step % 8);
    guest_svc(ctx, kSvcGetInfo);
    // XOR followed by multiplication makes the order count: the same answers in the same order
    // give the same mix.
    player->mix = (player->mix ^ ctx->x[1]) * 0x100000001B3ull;
    player->mixed = 1;
    player->steps += 1;
    if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
  }
  // Must come before the join, which would otherwise never end; the reader also holds a pointer to
  // this local, so it has to finish before the function returns.
  stop = true;
  if (second.joinable()) second.join();
  std::printf("guest: world done at %.3f %.3f after %u steps\n", static_cast<double>(player->pos[0]),
              static_cast<double>(player->pos[2]), player->steps);
  std::fflush(stdout);
  ctx->x[0] = static_cast<uint64_t>(env_int("BRV_TEST_EXIT", 0));
}

}  // namespace testgame
