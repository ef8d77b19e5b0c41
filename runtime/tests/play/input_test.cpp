// The input queue with its drop rule, the motion accumulator and the pad
// table; the gamepad mapping by the pad settings; the orientation filter;
// and the play input source merging pads with the binding engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "play/controls.h"
#include "play/engine.h"
#include "play/pads.h"
#include "play/game_host.h"
#include "play/state.h"
#include "play/hosts.h"
#include "window/input.h"

namespace {

using namespace zolt;
using input::Event;

// Sets only the type and the scancode. The tests use the scancode as a serial number, to tell
// which events survived and in what order.
Event key(uint8_t type, uint32_t scancode) {
  Event e;
  e.type = type;
  e.key.scancode = scancode;
  return e;
}

// Leaves room for 8 events beyond the capacity, so a queue that held too many would show up as a
// size that is too large instead of being cut off here.
std::vector<Event> drain_all() {
  std::vector<Event> out(input::kQueueCapacity + 8);
  out.resize(input::queue_drain(out.data(), out.size()));
  return out;
}

TEST(InputQueue, TheEventPastCapacityDropsTheFirstAndTheRestDrainInOrder) {
  // The queue is shared by the whole process, so each test starts by emptying it.
  input::queue_clear();
  // The drop counter runs on across tests, so only its growth is compared.
  const uint64_t dropped = input::queue_dropped();
  for (uint32_t i = 1; i <= input::kQueueCapacity + 1; ++i) input::queue_push(key(input::kKeyDown, i));
  EXPECT_EQ(input::queue_dropped(), dropped + 1);
  const std::vector<Event> got = drain_all();
  ASSERT_EQ(got.size(), input::kQueueCapacity);
  // Capacity + 1 events went in and the one with scancode 1 was dropped, so position 0 holds 2,
  // position 1 holds 3 and so on.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].key.scancode, i + 2);
  // The queue is already empty here; these two calls show that a null destination and a zero
  // length are accepted and give 0.
  EXPECT_EQ(input::queue_drain(nullptr, 4), 0u);
  Event one;
  EXPECT_EQ(input::queue_drain(&one, 0), 0u);
}

TEST(InputQueue, AFloodNeverDropsAReleaseThatWaits) {
  input::queue_clear();
  input::queue_push(key(input::kKeyUp, 26));
  // Three times the capacity in motion makes the release the oldest event through two whole turns
  // of overflow. A plain drop-the-oldest rule would lose it on the first one.
  for (size_t i = 0; i < 3 * input::kQueueCapacity; ++i) {
    Event m;
    m.type = input::kMouseMotion;
    m.motion.rel_x = static_cast<float>(i);
    input::queue_push(m);
  }
  std::vector<Event> got = drain_all();
  // The release takes one place and the newest capacity - 1 motions take the rest.
  ASSERT_EQ(got.size(), input::kQueueCapacity);
  EXPECT_EQ(got[0].type, input::kKeyUp);
  EXPECT_EQ(got[0].key.scancode, 26u);
  // The motion left is the newest, in order.
  EXPECT_EQ(got.back().motion.rel_x, static_cast<float>(3 * input::kQueueCapacity - 1));

  // With nothing but presses and releases the oldest press goes first.
  input::queue_clear();
  input::queue_push(key(input::kKeyUp, 1));
  input::queue_push(key(input::kKeyDown, 2));
  // One release, one press and capacity - 2 more releases fill the queue exactly, so the next push
  // has to drop something.
  for (size_t i = 2; i < input::kQueueCapacity; ++i) input::queue_push(key(input::kKeyUp, 3));
  // The press with scancode 2 goes, although the release with scancode 1 is older. That leaves 1,
  // then the run of 3s, then 4.
  input::queue_push(key(input::kKeyUp, 4));
  got = drain_all();
  ASSERT_EQ(got.size(), input::kQueueCapacity);
  EXPECT_EQ(got[0].key.scancode, 1u);
  EXPECT_EQ(got[1].key.scancode, 3u);
  EXPECT_EQ(got.back().key.scancode, 4u);
}

// One lock for a pump's batch must leave the queue as pushing each event
// would: the same order, wrap, drops and counters.
TEST(InputQueue, ABatchPushLeavesWhatSinglePushesLeave) {
  // Event i of a pattern: 0 presses, 1 releases, 2 motion, 3 the three in turn.
  auto make = [](int pattern, uint32_t i) {
    // Pattern 3 takes its kind from i, so the number an event starts from also decides which kind
    // comes first.
    const int kind = pattern == 3 ? static_cast<int>(i % 3) : pattern;
    if (kind == 2) {
      Event m;
      m.type = input::kMouseMotion;
      m.motion.rel_x = static_cast<float>(i);
      return m;
    }
    return key(kind == 1 ? input::kKeyUp : input::kKeyDown, i);
  };
  // One starting state of the ring and one batch to push into it, done once event by event and
  // once as a whole.
  struct Case {
    const char* name;
    size_t head;     // events pushed and drained first, so the ring starts there
    size_t waiting;  // pattern 3, already queued
    size_t batch;
    int pattern;
  };
  const Case cases[] = {
      {"empty batch", 0, 5, 0, 0},
      {"a frame's worth into an empty ring", 0, 0, 128, 3},
      {"the batch wraps the ring's end", input::kQueueCapacity - 40, 10, 128, 0},
      {"the batch fills the ring exactly", 7, input::kQueueCapacity - 128, 128, 3},
      {"past capacity, motion goes first", 100, input::kQueueCapacity - 60, 200, 2},
      {"past capacity, releases are kept", 3000, input::kQueueCapacity - 5, 300, 1},
      {"a full ring takes a whole second ring", 1, input::kQueueCapacity, input::kQueueCapacity + 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Event> batch;
    // Numbers from 100000 keep the batch apart from the waiting events, which count from 0. In
    // pattern 3 the batch starts with a release, since 100000 % 3 is 1.
    for (uint32_t i = 0; i < c.batch; ++i) batch.push_back(make(c.pattern, 100000 + i));
    std::vector<Event> got[2];
    uint64_t dropped[2], pushed[2];
    // Road 0 pushes the events one at a time and is the reference; road 1 pushes them in one call.
    // Both rebuild the same starting state first.
    for (int road = 0; road < 2; ++road) {
      input::queue_clear();
      // Pushing and draining moves the ring's start without leaving events in it. With a head of
      // capacity - 40 and 10 events waiting, a batch of 128 has to run past the end.
      for (size_t i = 0; i < c.head; ++i) input::queue_push(key(input::kKeyDown, 0));
      drain_all();
      for (size_t i = 0; i < c.waiting; ++i) input::queue_push(make(3, static_cast<uint32_t>(i)));
      // The counters are read after the setup, so the head and the waiting events do not count.
      const uint64_t dropped0 = input::queue_dropped(), pushed0 = input::queue_pushed();
      if (road == 0) {
        for (const Event& e : batch) input::queue_push(e);
      } else {
        input::queue_push(batch.data(), batch.size());
      }
      dropped[road] = input::queue_dropped() - dropped0;
      pushed[road] = input::queue_pushed() - pushed0;
      got[road] = drain_all();
    }
    // What does not fit must be dropped, one for one: capacity - 60 waiting and a batch of 200
    // make 140 drops, while capacity - 128 and a batch of 128 make none.
    const size_t over = c.waiting + c.batch > input::kQueueCapacity ? c.waiting + c.batch - input::kQueueCapacity : 0;
    EXPECT_EQ(dropped[0], over);
    EXPECT_EQ(dropped[1], dropped[0]);
    EXPECT_EQ(pushed[1], pushed[0]);
    // An event counts as pushed even when it is dropped again, or when the batch alone is larger
    // than the ring.
    EXPECT_EQ(pushed[1], c.batch);
    ASSERT_EQ(got[1].size(), got[0].size());
    for (size_t i = 0; i < got[0].size(); ++i)
      ASSERT_EQ(std::memcmp(&got[1][i], &got[0][i], sizeof(Event)), 0) << "event " << i;
  }
  // A null batch adds nothing even with a count of 3. The last road left the queue empty, so any
  // event found here came from this call.
  input::queue_push(nullptr, 3);
  EXPECT_TRUE(drain_all().empty());
}

TEST(InputQueue, MotionAccumulatesUntilTaken) {
  // Taking empties the accumulator, which may still hold motion from another test.
  input::mouse_delta_take();
  input::mouse_delta_add(1.5, -2);
  input::mouse_delta_add(0.5, 1);
  const input::MouseDelta d = input::mouse_delta_take();
  EXPECT_EQ(d.dx, 2.0);
  EXPECT_EQ(d.dy, -1.0);
  // The count is the number of additions, not a distance, so a reader can tell movements that
  // cancel out from no movement at all.
  EXPECT_EQ(d.count, 2u);
  const input::MouseDelta again = input::mouse_delta_take();
  EXPECT_EQ(again.dx, 0.0);
  EXPECT_EQ(again.count, 0u);
}

TEST(PadTable, ReplacesByIdAndRemovesEveryCopyInOrder) {
  // The table is shared by the whole process, and the count below is only right if these ids are
  // not left in it.
  for (uint32_t id : {7u, 8u, 9u}) input::gamepad_remove_info(id);
  input::GamepadInfo a;
  a.id = 7;
  a.kind = 1;
  input::gamepad_set_info(a);
  a.kind = 2;
  input::gamepad_set_info(a);  // replaced, not appended
  input::GamepadInfo b;
  b.id = 8;
  input::gamepad_set_info(b);
  // Three calls but two ids: the second one for id 7 changed its entry in place.
  EXPECT_EQ(input::gamepad_count(), 2u);
  EXPECT_EQ(input::gamepad_kind_of(7), 2);
  // An id that is not in the table gives kind 0, not an error.
  EXPECT_EQ(input::gamepad_kind_of(99), 0);
  input::gamepad_remove_info(7);
  input::GamepadInfo list[4];
  ASSERT_EQ(input::gamepad_list(list, 4), 1u);
  EXPECT_EQ(list[0].id, 8u);
  EXPECT_STREQ(list[0].name, "unknown");
  EXPECT_EQ(input::gamepad_list(nullptr, 4), 0u);
  // Leaves the table as it was found, without this test's pads.
  input::gamepad_remove_info(8);

  // Kinds from the controller type, the Steam vendor for the rest.
  EXPECT_EQ(input::gamepad_kind_from_type(2, 0), 1);
  EXPECT_EQ(input::gamepad_kind_from_type(6, 0), 2);
  EXPECT_EQ(input::gamepad_kind_from_type(10, 0), 3);
  // Type 0 names no kind here, so the vendor id decides. Type 1 with another vendor, next, stays
  // at 0.
  EXPECT_EQ(input::gamepad_kind_from_type(0, 0x28DE), 4);
  EXPECT_EQ(input::gamepad_kind_from_type(1, 0x045E), 0);
}

// One raw pad state, a change to the default settings, and the exact button mask and left stick
// expected from them. The tweak is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct MapCase {
  const char* name;
  platform::GamepadRaw raw;
  void (*tweak)(play::PadSettings&);
  uint64_t buttons;
  hid::StickValue left;
};

platform::GamepadRaw raw_lx(int16_t x) {
  platform::GamepadRaw r;
  r.axes[platform::kLeftX] = x;
  return r;
}
// Presses one button by its position. labels holds the letter printed at each of the four face
// positions; {1, 0, 3, 2} swaps the pairs, so the south button carries B and must map to B when
// mapping goes by letter.
platform::GamepadRaw raw_button(uint32_t bit, const uint8_t (&labels)[4] = {0, 1, 2, 3}) {
  platform::GamepadRaw r;
  r.buttons = 1u << bit;
  for (int i = 0; i < 4; ++i) r.labels[i] = labels[i];
  return r;
}
platform::GamepadRaw raw_lt(int16_t v) {
  platform::GamepadRaw r;
  r.axes[platform::kLeftTrigger] = v;
  return r;
}
void none(play::PadSettings&) {}

TEST(PadMapping, RawStateBecomesTheConsoleController) {
  // The raw values sit right at the limits. 11469 / 32767 is just over 0.35 and 11468 just under,
  // so only the first pulls the trigger. For stick_max 0.3 the input is 0.4 of full travel: with a
  // dead zone of 0.1 and the limit raised to 0.5, (0.4 - 0.1) / (0.5 - 0.1) = 0.75, or 24575.
  // Taken as 0.3, the same input would give full scale.
  const MapCase cases[] = {
      {"9 percent is inside the dead zone", raw_lx(2949), none, 0, {0, 0}},
      {"stick_max deflection is full scale", raw_lx(30147), none, 0, {32767, 0}},
      {"beyond stick_max stays full", raw_lx(32767), none, 0, {32767, 0}},
      {"full left", raw_lx(-32768), none, 0, {-32767, 0}},
      {"dead zone 0.95 acts as 0.9", raw_lx(31130), [](play::PadSettings& p) { p.deadzone = 0.95; }, 0, {32767, 0}},
      {"stick_max 0.3 acts as 0.5", raw_lx(13107), [](play::PadSettings& p) { p.stick_max = 0.3; }, 0, {24575, 0}},
      {"trigger at the threshold", raw_lt(11469), none, hid::kButtonZL, {0, 0}},
      {"trigger just under it", raw_lt(11468), none, 0, {0, 0}},
      {"south by position", raw_button(0), none, hid::kButtonB, {0, 0}},
      {"south by its letter A", raw_button(0), [](play::PadSettings& p) { p.label_abxy = true; }, hid::kButtonA,
       {0, 0}},
      {"Nintendo south by its letter B", raw_button(0, {1, 0, 3, 2}),
       [](play::PadSettings& p) { p.label_abxy = true; }, hid::kButtonB, {0, 0}},
      {"padmap 0 maps south to nothing", raw_button(0), [](play::PadSettings& p) { p.map[0] = 0; }, 0, {0, 0}},
      {"padmap moves start", raw_button(6),
       [](play::PadSettings& p) { p.map[static_cast<size_t>(play::PadSrc::start)] = hid::kButtonMinus; },
       hid::kButtonMinus, {0, 0}},
      {"guide is never mapped", raw_button(5), none, 0, {0, 0}},
      {"a paddle maps only through padmap", raw_button(16), none, 0, {0, 0}},
      {"d-pad down", raw_button(12), none, hid::kButtonDown, {0, 0}},
  };
  for (const MapCase& c : cases) {
    // Fresh settings for each case, so one tweak cannot reach the next.
    play::PadSettings pad;
    c.tweak(pad);
    hid::NpadInput out;
    play::map_pad(c.raw, pad, &out);
    EXPECT_EQ(out.buttons, c.buttons) << c.name;
    EXPECT_EQ(out.left_stick.x, c.left.x) << c.name;
    EXPECT_EQ(out.left_stick.y, c.left.y) << c.name;
  }

  // Up on the raw axis is negative; the console's is positive.
  platform::GamepadRaw up;
  // The lowest raw value has no positive twin in 16 bits: negated it is 32768, so the result must
  // be held at 32767.
  up.axes[platform::kLeftY] = -32768;
  hid::NpadInput out;
  play::map_pad(up, play::PadSettings{}, &out);
  EXPECT_EQ(out.left_stick.y, 32767);

  platform::GamepadRaw both = raw_button(4);
  both.buttons |= 1u << 6;
  both.axes[platform::kRightTrigger] = 32767;
  // The result has one bit per PadSrc value, a numbering of its own: raw buttons 4 and 6 come out
  // as back and start, and a trigger held far enough counts as a source like a button.
  const uint32_t held = play::pad_src_held(both, play::PadSettings{});
  const auto bit = [](play::PadSrc s) { return 1u << static_cast<uint32_t>(s); };
  EXPECT_EQ(held, bit(play::PadSrc::back) | bit(play::PadSrc::start) | bit(play::PadSrc::right_trigger));
}

TEST(PadMapping, LookStickSensorsAndRumble) {
  play::PadSettings pad;
  pad.look_sens = 2;
  pad.invert_y = true;
  hid::StickValue s = play::adjust_look_stick({16384, 0}, pad);
  EXPECT_EQ(s.x, 32767);  // doubled past full, limited to length 1
  // The sensitivity of 2 makes 16384 of 8192, and invert_y then turns the sign.
  s = play::adjust_look_stick({0, 8192}, pad);
  EXPECT_EQ(s.y, -16384);

  // One g in m/s² and one full turn per second in radians: the console's units are g and turns per
  // second, so each becomes 1, with the sign reversed on these axes.
  const float accel[3] = {0, 0, 9.80665f};
  const float gyro[3] = {static_cast<float>(2 * M_PI), 0, 0};
  hid::SixAxisSample six;
  play::map_sensors(accel, gyro, play::PadSettings{}, &six);
  EXPECT_NEAR(six.acceleration[2], -1.0f, 1e-6);
  EXPECT_NEAR(six.angular_velocity[0], -1.0f, 1e-6);
  EXPECT_FALSE(six.at_rest);
  // With the gyro off the rate is zero and the pad reports being at rest, while the acceleration
  // still shows one g.
  pad.gyro = false;
  play::map_sensors(accel, gyro, pad, &six);
  EXPECT_EQ(six.acceleration[2], -1.0f);
  EXPECT_EQ(six.angular_velocity[0], 0.0f);
  EXPECT_TRUE(six.at_rest);

  play::PadSettings rumble;
  rumble.rumble_scale = 3;
  uint16_t low = 0, high = 0;
  // 0.5 times a scale of 3 would be 1.5, which is limited to full strength. A motor at zero stays
  // at zero.
  play::map_rumble(0.5f, 0.0f, rumble, &low, &high);
  EXPECT_EQ(low, 65535);
  EXPECT_EQ(high, 0);
  // Half strength is 32767.5, rounded up to 32768.
  play::map_rumble(0.5f, 0.5f, play::PadSettings{}, &low, &high);
  EXPECT_EQ(low, 32768);
  EXPECT_EQ(high, 32768);
  // Switching rumble off wins over the scale, which is still 3 here.
  rumble.rumble = false;
  play::map_rumble(1, 1, rumble, &low, &high);
  EXPECT_EQ(low + high, 0);
}

// The dot product of two rows of the matrix, summed in double so that the check adds next to no
// rounding error of its own. A row with itself gives its squared length.
double row_dot(const play::PadOrient& o, int a, int b) {
  double d = 0;
  for (int i = 0; i < 3; ++i) d += double{o.m[a * 3 + i]} * o.m[b * 3 + i];
  return d;
}

TEST(PadOrient, StaysOrthonormalFollowsGravityAndSkipsStalls) {
  play::PadOrient o;
  // A fixed seed, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> turn(-2, 2), acc(-1.1f, 1.1f);
  // 100000 steps of 5 ms are 500 seconds of wild movement, long enough for rounding errors to pull
  // the rows out of square if the filter did not correct them.
  for (int i = 0; i < 100000; ++i) {
    const float g[3] = {turn(rng), turn(rng), turn(rng)};
    const float a[3] = {acc(rng), acc(rng), acc(rng)};
    o.step(g, a, 0.005, 0.5);
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) ASSERT_NEAR(row_dot(o, a, b), a == b ? 1.0 : 0.0, 1e-5) << a << b;

  // Held still under a tilted gravity, the filter turns the rows until
  // gravity lies along the vertical axis.
  const float still[3] = {0, 0, 0};
  const float tilted[3] = {0.5f, 0.3f, -0.81f};
  // 100 seconds without any turn, so the pull towards gravity alone has to move the orientation.
  for (int i = 0; i < 20000; ++i) o.step(still, tilted, 0.005, 0.5);
  const double len = std::sqrt(0.25 + 0.09 + 0.81 * 0.81);
  double g[3] = {};
  // Each component is the dot product of a column with the unit gravity vector. Checking the first
  // two is enough: the matrix is orthonormal, so if both are near 0 all of gravity lies along the
  // third.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) g[i] += o.m[k * 3 + i] * tilted[k] / len;
  EXPECT_NEAR(g[0], 0, 1e-3);
  EXPECT_NEAR(g[1], 0, 1e-3);

  play::PadOrient stalled;
  const float spin[3] = {1, 1, 1};
  // A gap of 0.6 s is too long to integrate and a gap of 0 has nothing to integrate. Both steps
  // must leave the identity matrix and a zero rotation, though the gyro reads a turn.
  stalled.step(spin, tilted, 0.6, 0.5);
  stalled.step(spin, tilted, 0.0, 0.5);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(stalled.m[i], (i % 4 == 0) ? 1.0f : 0.0f);
  for (float r : stalled.rotation) EXPECT_EQ(r, 0.0f);
}

// A recorded run's inputs: mostly a hand held still or turning, with the
// filter's edges mixed in (no turn, turns under the identity cut, gravity
// outside its window, no gain, stalls, signed zeros on axis-aligned input).
struct OrientInput {
  float gyro[3];
  float accel[3];
  double dt;
  double gain;
};

// Makes the inputs of the recorded run from integer arithmetic alone, because what the standard
// distributions return is left to each library. The expected hashes depend on every draw: one call
// to next() more, less or in another place changes all inputs after it.
struct OrientRun {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1), from 24 bits.
  float unit() { return static_cast<float>(static_cast<int32_t>(next() >> 40) - (1 << 23)) / static_cast<float>(1 << 23); }
  OrientInput input() {
    OrientInput in{};
    // Kinds 2, 8 and 9 are ordinary movement; each other kind reaches one edge of the filter.
    const uint64_t kind = next() % 10;
    // Kind 3 turns ten times faster than usual and, two lines on, gets a larger pull as well; kind
    // 1 turns so little that the step should count as none.
    const float spin = kind == 3 ? 20.0f : kind == 1 ? 1e-14f : 2.0f;
    for (float& g : in.gyro) g = kind == 0 ? 0.0f : spin * unit();
    for (int i = 0; i < 3; ++i) in.accel[i] = 0.4f * unit();
    in.accel[2] -= kind == 3 ? 1.5f : 0.9f;
    // Overwrites the values instead of skipping the draws above, so the sequence stays in step.
    if (kind == 4) in.accel[0] = in.accel[1] = in.accel[2] = 0;
    if (kind == 7) {
      // Axis-aligned: exact zeros of both signs in every product.
      const uint64_t axis = next() % 3;
      // The turn is about one axis and gravity lies along the next one, wrapping from 2 to 0. The
      // other entries are zeros whose sign is drawn, because the sign of a zero can survive into
      // the output bits.
      for (int i = 0; i < 3; ++i) {
        in.gyro[i] = i == static_cast<int>(axis) ? 0.5f * unit() : (next() & 1 ? -0.0f : 0.0f);
        in.accel[i] = i == static_cast<int>((axis + 1) % 3) ? -1.0f : (next() & 1 ? -0.0f : 0.0f);
      }
    }
    // Dropping 11 of 64 bits leaves 53, and dividing by 2 to the power 53 gives a fraction from 0
    // up to but not including 1, so the gap lies between 4 and 6 ms.
    in.dt = 0.004 + 0.002 * (static_cast<double>(next() >> 11) / 9007199254740992.0);
    if (kind == 6) {
      // No time passed, time running backwards, a gap that is too long, and one of half a second.
      const double edges[4] = {0.0, -0.005, 0.6, 0.5};
      in.dt = edges[next() % 4];
    }
    in.gain = kind == 5 ? 0.0 : 0.5;
    return in;
  }
};

