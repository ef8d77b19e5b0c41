/*
 * Two hooks share one JumpState: the step hook measures the player's horizontal step and works out
 * a factor, and the air hook multiplies the next air vector by it. What the air hook used goes
 * back through `applied`, so the following measurement can divide it out. On the ground the step
 * hook fills a ring of eight lengths, and the first airborne step averages them into the take-off
 * speed. Installation stores the base and strength before it places the hooks, because both hooks
 * depend on them.
 */
#include "games/brv/jump.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"
#include "games/brv/play_patches.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kJumpTag = "brv";
constexpr uint64_t kMovementRecord = 0x18A8;
constexpr uint64_t kMovementFlags = 0xB8;
constexpr uint64_t kAirVector = 0xBC0;
constexpr int kGroundSteps = 8;

// Touched by the game thread that runs the player.
struct JumpState {
  uint64_t base = 0;
  float strength = 1.0f;
  uint64_t player = 0;
  uint64_t frame = 0;  // x19 of the step call, for the air hook
  bool airborne = false;
  float take_off = 0;
  float ground[kGroundSteps] = {};
  int count = 0;
  int next = 0;
  float factor = 1.0f;
  float applied = 1.0f;
  uint32_t lines = 0;
  std::once_flag installed;
};

JumpState& J() {
  static JumpState* const j = new JumpState;
  return *j;
}

int hook_set_step(Ctx* ctx, uint64_t, void*) {
  JumpState& j = J();
  if (ctx->x[30] != j.base + kSetStepCaller) return 0;
  const uint64_t player = ctx->x[0];
  if (player == 0 || player != player_object(j.base)) return 0;
  float step[3];
  const uint64_t movement = peek_ptr(player + kMovementRecord);
  uint8_t flags = 0;
  if (!mem::is_mapped(ctx->x[1], 16) || !movement || !peek(movement + kMovementFlags, &flags)) return 0;
  peek(ctx->x[1], &step);
  if (player != j.player) {
    j.player = player;
    j.count = j.next = 0;
    j.airborne = false;
  }
  j.frame = ctx->x[19];
  // Taken and reset with each measured step, so a scale is divided out only if the air hook ran
  // since the last one.
  const float applied = j.applied;
  j.applied = 1.0f;
  const float length = std::hypot(step[0], step[2]);
  if (!std::isfinite(length)) return 0;
  const float before = j.factor;
  if (!(flags & 8)) {
    j.airborne = false;
    j.factor = 1.0f;
    j.ground[j.next] = length;
    j.next = (j.next + 1) % kGroundSteps;
    j.count = std::min(j.count + 1, kGroundSteps);
  } else if (!j.airborne) {
    j.airborne = true;
    float sum = 0;
    for (int i = 0; i < j.count; ++i) sum += j.ground[i];
    // With no ground steps recorded the take-off is 0, no air step is below it, and the factor
    // stays 1.
    j.take_off = j.count ? sum / static_cast<float>(j.count) : 0.0f;
    j.count = j.next = 0;
    j.factor = 1.0f;
  } else {
    // Dividing by the last scale recovers the game's own air step and keeps the boost from feeding
    // on itself. With take-off 10, air step 8 and strength 1 the factor is 1.25; the next length
    // is 10, 10 / 1.25 is 8 again, and the factor holds. Steps of 0.05 or less are left alone,
    // since the quotient would explode.
    const float air = length / applied;
    if (air > 0.05f && air < j.take_off)
      j.factor = std::min(1.0f + (j.take_off / air - 1.0f) * j.strength, 2.0f);
    else
      j.factor = 1.0f;
    if (j.factor > 1.0f && before <= 1.0f && log_budget(&j.lines, 12))
      logf(LogLevel::info, kJumpTag, "jump momentum: take-off at %.2f a frame, air step %.2f: x%.2f", j.take_off, air,
           j.factor);
  }
  return 0;
}

int hook_air_add(Ctx* ctx, uint64_t, void*) {
  JumpState& j = J();
  if (!j.airborne || !(j.factor > 1.0f) || ctx->x[0] != j.frame + kAirVector || !mem::is_mapped(ctx->x[1], 12))
    return 0;
  float v[3];
  peek(ctx->x[1], &v);
  // Only the horizontal parts grow; the vertical part in v[1] keeps the jump's height and timing.
  v[0] *= j.factor;
  v[2] *= j.factor;
  poke(ctx->x[1], v);
  j.applied = j.factor;
  return 0;
}

}  // namespace

void jump_install(uint64_t base) {
  if (!setting(keys::kBrvJumpMomentum)) return;
  JumpState& j = J();
  // The ground-step list is the hooks' own: placed twice it would count every step twice.
  std::call_once(j.installed, [&j, base] {
    j.base = base;
    j.strength = static_cast<float>(setting(keys::kBrvJumpMomentumStrength));
    if (!std::isfinite(j.strength)) j.strength = 1.0f;
    hook_add_entry(base + kSiteSetStep, hook_set_step, nullptr);
    hook_add_entry(base + kSiteAirAdd, hook_air_add, nullptr);
    logf(LogLevel::info, kJumpTag, "jump momentum: on, strength %.2f (hooks main+0x%llx, main+0x%llx)", j.strength,
         ull(kSiteSetStep), ull(kSiteAirAdd));
  });
}

namespace detail {
float jump_factor() { return J().factor; }
}  // namespace detail

}  // namespace zolt::games::brv
