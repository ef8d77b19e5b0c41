// One key of a fixed section: what each value kind accepts, the reasons it
// gives, and the form the writer puts back.
#include "controls_fixture.h"
#include "play/controls_detail.h"

namespace play = zolt::play;
namespace c = zolt::play::controls;
using play::Settings;

namespace {

// Feeds single keys of the fixed settings sections through apply_fixed and checks the verdict, the
// exact reason text and the line that format_fixed writes back. The rows of the big table run on a
// fresh copy of the factory settings, so no row depends on another. Rules that involve two keys,
// such as a pitch that follows the yaw or a right stick that copies the left, have their own
// tests, and the stick rule needs a full parse. The number, word and trimming helpers are tested
// directly at the end.
struct Row {
  c::Sec sec;
  const char* key;
  const char* value;
  bool ok;
  bool known;
  std::string reason;   // when refused
  std::string written;  // a line the writer must write afterwards ("" to skip)
};

// Starts from an empty string, so the result holds this one section and a match cannot come from
// another section with a key of the same name, such as mode or key.
std::string section_text(c::Sec sec, const Settings& s) {
  std::string out;
  c::format_fixed(sec, s, &out);
  return out;
}

}  // namespace

TEST_F(ControlsTest, SectionValueTable) {
  using enum c::Sec;
  // Several spellings can share one written form: fps_cap is written as fps_limit, monitor 0 as
  // auto, and mode dlss as off. Ranges apply to the computed value, so 9:16 is refused as 0.5625,
  // below 1.0, while 16:0 is not accepted as a ratio at all. The limits of alt_pitch are those of
  // alt_sensitivity times the rate unit: 0.1 x 0.000383972 = 0.0000383972 and 20 x 0.000383972 =
  // 0.00767945. Spaces are handled per key: " Legion-Go-S" is accepted, " free" is not.
  const Row rows[] = {
      {kDisplay, "fps_limit", "AUTO", true, true, "", "fps_limit = auto\n"},
      {kDisplay, "fps_limit", "0", true, true, "", "fps_limit = 0\n"},
      {kDisplay, "fps_limit", "1001", false, true, "fps_limit must be 0..1000, got 1001", ""},
      {kDisplay, "fps_cap", "auto", true, true, "", "fps_limit = auto\n"},
      {kDisplay, "render_scale", "auto", true, true, "", "render_scale = auto\n"},
      {kDisplay, "render_scale", "24", false, true, "render_scale must be 25..400, got 24", ""},
      {kDisplay, "monitor", "0", true, true, "", "monitor = auto\n"},
      {kDisplay, "monitor", "3", true, true, "", "monitor = 3\n"},
      {kDisplay, "width", "319", false, true, "width must be 320..16384, got 319", ""},
      {kDisplay, "width", "1e3", false, true, "width must be a whole number, got '1e3'", ""},
      {kDisplay, "width", "0x400", false, true, "width must be a whole number, got '0x400'", ""},
      {kDisplay, "render_width", "0", true, true, "", "render_width = 0\n"},
      {kDisplay, "render_width", "100", false, true, "render_width must be 0 or 320..16384, got 100", ""},
      {kDisplay, "aspect", "16:9", true, true, "", "aspect = 1.7777777777777777\n"},
      {kDisplay, "aspect", "Auto", true, true, "", "aspect = auto\n"},
      {kDisplay, "aspect", "2.5", true, true, "", "aspect = 2.5\n"},
      {kDisplay, "aspect", "9:16", false, true, "aspect must be 0 (auto) or 1.0..5.0, got 9:16", ""},
      {kDisplay, "aspect", "16:0", false, true, "aspect must be auto, W:H or a number, got '16:0'", ""},
      {kDisplay, "aspect", "wide", false, true, "aspect must be auto, W:H or a number, got 'wide'", ""},
      {kDisplay, "anisotropy", "3", false, true, "anisotropy must be 0, 2, 4, 8 or 16, got 3", ""},
      {kDisplay, "anisotropy", "2.0", false, true, "anisotropy must be a whole number, got '2.0'", ""},
      {kDisplay, "anisotropy", "16", true, true, "", "anisotropy = 16\n"},
      {kDisplay, "window_mode", "Borderless", true, true, "", "window_mode = borderless\n"},
      {kDisplay, "window_mode", "full", false, true,
       "window_mode must be windowed, borderless or exclusive, got 'full'", ""},
      {kDisplay, "fps_snap", "ON", true, true, "", "fps_snap = true\n"},
      {kDisplay, "fps_snap", "maybe", false, true, "fps_snap must be auto, true or false, got 'maybe'", ""},
      {kDisplay, "quality_preset", " Legion-Go-S", true, true, "", "quality_preset = legion_go_s\n"},
      {kDisplay, "quality_preset", "max", false, true,
       "quality_preset must be switch2, high, ultra, steamdeck, legion_go_s, laptop, desktop or custom, got 'max'", ""},
      {kDisplay, "astc_quality", "FAST", true, true, "", "astc_quality = fast\n"},
      {kDisplay, "astc_quality", "best", false, true, "astc_quality must be fast, high or uncompressed, got best", ""},
      {kDisplay, "vsync", "Yes", true, true, "", "vsync = 1\n"},
      {kDisplay, "vsync", "OFF", true, true, "", "vsync = 0\n"},
      {kDisplay, "vsync", "2", false, true, "vsync must be 1/0 (or true/false, yes/no, on/off), got '2'", ""},
      {kDisplay, "fov_offset", "41", false, true, "fov_offset must be -30..40, got 41", ""},
      {kDisplay, "lod_bias", "nan", false, true, "lod_bias must be a number, got 'nan'", ""},
      {kDisplay, "view_distance", "far", true, true, "", ""},
      {kDisplay, "nonsense", "1", true, false, "", ""},
      {kUpscale, "mode", "dlss", true, true, "", "mode = off\n"},
      {kUpscale, "mode", "spatial", true, true, "", "mode = fsr1\n"},
      {kUpscale, "mode", "MetalFX_AA", true, true, "", "mode = metalfx_aa\n"},
      {kUpscale, "mode", "taa", false, true,
       "mode must be off, fsr1, spatial, fsr3, dlss, xess, nis, dlaa, nearest, metalfx or metalfx_aa, got 'taa'", ""},
      {kUpscale, "scene_scale", "101", false, true, "scene_scale must be 25..100, got 101", ""},
      {kHdr, "peak_nits", "0", true, true, "", "peak_nits = 0\n"},
      {kHdr, "peak_nits", "100", false, true, "peak_nits must be 0 (auto) or 200..10000, got 100", ""},
      {kHdr, "format", "hdr11", false, true, "format must be auto, hdr10 or scrgb, got 'hdr11'", ""},
      {kHdr, "mode", "Native", true, true, "", "mode = native\n"},
      {kLatency, "frames_ahead", "-2", false, true, "frames_ahead must be -1..3, got -2", ""},
      {kMouse, "alt_sensitivity", "2", true, true, "", "alt_sensitivity = 2\ninvert_y"},
      {kMouse, "alt_sensitivity", "21", false, true, "alt_sensitivity must be 0.1..20, got 21", ""},
      {kMouse, "alt_pitch", "1", false, true, "alt_pitch must be 3.83972435e-05..0.00767944871, got 1", ""},
      {kMouse, "yaw", "abc", false, true, "yaw must be a number, got 'abc'", ""},
      {kMouse, "menu_touch", "whatever", true, true, "", ""},
      {kPad, "deadzone", "0.6", false, true, "deadzone must be 0..0.5, got 0.6", ""},
      {kPadmap, "south", "B+LS_UP", false, true,
       "south can press Switch buttons only (no stick directions), got 'B+LS_UP'", ""},
      {kPadmap, "south", "A+B", true, true, "", "south = A+B\n"},
      {kPadmap, "south", "DEFAULT", true, true, "", "south = default\n"},
      {kPadmap, "south", "Q", false, true, "unknown output term 'Q'", ""},
      {kPadmap, "elbow", "A", true, false, "", ""},
      {kTiming, "tap_ms", "0x10", false, true, "tap_ms must be a whole number, got '0x10'", ""},
      {kTiming, "tap_ms", "+150", true, true, "", "tap_ms = 150\n"},
      {kAim, "lock_mode", "FREE", true, true, "", "lock_mode = free\n"},
      {kAim, "lock_mode", " free", false, true, "lock_mode must be classic or free, got ' free'", ""},
      {kAudio, "device", "", true, true, "", "device = default\n"},
      {kAudio, "volume", "1.5", false, true, "volume must be 0..1, got 1.5", ""},
      {kPicture, "preset", "Vivid", true, true, "", "contrast = 1.1\nsaturation = 1.15\nblack = -0.03\n"},
      {kPicture, "preset", "warm", false, true, "preset must be neutral or vivid", ""},
      {kPrompts, "style", "ps5", true, true, "", "style = playstation\n"},
      {kPrompts, "style", "gamecube", false, true,
       "style must be switch, xbox, playstation, steam, keyboard or auto, got 'gamecube'", ""},
      {kFps, "key", "Mouse1", false, true, "key must be a keyboard key name (F2, Tab, Left Ctrl ...), got 'Mouse1'",
       ""},
      {kFps, "key", "f3", true, true, "", "key = F3\n"},
      {kFps, "corner", "middle", false, true,
       "corner must be top_left, top_right, bottom_left or bottom_right, got 'middle'", ""},
      {kQuit, "key", "", true, true, "", "key = none\n"},
      {kQuit, "key", "End", true, true, "", "key = End\n"},
      {kQuit, "key", "WheelUp", false, true,
       "key must be none or a keyboard key name (F4, End, Pause ...), got 'WheelUp'", ""},
      {kQuit, "pad", "none", true, true, "", "pad = none\n"},
      {kQuit, "pad", "start+elbow", false, true,
       "pad must be none or pad buttons joined by '+' (back+start, left_shoulder+right_shoulder ...), got "
       "'start+elbow'",
       ""},
      {kOverlay, "pad", "x", false, true,
       "pad must be none or pad buttons joined by '+' (left_shoulder+right_shoulder, back+start ...), got 'x'", ""},
      {kSwitch, "btn_a", "B", true, true, "", "btn_a = B\n"},
      {kSwitch, "jump", "A+LS_UP", true, true, "", "jump = A+LS_UP\n"},
      {kSwitch, "btn_a", "A+", false, true, "empty term in output 'A+'", ""},
      {kSwitch, "none", "A", true, false, "", ""},
      {kSwitch, "fly", "A", true, false, "", ""},
      {kMeta, "defaults_rev", "1001", false, true, "defaults_rev must be 0..1000, got 1001", ""},
      {kMeta, "display_rev", "1", true, true, "", "display_rev = 1\n"},
      {kMeta, "other", "1", true, false, "", ""},
      {kCamera, "arm_drives_view", "no", true, true, "", "arm_drives_view = 0\n"},
  };
  for (const Row& row : rows) {
    // The key name alone would be ambiguous in a failure message, since mode, key and pad occur in
    // more than one section.
    SCOPED_TRACE(std::string(c::sec_display_name(row.sec)) + " " + row.key + " = " + row.value);
    // Starts from the factory settings and not from a blank Settings, so the comparison for
    // refused rows runs over filled-in bindings and outputs as well.
    Settings s = play::default_settings();
    const Settings before = s;
    // Starts as the opposite of what is expected, so a call that forgets to set known fails in
    // both directions.
    bool known = !row.known;
    std::string reason;
    // An unknown key still returns true. Callers have to look at known to tell "applied" from "no
    // such key here".
    EXPECT_EQ(c::apply_fixed(row.sec, row.key, row.value, s, &known, &reason), row.ok);
    EXPECT_EQ(known, row.known);
    EXPECT_EQ(reason, row.ok ? "" : row.reason);
    // Unknown keys must leave the settings alone just as refused values do.
    if (!row.ok || !row.known) {
      EXPECT_EQ(play::format_settings(s), play::format_settings(before));
    }
    if (!std::string(row.written).empty()) {
      const std::string text = section_text(row.sec, s);
      // A substring search, because the section has other lines too. A row can still pin
      // neighbouring lines: "alt_sensitivity = 2\ninvert_y" fails if an alt_pitch line is written
      // between the two.
      EXPECT_NE(text.find(row.written), std::string::npos) << text;
    }
  }
}

