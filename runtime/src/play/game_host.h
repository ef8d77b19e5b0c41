// What play mode hands the game module: the host it calls from game
// threads, and the record the game's frame callback may fill.
#pragma once

#include <cstdint>

#include "play/settings.h"
#include "play/vocab.h"

namespace zolt::play {

class GameHost {
 public:
  virtual ~GameHost() = default;
  // The record in force, read without the lock: the game's main thread only.
  virtual const Settings& settings() = 0;
  virtual bool action_active(Act act, uint64_t now_ns) = 0;
  virtual uint64_t action_activations(Act act) = 0;
  virtual void right_stick(float* x, float* y) = 0;
  virtual bool pad_look(bool with_gyro) = 0;
  virtual bool has_input() = 0;
  // This tick's look input from the mouse.
  virtual void input_tick(double* dx, double* dy) = 0;
  virtual void aim_applied(double dx, double dy) = 0;
  virtual double pitch_limit_deg() = 0;
  virtual bool log_status() = 0;
  virtual void request_quit_prompt() = 0;
  // Input capture, safe from any thread.
  virtual void begin_capture() = 0;
  virtual bool capturing() = 0;
  virtual bool capture_result(InputId* input) = 0;
  virtual void cancel_capture() = 0;
  virtual bool reserved_key(const InputId& input) = 0;
};

struct GameFrame {
  float look_scale = 1.0f;
  bool set_hint = false;
  int32_t set_slot = -1;
  uint32_t set_mask = 0;
  uint8_t context = 1;  // the input context while in game: play
};

}  // namespace zolt::play
