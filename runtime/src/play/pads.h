// Host gamepads as the console controller: the per-pad mapping of buttons,
// sticks, sensors and rumble by the pad settings, the orientation filter,
// and the play input source that merges the pads with the binding engine
// for the HID sampler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "play/settings.h"
#include "services/hid/input_source.h"
#include "window/platform.h"

namespace zolt::play {

class Engine;

void map_pad(const platform::GamepadRaw& raw, const PadSettings& pad, hid::NpadInput* out);
// PadSrc bits held; triggers count from the threshold.
uint32_t pad_src_held(const platform::GamepadRaw& raw, const PadSettings& pad);
hid::StickValue adjust_look_stick(hid::StickValue raw, const PadSettings& pad);
uint64_t pad_default_buttons(PadSrc src, bool label_abxy);
// m/s² and rad/s in, g and turns per second out.
void map_sensors(const float accel[3], const float gyro[3], const PadSettings& pad, hid::SixAxisSample* out);
void map_rumble(float low, float high, const PadSettings& pad, uint16_t* low_out, uint16_t* high_out);

// A complementary filter: the gyroscope turns the orientation, gravity in
// the accelerometer pulls its first two rows back.
struct PadOrient {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
  float rotation[3] = {0, 0, 0};            // turns
  // Turns per second and g; a dt outside (0, 0.5] s is a stall and ignored.
  // True when the answer read dt's value: one that did not (no turn, and no
  // pull or a pull of zero) is the same for every dt in range.
  bool step(const float gyro[3], const float accel[3], double dt, double gain);
};

// What poll_pads hands the source each frame.
struct PadState {
  uint64_t buttons = 0;
  hid::StickValue left;
  hid::StickValue right;
  hid::SixAxisSample six_axis;
};

class PlaySource final : public hid::InputSource {
 public:
  explicit PlaySource(Engine& engine) : engine_(engine) {}
  // The HID sampler thread.
  void poll(hid::InputSnapshot& snapshot) override;

  void store(const PadState& state);
  PadState stored();

  // Written by the frame hook, read by the sampler: atomics.
  void set_look_scale(float scale) { look_scale_.store(scale, std::memory_order_relaxed); }
  float look_scale() const { return look_scale_.load(std::memory_order_relaxed); }
  int32_t last_right_y() const { return last_right_y_.load(std::memory_order_relaxed); }
  float last_right_x_frac() const { return last_rx_.load(std::memory_order_relaxed); }
  float last_right_y_frac() const { return last_ry_.load(std::memory_order_relaxed); }
  float gyro_rate() const { return gyro_rate_.load(std::memory_order_relaxed); }

  // Nanoseconds on the play clock; tests replace it.
  void set_clock(uint64_t (*now)()) { clock_ = now; }

 private:
  // The last step's inputs and answer, while that answer did not read dt:
  // a pad at rest repeats them every poll.
  struct StepMemo {
    bool valid = false;
    PadOrient before, after;
    float gyro[3], accel[3];
  };

  Engine& engine_;
  // Guards the filter: the orientation, its memo and the time of the last
  // poll. Taken alone, after the engine and the pad state are read.
  std::mutex filter_lock_;
  PadOrient orient_;
  StepMemo memo_;
  uint64_t last_poll_ = 0;
  std::atomic<int32_t> last_right_y_{0};
  std::atomic<float> last_rx_{0};
  std::atomic<float> last_ry_{0};
  std::atomic<float> look_scale_{1.0f};
  std::atomic<float> gyro_rate_{0};
  uint64_t (*clock_)() = nullptr;
  std::mutex lock_;
  PadState pad_;
};

}  // namespace zolt::play
