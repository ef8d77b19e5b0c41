// The runner's statements on the game state and through the game's probes:
// @run, @mash, @mashuntil, @goto, @warp and the probe calls. The simple
// waits (@area, @world, @pos, @igt) live with the loop in runner.cpp.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/config.h"
#include "core/log.h"
#include "tt/memory.h"
#include "tt/probes.h"
#include "tt/region.h"
#include "tt/runner.h"
#include "tt/tt.h"
#include "tt/keys.h"

namespace zolt::tt::detail {
namespace {

using ull = unsigned long long;

constexpr double kLearnSpeed = 30;  // slower motion tells nothing of the camera
// Share of each new heading estimate taken in by go_to. A larger value follows camera turns faster
// but lets one odd velocity swing the stick more.
constexpr double kHeadingSmoothing = 0.35;
constexpr uint64_t kMashPressMs = 250;
constexpr int64_t kMashDefaultTimeoutMs = 600000;
// Idle reports needed in a row, one for each call of warp, so a short lull between two loads does
// not open the gate.
constexpr int kIdleReportsToOpen = 10;

// Truncated toward zero; beyond an int's range the nearest end, not the
// undefined (on x86 negative) plain conversion.
int32_t as_int(double v) {
  // NaN fails both range tests below, so it has to be caught before the cast.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}
constexpr uint64_t kGateLogMs = 100;

// Brings an angle into -pi..pi by whole turns, so 4.0 becomes about -2.283. The callers pass sums
// of a few angles, which takes a turn or two at most.
double wrap(double a) {
  constexpr double kPi = std::numbers::pi;
  while (a > kPi) a -= 2 * kPi;
  while (a < -kPi) a += 2 * kPi;
  return a;
}

// -1 when goto_mirror is set, else 1; read once per process.
double goto_mirror() {
  static const double mirror = setting(keys::kTestGotoMirror) ? -1.0 : 1.0;
  return mirror;
}

std::string id_name(const std::string& text, const uint8_t id[16]) { return text.empty() ? tt_guid_to_text(id) : text; }

}  // namespace

// Counts play time from the first igt seen in this step, with -1 for none seen yet. For 5 s with a
// first reading of 100.0 the step holds at 105.0; should the clock fall to 98.0 meanwhile, it
// holds at 103.0. Frames without a valid state or clock leave the start alone and count only
// towards the timeout.
Runner::Outcome Runner::run_for(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid) {
  if (first) run_start_igt = -1;
  bool holds = false;
  if (valid && state.has_igt) {
    // A clock that went back starts the count again from the lower value.
    if (run_start_igt < 0 || run_start_igt > state.igt) run_start_igt = state.igt;
    holds = step.x <= state.igt - run_start_igt;
  }
  const std::string what = strf("%.1f s of play time", step.x);
  // A hard step, or a soft one that holds, ends by the common rule in wait_rule. Only a soft step
  // still short of its time goes on below, where expiry is a warning and not a failure.
  if (!step.soft || holds) return wait_rule(step, frame_no, holds, what);
  if (!expired(step, frame_no)) return Outcome::wait;
  logf(LogLevel::warning, "script", "SOFT-TIMEOUT line %d: no %s within %lld frames, going on", step.line, what.c_str(),
       static_cast<long long>(timeout_of(step)));
  return Outcome::advance;
}

// Works on wall-clock milliseconds, not frames, its timeout included. step_counter serves as the
// flag for buttons being down: 0 is up, 1 is down. Each way out clears pressed_buttons so that
// nothing stays held into the next step.
Runner::Outcome Runner::mash(const Step& step, bool first, const GameState& state, bool valid) {
  const uint64_t now = now_ms();
  if (first) {
    step_start_ms = mash_next_ms = now;
    step_counter = 0;
  }
  const bool area = step.arg == "area";
  // Tested before the timeout, so an arrival seen on the very call that would expire still counts
  // as success.
  if (valid && state.has_region && std::memcmp(area ? state.area : state.world, step.id, 16) == 0) {
    pressed_buttons = 0;
    return Outcome::advance;
  }
  // A negative timeout means none was given and takes the default of ten minutes; 0 turns the
  // timeout off, since the test below asks for at least 1.
  const int64_t timeout = step.timeout < 0 ? kMashDefaultTimeoutMs : step.timeout;
  if (timeout >= 1 && now - step_start_ms >= static_cast<uint64_t>(timeout)) {
    pressed_buttons = 0;
    return fail_with(step, "timeout waiting for " + step.arg + " " + id_name(step.id_text, step.id));
  }
  if (step_counter < 1 && now >= mash_next_ms) {
    pressed_buttons = step.buttons;
    step_counter = 1;
    mash_release_ms = now + kMashPressMs;
    // The period runs from press to press. With 400 the buttons go down at 0, up from 250 and down
    // again from 400. With 100 the release at 250 still comes first and the next call presses
    // again. A negative period counts as 0, because casting a negative double to unsigned is
    // undefined.
    mash_next_ms = now + (step.x > 0 ? static_cast<uint64_t>(step.x) : 0);
  } else if (step_counter >= 1 && now >= mash_release_ms) {
    step_counter = 0;
    pressed_buttons = 0;
  }
  return Outcome::wait;
}

Runner::Outcome Runner::mash_until(const Step& step, uint64_t frame_no, const GameState& state, bool valid) {
  std::string text;
  // text is filled for the timeout message below; it stays empty when the state is not valid, as
  // eval_assert is then not called.
  if (valid && eval_assert(step, state, valid, &text)) {
    pressed_buttons = 0;
    return Outcome::advance;
  }
  if (expired(step, frame_no)) {
    pressed_buttons = 0;
    return fail_with(step, "timeout after " + std::to_string(timeout_of(step)) +
                               " frames waiting for the @mashuntil condition (" + text + ")");
  }
  // Down on the first four frames of every n.
  const uint64_t e = frame_no - step_start_frame;
  const uint64_t n = static_cast<uint64_t>(step.count);
  // With n = 10 the buttons are down on frames 0 to 3 and up on 4 to 9, counted from the step's
  // start. The test for 0 avoids a division by zero and gives a single press.
  pressed_buttons = (n == 0 ? e : e % n) <= 3 ? step.buttons : 0;
  return Outcome::wait;
}

// Steers with the left stick towards (x, z), learning the camera's heading
// from the player's motion: the stick's angle s moves the player along
// heading + mirror * s.
Runner::Outcome Runner::go_to(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid) {
  if (first) {
    goto_heading = 0;
    goto_heading_valid = false;
    goto_steer = 0;
  }
  const double mirror = goto_mirror();
  bool holds = false;
  // Without a valid position the sticks keep the values of the last call, so a short gap in the
  // state does not stop the player.
  if (valid && state.has_pos) {
    const double dx = step.x - state.pos[0], dz = step.z - state.pos[2];
    if (std::sqrt(dx * dx + dz * dz) <= step.r) {
      sticks[0] = sticks[1] = 0;
      holds = true;
    } else {
      const double vx = state.vel[0], vz = state.vel[2];
      double h = goto_heading;
      if (std::sqrt(vx * vx + vz * vz) > kLearnSpeed) {
        // Motion angle less the steering that caused it gives the heading. goto_steer must still
        // be last call's angle here; it is replaced only further down.
        h = wrap(std::atan2(vx, vz) - mirror * goto_steer);
        // The first estimate is taken whole, later ones move the heading 35% of the way. Wrapping
        // the difference makes it go the short way round: from 3.0 towards -3.0 the difference is
        // 0.283, not -6, and the result is 3.099.
        if (goto_heading_valid) h = wrap(goto_heading + kHeadingSmoothing * wrap(h - goto_heading));
        goto_heading = h;
        goto_heading_valid = true;
      }
      // An angle of 0 pushes the stick straight along y, and x takes the sine. Until a heading is
      // learned h is 0, so the first push may go the wrong way, but the motion it causes is what
      // teaches the heading.
      const double s = wrap(mirror * (std::atan2(dx, dz) - h));
      goto_steer = s;
      sticks[0] = stick_value(std::sin(s));
      sticks[1] = stick_value(std::cos(s));
    }
  }
  const std::string what = strf("the player at (%.1f, %.1f) within %.1f", step.x, step.z, step.r);
  if (step.soft && !holds) {
    if (!expired(step, frame_no)) return Outcome::wait;
    logf(LogLevel::warning, "script", "SOFT-TIMEOUT line %d: %s not reached within %lld frames (at %.1f, %.1f), going on",
         step.line, what.c_str(), static_cast<long long>(timeout_of(step)), static_cast<double>(state.pos[0]),
         static_cast<double>(state.pos[2]));
    sticks[0] = sticks[1] = 0;
    return Outcome::advance;
  }
  // Lets go of the stick on a hard timeout before wait_rule settles the step.
  if (!holds && expired(step, frame_no)) sticks[0] = sticks[1] = 0;
  return wait_rule(step, frame_no, holds, what);
}

// Runs in phases over many calls: wait at the gate for the loader, issue the warp, then wait for
// the arrival. warp_issued marks the last phase. While the gate is shut the step's own timeout is
// not tested; warp_loader_max_ms limits the wait for a busy loader.
Runner::Outcome Runner::warp(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid,
                             Ctx* ctx) {
  const uint64_t now = now_ms();
  if (first && !warp_issued) {
    warp_gate_open = !warp_wait_loader;
    warp_gate_logged = false;
    warp_idle_count = 0;
    warp_gate_start_ms = now;
  }
  if (warp_issued) {
    // Both ids must match, so the target area under another world does not count as arrival.
    if (valid && state.has_region && std::memcmp(state.area, step.id, 16) == 0 &&
        std::memcmp(state.world, step.id2, 16) == 0) {
      warp_issued = false;
      return Outcome::advance;
    }
    if (expired(step, frame_no)) return fail_with(step, "timeout waiting for the warp target area to become current");
    return Outcome::wait;
  }
  if (!warp_gate_open) {
    uint32_t queued = 0;
    const int32_t loader = loader_state(&queued);
    const uint64_t elapsed = now - warp_gate_start_ms;
    if (loader == 2) {
      // The counter holds the idle reports before this one, so the gate opens on the tenth in a
      // row, when it stands at 9. A busy report sets it back to 0.
      if (warp_idle_count >= kIdleReportsToOpen - 1) {
        warp_gate_open = true;
        if (elapsed >= kGateLogMs)
          logf(LogLevel::info, "tt", "warp gate: the resource loader was idle after %llu ms", static_cast<ull>(elapsed));
      }
      ++warp_idle_count;
    } else if (loader != 0) {
      if (!warp_gate_logged) {
        logf(LogLevel::info, "tt", "warp gate: waiting for the resource loader (%u queued)", queued);
        warp_gate_logged = true;
      }
      warp_idle_count = 0;
      if (elapsed >= warp_loader_max_ms) {
        warp_gate_open = true;
        logf(LogLevel::warning, "tt", "warp gate: the resource loader is still busy after %llu ms (%u queued); warping anyway",
             static_cast<ull>(elapsed), queued);
      }
    } else {
      warp_gate_open = true;  // the game tells nothing of its loader
    }
    if (!warp_gate_open) return Outcome::wait;
  }
  // The qualified name is needed: inside the class, plain warp would find this method and not the
  // free function.
  if (tt::detail::warp(ctx, step.id2, step.id)) {
    warp_issued = true;
    step_start_frame = frame_no;  // the arrival's timeout counts from the warp
    logf(LogLevel::info, "tt", "warp issued: world %s area %s (frame %llu)", tt_guid_to_text(step.id2).c_str(),
         tt_guid_to_text(step.id).c_str(), static_cast<ull>(frame_no));
    return Outcome::wait;
  }
  if (expired(step, frame_no))
    return fail_with(step, "cannot warp: no state manager seen (the game is not in a level, or the hooks are not built in)");
  return Outcome::wait;
}

Runner::Outcome Runner::probe_call(const Step& step, uint64_t frame_no, Ctx* ctx) {
  std::string error;
  // @probe, @rays and @peek: the input file, a blank, the output file.
  const size_t blank = step.arg.find_first_of(" \t");
  // For "a.txt b.txt" in is "a.txt" and out is "b.txt". Without a blank in is the whole argument
  // and out is empty, and the file statements test blank before they use either.
  const std::string in = step.arg.substr(0, blank);
  const size_t out_at = blank == std::string::npos ? std::string::npos : step.arg.find_first_not_of(" \t", blank);
  const std::string out = out_at == std::string::npos ? std::string() : step.arg.substr(out_at);
  switch (step.kind) {
    case StepKind::give:
      if (give_item(as_int(step.x), as_int(step.y))) return Outcome::advance;
      return fail_with(step, "@give: the player state is not readable yet");
    case StepKind::grant: {
      const int32_t amount = as_int(step.x), capacity = as_int(step.y);
      // Unlike @give, which fails at once, @grant and @call are tried again on each call until
      // they succeed or the step expires. A count of -1 stands for all items.
      if (grant(step.count, amount, capacity)) {
        logf(LogLevel::info, "tt", "grant %s: amount %d capacity %d", step.arg.c_str(), amount, capacity);
        return Outcome::advance;
      }
      return expired(step, frame_no) ? fail_with(step, "@grant: the player state is not available") : Outcome::wait;
    }
    case StepKind::call: {
      uint64_t result = 0;
      if (call_guest(ctx, static_cast<uint64_t>(step.count), step.arg, &result, &error)) {
        logf(LogLevel::info, "tt", "call main+0x%llx(%s) = 0x%llx", static_cast<ull>(step.count), step.arg.c_str(),
             static_cast<ull>(result));
        return Outcome::advance;
      }
      return expired(step, frame_no) ? fail_with(step, "@call: " + error) : Outcome::wait;
    }
    case StepKind::objs:
      if (dump_objects(step.arg, out_dir() + "/objs.txt", &error)) return Outcome::advance;
      return fail_with(step, "@objs: " + error);
    case StepKind::watch:
      if (step.arg == "off") {
        watch_stop();
        return Outcome::advance;
      }
      if (watch_start(ctx, static_cast<int32_t>(step.y))) return Outcome::advance;
      return fail_with(step, "@watch: the player is not readable (not in a level, or not called from the game hook)");
    case StepKind::probe:
      if (blank != std::string::npos && probe_positions(ctx, in, out, &error)) return Outcome::advance;
      return fail_with(step, "@probe: " + error);
    case StepKind::rays:
      if (blank != std::string::npos && cast_rays(ctx, in, out, &error)) return Outcome::advance;
      return fail_with(step, "@rays: " + error);
    case StepKind::peek:
      if (blank != std::string::npos && peek_memory(in, out, &error)) return Outcome::advance;
      return fail_with(step, "@peek: " + error);
    case StepKind::poke:
      if (poke_memory(step.arg, &error)) return Outcome::advance;
      return fail_with(step, "@poke: " + error);
    default:
      return Outcome::wait;
  }
}

}  // namespace zolt::tt::detail
