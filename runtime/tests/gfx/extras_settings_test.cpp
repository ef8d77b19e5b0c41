// The picture, HDR, upscaling and latency settings: reading brv.ini and the
// ZOLT_ overrides, the published per-frame copies, presets and fallback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "gfx/extras_state.h"

namespace {

using namespace zolt::gfx;

// A TMPDIR that is set but empty counts as unset; otherwise the file path would begin at the root
// directory.
std::string temp_dir() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Writes a real ini file and real environment variables, so the tests go through the same reading
// code as the program. Both are process-wide state, which is why env_ remembers each variable that
// was set.
class SettingsFile : public ::testing::Test {
 protected:
  // Without this, a variable or key from one test would still apply to the next one in the same
  // process.
  void TearDown() override {
    for (const std::string& v : env_) unsetenv(v.c_str());
    zolt::config_clear();
  }
  // One test calls this once per table row, and TearDown does not run between rows. It therefore
  // first removes the variables of the previous row, then writes and loads the new file.
  void load(const std::string& ini, const std::vector<std::pair<std::string, std::string>>& env) {
    for (const std::string& v : env_) unsetenv(v.c_str());
    env_.clear();
    const std::string path = temp_dir() + "/brv.ini";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before it is loaded below; trunc drops the text of the previous row.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << ini;
    ASSERT_TRUE(zolt::config_load_file(path.c_str()));
    for (const auto& [k, v] : env) {
      // The last argument replaces a value that the surrounding shell may have set already.
      setenv(k.c_str(), v.c_str(), 1);
      env_.push_back(k);
    }
  }
  // Names of the variables set by the latest load, to be removed by the next load or by TearDown.
  std::vector<std::string> env_;
};

// One row: the file's text, the overrides, and a function that checks just the settings this row
// is about.
struct FileCase {
  const char* name;
  const char* ini;
  std::vector<std::pair<std::string, std::string>> env;
  std::function<void(const Settings&)> check;
};

// Out-of-range numbers are moved to the nearest limit, and unknown words fall back to a fixed
// choice. Words are compared without regard to case, while paths keep theirs.
TEST_F(SettingsFile, ReadsEveryKeyWithItsClampsSynonymsAndCaseRules) {
  const FileCase cases[] = {
      {"no configuration", "", {},
       [](const Settings& s) {
         // The numbers behind the words show in later rows: FALSE gives 0, an override of 1 gives
         // 2 and Native gives 3. The 1 here is what an absent key gives.
         EXPECT_EQ(s.mode, 1);
         EXPECT_EQ(s.format, 0);
         EXPECT_EQ(s.peak_nits, 0);
         EXPECT_EQ(s.paper_white_nits, 0);
         EXPECT_EQ(s.highlight_boost, 1.0);
         EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::metalfx));
         EXPECT_EQ(s.upscale.quality, 1);
         EXPECT_DOUBLE_EQ(s.upscale.sharpness, 0.8);
         // This is the key as configured. The scale in use can differ: with the same defaults
         // upscale_scene_scale() gives 67, because the mode and quality decide it.
         EXPECT_EQ(s.upscale.scene_scale, 100);
         EXPECT_EQ(s.latency_mode, 0);
         EXPECT_EQ(s.frames_ahead, 1);
         EXPECT_FALSE(s.log_timings);
         EXPECT_EQ(s.picture.contrast, 1.0);
         EXPECT_EQ(s.picture.saturation, 1.0);
         EXPECT_EQ(s.picture.black, 0.0);
         EXPECT_EQ(s.picture.gamma, 1.0);
       }},
      {"nis does not run here", "[upscale]\nmode = nis\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"fsr3 does not run here", "[upscale]\nmode = fsr3\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"dlss does not run here", "[upscale]\nmode = DLSS\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"xess does not run here", "[upscale]\nmode = xess\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"dlaa does not run here", "[upscale]\nmode = dlaa\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"unknown word is off", "[upscale]\nmode = sharpest\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::off)); }},
      {"SPATIAL in capitals is fsr1", "[upscale]\nmode = SPATIAL\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::fsr1)); }},
      {"MetalFXaa in mixed case", "[upscale]\nmode = MetalFXaa\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::metalfx_aa)); }},
      {"nearest", "[upscale]\nmode = nearest\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::nearest)); }},
      {"override beats the file", "[upscale]\nmode = nearest\n", {{"ZOLT_UPSCALE_MODE", "fsr1"}},
       [](const Settings& s) { EXPECT_EQ(s.upscale.mode, uint8_t(UpscaleMode::fsr1)); }},
      {"quality words", "[upscale]\nquality = UltraPerformance\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.quality, 4); }},
      {"quality aa is native", "[upscale]\nquality = aa\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.quality, 0); }},
      {"quality unknown is quality", "[upscale]\nquality = best\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.quality, 1); }},
      {"scene scale 10 gives 25", "[upscale]\nscene_scale = 10\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.scene_scale, 25); }},
      {"scene scale 150 gives 100", "[upscale]\nscene_scale = 150\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.scene_scale, 100); }},
      {"sharpness clamped", "[upscale]\nsharpness = 4\n", {},
       [](const Settings& s) { EXPECT_EQ(s.upscale.sharpness, 1.0); }},
      {"library paths kept as written", "[upscale]\nfsr_dll = /Opt/FSR.dylib\nframe_generation = yes\n", {},
       [](const Settings& s) {
         // The capitals survive, unlike in the mode words: lower-casing a path could name a
         // different file.
         EXPECT_EQ(s.upscale.fsr_dll, "/Opt/FSR.dylib");
         EXPECT_TRUE(s.upscale.frame_generation);
       }},
      {"peak 150 gives 200", "[hdr]\npeak_nits = 150\n", {}, [](const Settings& s) { EXPECT_EQ(s.peak_nits, 200); }},
      {"peak above the range", "[hdr]\npeak_nits = 20000\n", {},
       [](const Settings& s) { EXPECT_EQ(s.peak_nits, 10000); }},
      {"paper 50 gives 80", "[hdr]\npaper_white_nits = 50\n", {},
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 80); }},
      {"paper -5 gives 0 (from the display)", "[hdr]\npaper_white_nits = -5\n", {},
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 0); }},
      {"paper not a number keeps automatic", "[hdr]\npaper_white_nits = nan\n", {},
       [](const Settings& s) { EXPECT_EQ(s.paper_white_nits, 0); }},
      {"boost clamped", "[hdr]\nhighlight_boost = 9\n", {},
       [](const Settings& s) { EXPECT_EQ(s.highlight_boost, 2.0); }},
      {"hdr mode words", "[hdr]\nmode = FALSE\nformat = scRGB\n", {},
       [](const Settings& s) {
         EXPECT_EQ(s.mode, 0);
         EXPECT_EQ(s.format, 2);
       }},
      {"hdr native and hdr10", "[hdr]\nmode = Native\nformat = hdr10\n", {},
       [](const Settings& s) {
         EXPECT_EQ(s.mode, 3);
         EXPECT_EQ(s.format, 1);
       }},
      {"hdr on by override", "", {{"ZOLT_HDR_MODE", "1"}}, [](const Settings& s) { EXPECT_EQ(s.mode, 2); }},
      {"frames ahead -7 gives -1", "[latency]\nframes_ahead = -7\n", {},
       [](const Settings& s) { EXPECT_EQ(s.frames_ahead, -1); }},
      {"frames ahead 9 gives 3", "[latency]\nframes_ahead = 9\n", {},
       [](const Settings& s) { EXPECT_EQ(s.frames_ahead, 3); }},
      {"latency words", "[latency]\nmode = Boost\nlog_timings = on\n", {},
       [](const Settings& s) {
         EXPECT_EQ(s.latency_mode, 3);
         EXPECT_TRUE(s.log_timings);
       }},
      {"latency true is on", "[latency]\nmode = true\n", {},
       [](const Settings& s) { EXPECT_EQ(s.latency_mode, 2); }},
      {"vivid with contrast 3", "[picture]\npreset = Vivid\ncontrast = 3\n", {},
       [](const Settings& s) {
         // The preset fills all four values first, then the file's own key replaces one. Contrast
         // 3 overrides the 1.10 of vivid and is clamped to 1.5, while the other three keep the
         // preset's values.
         EXPECT_EQ(s.picture.contrast, 1.5);
         EXPECT_DOUBLE_EQ(s.picture.saturation, 1.15);
         EXPECT_DOUBLE_EQ(s.picture.black, -0.03);
         EXPECT_EQ(s.picture.gamma, 1.0);
       }},
      {"unknown preset leaves neutral", "[picture]\npreset = cinema\ngamma = 0.1\n", {},
       [](const Settings& s) {
         // An unknown preset does not stop the remaining keys from being read: gamma 0.1 is still
         // taken and raised to its lower limit of 0.5.
         EXPECT_EQ(s.picture.contrast, 1.0);
         EXPECT_EQ(s.picture.gamma, 0.5);
       }},
  };
  for (const FileCase& c : cases) {
    // Adds the row's name to each failure, including those reported inside load and check.
    SCOPED_TRACE(c.name);
    load(c.ini, c.env);
    c.check(settings_from_config());
  }
}

// Nothing here calls set_settings, so the published values have to come from the configuration
// that load has just put in place.
TEST_F(SettingsFile, FirstLoadWithoutConfigurationPublishesTheDefaults) {
  load("", {});
  EXPECT_EQ(upscale_mode(), UpscaleMode::metalfx);
  // The default key is 100, but metalfx at quality 1 renders at two thirds per axis, which rounds
  // to 67.
  EXPECT_EQ(upscale_scene_scale(), 67);
  EXPECT_TRUE(upscale_temporal());
  EXPECT_FLOAT_EQ(upscale_sharpness(), 0.8f);
  const PictureLive live = picture_live();
  // Neutral values count as no adjustment, so the picture is not marked active.
  EXPECT_FALSE(live.active);
  EXPECT_EQ(live.contrast, 1.0f);
  EXPECT_FALSE(upscale_fell_back());
}

TEST_F(SettingsFile, FirstLoadPublishesAnAdjustedPictureAsActive) {
  load("[picture]\npreset = vivid\ncontrast = 3\n", {});
  // The record holds doubles and the published copy holds floats, hence the float comparisons.
  const PictureLive live = picture_live();
  EXPECT_TRUE(live.active);
  EXPECT_FLOAT_EQ(live.contrast, 1.5f);
  EXPECT_FLOAT_EQ(live.saturation, 1.15f);
  EXPECT_FLOAT_EQ(live.black, -0.03f);
  EXPECT_FLOAT_EQ(live.gamma, 1.0f);
}

// For metalfx, qualities 0 to 4 give 100, 67, 59, 50 and 34 percent, and quality 5 takes the key.
// At 33 percent the enlargement would be 100/33 = 3.03 per axis; 34 gives 2.94 and stays below
// three, so it is the floor for metalfx, for the custom key too.
TEST(SettingsState, SceneScaleFollowsModeAndQuality) {
  struct Case {
    const char* name;
    UpscaleMode mode;
    uint8_t quality;
    // Most rows use 60, which no step of the metalfx ladder gives, so a result of 60 shows that
    // the key was used.
    int32_t scene_scale;
    int expected;
  };
  const Case cases[] = {
      {"metalfx ultra performance is raised to 34", UpscaleMode::metalfx, 4, 60, 34},
      {"metalfx_aa is always native", UpscaleMode::metalfx_aa, 4, 60, 100},
      {"fsr1 has no ladder: the key", UpscaleMode::fsr1, 4, 60, 60},
      {"metalfx performance", UpscaleMode::metalfx, 3, 60, 50},
      {"metalfx balanced", UpscaleMode::metalfx, 2, 60, 59},
      {"metalfx native", UpscaleMode::metalfx, 0, 60, 100},
      {"metalfx custom takes the key", UpscaleMode::metalfx, 5, 80, 80},
      {"metalfx custom below three per axis", UpscaleMode::metalfx, 5, 25, 34},
      {"off takes the key", UpscaleMode::off, 1, 70, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.upscale.mode = uint8_t(c.mode);
    s.upscale.quality = c.quality;
    s.upscale.scene_scale = c.scene_scale;
    // Publishes the scale that the next line reads back.
    set_settings(s);
    EXPECT_EQ(upscale_scene_scale(), c.expected);
  }
}

TEST(SettingsState, ModesThatDoNotRunHereBecomeOffInSetSettings) {
  for (UpscaleMode m : {UpscaleMode::fsr3, UpscaleMode::dlss, UpscaleMode::xess, UpscaleMode::nis, UpscaleMode::dlaa}) {
    Settings s;
    s.upscale.mode = uint8_t(m);
    set_settings(s);
    EXPECT_EQ(upscale_mode(), UpscaleMode::off) << int(m);
    // The stored record changes as well as the published mode, unlike after a fallback, where the
    // record keeps what was configured.
    EXPECT_EQ(settings().upscale.mode, uint8_t(UpscaleMode::off)) << int(m);
  }
  Settings bogus;
  // Fits the byte but is no mode the settings know, so it has to end as off rather than be
  // published as it is.
  bogus.upscale.mode = 200;
  set_settings(bogus);
  EXPECT_EQ(upscale_mode(), UpscaleMode::off);
}

// A fallback replaces the mode in use and leaves the configured one in the record. Passing the
// same settings again is enough to clear it, so the configured mode gets another try.
TEST(SettingsState, FallbackChangesOnlyThePublishedModeUntilTheNextSettings) {
  Settings s;
  s.upscale.mode = uint8_t(UpscaleMode::metalfx);
  set_settings(s);
  upscale_fallback(UpscaleMode::fsr1);
  EXPECT_EQ(upscale_mode(), UpscaleMode::fsr1);
  EXPECT_TRUE(upscale_fell_back());
  // Follows the published mode: fsr1 is not temporal, though the configured metalfx is.
  EXPECT_FALSE(upscale_temporal());
  EXPECT_EQ(settings().upscale.mode, uint8_t(UpscaleMode::metalfx));  // the configured mode
  set_settings(s);
  EXPECT_EQ(upscale_mode(), UpscaleMode::metalfx);
  EXPECT_FALSE(upscale_fell_back());
}

TEST(SettingsState, LivePictureIsClampedAndLeavesTheRecordAlone) {
  Settings s;
  // Starts from a neutral picture, so the values read below come from the live change alone.
  set_settings(s);
  // In field order: contrast 0.1 is raised to 0.5, saturation 5 lowered to 2, black 1 lowered to
  // 0.25. Comparisons with NAN are false, so gamma needs a rule of its own beside the clamp.
  set_picture_live(PictureSettings{0.1, 5, 1, NAN});
  const PictureLive live = picture_live();
  EXPECT_TRUE(live.active);
  EXPECT_FLOAT_EQ(live.contrast, 0.5f);
  EXPECT_FLOAT_EQ(live.saturation, 2.0f);
  EXPECT_FLOAT_EQ(live.black, 0.25f);
  EXPECT_FLOAT_EQ(live.gamma, 1.0f);  // not a number: neutral
  EXPECT_EQ(settings().picture.contrast, 1.0);
  // Returning to neutral values clears the active flag, with no separate call to switch the
  // picture off.
  set_picture_live(PictureSettings{});
  EXPECT_FALSE(picture_live().active);
}

TEST(SettingsState, PresetsFillOnlyForKnownNames) {
  PictureSettings p{1.2, 0.9, 0.1, 1.1};
  EXPECT_FALSE(picture_preset("Vivid", &p));  // the caller lower-cases
  // The false return left the caller's values as they were.
  EXPECT_EQ(p.contrast, 1.2);
  EXPECT_TRUE(picture_preset("vivid", &p));
  EXPECT_DOUBLE_EQ(p.contrast, 1.10);
  for (const char* neutral : {"neutral", "off", ""}) {
    // p still holds the values of vivid at first, so neutral has to write the fields and not
    // merely accept the name.
    EXPECT_TRUE(picture_preset(neutral, &p)) << neutral;
    EXPECT_EQ(p.contrast, 1.0);
    EXPECT_EQ(p.black, 0.0);
  }
}

// A fraction is kept when it lies above 0 and is at most 1; anything else becomes 1, the full
// target. Each axis is judged by itself: NAN with 0.75 gives 1 and 0.75.
TEST(SettingsState, SceneFractionKeepsOnlyPartsOfTheTarget) {
  struct Case {
    float x, y, want_x, want_y;
  };
  const Case cases[] = {
      {0.5f, 1.2f, 0.5f, 1.0f}, {0.0f, -1.0f, 1.0f, 1.0f}, {NAN, 0.75f, 1.0f, 0.75f}, {1.0f, 0.999f, 1.0f, 0.999f}};
  for (const Case& c : cases) {
    scene_fraction_set(c.x, c.y);
    // No row expects 0, so an output that was left unwritten would show.
    float x = 0, y = 0;
    scene_fraction(&x, &y);
    EXPECT_EQ(x, c.want_x);
    EXPECT_EQ(y, c.want_y);
  }
}

TEST(SettingsState, OutputKindNames) {
  EXPECT_STREQ(output_kind_name(OutputKind::sdr8), "sdr8");
  EXPECT_STREQ(output_kind_name(OutputKind::hdr10), "hdr10");
  EXPECT_STREQ(output_kind_name(OutputKind::scrgb), "scrgb");
  // A value outside the enumeration still yields a printable string, so a caller can log it
  // without checking for null.
  EXPECT_STREQ(output_kind_name(static_cast<OutputKind>(7)), "?");
}

}  // namespace
