// The binding engine as play mode drives it: bindings and a timeline of host
// events, with the controller state (or an action's activity) expected at
// chosen times.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "play/engine.h"

namespace {

using namespace zolt::play;

constexpr uint64_t kMs = 1000000;

// "input = action" in a context, with a trigger and its ms.
struct Bind {
  const char* input;
  const char* ctx;
  const char* action;
  const char* trig = "press";
  // 0 leaves the trigger to its default time, such as the 250 ms a hold waits in the table below.
  int ms = 0;
};

// One kind of step in a timeline. The first eight act on the engine, the last four ask it and
// compare; which fields of Step count depends on the kind.
enum class Op {
  down,     // key or mouse button by name
  up,
  wheel,    // n > 0 up
  release_all,
  context,  // arg: context name
  pulse,    // arg: action, n: ms
  hint,     // n: set, mask: mask
  tick,
  expect,   // arg: output_text of output()
  stick,    // left stick (x, y)
  active,   // arg: action, n: 1 or 0
  count,    // arg: action, n: activations
};

// Filled by position in the tables, so a step that needs a late field writes out the ones before
// it: a stick step passes "", 0, 0 before x and y. Reordering the fields would change what the
// cases mean.
struct Step {
  double ms;
  Op op;
  const char* arg = "";
  int n = 0;
  // Bit i stands for slot i, so 5 means slots 0 and 2 exist.
  uint32_t mask = 0;
  float x = 0, y = 0;
};

// The steps run in list order, not sorted by time, which lets a case poll at an earlier time than
// the one before. Cases that need a non-default flag add it after the steps, and wheel_cycles can
// only be given after menu_cursor.
struct EngineCase {
  const char* name;
  std::vector<Bind> binds;
  std::vector<Step> steps;
  bool menu_cursor = true;
  bool wheel_cycles = true;
  const char* start_ctx = "play";
};

// GoogleTest finds this by argument lookup and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

Act act(const char* name) {
  // A function that returns a value can't use ASSERT_, so a bad name only records a failure and
  // the run goes on with what parse_act left, starting from none.
  Act a = Act::none;
  EXPECT_TRUE(parse_act(name, &a)) << name;
  return a;
}

// The default console outputs, and a button of its own for each set A slot
// and set B slot so that set pulses show.
Settings settings_for(const EngineCase& c) {
  Settings s;
  // The row number in kActs serves as the index into outputs, so the table must be in the order of
  // Act.
  for (size_t i = 0; i < kActCount; ++i) EXPECT_TRUE(parse_output(kActs[i].output, &s.outputs[i], nullptr));
  const char* set_outputs[] = {"L", "R", "ZL", "ZR", "PLUS", "MINUS", "LSTICK", "RSTICK"};
  // Written after the defaults so that these win. The cast plus i relies on the four A slots and
  // four B slots following each other in Act: set_a_3 is i = 2 and shows as ZL, set_b_2 is i = 5
  // and shows as MINUS.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(parse_output(set_outputs[i], &s.outputs[static_cast<size_t>(Act::set_a_1) + i], nullptr));
  for (const Bind& b : c.binds) {
    Binding r;
    EXPECT_TRUE(parse_input(b.input, &r.input)) << b.input;
    EXPECT_TRUE(parse_ctx(b.ctx, &r.context)) << b.ctx;
    r.action = act(b.action);
    EXPECT_TRUE(parse_trig(b.trig, &r.trigger)) << b.trig;
    r.ms = b.ms;
    s.bindings.push_back(r);
  }
  s.menu_cursor = c.menu_cursor;
  s.wheel_cycles = c.wheel_cycles;
  return s;
}

// Wheel names fall through both tests and send nothing; a case turns the wheel with Op::wheel
// instead.
void feed(Engine& e, const InputId& in, bool down, uint64_t now) {
  if (in.kind == InputId::key) e.key(in.code, down, now);
  if (in.kind == InputId::mouse) e.mouse_button(in.code, down, now);
}

// Each case gets an engine of its own, so no engine state passes from one to the next. A failed
// ASSERT_ here returns and ends the case, since later steps build on earlier ones; a failed
// EXPECT_ lets the timeline go on.
void run(const EngineCase& c) {
  Engine e(settings_for(c));
  Ctx start = Ctx::menu;
  ASSERT_TRUE(parse_ctx(c.start_ctx, &start));
  // A new engine is in the menu context, where a play binding would not match, so the start
  // context is set before the first step.
  e.set_context(start, 0);
  for (const Step& s : c.steps) {
    const uint64_t now = static_cast<uint64_t>(std::llround(s.ms * kMs));
    const std::string at = std::string(c.name) + " at " + std::to_string(s.ms) + " ms";
    // Declared before the switch because a jump to a later case may not skip an initialised
    // variable; the braces round context and stick are there for the same reason.
    InputId in{};
    switch (s.op) {
      case Op::down:
      case Op::up:
        ASSERT_TRUE(parse_input(s.arg, &in)) << s.arg;
        feed(e, in, s.op == Op::down, now);
        break;
      case Op::wheel:
        e.wheel(s.n, now);
        break;
      case Op::release_all:
        e.release_all(now);
        break;
      case Op::context: {
        Ctx ctx{};
        ASSERT_TRUE(parse_ctx(s.arg, &ctx));
        e.set_context(ctx, now);
        break;
      }
      case Op::pulse:
        e.pulse(act(s.arg), now, s.n);
        break;
      case Op::hint:
        e.set_cycle_hint(s.n, s.mask, now);
        break;
      case Op::tick:
        // Frames have no time of their own. A case that never ticks gets its pulses ended by time,
        // while one that ticks also keeps them up for two frames.
        e.frame_tick();
        break;
      case Op::expect:
        // Polling is not a pure read. A pulse of 0 ms sent at 0 shows X at 200 ms because nobody
        // had looked, and none at 201, so adding or moving an expect step can change later
        // results.
        EXPECT_EQ(output_text(e.output(now)), s.arg) << at;
        break;
      case Op::stick: {
        const Output o = e.output(now);
        EXPECT_NEAR(o.left_x, s.x, 1e-4) << at;
        EXPECT_NEAR(o.left_y, s.y, 1e-4) << at;
        break;
      }
      case Op::active:
        EXPECT_EQ(e.act_active(act(s.arg), now), s.n != 0) << at << " " << s.arg;
        break;
      case Op::count:
        // Counts add up over the whole case and follow changes from off to on, not presses: the
        // tap released at 50 ms is on until 130, so polls at 140, then 129, count it a second
        // time.
        EXPECT_EQ(e.activations(act(s.arg)), static_cast<uint64_t>(s.n)) << at << " " << s.arg;
        break;
    }
  }
}

// Holds nothing of its own: run builds the engine, and the fixture only carries the parameter.
class EngineTimeline : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineTimeline, ControllerStateAtEachTime) { run(GetParam()); }