// One sensitivity number sets two stored rates, and the writer folds them back into one line while
// they are equal.
TEST_F(ControlsTest, MouseAlternativeRates) {
  Settings s;
  bool known = false;
  ASSERT_TRUE(c::apply_fixed(c::kMouse, "alt_sensitivity", "2", s, &known, nullptr));
  // The file value counts units of 0.00038397243543875244 radians, which is 0.022 degrees, so 2 is
  // stored as about 0.000767945.
  EXPECT_DOUBLE_EQ(s.alt_yaw, 2 * 0.00038397243543875244);
  // Exact equality matters here, because a pitch that differs from the yaw gets its own alt_pitch
  // line.
  EXPECT_EQ(s.alt_pitch, s.alt_yaw);
  EXPECT_EQ(section_text(c::kMouse, s).find("alt_pitch"), std::string::npos);
  // The default reads "2.00000034" and a different pitch gets its own line.
  Settings d;
  // With invert_y directly after it, this also shows that the default pitch equals the default
  // yaw.
  EXPECT_NE(section_text(c::kMouse, d).find("alt_sensitivity = 2.00000034\ninvert_y"), std::string::npos);
  d.alt_pitch = 0.001;
  EXPECT_NE(section_text(c::kMouse, d).find("alt_pitch = 0.001\n"), std::string::npos);
  // A refused value sets neither rate.
  const double yaw = d.alt_yaw;
  // 0 lies below the lower limit of 0.1. The reason pointer is null here, so a refusal must work
  // without a place to put its text.
  EXPECT_FALSE(c::apply_fixed(c::kMouse, "alt_sensitivity", "0", d, &known, nullptr));
  EXPECT_EQ(d.alt_yaw, yaw);
  // The source-style rates.
  ASSERT_TRUE(c::apply_fixed(c::kMouse, "yaw_source", "3", d, &known, nullptr));
  // yaw_source uses the same unit as alt_sensitivity but stores into the main yaw rate: 3 becomes
  // about 0.00115192.
  EXPECT_DOUBLE_EQ(d.yaw, 3 * 0.00038397243543875244);
}

