// The factory file, round trips of random records, and the file's load
// and save with their failures.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "controls_fixture.h"
#include "play/sizing.h"

namespace play = zolt::play;
namespace fs = std::filesystem;
using play::Settings;

namespace {

// Reads the raw bytes, so line ends and byte order marks count in comparisons. A file that cannot
// be opened gives an empty string and no error, which is why the factory test first asserts that
// its text is not empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held before. The folder must already exist; the text is flushed when the
// stream closes at the end of the function.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives a test a folder of its own. The process id and the test name together keep parallel runs
// and neighbouring tests out of each other's files.
class ControlsFileTest : public ControlsTest {
 protected:
  void SetUp() override {
    // The base registers the game's descriptor first, since the factory settings used in the tests
    // depend on it. TearDown goes in the reverse order.
    ControlsTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("ui_controls_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left a folder of the same name. The tests count on an empty one:
    // LoadOutcomes, for example, starts by expecting that controls.ini is missing.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ControlsTest::TearDown();
  }
  fs::path dir_;
};

// A record the writer can put down without loss: numbers with few digits,
// texts without edge blanks or comment marks, revisions that need no upgrade.
Settings random_record(std::mt19937& rng) {
  // Both ends are included. The draws share one generator, so adding, removing or moving a draw
  // shifts the values of those after it, in this record and in later ones.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&] { return pick(0, 1) == 1; };
  // The bounds are in thousandths: milli(250, 3000) gives 0.25 to 3 in steps of 0.001.
  auto milli = [&](int lo, int hi) { return pick(lo, hi) / 1000.0; };
  auto text = [&](bool allow_empty) {
    static const char kChars[] = "abcXYZ019_-./=#;:[] ";
    std::string t;
    const int n = pick(allow_empty ? 0 : 1, 12);
    // sizeof counts the closing zero byte: 20 characters make 21 bytes, so the last index is 19,
    // the blank.
    for (int i = 0; i < n; ++i) t += kChars[pick(0, sizeof kChars - 2)];
    // Trimming has to come before the two fixes below, because it can bring a comment mark to the
    // front: " #a" becomes "#a" and then "qa".
    t = play::trim(t);
    // A text that starts with '#' or ';' reads as a comment after " = ".
    if (!t.empty() && (t[0] == '#' || t[0] == ';')) t[0] = 'q';
    // A blank before '#' or ';' starts a comment.
    for (size_t i = 1; i < t.size(); ++i)
      if ((t[i] == '#' || t[i] == ';') && t[i - 1] == ' ') t[i] = 'q';
    // A text drawn with one or more characters can still be empty after trimming, for instance
    // when it was a lone blank.
    if (t.empty() && !allow_empty) t = "x";
    return t;
  };
  // Keys whose name leads back to them (SDL names two keys "Return").
  auto keyboard = [&] {
    while (true) {
      play::InputId id{play::InputId::key, pick(1, 511)};
      play::InputId back;
      if (play::parse_input(play::input_name(id), &back) && back == id) return id;
    }
  };
  // As a value of a fixed section a name must not look like a comment.
  auto value_key = [&] {
    while (true) {
      const play::InputId id = keyboard();
      const std::string n = play::input_name(id);
      if (n[0] != '#' && n[0] != ';' && n.find(" #") == std::string::npos && n.find(" ;") == std::string::npos)
        return id;
    }
  };
  Settings s;
  // A draw of 2500 becomes 2.5 and then 0.0025, so yaw and pitch have at most six decimals.
  s.yaw = milli(1, 9999) / 1000;
  s.pitch = milli(1, 9999) / 1000;
  const double sens = pick(10, 2000) / 100.0;
  // This product has many more digits than most numbers here, yet the round trip compares both
  // fields exactly. In about half of the records the next line gives alt_pitch a value of its own,
  // 0.000039 to 0.007679, so that the two fields also differ.
  s.alt_yaw = s.alt_pitch = sens * 0.00038397243543875244;
  if (chance()) s.alt_pitch = pick(39, 7679) / 1e6;
  s.alt_camera = chance();
  s.invert_y = chance();
  s.invert_x = chance();
  s.menu_cursor = chance();
  s.wheel_cycles = chance();
  s.lock_mode = chance() ? play::LockMode::free : play::LockMode::classic;
  s.free_lock_margin = milli(0, 400);
  s.arm_drives_view = chance();
  for (play::GlowRgb* g : {&s.tweaks.glow_color, &s.tweaks.shell_color, &s.tweaks.arm_color}) {
    if (chance()) *g = {1, static_cast<uint8_t>(pick(0, 255)), static_cast<uint8_t>(pick(0, 255)),
                        static_cast<uint8_t>(pick(0, 255))};
  }
  for (play::GlowRgb* g : {&s.tweaks.shell_glow, &s.tweaks.orb_glow, &s.tweaks.arm_glow}) {
    const int mode = pick(0, 2);
    g->mode = static_cast<uint8_t>(mode);
    if (mode == 2) g->red = static_cast<uint8_t>(pick(0, 255));
  }
  for (int64_t& m : s.pad.map) m = chance() ? -1 : pick(0, 0xFFFF);
  s.pad.label_abxy = chance();
  s.pad.deadzone = milli(0, 500);
  s.pad.right_deadzone = milli(0, 500);
  s.pad.stick_max = milli(500, 1000);
  s.pad.right_stick_max = milli(500, 1000);
  s.pad.look_sens = milli(250, 3000);
  s.pad.trigger_threshold = milli(50, 1000);
  s.pad.gyro = chance();
  s.pad.gyro_scale = milli(-5000, 5000);
  s.pad.rumble = chance();
  s.pad.rumble_scale = milli(0, 3000);
  s.pad.alt_orbit = milli(0, 6000);
  s.tap_ms = pick(1, 5000);
  s.hold_ms = pick(1, 5000);
  s.double_ms = pick(1, 5000);
  s.pulse_ms = pick(1, 5000);
  play::DisplaySettings& d = s.display;
  static const char* kModes[] = {"windowed", "borderless", "exclusive"};
  d.window_mode = kModes[pick(0, 2)];
  d.vsync = chance();
  // The reader turns "auto" into -1 for this key, but into 0 for render_scale below.
  d.fps_limit = chance() ? -1 : pick(0, 1000);
  static const char* kSnaps[] = {"auto", "true", "false"};
  d.fps_snap = kSnaps[pick(0, 2)];
  d.width = pick(320, 16384);
  d.height = pick(320, 16384);
  d.keep_aspect = chance();
  d.vram_cap = chance();
  d.render_scale = chance() ? 0 : pick(25, 400);
  d.render_width = chance() ? 0 : pick(320, 16384);
  d.render_height = chance() ? 0 : pick(320, 16384);
  d.aspect = chance() ? 0 : pick(1, 5) / static_cast<double>(pick(1, 1));
  // 16/9 and the sevenths of fov_offset have no finite decimal form. Both must still come back as
  // the very same double, since the round trip compares them with ==.
  if (chance()) d.aspect = 16.0 / 9.0;
  d.fov_offset = pick(-30, 40) / 7.0;
  d.dynamic_resolution = chance();
  static const int kAniso[] = {0, 2, 4, 8, 16};
  d.anisotropy = kAniso[pick(0, 4)];
  d.lod_bias = pick(-2000, 2000) / 1000.0;
  d.bloom = chance();
  d.chromatic_aberration = chance();
  int presets = 0;
  // The call stores the count in presets before the index is worked out, because C++17 sequences
  // the array part of a subscript before the index. If this line is split, the count must still
  // come first.
  d.quality_preset = play::quality_presets(&presets)[pick(0, presets - 1)].id;
  d.fast_gpu_memory = chance();
  d.fewer_gpu_waits = chance();
  d.shader_prewarm = chance();
  static const char* kAstc[] = {"fast", "high", "uncompressed"};
  d.astc_quality = kAstc[pick(0, 2)];
  d.monitor = pick(0, 32);
  s.volume = pick(0, 1000) / 1000.0;
  s.mute_unfocused = chance();
  s.audio_device = text(false);
  s.hdr_mode = static_cast<uint8_t>(pick(0, 3));
  s.hdr_format = static_cast<uint8_t>(pick(0, 2));
  s.peak_nits = chance() ? 0 : pick(200, 9999) + 0.25;
  s.paper_white_nits = chance() ? 0 : pick(80, 500);
  s.highlight_boost = pick(0, 2000) / 3.0 / 1000;
  // The modes drawn have gaps between them, so they come from a table and not from a range. A new
  // mode is covered once it is added here.
  static const uint8_t kUpscale[] = {0, 1, 7, 8, 9};
  s.upscale.mode = kUpscale[pick(0, 4)];
  s.upscale.quality = static_cast<uint8_t>(pick(0, 5));
  s.upscale.sharpness = pick(0, 999) / 999.0;
  s.upscale.scene_scale = pick(25, 100);
  s.upscale.fsr_dll = text(true);
  s.upscale.dlss_dll = text(true);
  s.upscale.xess_dll = text(true);
  s.upscale.frame_generation = chance();
  s.latency_mode = static_cast<uint8_t>(pick(0, 3));
  s.frames_ahead = pick(-1, 3);
  s.log_timings = chance();
  s.picture = {pick(500, 1500) / 1000.0, pick(0, 2000) / 1000.0, pick(-500, 250) / 1000.0, pick(500, 2000) / 1000.0};
  s.prompt_style = static_cast<play::PromptStyle>(pick(0, 6));
  s.fps.show = chance();
  s.fps.key = value_key();
  s.fps.corner = static_cast<play::Corner>(pick(0, 3));
  s.fps.detail = pick(0, 2);
  s.fps.in_screenshots = chance();
  // A mask of 22 bits, 0 to 4194303, so an empty mask can come up as well.
  s.quit_pad = static_cast<uint32_t>(pick(0, (1 << 22) - 1));
  s.quit_key = chance() ? play::InputId{} : value_key();
  s.overlay_pad = static_cast<uint32_t>(pick(0, (1 << 22) - 1));
  s.fastboot.skip_intro = chance();
  s.fastboot.skip_boot_logos = chance();
  s.fastboot.fast_menus = chance();
  s.fastboot.menu_speed = pick(1, 4);
  s.fastboot.language = chance() ? "" : "fr";
  // Entry 0 keeps its default. The axis values -1, 0 and 1 are exact as floats, so the outputs can
  // be compared with ==.
  for (size_t a = 1; a < play::kActCount; ++a) {
    play::Output& o = s.outputs[a];
    o.buttons = static_cast<uint64_t>(pick(0, 0xFFFF));
    o.left_x = static_cast<float>(pick(-1, 1));
    o.left_y = static_cast<float>(pick(-1, 1));
    o.right_x = static_cast<float>(pick(-1, 1));
    o.right_y = static_cast<float>(pick(-1, 1));
  }
  // Having no bindings is a case too, and the same binding may be drawn twice. The round trip
  // compares the full list, so the reader must neither drop nor merge duplicates.
  const int n = pick(0, 40);
  for (int i = 0; i < n; ++i) {
    play::Binding b;
    const int kind = pick(1, 3);
    // Unlike value_key, this allows names that begin with '#' or ';': in a binding line the name
    // stands before the '=' and must read as a key there.
    if (kind == 1) b.input = keyboard();
    if (kind == 2) b.input = {play::InputId::mouse, pick(1, 5)};
    if (kind == 3) b.input = {play::InputId::wheel, chance() ? 1 : -1};
    b.context = static_cast<play::Ctx>(pick(0, 5));
    b.action = static_cast<play::Act>(pick(0, 45));
    b.trigger = static_cast<play::Trig>(pick(0, 4));
    b.ms = chance() ? 0 : pick(1, 5000);
    s.bindings.push_back(b);
  }
  // The upgrade in controls_play_test.cpp brings a file to revision 5. A lower number here could
  // make the reader add bindings and set upgraded, which the round trip rejects; higher numbers
  // must pass unchanged.
  s.defaults_rev = pick(5, 1000);
  s.display_rev = pick(1, 1000);
  return s;
}

// The writer's record order within each context is the file's order.
std::vector<play::Binding> by_context(std::vector<play::Binding> v) {
  // The sort must be stable to keep the order within a context: A, B, C with contexts 2, 0, 2
  // become B, A, C. With std::sort, A and C could change places.
  std::stable_sort(v.begin(), v.end(), [](const play::Binding& a, const play::Binding& b) {
    return static_cast<int>(a.context) < static_cast<int>(b.context);
  });
  return v;
}

}  // namespace

// Ties the defaults to the checked-in file in both directions, writing and reading. A changed
// default or a changed layout in the writer needs that file updated along with it.
TEST_F(ControlsTest, FactoryFileMatchesTheCheckedInCopy) {
  const std::string golden = read_file(BRV_UI_FACTORY_FILE);
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(play::format_settings(play::default_settings()), golden);
  // The launcher edits this file: it reads back as the factory record, quietly.
  const Parsed p = parse(golden);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_FALSE(p.s.upgraded);
  EXPECT_EQ(p.s.bindings, play::default_settings().bindings);
}

TEST_F(ControlsTest, RandomRecordsRoundTrip) {
  // The fixed seed makes a failure repeatable, and i in the messages tells which record it was.
  // Another standard library may draw other records, because the mapping done by
  // uniform_int_distribution is not fixed by the standard.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 10000; ++i) {
    const Settings s = random_record(rng);
    const std::string text = play::format_settings(s);
    Parsed p = parse(text);
    ASSERT_TRUE(p.ok) << i << ": " << p.error << "\n" << text;
    // The message after << is evaluated only when the assertion fails, and then warnings[0]
    // exists.
    ASSERT_TRUE(p.warnings.empty()) << i << ": " << p.warnings[0] << "\n" << text;
    // Equal texts show that a second write changes nothing, but digits lost in the first write
    // would be missing from both. The field comparisons below catch that by going back to the
    // original record.
    ASSERT_EQ(play::format_settings(p.s), text) << i;
    ASSERT_EQ(p.s.bindings, by_context(s.bindings)) << i;
    ASSERT_EQ(p.s.outputs, s.outputs) << i;
    ASSERT_EQ(p.s.alt_yaw, s.alt_yaw) << i;
    ASSERT_EQ(p.s.alt_pitch, s.alt_pitch) << i;
    ASSERT_EQ(p.s.display.aspect, s.display.aspect) << i;
    ASSERT_EQ(p.s.display.fov_offset, s.display.fov_offset) << i;
    ASSERT_EQ(p.s.upscale.sharpness, s.upscale.sharpness) << i;
    ASSERT_EQ(p.s.audio_device, s.audio_device) << i;
    ASSERT_FALSE(p.s.upgraded) << i;
  }
}

