// The self-test script of [play] selftest: steps that resize the window,
// switch its mode, press keys, change settings, measure the frame rate and
// check results, one step per frame; PASS ends the process with 0, a
// failed check with 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt {
class FrameLimiter;
namespace gfx {
class Renderer;
}
}  // namespace zolt

namespace zolt::play {

class SelfTestHost;

class SelfTest {
 public:
  struct Step {
    std::string verb;
    std::string a;
    std::string b;
  };

  // Replaces the steps; false with "unknown selftest step '...'" at the
  // first unknown verb (the steps before it stay).
  bool parse(const std::string& text, std::string* error);
  bool has_steps_left() const { return next < steps.size(); }
  // One frame of the script; any pointer may be null.
  void tick(gfx::Renderer* renderer, FrameLimiter* limiter, SelfTestHost* host);

  [[noreturn]] static void fail(const std::string& message);
  [[noreturn]] static void finish(int code, const std::string& text);
  // A synthetic SDL key event, delivered like a real key.
  static void push_key(int scancode, bool down, uint16_t modifiers);

  std::vector<Step> steps;
  size_t next = 0;
  int32_t wait = 0;
  bool measuring = false;
  uint64_t measure_start = 0;
  uint64_t frames_at_start = 0;
  uint64_t measure_length = 0;
  double measured_fps = 0;
};

namespace detail {
// What counts as the renderer's presented frames; null: its own stats.
void set_presented_counter(uint64_t (*count)(gfx::Renderer* renderer));
uint64_t presented_frames(gfx::Renderer* renderer);
}  // namespace detail

}  // namespace zolt::play