// Runs whole files through parse, because what one key does here depends on whether the other key
// is in the file as well.
TEST_F(ControlsTest, PadDeadZoneAndStickCopy) {
  struct Case {
    const char* text;
    // The defaults are 0.1 for the dead zone and 0.92 for the stick maximum. A left value is
    // copied to the right stick only when the file gives no right value. In the second case
    // right_deadzone comes first and still keeps 0.3, so the order of the lines does not matter.
    double left, right, max_left, max_right;
  } cases[] = {
      {"[pad]\ndeadzone = 0.2\n", 0.2, 0.2, 0.92, 0.92},
      {"[pad]\nright_deadzone = 0.3\ndeadzone = 0.2\n", 0.2, 0.3, 0.92, 0.92},
      {"[pad]\nstick_max = 0.8\n", 0.1, 0.1, 0.8, 0.8},
      {"[pad]\ndeadzone = 0.9\n", 0.1, 0.1, 0.92, 0.92},  // refused: nothing to copy
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    const Parsed p = parse(k.text);
    // Holds for the refused 0.9 as well: a bad value drops that key but does not make the whole
    // file fail.
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_DOUBLE_EQ(p.s.pad.deadzone, k.left);
    EXPECT_DOUBLE_EQ(p.s.pad.right_deadzone, k.right);
    EXPECT_DOUBLE_EQ(p.s.pad.stick_max, k.max_left);
    EXPECT_DOUBLE_EQ(p.s.pad.right_stick_max, k.max_right);
  }
}