// Expected times sit on both sides of an edge, and a pulse's end is exclusive. In the first case
// the release at 150 ms starts 80 ms of A, so 229 still shows A and 230 shows none. With two
// pulses at once, A runs to 80, a gap of 80 ms follows, and B shows from 160 to 240. The
// double-tap window counts from the release: 50 + 300 = 350, so a press at 349 counts and one at
// 450 starts anew.
const EngineCase kCases[] = {
    {"tap of 150 ms pulses 80 ms after the release",
     {{"E", "all", "btn_a", "tap"}},
     {{0, Op::down, "E"},
      {100, Op::expect, "none"},
      {150, Op::up, "E"},
      {150, Op::expect, "A"},
      {229, Op::expect, "A"},
      {230, Op::expect, "none"},
      {240, Op::count, "btn_a", 1}}},
    {"tap held 250 ms gives nothing",
     {{"E", "all", "btn_a", "tap"}},
     {{0, Op::down, "E"}, {250, Op::up, "E"}, {250, Op::expect, "none"}, {260, Op::expect, "none"}}},
    {"tap with its own window",
     {{"E", "all", "btn_a", "tap", 400}},
     {{0, Op::down, "E"}, {350, Op::up, "E"}, {360, Op::expect, "A"}, {430, Op::expect, "none"}}},
    {"hold with ms 0 waits 250 ms and ends at the release",
     {{"E", "all", "btn_a", "hold", 0}},
     {{0, Op::down, "E"},
      {249, Op::expect, "none"},
      {250, Op::expect, "A"},
      {400, Op::expect, "A"},
      {401, Op::up, "E"},
      {401, Op::expect, "none"}}},
    {"a repeated press keeps the first press time",
     {{"E", "all", "btn_a", "hold", 100}},
     {{0, Op::down, "E"}, {90, Op::down, "E"}, {100, Op::expect, "A"}, {150, Op::count, "btn_a", 1}}},
    {"holds and a tap's pulse each change at their own time with only polls between",
     {{"E", "all", "btn_a", "hold", 100}, {"F", "all", "btn_b", "hold", 300}, {"G", "all", "btn_x", "tap"}},
     {{0, Op::down, "E"},
      {0, Op::down, "F"},
      {10, Op::down, "G"},
      {20, Op::up, "G"},
      {30, Op::expect, "X"},
      {99, Op::expect, "X"},
      {100, Op::expect, "A"},
      {299, Op::expect, "A"},
      {300, Op::expect, "A+B"},
      {310, Op::count, "btn_b", 1}}},
    {"a poll with an earlier time than the last is answered at its own time",
     {{"E", "all", "btn_a", "tap"}},
     {{0, Op::down, "E"},
      {50, Op::up, "E"},
      {140, Op::expect, "none"},
      {129, Op::expect, "A"},
      {131, Op::expect, "none"},
      {132, Op::count, "btn_a", 2}}},
    {"double-tap within 300 ms of the release",
     {{"E", "all", "btn_a", "doubletap"}},
     {{0, Op::down, "E"},
      {10, Op::expect, "none"},
      {50, Op::up, "E"},
      {349, Op::down, "E"},
      {360, Op::expect, "A"},
      {500, Op::expect, "A"},
      {510, Op::up, "E"},
      {510, Op::expect, "none"}}},
    {"double-tap 400 ms after the release is a first tap again",
     {{"E", "all", "btn_a", "doubletap"}},
     {{0, Op::down, "E"},
      {50, Op::up, "E"},
      {450, Op::down, "E"},
      {460, Op::expect, "none"},
      {500, Op::up, "E"},
      {600, Op::down, "E"},
      {610, Op::expect, "A"}}},
    {"a toggle survives release_all",
     {{"T", "all", "btn_x", "toggle"}},
     {{0, Op::down, "T"},
      {10, Op::up, "T"},
      {20, Op::expect, "X"},
      {30, Op::release_all},
      {40, Op::expect, "X"},
      {50, Op::down, "T"},
      {60, Op::up, "T"},
      {70, Op::expect, "none"}}},
    {"release_all lets go of held keys and drops pulses",
     {{"E", "all", "btn_a"}},
     {{0, Op::down, "E"},
      {0, Op::pulse, "btn_b", 500},
      {10, Op::expect, "A+B"},
      {20, Op::release_all},
      {30, Op::expect, "none"},
      {40, Op::up, "E"},
      {50, Op::down, "E"},
      {60, Op::expect, "A"}}},
    {"a key held across a context change waits for a new press",
     {{"E", "all", "btn_a"}, {"E", "map", "btn_b", "tap"}},
     {{0, Op::down, "E"},
      {10, Op::expect, "A"},
      {20, Op::context, "map"},
      {30, Op::expect, "none"},
      {40, Op::up, "E"},
      {50, Op::expect, "none"},
      {60, Op::down, "E"},
      {100, Op::up, "E"},
      {110, Op::expect, "B"},
      {120, Op::count, "btn_a", 1},
      {120, Op::count, "btn_b", 1}}},
    {"a key whose bindings match in both contexts stays live",
     {{"E", "all", "btn_a"}},
     {{0, Op::down, "E"}, {20, Op::context, "map"}, {30, Op::expect, "A"}, {40, Op::count, "btn_a", 1}}},
    {"none in a context's section disables the key there",
     {{"E", "all", "btn_a"}, {"E", "map", "none"}},
     {{0, Op::context, "map"},
      {10, Op::down, "E"},
      {20, Op::expect, "none"},
      {30, Op::up, "E"},
      {40, Op::context, "play"},
      {50, Op::down, "E"},
      {60, Op::expect, "A"}}},
    {"a context's own binding hides the all binding",
     {{"E", "all", "btn_a"}, {"E", "play", "btn_y"}},
     {{0, Op::down, "E"}, {10, Op::expect, "Y"}}},
    {"the left mouse button belongs to the menu pointer in menus",
     {{"Mouse1", "all", "btn_zr"}, {"Mouse3", "all", "btn_zl"}},
     {{0, Op::context, "menu"},
      {10, Op::down, "Mouse1"},
      {10, Op::down, "Mouse3"},
      {20, Op::expect, "ZL"},
      {30, Op::up, "Mouse1"},
      {30, Op::up, "Mouse3"},
      {40, Op::context, "play"},
      {50, Op::down, "Mouse1"},
      {60, Op::expect, "ZR"}}},
    {"without the menu pointer the left button is bound in menus too",
     {{"Mouse1", "all", "btn_zr"}},
     {{0, Op::context, "map"}, {10, Op::down, "Mouse1"}, {20, Op::expect, "ZR"}},
     false},
    {"two pulses at once run one after the other with a gap",
     {},
     {{0, Op::pulse, "btn_a", 80},
      {0, Op::pulse, "btn_b", 80},
      {10, Op::expect, "A"},
      {79, Op::expect, "A"},
      {80, Op::expect, "none"},
      {120, Op::expect, "none"},
      {160, Op::expect, "B"},
      {239, Op::expect, "B"},
      {240, Op::expect, "none"},
      {250, Op::expect, "none"}}},
    {"a pulse shows for at least two frames once frames count",
     {},
     {{0, Op::tick},
      {0, Op::pulse, "btn_a", 10},
      {5, Op::expect, "A"},
      {20, Op::expect, "A"},
      {21, Op::tick},
      {22, Op::expect, "A"},
      {23, Op::tick},
      {24, Op::expect, "none"}}},
    {"a pulse nobody looked at yet shows once, even after its end",
     {},
     {{0, Op::pulse, "btn_x", 0}, {200, Op::expect, "X"}, {201, Op::expect, "none"}}},
    {"forward and right together give a unit diagonal",
     {{"W", "all", "move_forward"}, {"D", "all", "move_right"}},
     {{0, Op::down, "W"},
      {0, Op::down, "D"},
      {10, Op::stick, "", 0, 0, 0.70710678f, 0.70710678f},
      {20, Op::up, "D"},
      {30, Op::stick, "", 0, 0, 0, 1}}},
    {"one action held through two keys counts once",
     {{"W", "all", "move_forward"}, {"Up", "all", "move_forward"}, {"S", "all", "move_back"}},
     {{0, Op::down, "W"}, {0, Op::down, "Up"}, {0, Op::down, "S"}, {10, Op::stick, "", 0, 0, 0, 0}}},
    {"next set from 3 with slots 0 and 2 wraps to 0",
     {{"N", "all", "set_a_next"}},
     {{0, Op::hint, "", 3, 5},
      {10, Op::down, "N"},
      {10, Op::active, "set_a_1", 1},
      {11, Op::expect, "L"},
      {12, Op::count, "set_a_next", 1},
      {12, Op::active, "set_a_next", 0}}},
    {"previous set from 0 with slots 0 and 2 steps to 2, never below 0",
     {{"P", "all", "set_a_prev"}},
     {{0, Op::hint, "", 0, 5}, {10, Op::down, "P"}, {11, Op::expect, "ZL"}, {11, Op::active, "set_a_3", 1}}},
    {"a hint with mask 0 means every slot exists",
     {{"P", "all", "set_a_prev"}},
     {{0, Op::hint, "", 0, 0}, {10, Op::down, "P"}, {11, Op::expect, "ZR"}}},
    {"a set with no other slot stays where it is",
     {{"N", "all", "set_a_next"}},
     {{0, Op::hint, "", 1, 2}, {10, Op::down, "N"}, {11, Op::expect, "R"}}},
    {"set actions press nothing through their bindings",
     {{"N", "all", "set_b_2"}},
     {{0, Op::down, "N"},
      {1, Op::expect, "MINUS"},
      {100, Op::expect, "none"},
      {200, Op::expect, "none"},
      {200, Op::count, "set_b_2", 1}}},
    {"the wheel cycles sets and pulses other actions",
     {{"WheelUp", "all", "set_a_next"}, {"WheelDown", "all", "dpad_down"}},
     {{0, Op::wheel, "", 1},
      {1, Op::expect, "R"},
      {1, Op::count, "set_a_next", 1},
      {200, Op::wheel, "", -3},
      {201, Op::expect, "DOWN"},
      {280, Op::expect, "none"}}},
    {"with wheel cycling off the wheel counts but does not select",
     {{"WheelUp", "all", "set_a_next"}},
     {{0, Op::wheel, "", 1}, {1, Op::expect, "none"}, {1, Op::count, "set_a_next", 1}},
     true,
     false},
    {"a hint right after a pulse is ignored, a later one taken",
     {{"N", "all", "set_a_next"}},
     {{0, Op::down, "N"},
      {1, Op::up, "N"},
      {10, Op::expect, "R"},
      {200, Op::expect, "none"},
      {200, Op::hint, "", 3, 15},
      {201, Op::down, "N"},
      {202, Op::expect, "ZL"},
      {300, Op::up, "N"},
      {700, Op::expect, "none"},
      {700, Op::hint, "", 3, 15},
      {701, Op::down, "N"},
      {702, Op::expect, "L"}}},
    {"set_context(all) changes nothing",
     {{"E", "play", "btn_a"}},
     {{0, Op::down, "E"}, {10, Op::context, "all"}, {20, Op::expect, "A"}, {30, Op::count, "btn_a", 1}}},
    {"a release never pressed changes nothing",
     {{"E", "all", "btn_a", "tap"}, {"F", "all", "btn_b", "doubletap"}},
     {{0, Op::up, "E"},
      {1, Op::expect, "none"},
      {10, Op::down, "F"},
      {20, Op::up, "F"},
      {400, Op::up, "F"},
      {450, Op::down, "F"},
      {460, Op::expect, "none"}}},
    {"act_active follows the bindings of the context",
     {{"E", "all", "jump"}},
     {{0, Op::active, "jump", 0},
      {1, Op::down, "E"},
      {2, Op::active, "jump", 1},
      {3, Op::expect, "none"},
      {4, Op::up, "E"},
      {5, Op::active, "jump", 0},
      {6, Op::count, "jump", 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EngineTimeline, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs the names to be unique, so two cases must differ in more than
                           // punctuation.
                           std::string n;
                           // The cast matters because isalnum is undefined for a negative char.
                           // "tap held 250 ms gives nothing" becomes
                           // tap_held_250_ms_gives_nothing.
                           for (const char* p = info.param.name; *p; ++p)
                             n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

// New settings block a held key whose bindings changed until it is let go,
// and clear toggles; a held key whose bindings stay the same keeps working.
TEST(EngineSettings, NewSettingsBlockChangedInputsAndResetToggles) {
  EngineCase c{"", {{"E", "all", "btn_a"}, {"Q", "all", "btn_b"}, {"T", "all", "btn_x", "toggle"}}, {}};
  Engine e(settings_for(c));
  e.set_context(Ctx::play, 0);
  e.key(8, true, 0);   // E
  e.key(20, true, 0);  // Q
  e.key(23, true, 0);  // T
  // The release ends the press but the toggle stays on, so X below comes from the toggle alone
  // while A and B come from held keys.
  e.key(23, false, 1 * kMs);
  EXPECT_EQ(output_text(e.output(2 * kMs)), "A+B+X");

  EngineCase next{"", {{"E", "all", "btn_a"}, {"Q", "all", "btn_y"}, {"T", "all", "btn_x", "toggle"}}, {}};
  e.set_settings(settings_for(next), 3 * kMs);
  // E is unchanged and keeps A. Q is still down but yields neither B nor Y, and X is gone although
  // T's own binding is the same.
  EXPECT_EQ(output_text(e.output(4 * kMs)), "A");
  e.key(20, false, 5 * kMs);
  e.key(20, true, 6 * kMs);
  EXPECT_EQ(output_text(e.output(7 * kMs)), "A+Y");
}

TEST(EngineSettings, AuxSticksAddAndStayInTheUnitCircle) {
  EngineCase c{"", {{"W", "all", "move_forward"}}, {}};
  Engine e(settings_for(c));
  // Both sticks are set with no key down: 0.5 is inside the circle and passes through, -3 is
  // brought back to -1.
  e.set_aux_sticks(0.5f, 0.0f, -3.0f, 0.0f);
  Output o = e.output(0);
  EXPECT_FLOAT_EQ(o.left_x, 0.5f);
  EXPECT_FLOAT_EQ(o.right_x, -1.0f);
  e.set_context(Ctx::play, 0);
  // Now (0.5, 0) and (0, 1) add up to (0.5, 1) with length about 1.118, scaled back to about
  // (0.447, 0.894).
  e.key(26, true, 0);  // W
  o = e.output(kMs);
  EXPECT_NEAR(std::hypot(o.left_x, o.left_y), 1.0, 1e-5);
  // The direction must survive: the ratio stays 1 / 0.5 = 2 after the scaling.
  EXPECT_NEAR(o.left_y / o.left_x, 2.0, 1e-4);
  EXPECT_EQ(e.context(), Ctx::play);
}

// Actions past the table (a game callback's garbage, a record built in
// code) press nothing and index nothing.
TEST(EngineSettings, ActionsOutsideTheTableAreIgnored) {
  EngineCase c{"", {{"E", "all", "btn_a"}}, {}};
  Settings s = settings_for(c);
  // Put on the key that also has btn_a, so the test shows that the bad binding neither presses
  // anything nor spoils the good one next to it.
  s.bindings.push_back({{InputId::key, 8}, Ctx::all, static_cast<Act>(200), Trig::press, 0});
  Engine e(s);
  e.key(8, true, 0);
  e.pulse(static_cast<Act>(99), 0, 0);
  EXPECT_EQ(output_text(e.output(kMs)), "A");
  EXPECT_EQ(e.activations(static_cast<Act>(99)), 0u);
  EXPECT_FALSE(e.act_active(static_cast<Act>(200), kMs));
  EXPECT_EQ(e.activations(Act::btn_a), 1u);
}

TEST(EngineSettings, StartsInTheMenuContext) {
  // The two contexts give different buttons, so the A below proves that the bindings follow the
  // starting context and not just that context() reports it.
  EngineCase c{"", {{"E", "menu", "btn_a"}, {"E", "play", "btn_b"}}, {}};
  Engine e(settings_for(c));
  EXPECT_EQ(e.context(), Ctx::menu);
  e.key(8, true, 0);
  EXPECT_EQ(output_text(e.output(kMs)), "A");
}

}  // namespace