TEST_F(ControlsFileTest, SaveThenLoad) {
  const fs::path path = dir_ / "a" / "b" / "controls.ini";  // two missing folders
  Settings s = play::default_settings();
  s.display.width = 1600;
  // A successful save leaves the caller's string alone, whereas the successful load further down
  // empties it.
  std::string error = "untouched";
  ASSERT_TRUE(play::save_settings(path.string(), s, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(read_file(path), play::format_settings(s));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  Settings back;
  std::vector<std::string> warnings;
  ASSERT_TRUE(play::load_settings(path.string(), &back, &error, &warnings)) << error;
  EXPECT_EQ(error, "");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(back.display.width, 1600);
  EXPECT_EQ(back.bindings, s.bindings);

  // A bare file name creates no folder.
  const fs::path old = fs::current_path();
  // The working folder belongs to the whole process. The checks before it is restored are EXPECT
  // and not ASSERT, so a failed one does not leave the test with the process still inside a folder
  // that TearDown removes.
  fs::current_path(dir_);
  EXPECT_TRUE(play::save_settings("controls.ini", s, &error)) << error;
  EXPECT_TRUE(fs::exists(dir_ / "controls.ini"));
  fs::current_path(old);
}

TEST_F(ControlsFileTest, LoadOutcomes) {
  const fs::path path = dir_ / "controls.ini";
  Settings out;
  // 777 is not the default, so finding 1280 after the failed load proves that out was overwritten.
  // The "stale" text does the same for error.
  out.display.width = 777;
  std::string error = "stale";
  // Missing: the factory settings, false, no error.
  EXPECT_FALSE(play::load_settings(path.string(), &out, &error, nullptr));
  EXPECT_EQ(error, "");
  EXPECT_EQ(out.bindings, play::default_settings().bindings);
  EXPECT_EQ(out.display.width, 1280);

  // A byte order mark at the start is dropped.
  write_file(path, "\xEF\xBB\xBF[display]\r\nwidth = 1000\r\n");
  std::vector<std::string> warnings;
  EXPECT_TRUE(play::load_settings(path.string(), &out, &error, &warnings)) << error;
  EXPECT_EQ(out.display.width, 1000);
  EXPECT_TRUE(warnings.empty());

  // A malformed file: the factory settings, the error named with the path,
  // the warnings before it kept, and the file itself untouched.
  const std::string bad = "[display]\nfoo = 1\n[bindings.all\n";
  write_file(path, bad);
  warnings.clear();
  EXPECT_FALSE(play::load_settings(path.string(), &out, &error, &warnings));
  EXPECT_EQ(error, path.string() + ": line 3: section header without ']'");
  EXPECT_EQ(warnings, std::vector<std::string>{"line 2: unknown key 'foo' in [display]"});
  // The load before this one left 1000 in out, so 1280 shows a reset to the factory value.
  EXPECT_EQ(out.display.width, 1280);
  EXPECT_EQ(read_file(path), bad);

  // A folder in the file's place cannot be opened.
  const fs::path folder = dir_ / "folder.ini";
  fs::create_directories(folder);
  // A missing file also gives false, but with an empty error; the text is what tells the two cases
  // apart.
  EXPECT_FALSE(play::load_settings(folder.string(), &out, &error, nullptr));
  EXPECT_EQ(error, "cannot open " + folder.string());

  // A path under a file cannot be checked... or does not exist.
  write_file(dir_ / "plain", "x");
  EXPECT_FALSE(play::load_settings((dir_ / "plain" / "controls.ini").string(), &out, &error, nullptr));
}

// Takes the stages of a save in turn: making the folder, writing the temporary file and renaming
// it over the target.
TEST_F(ControlsFileTest, SaveFailuresKeepTheOldFile) {
  const Settings s = play::default_settings();
  std::string error;

  // The folder part is a file.
  write_file(dir_ / "plain", "x");
  const std::string under_file = (dir_ / "plain" / "controls.ini").string();
  EXPECT_FALSE(play::save_settings(under_file, s, &error));
  // rfind from position 0 tests for a prefix. The cause that follows it is left open.
  EXPECT_EQ(error.rfind("cannot create folder for " + under_file + ": ", 0), 0u) << error;

  // The temporary name is taken by a folder: the old file stays.
  const fs::path path = dir_ / "controls.ini";
  write_file(path, "old");
  fs::create_directories(path.string() + ".tmp");
  EXPECT_FALSE(play::save_settings(path.string(), s, &error));
  EXPECT_EQ(error, "cannot write " + path.string() + ".tmp");
  EXPECT_EQ(read_file(path), "old");
  fs::remove(path.string() + ".tmp");

  // The rename fails (a folder with contents holds the name): the temporary
  // file goes away.
  const fs::path taken = dir_ / "taken.ini";
  fs::create_directories(taken / "inside");
  EXPECT_FALSE(play::save_settings(taken.string(), s, &error));
  EXPECT_EQ(error.rfind("cannot replace " + taken.string() + ": ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(taken.string() + ".tmp"));
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
}