TEST_F(ControlsTest, SmallHelpers) {
  int64_t v = 0;
  // The whole text has to be a decimal number, so a trailing space, a hex prefix or an exponent is
  // refused, and trimming is left to the caller. The 20-digit number does not fit in 64 bits and
  // is refused, not clamped.
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {{"", false, 0},     {"12", true, 12},   {"-7", true, -7},         {"+3", true, 3},
              {"3 ", false, 0},   {"0x10", false, 0}, {"1e3", false, 0},        {"99999999999999999999", false, 0}};
  for (const auto& k : ints) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(c::to_int(k.text, &v), k.ok);
    // The value is compared only on success; after a failure the test makes no claim about it.
    if (k.ok) {
      EXPECT_EQ(v, k.value);
    }
  }
  // Short decimals stay short, and values that need more digits get 17 so that they read back
  // exactly.
  EXPECT_EQ(c::num_exact(0.5), "0.5");
  EXPECT_EQ(c::num_exact(0.1), "0.1");
  EXPECT_EQ(c::num_exact(0.1 + 0.2), "0.30000000000000004");
  // All 17 digits are expected here, although 0.3333333333333333 would read back as the same
  // double. A formatter that looks for the shortest form would fail this line.
  EXPECT_EQ(c::num_exact(1.0 / 3), "0.33333333333333331");
  // Only ASCII letters change. The byte C4 passes through, so UTF-8 text is not damaged.
  EXPECT_EQ(play::lower("AbC-\xC4"), "abc-\xC4");
  // All six ASCII whitespace characters go from the ends, and the space inside the text stays.
  EXPECT_EQ(play::trim(" \t\r\n\v\fx y\f"), "x y");
  std::string reason;
  // 9 is not an index into the two words, so finding it again after the failed call proves that
  // pos was not written.
  uint8_t pos = 9;
  EXPECT_FALSE(c::pick_word("k", "Maybe", {"yes", "no"}, &pos, &reason));
  // The reason quotes the value as typed, with its capital letter, although the comparison ignores
  // case.
  EXPECT_EQ(reason, "k must be yes or no, got 'Maybe'");
  EXPECT_EQ(pos, 9);
  EXPECT_TRUE(c::pick_word("k", "NO", {"yes", "no"}, &pos, &reason));
  EXPECT_EQ(pos, 1);
  // Starts as free, so the result can only be classic if the call stored it.
  play::LockMode m = play::LockMode::free;
  EXPECT_TRUE(play::parse_lock_mode("CLASSIC", &m));
  EXPECT_EQ(m, play::LockMode::classic);
  // Case is ignored but spaces are not trimmed, which matches the refused " free" row in the
  // table.
  EXPECT_FALSE(play::parse_lock_mode("classic ", &m));
}
