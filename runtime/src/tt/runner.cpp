// The runner's per-frame loop, its wait rule and verdicts, the pad, and
// the statements that do not depend on the game state.
#include "tt/runner.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "core/profiler.h"
#include "tt/probes.h"
#include "tt/region.h"
#include "tt/tt.h"
#include "win/error.h"
#include "tt/keys.h"

namespace zolt::tt::detail {
namespace {

// The mask by which a release statement means every button at once.
constexpr uint64_t kAllButtons = ~0ull;
// Bounds the passes within one harness frame, so a script whose statements never wait cannot hang
// the game.
constexpr int kGuardPasses = 100000;

uint64_t host_ms() { return GetTickCount64(); }

std::atomic<uint64_t (*)()> g_ms_clock{host_ms};

using ull = unsigned long long;

// There is no tolerance: a float field widened to double equals a script number only if that
// number is exact as a float, as 0.5 is and 0.1 is not. A NaN satisfies only ne.
bool compare(double have, AssertOp op, double want) {
  switch (op) {
    case AssertOp::eq: return have == want;
    case AssertOp::ne: return have != want;
    case AssertOp::lt: return have < want;
    case AssertOp::le: return have <= want;
    case AssertOp::gt: return have > want;
    case AssertOp::ge: return have >= want;
  }
  return false;
}

// Searching backwards from position 0 tests just the start of the text and does not scan the rest.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void set_ms_clock(uint64_t (*clock)()) { g_ms_clock.store(clock ? clock : host_ms); }
uint64_t now_ms() { return g_ms_clock.load()(); }

// Scaling by 32767 on both sides keeps the range symmetric, so -32768 is never produced: 0.5 gives
// 16384 and -0.5 gives -16384. Clamping comes first because a larger product would not fit the
// 16-bit result.
int16_t stick_value(double v) {
  if (v < -1) return -32767;
  if (v > 1) return 32767;
  return static_cast<int16_t>(std::round(v * 32767.0));
}

// The timed stick's values can stay, since pad reads them only while timed_stick is set.
void Runner::clear_inputs() {
  held_buttons = pressed_buttons = 0;
  for (int16_t& s : sticks) s = 0;
  timed_stick = false;
}

// The state is reset and the settings are read before parsing, because the parser fills this same
// object. A false return leaves the runner reset, not holding the previous script.
bool Runner::load(const std::string& path, const RegionTable* table, std::string* error) {
  steps.clear();
  source.clear();
  step_index = 0;
  step_counter = 0;
  step_started = finished = warp_issued = false;
  mouse_dx = mouse_dy = 0;
  fail_line = 0;
  default_timeout = 3600;
  clear_inputs();
  run_start_igt = -1;
  uses_keys = false;
  regions = table;
  live_path = setting(keys::kTestLive);
  warp_wait_loader = setting(keys::kTestWarpWaitLoader);
  const int64_t max_ms = setting(keys::kTestWarpLoaderMaxMs);
  // A negative setting becomes 0 before the cast; otherwise -1 would turn into a practically
  // endless limit.
  warp_loader_max_ms = max_ms < 0 ? 0 : static_cast<uint64_t>(max_ms);
  warp_gate_open = false;
  warp_idle_count = 0;
  warp_gate_start_ms = 0;
  live_bytes = 0;
  live_lines = 0;
  live_refused = false;
  const bool ok = parse_script_file(path, regions, *this, error);
  for (const Step& s : steps) {
    // Noted for the whole script up front, so it is known before the first step runs whether keys
    // are used.
    uses_keys |= s.kind == StepKind::key || s.kind == StepKind::keydown || s.kind == StepKind::keyup;
  }
  return ok;
}

PadFrame Runner::pad() const {
  PadFrame p;
  p.buttons = held_buttons | pressed_buttons;
  p.lx = sticks[0];
  p.ly = sticks[1];
  p.rx = sticks[2];
  p.ry = sticks[3];
  // The timed stick only overlays the result. The lasting value in sticks is not changed, so it
  // takes effect again as soon as the timed statement ends.
  if (timed_stick) {
    (timed_stick_right ? p.rx : p.lx) = timed_stick_x;
    (timed_stick_right ? p.ry : p.ly) = timed_stick_y;
  }
  p.mouse_dx = mouse_dx;
  p.mouse_dy = mouse_dy;
  return p;
}

// The finished flag is set before end_run, and frame does nothing once it is set, so no later
// statement can run or report a second verdict.
void Runner::fail(const Step& step, const std::string& message) {
  fail_line = step.line;
  finished = true;
  end_run(1, "fail", source + ":" + std::to_string(step.line) + ": " + message + "  [" + step.text + "]");
}

Runner::Outcome Runner::fail_with(const Step& step, const std::string& message) {
  fail(step, message);
  return Outcome::ended;
}

// A negative step timeout means that the script gave none. 0 is kept as it is, and expired reads
// it as no limit.
int64_t Runner::timeout_of(const Step& step) const { return step.timeout < 0 ? default_timeout : step.timeout; }

// Counts from the frame in which the step first ran: with a timeout of 60 and a start at frame
// 100, the step expires at frame 160. The unsigned difference relies on frame numbers that do not
// go back.
bool Runner::expired(const Step& step, uint64_t frame_no) const {
  const int64_t t = timeout_of(step);
  return t >= 1 && frame_no - step_start_frame >= static_cast<uint64_t>(t);
}

// The condition is tested before the timeout, so a step whose condition becomes true in the very
// frame it would expire still passes.
Runner::Outcome Runner::wait_rule(const Step& step, uint64_t frame_no, bool holds, const std::string& what) {
  if (holds) return Outcome::advance;
  if (!expired(step, frame_no)) return Outcome::wait;
  return fail_with(step, "timeout after " + std::to_string(timeout_of(step)) + " frames waiting for " + what);
}

// An unreadable value makes the assertion false whatever the operator, so even ne fails when there
// is no game state.
bool Runner::eval_assert(const Step& step, const GameState& g, bool valid, std::string* out) const {
  const AssertField field = step.cond_field;
  if (field == AssertField::area || field == AssertField::world) {
    if (!valid || !g.has_region) {
      *out = "the id is not readable (no game state)";
      return false;
    }
    const uint8_t* have = field == AssertField::area ? g.area : g.world;
    *out = "have " + tt_guid_hex(have) + ", want " + tt_guid_hex(step.id);
    const bool same = std::memcmp(have, step.id, 16) == 0;
    // Ids have no order, so every operator other than eq is taken as "differs".
    return step.cond_op == AssertOp::eq ? same : !same;
  }
  double value = 0;
  bool readable = valid;
  switch (field) {
    case AssertField::frame: {
      const uint64_t frames = main_frame_count();
      // The count less one is the zero-based number of the latest frame; the test for 0 prevents
      // an unsigned wrap. No game state is needed, hence readable is set to true.
      value = static_cast<double>(frames ? frames - 1 : 0);
      readable = true;
      break;
    }
    case AssertField::igt:
      readable = valid && g.has_igt;
      value = g.igt;
      break;
    case AssertField::health:
      readable = valid && g.has_hp;
      value = g.hp;
      break;
    case AssertField::px:
    case AssertField::py:
    case AssertField::pz:
      readable = valid && g.has_pos;
      // The index is the distance from px in the enum, so px, py and pz must stay consecutive
      // there; the velocity case below needs the same of vx, vy and vz.
      value = g.pos[static_cast<int>(field) - static_cast<int>(AssertField::px)];
      break;
    case AssertField::vx:
    case AssertField::vy:
    case AssertField::vz:
      readable = valid && g.has_pos;
      value = g.vel[static_cast<int>(field) - static_cast<int>(AssertField::vx)];
      break;
    // Speed is the length of the full velocity vector, vertical part included: (3, 0, 4) gives 5.
    case AssertField::speed: {
      readable = valid && g.has_pos;
      const double x = g.vel[0], y = g.vel[1], z = g.vel[2];
      value = std::sqrt(x * x + y * y + z * z);
      break;
    }
    case AssertField::state:
      readable = valid && g.has_pos;
      value = g.state;
      break;
    case AssertField::tod:
      readable = valid && g.has_tod;
      value = g.tod;
      break;
    case AssertField::prog:
      readable = valid && g.has_prog;
      value = g.prog;
      break;
    default:
      readable = false;
  }
  if (!readable) {
    *out = "the value is not readable (no game state)";
    return false;
  }
  *out = strf("have %.6g, want %.6g", value, step.x);
  // The comparison uses the full values while the text shows six significant digits, so two
  // numbers that print alike can still differ.
  return compare(value, step.cond_op, step.x);
}

// Call once per harness frame and read pad afterwards. Steps run one after another until one
// waits, and a waiting step is executed again next frame with first false.
void Runner::frame(uint64_t frame_no, const GameState& state, bool valid, Ctx* ctx) {
  if (finished) return;
  watch_flush(frame_no);
  // Mouse movement is a per-frame amount, so it is dropped here and the mouse statement must set
  // it anew in every frame it covers.
  mouse_dx = mouse_dy = 0;
  if (!live_path.empty()) live_files();
  for (int passes = 0;;) {
    // Tested on each pass, because the live handling before the loop or within it may have ended
    // the run.
    if (finished) return;
    if (step_index == steps.size()) {
      if (live_path.empty()) {
        finished = true;
        end_run(0, "pass", "script finished");
        return;
      }
      // A true result goes round the loop again, so steps added by the poll start in this same
      // frame.
      if (!poll_live(frame_no, state, valid)) return;
    } else {
      const bool first = !step_started;
      if (first) {
        step_started = true;
        step_start_frame = frame_no;
      }
      const Outcome outcome = execute(steps[step_index], first, frame_no, state, valid, ctx);
      // Waiting and ended both leave the step in place; only advance moves on, and the next step
      // then starts in the same frame.
      if (outcome != Outcome::advance) return;
      ++step_index;
      step_started = false;
      // Cleared for the next step, since some statements keep a count or a phase in it and must
      // not inherit this one's.
      step_counter = 0;
    }
    if (++passes >= kGuardPasses) {
      logf(LogLevel::error, "tt", "script runner: more than 100000 steps without consuming a frame (a loop of non-blocking steps?)");
      finished = true;
      end_run(6, "error", "runner guard tripped");
      return;
    }
  }
}

Runner::Outcome Runner::execute(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid,
                                Ctx* ctx) {
  // A timed statement counts its frames down, waiting while any are left.
  const auto count_down = [this] {
    if (step_counter <= 0) return false;
    --step_counter;
    return true;
  };
  switch (step.kind) {
    case StepKind::wait:
      if (first) step_counter = step.count;
      return count_down() ? Outcome::wait : Outcome::advance;
    case StepKind::press:
      if (first) {
        // Replaces the pressed set and leaves held_buttons alone, so a button held by an earlier
        // statement stays down when the press ends. A negative count means the default of 4
        // frames.
        pressed_buttons = step.buttons;
        step_counter = step.count < 0 ? 4 : step.count;
      }
      if (count_down()) return Outcome::wait;
      pressed_buttons = 0;
      return Outcome::advance;
    case StepKind::hold:
      // Adds to what is already held and lasts across steps until a release names the button.
      held_buttons |= step.buttons;
      return Outcome::advance;
    case StepKind::release:
      if (step.buttons == kAllButtons) {
        held_buttons = pressed_buttons = 0;
      } else {
        held_buttons &= ~step.buttons;
        pressed_buttons &= ~step.buttons;
      }
      return Outcome::advance;
    case StepKind::stick: {
      const int16_t x = stick_value(step.x), y = stick_value(step.y);
      // Without a frame count the position lasts until another stick statement changes it. Side 0
      // maps to slots 0 and 1, side 1 to slots 2 and 3.
      if (step.count < 1) {
        sticks[2 * step.side] = x;
        sticks[2 * step.side + 1] = y;
        return Outcome::advance;
      }
      if (first) {
        timed_stick = true;
        timed_stick_right = step.side;
        timed_stick_x = x;
        timed_stick_y = y;
        // The first frame returns wait without going through count_down, so it is taken off here:
        // a count of 3 leaves 2 and the stick is applied for exactly three frames.
        step_counter = step.count - 1;
        return Outcome::wait;
      }
      if (count_down()) return Outcome::wait;
      timed_stick = false;
      return Outcome::advance;
    }
    case StepKind::mouse:
      if (first) step_counter = step.count < 0 ? 1 : step.count;
      // The count is tested before the movement is set, so the frame that moves on to the next
      // step carries none from this one.
      if (!count_down()) return Outcome::advance;
      mouse_dx = static_cast<float>(step.x);
      mouse_dy = static_cast<float>(step.y);
      return Outcome::wait;
    case StepKind::key:
      if (first) {
        // The key goes down once, here, and comes up once after the count; the frames between send
        // no event.
        if (!key_event(step.arg, true)) return fail_with(step, "unknown input '" + step.arg + "'");
        step_counter = step.count < 0 ? 4 : step.count;
      }
      if (count_down()) return Outcome::wait;
      if (!key_event(step.arg, false)) return fail_with(step, "unknown input '" + step.arg + "'");
      return Outcome::advance;
    case StepKind::keydown:
    case StepKind::keyup:
      if (!key_event(step.arg, step.kind == StepKind::keydown)) return fail_with(step, "unknown input '" + step.arg + "'");
      return Outcome::advance;
    case StepKind::frame:
      // A frame number that has already passed holds at once, so the step does not wait.
      return wait_rule(step, frame_no, frame_no >= static_cast<uint64_t>(step.count), "the frame");
    case StepKind::sleep:
      // Sleep measures the millisecond clock, not frames, and does not use the wait rule, so no
      // step timeout applies to it.
      if (first) step_start_ms = now_ms();
      return step.x <= static_cast<double>(now_ms() - step_start_ms) ? Outcome::advance : Outcome::wait;
    case StepKind::rate:
      set_clock_rate(step.x);
      return Outcome::advance;
    case StepKind::timeout:
      // Affects later steps that carry no timeout of their own; a value below 1 lets them wait
      // without limit.
      default_timeout = step.count;
      return Outcome::advance;
    case StepKind::log:
      logf(LogLevel::info, "script", "%s", step.arg.c_str());
      if (ft::on() && starts_with(step.arg, "SCENE ")) ft::mark(step.arg.c_str(), 0);
      // The offset 12 is the length of the prefix, so "SCENE start lake" sets the label "lake";
      // the matching end line clears it.
      if (starts_with(step.arg, "SCENE start ")) prof_sampler_label(step.arg.c_str() + 12);
      if (starts_with(step.arg, "SCENE end ")) prof_sampler_label("");
      return Outcome::advance;
    case StepKind::hash:
      // An unnamed checkpoint takes its step index, so two unnamed ones in a script get different
      // names: step 7 gives hash7.
      add_checkpoint(step.arg.empty() ? "hash" + std::to_string(step_index) : step.arg);
      return Outcome::advance;
    case StepKind::shot: {
      std::string error;
      // A failed shot stops the run only where shots are required; otherwise the script goes on
      // and its frame is still recorded for the wait in @pass.
      if (!take_shot(step.arg, &error) && require_shots()) return fail_with(step, "@shot " + step.arg + ": " + error);
      last_shot_frame = frame_no;
      return Outcome::advance;
    }
    case StepKind::assert_: {
      std::string out;
      if (eval_assert(step, state, valid, &out)) return Outcome::advance;
      return fail_with(step, "assertion failed: " + out);
    }
    case StepKind::pass:
      // A screenshot gets three frames to be written.
      if (last_shot_frame != 0 && frame_no - last_shot_frame < 3) return Outcome::wait;
      // Ends the run at once, even with steps still to come.
      finished = true;
      end_run(0, "pass", "@pass at " + source + ":" + std::to_string(step.line));
      return Outcome::ended;
    case StepKind::fail:
      return fail_with(step, step.arg.empty() ? "@fail" : step.arg);
    case StepKind::area:
    case StepKind::world: {
      const bool area = step.kind == StepKind::area;
      // The flags are tested before the bytes, so a zeroed state cannot match by accident.
      const bool holds = valid && state.has_region && std::memcmp(area ? state.area : state.world, step.id, 16) == 0;
      // The id as the script gave it is preferred for the timeout message, with the GUID text as
      // the fallback.
      const std::string name = step.id_text.empty() ? tt_guid_to_text(step.id) : step.id_text;
      return wait_rule(step, frame_no, holds, (area ? "area " : "world ") + name);
    }
    case StepKind::pos: {
      const double dx = state.pos[0] - step.x, dy = state.pos[1] - step.y, dz = state.pos[2] - step.z;
      // Straight-line distance in all three axes, with the edge included: a target 5 away holds
      // for a radius of 5.
      const bool holds = valid && state.has_pos && std::sqrt(dx * dx + dy * dy + dz * dz) <= step.r;
      return wait_rule(step, frame_no, holds,
                       strf("position (%.2f, %.2f, %.2f) within %.2f", step.x, step.y, step.z, step.r));
    }
    case StepKind::igt:
      // Holds at or after the given time, so a clock that steps past the exact value still
      // satisfies it.
      return wait_rule(step, frame_no, valid && state.has_igt && step.x <= state.igt, "the in-game time");
    case StepKind::run:
      return run_for(step, first, frame_no, state, valid);
    case StepKind::mash:
      return mash(step, first, state, valid);
    case StepKind::mashuntil:
      return mash_until(step, frame_no, state, valid);
    case StepKind::goto_:
      return go_to(step, first, frame_no, state, valid);
    case StepKind::warp:
      return warp(step, first, frame_no, state, valid, ctx);
    case StepKind::give:
    case StepKind::grant:
    case StepKind::call:
    case StepKind::objs:
    case StepKind::watch:
    case StepKind::probe:
    case StepKind::rays:
    case StepKind::peek:
    case StepKind::poke:
      return probe_call(step, frame_no, ctx);
  }
  // The parser makes no other kind: such a step waits for ever.
  return Outcome::wait;
}

}  // namespace zolt::tt::detail