// Chains the exact bits of each float into the hash, so order matters and 0.0 differs from -0.0,
// which a comparison with == would miss.
uint64_t fold_orient(uint64_t h, const float* values, int n) {
  for (int i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    h = (h ^ bits) * 0x100000001B3ull;
  }
  return h;
}

// The filter's exact outputs over a recorded run: any change to its
// arithmetic, however small, moves some bit of some step.
TEST(PadOrient, ARecordedRunGivesTheSameBitsStepByStep) {
  play::PadOrient o;
  OrientRun run;
  uint64_t h = 0xCBF29CE484222325ull;
  // Three marks narrow down where a change begins: if the first holds and the second fails, the
  // first differing step lies between 11 and 1000. They must stay in rising order, since the loop
  // looks only at the next one.
  const std::pair<int, uint64_t> marks[] = {
      {10, 0xf5c9e25d9502a6a2ull}, {1000, 0xd8d0f59f3bb4c2cdull}, {20000, 0xf0cda33b53f5e33eull}};
  size_t next = 0;
  for (int i = 1; i <= 20000; ++i) {
    const OrientInput in = run.input();
    o.step(in.gyro, in.accel, in.dt, in.gain);
    // The hash carries on from step to step and takes in both the orientation and the rotation, so
    // a difference in any step also shows at every later mark.
    h = fold_orient(fold_orient(h, o.m, 9), o.rotation, 3);
    if (next < std::size(marks) && i == marks[next].first) {
      EXPECT_EQ(h, marks[next].second) << "after step " << i;
      ++next;
    }
  }
  // The hexadecimal floats are exact. When a hash fails, these values show how far the end result
  // has moved, which the hash cannot.
  const float last[9] = {0x1.4db1a4p-7f, -0x1.f70774p-1f, 0x1.7d201ap-3f, 0x1.fec40ep-1f, -0x1.6e159ap-9f,
                         -0x1.1bff54p-4f, 0x1.19267cp-4f, 0x1.7da71ap-3f, 0x1.f5cd5p-1f};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(o.m[i], last[i]) << i;
}

