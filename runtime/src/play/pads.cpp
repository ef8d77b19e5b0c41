/*
 * Turns raw gamepad state into the game's pad input and hands it to whoever samples it. The
 * mapping functions work from their arguments alone; their merged result enters through
 * PlaySource::store. PlaySource::poll joins that state with the engine's output, steps the
 * orientation filter by the time since the last poll and publishes the stick and gyro values in
 * atomics. lock_ guards the stored pad and filter_lock_ the filter with its clock and memo, so
 * storing and polling may run on different threads.
 */
#include "play/pads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "gfx/frame_limiter.h"
#include "play/engine.h"

namespace zolt::play {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kGravity = 9.80665;

// The window system's button bit of each pad source; triggers are axes.
constexpr int kSrcButton[kPadSrcCount] = {0,  1,  2,  3,  9,  10, -1, -1, 6,  4,  7,
                                          8, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};

// Indexed by the label a pad reports for a face button.
constexpr uint64_t kLetterButton[4] = {hid::kButtonA, hid::kButtonB, hid::kButtonX, hid::kButtonY};

bool src_pressed(const platform::GamepadRaw& raw, PadSrc src, double threshold) {
  const size_t i = static_cast<size_t>(src);
  if (src == PadSrc::left_trigger) return raw.axes[platform::kLeftTrigger] / 32767.0 >= threshold;
  if (src == PadSrc::right_trigger) return raw.axes[platform::kRightTrigger] / 32767.0 >= threshold;
  return (raw.buttons >> kSrcButton[i]) & 1u;
}

// Applies a round dead zone and rescales what lies beyond it, keeping the direction. The vertical
// axis changes sign on the way.
hid::StickValue map_stick(int16_t raw_x, int16_t raw_y, double deadzone, double stick_max) {
  const double x = std::clamp(raw_x / 32768.0, -1.0, 1.0);
  const double y = -std::clamp(raw_y / 32768.0, -1.0, 1.0);
  const double m = std::sqrt(x * x + y * y);
  const double dz = std::clamp(deadzone, 0.0, 0.9);
  const double mc = std::min(m, 1.0);
  // Also catches a centred stick, which would divide by zero below.
  if (mc <= dz) return {};
  // The deflection that already gives full output, held at least 0.05 above the dead zone so the
  // divisor can't reach zero.
  const double full = std::min(std::max(std::clamp(stick_max, 0.5, 1.0), dz + 0.05), 1.0);
  // With a dead zone of 0.2 and a full point of 1, a push of 0.5 along x gives (0.3 / 0.8) / 0.5 =
  // 0.75, so the output is 0.375 of full: 12288.
  const double k = std::min((mc - dz) / (full - dz), 1.0) / mc;
  // The corners of a square stick range are pulled back to the unit circle.
  const double dx = m > 1 ? x / m : x, dy = m > 1 ? y / m : y;
  const auto component = [k](double d) {
    return static_cast<int32_t>(std::min(std::round(d * k * 32767.0), 32767.0));
  };
  return {component(dx), component(dy)};
}

using Mat = double[3][3];

// The filter's helpers are inlined into its step, so their divisions,
// roots and products overlap; their arithmetic stays as written. Every
// loop of the step is unrolled whole, so its small matrices stay in
// registers: the same operations in the same order, without a store and a
// reload between one and the next.
[[gnu::always_inline]] inline void axis_rotation(const double axis[3], double angle, Mat r) {
  // Rodrigues' formula: the axis must have unit length and the angle is in radians.
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  r[0][0] = t * x * x + c, r[0][1] = t * x * y - s * z, r[0][2] = t * x * z + s * y;
  r[1][0] = t * x * y + s * z, r[1][1] = t * y * y + c, r[1][2] = t * y * z - s * x;
  r[2][0] = t * x * z - s * y, r[2][1] = t * y * z + s * x, r[2][2] = t * z * z + c;
}

// The rotation by |v| about v, identity when |v| is tiny.
[[gnu::always_inline]] inline void rotation_of(const double v[3], Mat r) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len < 1e-12) {
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
#pragma GCC unroll 3
      for (int j = 0; j < 3; ++j) r[i][j] = i == j;
    return;
  }
  const double axis[3] = {v[0] / len, v[1] / len, v[2] / len};
  axis_rotation(axis, len, r);
}

// False leaves a vector too short to have a direction as it was.
[[gnu::always_inline]] inline bool normalise(double v[3]) {
  const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len <= 1e-12) return false;
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) v[i] /= len;
  return true;
}

