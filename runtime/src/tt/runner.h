// The script runner: executes a parsed test script against the running
// game, one harness frame at a time. Each frame runs statements until one
// has to wait for a later frame; the pad it leaves is the frame's input.
// Every end of the run (fail, pass, the loop guard) goes through end_run.
#pragma once

#include <cstdint>
#include <string>

#include "tt/input_trace.h"
#include "tt/script.h"

struct Ctx;

namespace zolt::tt {

struct GameState;
class RegionTable;

namespace detail {

class Runner : public Script {
 public:
  uint64_t step_index = 0;  // the step count once every step is done
  bool step_started = false;
  bool finished = false;
  bool warp_issued = false;
  bool uses_keys = false;
  uint64_t last_shot_frame = 0;  // 0 = none
  int64_t step_counter = 0;  // frames left of a timed statement; the @mash press phase
  uint64_t step_start_frame = 0;
  uint64_t step_start_ms = 0;
  uint64_t mash_next_ms = 0;
  uint64_t mash_release_ms = 0;
  int64_t default_timeout = 3600;
  uint64_t held_buttons = 0;
  uint64_t pressed_buttons = 0;
  int16_t sticks[4] = {};  // lx, ly, rx, ry
  bool timed_stick = false;
  int16_t timed_stick_x = 0;
  int16_t timed_stick_y = 0;
  int32_t timed_stick_right = 0;
  float mouse_dx = 0;
  float mouse_dy = 0;
  double goto_heading = 0;
  bool goto_heading_valid = false;
  double goto_steer = 0;
  int32_t fail_line = 0;
  double run_start_igt = -1;
  bool warp_wait_loader = true;
  bool warp_gate_open = false;
  bool warp_gate_logged = false;
  int32_t warp_idle_count = 0;
  uint64_t warp_loader_max_ms = 30000;
  uint64_t warp_gate_start_ms = 0;
  std::string live_path;
  const RegionTable* regions = nullptr;
  uint64_t live_bytes = 0;
  int32_t live_lines = 0;
  bool live_refused = false;  // the refusal is logged once

  // Resets the runner, reads its [test] keys and parses the script file.
  bool load(const std::string& path, const RegionTable* regions, std::string* error);
  void frame(uint64_t frame_no, const GameState& state, bool valid, Ctx* ctx);
  // held | pressed buttons, the sticks with a timed stick over its side, the mouse.
  PadFrame pad() const;
  // Ends the run with "fail": "<source>:<line>: <message>  [<text>]".
  void fail(const Step& step, const std::string& message);
  // Whether the step's condition holds; `out` tells what was compared.
  bool eval_assert(const Step& step, const GameState& state, bool valid, std::string* out) const;

 private:
  enum class Outcome { advance, wait, ended };

  // Lets go of every button and stick, so nothing stays held past a reset
  // or an aborted live run.
  void clear_inputs();

  Outcome execute(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid, Ctx* ctx);
  Outcome wait_rule(const Step& step, uint64_t frame_no, bool holds, const std::string& what);
  int64_t timeout_of(const Step& step) const;
  bool expired(const Step& step, uint64_t frame_no) const;
  Outcome fail_with(const Step& step, const std::string& message);

  // The statements on the game state and the game's probes.
  Outcome run_for(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid);
  Outcome mash(const Step& step, bool first, const GameState& state, bool valid);
  Outcome mash_until(const Step& step, uint64_t frame_no, const GameState& state, bool valid);
  Outcome go_to(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid);
  Outcome warp(const Step& step, bool first, uint64_t frame_no, const GameState& state, bool valid, Ctx* ctx);
  Outcome probe_call(const Step& step, uint64_t frame_no, Ctx* ctx);

  // Live mode: the abort and shot files at the start of a frame, and the
  // wait for new lines once every step is done.
  void live_files();
  bool poll_live(uint64_t frame_no, const GameState& state, bool valid);
  bool write_live_status(uint64_t frame_no, const GameState& state, bool valid, const std::string& note);
  // Whether the live file and its folder may be used; logs a refusal once.
  bool live_trusted();
  // The complete new lines of the live file, or nothing.
  std::string read_live_chunk();
};

// The status line of a live poll: one JSON object and a line feed.
std::string live_status_line(uint64_t frame_no, const GameState& state, bool valid, int32_t lines,
                             const std::string& note);

// The millisecond tick of @sleep, @mash and the warp gate: GetTickCount64
// unless a test sets another (null restores it).
void set_ms_clock(uint64_t (*clock)());
uint64_t now_ms();

// A stick fraction as a stick value: clamped to -1..1, times 32767,
// rounded half away from zero.
int16_t stick_value(double v);

}  // namespace detail
}  // namespace zolt::tt