// Polls over runs of motion samples, each poll's orientation and rotation
// next to a bare filter stepped with the same samples and gaps: the source
// may answer a poll from an earlier step only where the bits stay the same.
TEST(PlaySource, EveryPollOrientsAsTheFilterSteppedWithTheSameGaps) {
  // One motion sample, held for a number of polls. A gap_ns above 0 makes all gaps equal.
  struct Run {
    const char* name;
    float gyro[3];
    float accel[3];
    int polls;
    uint64_t gap_ns;  // 0: gaps of 4 to 6 ms
  };
  // The runs share one source and one filter, so each starts from the state the previous one left,
  // and names such as "just after turning" hold only in this order.
  const Run runs[] = {
      {"at rest", {0, 0, 0}, {0, 0, -1}, 40, 0},
      // A pull this small turns nothing over 4 ms but does over 0.5 s.
      {"a tilt below the pull's cut", {0, 0, 0}, {1e-10f, 0, -1}, 5, 4'000'000},
      {"the same tilt over a long gap", {0, 0, 0}, {1e-10f, 0, -1}, 1, 500'000'000},
      {"turning", {0.3f, -0.2f, 0.1f}, {0, 0, -1}, 20, 0},
      {"turning without gravity", {0.7f, 0.1f, -0.4f}, {0, 0, 0}, 20, 0},
      {"no gravity and no turn, just after turning", {0, 0, 0}, {0, 0, 0}, 10, 0},
      {"still under tilted gravity", {0, 0, 0}, {0.5f, 0.3f, -0.81f}, 40, 0},
      {"at rest after turning", {0, 0, 0}, {0, 0, -1}, 40, 0},
      {"signed zeros", {-0.0f, 0, -0.0f}, {-0.0f, -0.0f, -1}, 10, 0},
      {"a stall", {0, 0, 0}, {0, 0, -1}, 2, 600'000'000},
      {"turning again", {0, 0, 0.05f}, {0.2f, 0, -0.98f}, 10, 5'000'000},
      {"at rest, even gaps", {0, 0, 0}, {0, 0, -1}, 40, 5'000'000},
  };
  play::Engine engine(play::default_settings());
  play::PlaySource source(engine);
  // Static, so the clock's lambda can read it without a capture.
  static uint64_t now = 1'000'000'000;
  source.set_clock([] { return now; });
  play::PadOrient bare;
  uint64_t last = 0;
  uint32_t jitter = 1;
  for (const Run& r : runs) {
    play::PadState pad;
    std::memcpy(pad.six_axis.angular_velocity, r.gyro, sizeof r.gyro);
    std::memcpy(pad.six_axis.acceleration, r.accel, sizeof r.accel);
    // Stored once and then polled many times: an unchanged sample is where the source could reuse
    // an earlier step.
    source.store(pad);
    for (int i = 0; i < r.polls; ++i) {
      jitter = jitter * 1664525u + 1013904223u;
      // The top 24 bits of jitter, modulo 2000001, add 0 to 2 ms to the 4 ms. The sequence is the
      // same on every run.
      now += r.gap_ns ? r.gap_ns : 4'000'000 + (jitter >> 8) % 2'000'001;
      hid::InputSnapshot snap;
      source.poll(snap);
      // Before the first poll there is no earlier time, so the gap is 0 and the filter skips the
      // step. The gap is taken as whole nanoseconds and then divided, because another way of
      // computing it could round differently and change the bits.
      bare.step(r.gyro, r.accel, last ? static_cast<double>(now - last) / 1e9 : 0.0, 0.5);
      last = now;
      const hid::SixAxisSample& got = snap.pads[0].six_axis;
      // Compared as bytes, so a difference in the last bit or in the sign of a zero fails.
      ASSERT_EQ(std::memcmp(got.orientation, bare.m, sizeof bare.m), 0) << r.name << ", poll " << i;
      ASSERT_EQ(std::memcmp(got.rotation, bare.rotation, sizeof bare.rotation), 0) << r.name << ", poll " << i;
    }
  }
}