// std::round for a stick's value (at most 32767 either way): its truncation
// and the remainder, exact for a whole part below 2^31, without a call into
// the maths library.
[[gnu::always_inline]] inline int32_t round_half_away(double x) {
  const auto whole = static_cast<int32_t>(x);
  const double rest = x - whole;
  // 2.5 leaves a rest of 0.5 and gives 3; -2.5 leaves -0.5 and gives -3.
  return whole + (rest >= 0.5) - (rest <= -0.5);
}

}  // namespace

// Only the four face sources heed label_abxy. A source not listed presses nothing unless the
// settings map it.
uint64_t pad_default_buttons(PadSrc src, bool label_abxy) {
  switch (src) {
    case PadSrc::south: return label_abxy ? hid::kButtonA : hid::kButtonB;
    case PadSrc::east: return label_abxy ? hid::kButtonB : hid::kButtonA;
    case PadSrc::west: return label_abxy ? hid::kButtonX : hid::kButtonY;
    case PadSrc::north: return label_abxy ? hid::kButtonY : hid::kButtonX;
    case PadSrc::left_shoulder: return hid::kButtonL;
    case PadSrc::right_shoulder: return hid::kButtonR;
    case PadSrc::left_trigger: return hid::kButtonZL;
    case PadSrc::right_trigger: return hid::kButtonZR;
    case PadSrc::start: return hid::kButtonPlus;
    case PadSrc::back: return hid::kButtonMinus;
    case PadSrc::left_stick: return 16;
    case PadSrc::right_stick: return 32;
    case PadSrc::dpad_up: return hid::kButtonUp;
    case PadSrc::dpad_down: return hid::kButtonDown;
    case PadSrc::dpad_left: return hid::kButtonLeft;
    case PadSrc::dpad_right: return hid::kButtonRight;
    default: return 0;
  }
}

void map_pad(const platform::GamepadRaw& raw, const PadSettings& pad, hid::NpadInput* out) {
  uint64_t buttons = 0;
  for (size_t i = 0; i < kPadSrcCount; ++i) {
    const PadSrc src = static_cast<PadSrc>(i);
    if (!src_pressed(raw, src, pad.trigger_threshold)) continue;
    // -1 asks for the default. Any other entry is a button mask: 0 silences the source and several
    // bits press several buttons.
    const int64_t entry = pad.map[i];
    if (entry != -1) {
      buttons |= static_cast<uint64_t>(entry);
    } else if (i < 4) {
      // By label, the letter the pad itself reports decides, not the position of the button.
      buttons |= pad.label_abxy ? kLetterButton[raw.labels[i] & 3] : pad_default_buttons(src, false);
    } else {
      buttons |= pad_default_buttons(src, pad.label_abxy);
    }
  }
  out->buttons = buttons;
  out->left_stick = map_stick(raw.axes[platform::kLeftX], raw.axes[platform::kLeftY], pad.deadzone, pad.stick_max);
  out->right_stick =
      map_stick(raw.axes[platform::kRightX], raw.axes[platform::kRightY], pad.right_deadzone, pad.right_stick_max);
}

// One bit per source, taken before any remapping, so a combination stays on the same physical
// buttons whatever the map says.
uint32_t pad_src_held(const platform::GamepadRaw& raw, const PadSettings& pad) {
  uint32_t held = 0;
  for (size_t i = 0; i < kPadSrcCount; ++i)
    if (src_pressed(raw, static_cast<PadSrc>(i), pad.trigger_threshold)) held |= 1u << i;
  return held;
}

hid::StickValue adjust_look_stick(hid::StickValue raw, const PadSettings& pad) {
  const double s = std::clamp(pad.look_sens, 0.25, 3.0);
  double x = raw.x / 32767.0 * s;
  double y = raw.y / 32767.0 * s;
  if (pad.invert_y) y = -y;
  const double len = std::sqrt(x * x + y * y);
  // Scaled as a vector to keep the direction: (12000, 9000) at a sensitivity of 3 has length 45000
  // and becomes (26214, 19660), where clamping each axis would bend it.
  if (len > 1) x /= len, y /= len;
  const auto component = [](double v) {
    return static_cast<int32_t>(std::clamp(std::round(v * 32767.0), -32767.0, 32767.0));
  };
  return {component(x), component(y)};
}

