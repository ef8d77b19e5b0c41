// The frame's pad poll: every host gamepad mapped and merged, the quit and
// overlay combinations, rumble from the game's vibration, and the result
// stored for the play input source.
#include <algorithm>

#include "core/log.h"
#include "play/menu_pointer.h"
#include "play/state.h"

namespace zolt::play {
namespace {

constexpr const char* kPadPollTag = "play";
// Both in step with kRumbleMs: a steady vibration is sent again after 100 ms while each send asks
// for 250 ms, so the motors run on without a gap and stop by themselves soon after the polls do.
constexpr uint64_t kRumbleRefreshNs = 100'000'000;
constexpr uint32_t kRumbleMs = 250;

// The squared length, enough to compare two sticks without a root.
int64_t length2(hid::StickValue s) { return int64_t{s.x} * s.x + int64_t{s.y} * s.y; }

struct PadPoll {
  uint32_t quit = 0;
  uint32_t overlay = 0;
  PadSettings pad;
};

// Copied under the lock in one go, so a whole poll works from one set of settings and no device
// call is made with the lock held.
PadPoll poll_settings(State& g) {
  std::lock_guard<std::mutex> hold(g.lock);
  const Settings& s = g.settings;
  return {s.quit_pad, s.overlay_pad, s.pad};
}

}  // namespace

// Keeps the latest amplitudes of pad 0's two devices for the next poll_pads. The atomics are
// relaxed, so a poll may pair a new low band with an old high one until the poll after.
void vib_sink(uint32_t pad, int32_t device, const hid::VibrationValue& value, void*) {
  if (pad != 0 || device < 0 || device > 1) return;
  State& g = G();
  g.amp[device][0].store(value.amplitude_low, std::memory_order_relaxed);
  g.amp[device][1].store(value.amplitude_high, std::memory_order_relaxed);
}

void poll_pads(uint64_t now) {
  State& g = G();
  if (!g.source || !g.engine) return;
  input::GamepadInfo list[8];
  const size_t count = input::gamepad_list(list, 8);
  PadPoll ps = poll_settings(g);

  // The stronger of the two devices in each band, as every host pad gets the same pair.
  const float low = std::max(g.amp[0][0].load(std::memory_order_relaxed), g.amp[1][0].load(std::memory_order_relaxed));
  const float high = std::max(g.amp[0][1].load(std::memory_order_relaxed), g.amp[1][1].load(std::memory_order_relaxed));
  uint16_t target_low = 0, target_high = 0;
  map_rumble(low, high, ps.pad, &target_low, &target_high);
  const bool changed = target_low != g.rumble_low || target_high != g.rumble_high;
  const bool silent = target_low == 0 && target_high == 0;
  // Silence is sent once, on the change; only a running vibration needs renewing.
  const bool send = changed || (!silent && now - g.rumble_at > kRumbleRefreshNs);

  // On a clash the quit combination wins. warned_combo limits the warning to once for each
  // clashing combination in a row, not once a frame.
  if (ps.overlay != 0 && ps.overlay == ps.quit) {
    if (g.warned_combo != ps.overlay) {
      g.warned_combo = ps.overlay;
      logf(LogLevel::warning, kPadPollTag, "[overlay] pad is the same combination as [quit] pad (%s): ignored, pick another",
           pad_combo_text(ps.overlay).c_str());
    }
    ps.overlay = 0;
  }

  const Ctx ctx = g.engine->context();
  const bool look = ctx == Ctx::play || ctx == Ctx::alt || ctx == Ctx::inspect;
  PadState merged;
  bool quit_held = false, overlay_held = false, sensors = false;
  for (size_t i = 0; i < count; ++i) {
    platform::GamepadRaw raw;
    if (!platform::gamepad_poll(list[i].id, &raw)) continue;
    const uint32_t held = pad_src_held(raw, ps.pad);
    // The whole combination must be down on one pad. Without the zero test an unset combination
    // would count as held.
    if (ps.quit && (held & ps.quit) == ps.quit) quit_held = true;
    if (ps.overlay && (held & ps.overlay) == ps.overlay) overlay_held = true;
    hid::NpadInput mapped;
    map_pad(raw, ps.pad, &mapped);
    // 400'000'000 is 20000 squared, about 61% of full deflection, so a drifting stick doesn't take
    // over as the last device used.
    if (mapped.buttons || length2(mapped.left_stick) > 400'000'000 || length2(mapped.right_stick) > 400'000'000) {
      g.last_device = 2;
      g.last_pad_kind = list[i].kind;
      mm::pointer().on_other_input();
    }
    if (look) mapped.right_stick = adjust_look_stick(mapped.right_stick, ps.pad);
    merged.buttons |= mapped.buttons;
    // The longer deflection wins and a tie keeps the earlier pad; sticks aren't summed.
    if (length2(mapped.left_stick) > length2(merged.left)) merged.left = mapped.left_stick;
    if (length2(mapped.right_stick) > length2(merged.right)) merged.right = mapped.right_stick;
    float accel[3], gyro[3];
    // Motion comes from the first pad that delivers it, never a mix of two.
    if (!sensors && platform::gamepad_sensors(list[i].id, accel, gyro)) {
      map_sensors(accel, gyro, ps.pad, &merged.six_axis);
      sensors = true;
    }
    if (send) platform::gamepad_rumble(list[i].id, target_low, target_high, kRumbleMs);
  }
  if ((count > 0 && send) || (count == 0 && changed)) {
    g.rumble_low = target_low;
    g.rumble_high = target_high;
    g.rumble_at = now;
  }

  if (g.overlay) {
    // Acts on the press alone: the flags from the previous poll keep a held combination from
    // firing again.
    if (quit_held && !g.quit_combo_held) g.overlay->open_quit_prompt();
    if (overlay_held && !g.overlay_combo_held && !g.overlay->quit_prompt_open() && !g.overlay->keyboard_open())
      g.overlay->toggle();
    // Cleared before the keyboard sees them, so the combination's own buttons reach neither it nor
    // the game.
    if (overlay_held) merged.buttons = 0;
    g.overlay->set_keyboard_abxy(ps.pad.label_abxy);
    merged.buttons &= ~g.overlay->set_keyboard_pad(merged.buttons, merged.left.x, merged.left.y);
    if (g.overlay->blocks_game()) {
      merged.buttons = 0;
      merged.left = merged.right = {};
    }
  }
  g.quit_combo_held = quit_held;
  g.overlay_combo_held = overlay_held;
  // Stored with no pad attached too, as an empty state, so unplugging a pad releases whatever it
  // held.
  g.source->store(merged);
}

}  // namespace zolt::play