// With the keyboard idle, a pad stick inside the circle reaches the game
// as it is and one past it is scaled back onto it, rounded half away from
// zero; each case on both sticks.
TEST(PlaySource, PadSticksAloneKeepTheirValueInsideTheCircleAndMeetItBeyond) {
  struct Case {
    hid::StickValue in, out;
  };
  // For 30000, 20000 the length is 36055.5, so both are multiplied by 32767 / 36055.5 = 0.9088,
  // giving 27264 and 18176. The pairs around 23170 lie within about one unit of the circle, where
  // a single step on one axis changes both results.
  const Case cases[] = {
      {{1000, -2000}, {1000, -2000}},     {{0, 0}, {0, 0}},
      {{0, 32767}, {0, 32767}},           {{-32768, 0}, {-32767, 0}},
      {{30000, 20000}, {27264, 18176}},   {{32767, 32767}, {23170, 23170}},
      {{23170, 23170}, {23170, 23170}},   {{23170, 23171}, {23169, 23170}},
      {{-23170, -23171}, {-23169, -23170}},
  };
  play::Engine engine(play::default_settings());
  play::PlaySource source(engine);
  source.set_clock([] { return uint64_t{1'000'000'000}; });
  for (const Case& c : cases) {
    play::PadState pad;
    pad.left = c.in;
    // The right stick gets the same pair with x and y exchanged, so a mix-up of sticks or axes
    // shows; the expected values are exchanged too.
    pad.right = {c.in.y, c.in.x};
    source.store(pad);
    hid::InputSnapshot snap;
    source.poll(snap);
    const hid::NpadInput& p = snap.pads[0];
    EXPECT_EQ(p.left_stick.x, c.out.x) << c.in.x << "," << c.in.y;
    EXPECT_EQ(p.left_stick.y, c.out.y) << c.in.x << "," << c.in.y;
    EXPECT_EQ(p.right_stick.x, c.out.y) << c.in.x << "," << c.in.y;
    EXPECT_EQ(p.right_stick.y, c.out.x) << c.in.x << "," << c.in.y;
  }
}

// A key's stick share added to a pad's stick lands on a half step for
// halves of full travel: the game gets it rounded away from zero.
TEST(PlaySource, AKeysStickShareOnAHalfStepRoundsAwayFromZero) {
  struct Case {
    float share;
    int32_t pad, out;
  };
  // Half of 32767 is 16383.5. Rounding half to even would also make that 16384, so the cases with
  // a pad of 1 or -1 tell the rules apart: 16382.5 must become 16383, not 16382.
  const Case cases[] = {
      {0.5f, 0, 16384},  {-0.5f, 0, -16384}, {-0.5f, 1, -16383}, {0.5f, -1, 16383},
      {0.25f, 0, 8192},  {-0.25f, 0, -8192}, {0.25f, 3, 8195},   {-0.75f, 2, -24573},
  };
  for (const Case& c : cases) {
    play::Settings s = play::default_settings();
    // Clears the action's default output first, so that left_x is the only thing the key adds.
    s.outputs[static_cast<size_t>(play::Act::move_forward)] = {};
    s.outputs[static_cast<size_t>(play::Act::move_forward)].left_x = c.share;
    s.bindings.push_back({{play::InputId::key, 26}, play::Ctx::all, play::Act::move_forward, play::Trig::press, 0});
    play::Engine engine(s);
    play::PlaySource source(engine);
    source.set_clock([] { return uint64_t{1'000'000'000}; });
    // The key goes down at the same time the clock returns and is never released, so it is held
    // when the source polls.
    engine.key(26, true, 1'000'000'000);
    play::PadState pad;
    pad.left = {c.pad, 0};
    source.store(pad);
    hid::InputSnapshot snap;
    source.poll(snap);
    EXPECT_EQ(snap.pads[0].left_stick.x, c.out) << c.share << " + " << c.pad;
  }
}

TEST(PlaySource, KeyboardAndPadForwardTogetherStayFullLength) {
  play::Settings s = play::default_settings();
  // Key and pad each push fully forward, so their sum is twice the full length and has to come
  // back to 32767.
  s.outputs[static_cast<size_t>(play::Act::move_forward)].left_y = 1;
  s.bindings.push_back({{play::InputId::key, 26}, play::Ctx::all, play::Act::move_forward, play::Trig::press, 0});
  play::Engine engine(s);
  play::PlaySource source(engine);
  static uint64_t now = 1'000'000'000;
  source.set_clock([] { return now; });
  engine.key(26, true, now);

  play::PadState pad;
  pad.left = {0, 32767};
  // This stick has length 5000, well inside the circle, so it must pass unchanged.
  pad.right = {3000, 4000};
  pad.buttons = hid::kButtonB;
  pad.six_axis.angular_velocity[0] = 0.5f;
  source.store(pad);
  // The scale applies to the motion the game receives, not to gyro_rate(), which keeps the pad's
  // own 0.5.
  source.set_look_scale(2);
  hid::InputSnapshot snap;
  source.poll(snap);
  const hid::NpadInput& p = snap.pads[0];
  EXPECT_TRUE(p.connected);
  EXPECT_EQ(p.kind, 1);
  EXPECT_EQ(p.left_stick.x, 0);
  EXPECT_EQ(p.left_stick.y, 32767);
  EXPECT_EQ(p.buttons & hid::kButtonB, hid::kButtonB);
  EXPECT_EQ(p.right_stick.y, 4000);
  EXPECT_EQ(source.last_right_y(), 4000);
  EXPECT_FLOAT_EQ(source.gyro_rate(), 0.5f);
  EXPECT_FLOAT_EQ(p.six_axis.angular_velocity[0], 1.0f);  // times the look scale
  EXPECT_EQ(snap.touch_count, 0u);

  // The second poll 10 ms later integrates the gyro into the rotation.
  now += 10'000'000;
  source.poll(snap);
  // 0.5 turns per second over 0.01 s is 0.005. The rate before the look scale is integrated; with
  // the scaled 1.0 it would be 0.01.
  EXPECT_NEAR(snap.pads[0].six_axis.rotation[0], 0.005f, 1e-6);
}

// The game asks whether the pad is looking: by the right stick the source
// last sent, past a small margin, or by the gyro's first axis when asked.
TEST(GameHost, PadLookFollowsTheSentRightStickAndTheGyroWhenAsked) {
  struct Case {
    const char* name;
    int32_t right_y;
    float gyro_x;
    float look_scale;
    bool with_gyro;
    bool look;
  };
  // Both limits are exclusive: 650 and 0.02 do not count as looking. In the last case 0.01 times
  // the scale of 10 would be 0.1, past the limit, so a false result shows that the unscaled rate
  // is used.
  const Case cases[] = {
      {"stick up past the margin", 651, 0, 1, false, true},
      {"stick down past the margin", -651, 0, 1, false, true},
      {"stick at the margin", 650, 0, 1, false, false},
      {"stick at the margin, gyro asked and still", -650, 0, 1, true, false},
      {"turning, gyro asked", 0, 0.03f, 1, true, true},
      {"turning the other way, gyro asked", 0, -0.03f, 1, true, true},
      {"turning, gyro not asked", 0, 0.03f, 1, false, false},
      {"turning at the threshold", 0, 0.02f, 1, true, false},
      {"a slow turn the look scale would lift", 0, 0.01f, 10, true, false},
  };
  play::State& g = play::G();
  g.engine = std::make_unique<play::Engine>(play::default_settings());
  // The source refers to the engine, so the engine is made first here and released last below.
  g.source = std::make_unique<play::PlaySource>(*g.engine);
  play::GameHost& host = play::game_host();
  for (const Case& c : cases) {
    play::PadState pad;
    // The horizontal half deflection is there in all cases, also those that expect false, so only
    // the vertical axis counts as looking.
    pad.right = {16384, c.right_y};
    pad.six_axis.angular_velocity[0] = c.gyro_x;
    g.source->store(pad);
    g.source->set_look_scale(c.look_scale);
    hid::InputSnapshot snap;
    // The host reads the stick the source last sent, so without this poll it would still see the
    // previous case.
    g.source->poll(snap);
    EXPECT_EQ(host.pad_look(c.with_gyro), c.look) << c.name;
    float x = 0, y = 0;
    host.right_stick(&x, &y);
    EXPECT_FLOAT_EQ(x, 16384 / 32767.0f) << c.name;
    EXPECT_FLOAT_EQ(y, static_cast<float>(c.right_y / 32767.0)) << c.name;
  }
  g.source.reset();
  g.engine.reset();
  // With the source gone the answer must be no, even when the gyro is asked for.
  EXPECT_FALSE(host.pad_look(true)) << "no source";
}

}  // namespace