// Acceleration goes from m/s² to g and rates from radians to turns per second. Negating x and z in
// both is a half turn about y, so the axes keep their handedness. With the gyro off the sample
// stays at its defaults.
void map_sensors(const float accel[3], const float gyro[3], const PadSettings& pad, hid::SixAxisSample* out) {
  *out = hid::SixAxisSample{};
  if (!pad.gyro) return;
  out->acceleration[0] = static_cast<float>(-accel[0] / kGravity);
  out->acceleration[1] = static_cast<float>(accel[1] / kGravity);
  out->acceleration[2] = static_cast<float>(-accel[2] / kGravity);
  const double scale = pad.gyro_scale / kTwoPi;
  out->angular_velocity[0] = static_cast<float>(-gyro[0] * scale);
  out->angular_velocity[1] = static_cast<float>(gyro[1] * scale);
  out->angular_velocity[2] = static_cast<float>(-gyro[2] * scale);
  float largest = 0;
  for (float w : out->angular_velocity) largest = std::max(largest, std::fabs(w));
  // Below 0.01 turns, or 3.6 degrees, per second on every axis, measured after gyro_scale.
  out->at_rest = largest < 0.01f;
}

void map_rumble(float low, float high, const PadSettings& pad, uint16_t* low_out, uint16_t* high_out) {
  const auto band = [&pad](float amplitude) -> uint16_t {
    if (!pad.rumble) return 0;
    const double v = std::clamp(static_cast<double>(amplitude), 0.0, 1.0) * pad.rumble_scale;
    // Written as a negation so that a NaN gives 0 too and never reaches the integer cast.
    if (!(v > 0)) return 0;
    return static_cast<uint16_t>(std::round(std::min(v, 1.0) * 65535.0));
  };
  *low_out = band(low);
  *high_out = band(high);
}

// Advances the orientation by one sample: turn by the gyro, lean towards gravity, then make the
// matrix orthonormal again. Returns whether the result depended on dt, which PlaySource::poll uses
// to decide if the step may be replayed. A refused dt changes nothing and also returns false.
bool PadOrient::step(const float gyro[3], const float accel[3], double dt, double gain) {
  if (!(dt > 0 && dt <= 0.5)) return false;
  // A zero turn is the identity whatever dt scales it by.
  bool read_dt = gyro[0] != 0 || gyro[1] != 0 || gyro[2] != 0;
  Mat o;
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) o[i / 3][i % 3] = m[i];
  const double w[3] = {kTwoPi * dt * gyro[0], kTwoPi * dt * gyro[1], kTwoPi * dt * gyro[2]};
  Mat r;
  rotation_of(w, r);
#pragma GCC unroll 3
  // The running total in turns, from the gyro alone: it isn't wrapped and the gravity correction
  // doesn't touch it.
  for (int i = 0; i < 3; ++i) rotation[i] += static_cast<float>(dt * gyro[i]);
  Mat turned{};
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i)
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j)
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) turned[i][j] += r[k][i] * o[k][j];
  const double a[3] = {accel[0], accel[1], accel[2]};
  const double alen = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  // Only near 1 g does the accelerometer mostly show gravity; a shaken pad would pull the
  // orientation off. The lower bound also keeps the division by alen sound.
  if (gain > 0 && alen > 0.85 && alen < 1.15) {
    double g[3] = {};
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i)
#pragma GCC unroll 3
      for (int k = 0; k < 3; ++k) g[i] += turned[k][i] * a[k] / alen;
    read_dt |= g[0] != 0 || g[1] != 0;
    // Turns the measured direction towards -z by a small share of its tilt: with dt 0.01, gain 0.5
    // and g[0] 0.1 that is 0.0005 radians. The zero leaves heading about the vertical uncorrected.
    const double kv[3] = {dt * gain * -g[1], dt * gain * g[0], 0};
    Mat c;
    rotation_of(kv, c);
#pragma GCC unroll 2
    // Two rows suffice, as the third is rebuilt from them below.
    for (int row = 0; row < 2; ++row) {
      double v[3] = {};
#pragma GCC unroll 3
      for (int i = 0; i < 3; ++i)
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) v[i] += c[i][k] * turned[row][k];
#pragma GCC unroll 3
      for (int i = 0; i < 3; ++i) turned[row][i] = v[i];
    }
  }
  double* r1 = turned[0];
  double* r2 = turned[1];
  // Gram-Schmidt: rounding would otherwise build up over many steps until the matrix no longer was
  // a rotation. The first row keeps its direction, the second gives way, and the cross product
  // makes the third.
  normalise(r1);
  const double d = r1[0] * r2[0] + r1[1] * r2[1] + r1[2] * r2[2];
#pragma GCC unroll 3
  for (int i = 0; i < 3; ++i) r2[i] -= d * r1[i];
  normalise(r2);
  turned[2][0] = r1[1] * r2[2] - r1[2] * r2[1];
  turned[2][1] = r1[2] * r2[0] - r1[0] * r2[2];
  turned[2][2] = r1[0] * r2[1] - r1[1] * r2[0];
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(turned[i / 3][i % 3]);
  return read_dt;
}

void PlaySource::store(const PadState& state) {
  std::lock_guard<std::mutex> hold(lock_);
  pad_ = state;
}

PadState PlaySource::stored() {
  std::lock_guard<std::mutex> hold(lock_);
  return pad_;
}

// Fills pad 0, which reports as connected even with no host pad, since the engine's output arrives
// through it as well.
void PlaySource::poll(hid::InputSnapshot& snapshot) {
  const uint64_t now = clock_ ? clock_() : FrameLimiter::now_ns();
  const Output engine = engine_.output(now);
  const PadState pad = stored();

  hid::NpadInput& p = snapshot.pads[0];
  p.connected = true;
  p.kind = 1;
  p.buttons = pad.buttons | engine.buttons;
  const auto merge = [](hid::StickValue s, float ex, float ey) {
    double x = s.x + static_cast<double>(ex) * 32767.0;
    double y = s.y + static_cast<double>(ey) * 32767.0;
    const double len = std::sqrt(x * x + y * y);
    // The sum is cut back to the circle: 20000 from the pad plus 0.5 from the engine is 36383.5
    // and becomes 32767. This also keeps it in range for round_half_away.
    if (len > 32767.0) x *= 32767.0 / len, y *= 32767.0 / len;
    return hid::StickValue{round_half_away(x), round_half_away(y)};
  };
  p.left_stick = merge(pad.left, engine.left_x, engine.left_y);
  p.right_stick = merge(pad.right, engine.right_x, engine.right_y);

  p.six_axis = pad.six_axis;
  // The game's at-rest query polls on its own thread while the sampler
  // does: one filter, stepped by one poll at a time, its clock never back.
  std::lock_guard<std::mutex> stepping(filter_lock_);
  // Zero on the first poll, or when another thread got in with a later time; the filter then
  // stands still and the unsigned difference can't wrap.
  const double dt = last_poll_ && now > last_poll_ ? static_cast<double>(now - last_poll_) / 1e9 : 0.0;
  last_poll_ = std::max(last_poll_, now);
  const float* gyro = p.six_axis.angular_velocity;
  const float* accel = p.six_axis.acceleration;
  // Compared and kept as bits: the step is a function of them alone,
  // signed zeros and NaNs included.
  const auto same = [](const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; };
  const bool in_range = dt > 0 && dt <= 0.5;
  // The last step may stand in for this one only if it didn't depend on dt and starts from the
  // same bits. The orientation is among them, so this pays off once a resting pad has settled.
  if (in_range && memo_.valid && same(&memo_.before, &orient_, sizeof orient_) &&
      same(memo_.gyro, gyro, sizeof memo_.gyro) && same(memo_.accel, accel, sizeof memo_.accel)) {
    orient_ = memo_.after;
  } else {
    memo_.before = orient_;
    std::memcpy(memo_.gyro, gyro, sizeof memo_.gyro);
    std::memcpy(memo_.accel, accel, sizeof memo_.accel);
    // A refused dt returns false as well, so in_range keeps that empty step from being replayed
    // for a valid one.
    memo_.valid = !orient_.step(gyro, accel, dt, 0.5) && in_range;
    memo_.after = orient_;
  }
  // Fixed-size copies, inlined: a copy_n of floats became a library call.
  static_assert(sizeof p.six_axis.rotation == sizeof orient_.rotation);
  static_assert(sizeof p.six_axis.orientation == sizeof orient_.m);
  std::memcpy(p.six_axis.rotation, orient_.rotation, sizeof orient_.rotation);
  std::memcpy(p.six_axis.orientation, orient_.m, sizeof orient_.m);

  last_right_y_.store(p.right_stick.y, std::memory_order_relaxed);
  last_rx_.store(static_cast<float>(p.right_stick.x / 32767.0), std::memory_order_relaxed);
  last_ry_.store(static_cast<float>(p.right_stick.y / 32767.0), std::memory_order_relaxed);
  // Taken before the scaling below. The filter has run by now too, so look_scale changes the rate
  // the game reads but not the orientation.
  gyro_rate_.store(std::fabs(p.six_axis.angular_velocity[0]), std::memory_order_relaxed);
  p.six_axis.angular_velocity[0] *= look_scale();
  snapshot.touch_count = 0;
}

}  // namespace zolt::play
