// Quality presets, fog and LOD distances, and the engine's temporal AA
// switch, on the fake main module: hooks reached through lifted sites,
// game records in the module's data area.
#include "games/brv/brv_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "brv_fixture.h"
#include "core/config.h"
#include "games/brv/brv_taa.h"
#include "gfx/frame_limiter.h"
#include "gfx/temporal_camera.h"
#include "play/settings.h"

namespace {

namespace brv = zolt::games::brv;
using zolt::test::FakeMain;
using zolt::test::lifted_entry_site;
using zolt::test::lifted_mid_site;
using zolt::test::make_ctx;

constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kRecords = kBase + 0x2000000;  // LOD records, 380 bytes apart
constexpr uint64_t kBlock = kBase + 0x1800000;    // camera parameter block
constexpr uint64_t kView = kBase + 0x1900000;
constexpr uint64_t kPass = kBase + 0x1A00000;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Matching is case- and space-sensitive: "High" and "high " are refused, as is a null name, and a
// refused name has to leave the settings as they were.
TEST(BrvQuality, PresetsMatchByExactName) {
  struct Row {
    const char* name;
    bool known;
    double lod;
    int aniso, scale, fps;  // scale and fps: what a 100 % / 60 display keeps or gets
  };
  // The unknown rows repeat the starting values set in the loop (0.25, 2, 100 and 60), so they
  // fail if a refused preset writes one of these fields. The ultra row cannot tell a kept 100 and
  // 60 from written ones, while steamdeck and desktop show both replaced.
  const Row rows[] = {
      {"steamdeck", true, 0.0, 4, 75, 40}, {"desktop", true, -0.5, 16, 0, -1}, {"ultra", true, -1.0, 16, 100, 60},
      {"High", false, 0.25, 2, 100, 60},   {"high ", false, 0.25, 2, 100, 60}, {nullptr, false, 0.25, 2, 100, 60},
  };
  for (const Row& r : rows) {
    zolt::play::DisplaySettings d;
    d.lod_bias = 0.25;
    d.anisotropy = 2;
    d.render_scale = 100;
    d.fps_limit = 60;
    d.quality_preset = "custom";
    EXPECT_EQ(brv::quality_preset(r.name, d), r.known) << (r.name ? r.name : "null");
    EXPECT_EQ(d.lod_bias, r.lod) << (r.name ? r.name : "null");
    EXPECT_EQ(d.anisotropy, r.aniso);
    EXPECT_EQ(d.render_scale, r.scale);
    EXPECT_EQ(d.fps_limit, r.fps);
    // A matched preset also stores its own name; otherwise the name set before the call stays.
    EXPECT_EQ(d.quality_preset, r.known ? r.name : "custom");
  }
}

// Each test writes its [brv] keys, calls install(), then enters a hooked site with the registers
// the game would hold there. The keys come first because the tests expect them to take effect at
// installation.
class Quality : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so nothing is installed over a
  // module that did not come up. TearDown still runs in that case.
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    m.function(brv::kSitePartsLod[0], lifted_entry_site<brv::kSitePartsLod[0]>)
        .function(brv::kSitePartsLod[2], lifted_entry_site<brv::kSitePartsLod[2]>)
        .function(brv::kSiteLodInst, lifted_mid_site<brv::kSiteLodInst>)
        .function(brv::kSiteLodErrA, lifted_mid_site<brv::kSiteLodErrA>)
        .function(brv::kSiteLodObj, lifted_mid_site<brv::kSiteLodObj>)
        .function(brv::kSiteLodObjB, lifted_mid_site<brv::kSiteLodObjB>)
        .function(brv::kSiteLodCell, lifted_mid_site<brv::kSiteLodCell>)
        .function(brv::kSiteCamCommit, lifted_mid_site<brv::kSiteCamCommit>);
  }
  // Runs before the fixture's members are destroyed, so the hooks come off while the fake module
  // still exists.
  void TearDown() override { brv::quality_remove(); }
  void install() { brv::quality_install(kBase, settings); }

  uint64_t record(size_t i) const { return kRecords + 380 * i; }
  // Distances left out of the list are written as zero, which ends the rising run that the hook
  // scales. The list may hold at most eight values, the size of d.
  void put_record(size_t i, std::initializer_list<float> distances, float part_a, float part_b) {
    float d[8] = {};
    size_t k = 0;
    for (float v : distances) d[k++] = v;
    m.put(record(i) + brv::kLodDistances, d);
    m.put(record(i) + brv::kLodParts, part_a);
    m.put(record(i) + brv::kLodParts + 4, part_b);
  }
  // Indexes 0 to 7 are the eight switch distances (32 bytes), 8 and 9 the two parts distances (8
  // bytes), so one vector compare covers both places the hook may write.
  std::vector<float> distances(size_t i) const {
    std::vector<float> out(10);
    std::memcpy(out.data(), reinterpret_cast<const void*>(record(i) + brv::kLodDistances), 32);
    std::memcpy(out.data() + 8, reinterpret_cast<const void*>(record(i) + brv::kLodParts), 8);
    return out;
  }
  // The record's address goes in x0. The caller may pick another site that takes the same record,
  // and the result is read back from memory with distances().
  void parts_lod(size_t i, uint64_t site = brv::kSitePartsLod[0]) {
    Ctx c = make_ctx();
    c.x[0] = record(i);
    m.call(c, site);
    EXPECT_TRUE(FakeMain::ran_on(c)) << "the LOD hook lets the game's function run";
  }

  FakeMain m;
  zolt::play::Settings settings;
  zolt::test::LogCapture log;
};

TEST_F(Quality, InstallPushesPresetAndFogIntoTheTuning) {
  zolt::config_set("brv", "quality_preset", "ultra");
  zolt::config_set("brv", "fog_strength", "3");
  install();
  zolt::gfx::Tuning* t = zolt::gfx::tuning();
  EXPECT_EQ(t->lod_bias.load(), -1.0f);
  EXPECT_EQ(t->anisotropy.load(), 16);
  EXPECT_EQ(t->constant_shader.load(), 0x7C8C05DA24A1F5A2ull);
  EXPECT_EQ(t->constant_word0.load(), 3u);
  EXPECT_EQ(t->constant_word1.load(), 2184u);
  EXPECT_EQ(t->constant_factor.load(), 1.5f) << "fog is clamped to 1.5";
  EXPECT_EQ(log.count("quality: fog strength x1.50"), 1u);
  EXPECT_EQ(log.count("(preset ultra, from [brv] quality_preset)"), 1u);

  // Play mode pushes its own values on a settings change; the file's preset wins again.
  t->lod_bias = 0.0f;
  t->anisotropy = 2;
  // This test never put the ultra preset into settings, so getting -1.0 and 16 back shows that the
  // key from brv.ini is applied again after a change.
  brv::quality_settings_changed(settings);
  EXPECT_EQ(t->lod_bias.load(), -1.0f);
  EXPECT_EQ(t->anisotropy.load(), 16);
}

TEST_F(Quality, UnknownPresetWarnsAndLeavesTheTuning) {
  zolt::config_set("brv", "quality_preset", "Ultra");
  // Neither 4 nor 16, the anisotropy values of the known presets, so a preset pushed in spite of
  // the wrong capital would show.
  zolt::gfx::tuning()->anisotropy = 3;
  install();
  EXPECT_EQ(zolt::gfx::tuning()->anisotropy.load(), 3);
  EXPECT_EQ(log.count("quality: [brv] quality_preset 'Ultra' is not switch2"), 1u);
  EXPECT_EQ(zolt::gfx::tuning()->constant_factor.load(), 1.0f) << "fog default";
  EXPECT_EQ(log.count("fog strength"), 0u);
}

// The game passes the same record again and again, so the hook has to scale from the distances the
// game wrote and not from its own earlier output.
TEST_F(Quality, PartsLodScalesTheValidDistancesOnce) {
  zolt::config_set("brv", "lod_distance", "20");
  install();
  EXPECT_EQ(brv::detail::quality_lod_factor(), 8.0f) << "lod_distance is clamped to 8";
  put_record(0, {10, 20, 15, 30}, 5, -1);
  // Alternates between two sites on one record, so they have to share what is remembered about it.
  // With a factor of 8, compounding over four calls would turn 10 into 40960 instead of 80.
  for (int frame = 0; frame < 4; ++frame) parts_lod(0, brv::kSitePartsLod[frame % 2 ? 2 : 0]);
  // Distances 10, 20 are the valid run (15 breaks it); the parts distance
  // scales when positive.
  const std::vector<float> once = {80, 160, 15, 30, 0, 0, 0, 0, 40, -1};
  EXPECT_EQ(distances(0), once) << "scaled once over repeated calls";
  // The game rewrites the record: the new values are the unscaled ones.
  put_record(0, {1, 2, 3}, kNan, 2);
  // The first call has to notice that the values are no longer its own scaled ones and start over:
  // 1, 2, 3 become 8, 16, 24. The second call has to leave that result alone.
  parts_lod(0);
  parts_lod(0);
  const std::vector<float> rewritten = {8, 16, 24, 0, 0, 0, 0, 0};
  std::vector<float> now = distances(0);
  // Only the eight distances are compared as a vector: NaN never equals itself, so index 8 would
  // fail a whole-vector compare even when it is right.
  EXPECT_EQ(std::vector<float>(now.begin(), now.begin() + 8), rewritten);
  EXPECT_TRUE(std::isnan(now[8])) << "a NaN parts distance is kept";
  EXPECT_EQ(now[9], 16.0f);
  // The rewritten record reuses its entry; a second entry for the same address would use up the
  // limited table.
  EXPECT_EQ(brv::detail::quality_lod_records(), 1u);
}

// With the key unset the factor is 1, and two calls leave rising distances and positive parts
// distances, which would otherwise be scaled, exactly as written.
TEST_F(Quality, WithoutLodDistanceNoRecordChanges) {
  install();
  EXPECT_EQ(brv::detail::quality_lod_factor(), 1.0f);
  put_record(0, {10, 20, 40}, 5, 6);
  const std::vector<float> before = distances(0);
  parts_lod(0);
  parts_lod(0);
  EXPECT_EQ(distances(0), before);
}

TEST_F(Quality, FullTableLeavesNewRecordsUnscaled) {
  zolt::config_set("brv", "lod_distance", "2");
  install();
  // Each record has its own address and so takes one entry; after this loop the table is exactly
  // full.
  for (size_t i = 0; i < brv::kLodTableMax; ++i) {
    put_record(i, {10, 20}, 0, 0);
    parts_lod(i);
  }
  ASSERT_EQ(brv::detail::quality_lod_records(), brv::kLodTableMax);
  const size_t extra = brv::kLodTableMax;
  put_record(extra, {10, 20}, 3, 0);
  // Three calls, as repetition is what would do the damage: doubling without a remembered original
  // would give 80 for the first distance, not 10. They also show that the warning is logged once,
  // not per call.
  for (int frame = 0; frame < 3; ++frame) parts_lod(extra);
  const std::vector<float> game = {10, 20, 0, 0, 0, 0, 0, 0, 3, 0};
  EXPECT_EQ(distances(extra), game) << "without its unscaled copy the record would compound";
  EXPECT_EQ(log.count("quality: LOD table full"), 1u);
  EXPECT_EQ(distances(0)[0], 20.0f) << "known records still hold their scaled values";
}

// Some hooks make the tested distance smaller and others make the limit larger; both let detail
// last further from the camera.
TEST_F(Quality, DistanceHooksDivideOrScaleByTheFactor) {
  zolt::config_set("brv", "lod_distance", "2");
  install();
  struct Row {
    const char* what;
    uint64_t site;
    int reg;  // vector register the hook edits
    float in, out;
  };
  // With a factor of 2, distance 100 is divided to 50 and threshold 8 to 4. Squared limits take
  // the factor squared, 100 * 2 * 2 = 400, because a distance of 10 becomes 20. A threshold of -8,
  // a limit of 0 and an infinite limit come back unchanged.
  const Row rows[] = {
      {"instance distance", brv::kSiteLodInst, 0, 100, 50},
      {"instance distance negative", brv::kSiteLodInst, 0, -100, -50},
      {"pixel threshold", brv::kSiteLodErrA, 0, 8, 4},
      {"pixel threshold not positive", brv::kSiteLodErrA, 0, -8, -8},
      {"squared switch distance", brv::kSiteLodObj, 11, 100, 400},
      {"squared switch distance zero", brv::kSiteLodObj, 11, 0, 0},
      {"batch squared distance", brv::kSiteLodObjB, 0, 9, 36},
      {"batch infinite", brv::kSiteLodObjB, 0, INFINITY, INFINITY},
  };
  for (const Row& r : rows) {
    Ctx c = make_ctx();
    c.v[r.reg].f32[0] = r.in;
    m.call(c, r.site);
    EXPECT_EQ(c.v[r.reg].f32[0], r.out) << r.what;
    EXPECT_TRUE(FakeMain::ran_on(c)) << r.what;
  }
  // The cell site takes an integer in x0 and not a vector register, so it is called outside the
  // table; here only its count is checked.
  Ctx c = make_ctx();
  c.x[0] = 12;
  m.call(c, brv::kSiteLodCell);
  char status[512];
  brv::quality_status_text(status, sizeof status);
  // The counts match the rows above, two per site, and include the inputs that were left
  // unchanged: a probe counts calls, not edits.
  EXPECT_STREQ(status, " cam_commits=0 lod=inst:2,cell:1,errA:2,errB:0,sel:0,set:0,obj:2,objb:2");
  // The first part is 14 characters, so a 15-byte buffer holds it and the terminating null. With
  // 16 bytes one more character fits, the space that opens the probe part.
  brv::quality_status_text(status, 15);
  EXPECT_STREQ(status, " cam_commits=0") << "one byte left: the probes need two";
  brv::quality_status_text(status, 16);
  EXPECT_STREQ(status, " cam_commits=0 ") << "two bytes left: the probes start";
}

TEST_F(Quality, ProbeLogsDistinctTextsAndCameraCommits) {
  zolt::config_set("brv", "quality_probe", "1");
  install();
  // The repeated 5 is counted but not logged, so 7 appears as #3: the number in the line is the
  // call's, not that of the distinct text.
  for (int v : {5, 5, 7}) {
    Ctx c = make_ctx();
    c.x[0] = uint64_t(v);
    m.call(c, brv::kSiteLodCell);
  }
  EXPECT_EQ(log.count("quality probe: lod cell first call (lod_distance x1.00)"), 1u);
  EXPECT_EQ(log.count("quality probe: lod cell #1: cell limit 5"), 1u);
  EXPECT_EQ(log.count("cell limit 5"), 1u) << "a text already seen is not logged again";
  EXPECT_EQ(log.count("quality probe: lod cell #3: cell limit 7"), 1u);

  // Near, far and level get different values, so a field read from the wrong offset changes the
  // logged line.
  const uint64_t cam = kBase + 0x1000000;
  m.put<float>(cam + 0x10, 0.5f);
  m.put<float>(cam + 0x14, 5000.0f);
  m.put<int32_t>(cam + 0x200, 3);
  m.put<uint8_t>(cam + 7983, 0);
  // The same camera is committed twice, and both lines are still expected once.
  for (int i = 0; i < 2; ++i) {
    Ctx c = make_ctx();
    c.x[19] = cam;
    m.call(c, brv::kSiteCamCommit);
  }
  EXPECT_EQ(log.count("quality: first quob camera commit"), 1u);
  EXPECT_EQ(log.count("commit: near=0.5 far=5000 fxaa=0 type=0 level=3"), 1u);
}

// ---- Temporal anti-aliasing ----

class Taa : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    m.function(brv::kSiteTaaCopy, lifted_mid_site<brv::kSiteTaaCopy>)
        .function(brv::kSiteTaaJitter, lifted_mid_site<brv::kSiteTaaJitter>)
        .function(brv::kSiteTaa3Render, lifted_entry_site<brv::kSiteTaa3Render>);
    m.commit(kBlock, brv::kTaaBlockBytes);
    m.commit(kView, brv::kTaaBlockBytes);
    m.commit(kPass, brv::kTaa3Bytes);
  }
  void TearDown() override { brv::taa_remove(); }
  // The key is set before taa_install(), so a test that wants another level has to call
  // taa_remove() and install again.
  void install(const char* level) {
    zolt::config_set("brv", "game_taa", level);
    brv::taa_install(kBase);
  }
  void block(int32_t enable, int32_t pattern) {
    m.put(kBlock + brv::kTaaEnable, enable);
    m.put(kBlock + brv::kTaaPattern, pattern);
  }
  int32_t field(uint64_t off) const { return *reinterpret_cast<const int32_t*>(kBlock + off); }
  // The jitter site takes the parameter block in x9 and the view in x25: the enable and pattern
  // are read from the first, the jitter offsets from the second.
  void jitter_step() {
    Ctx c = make_ctx();
    c.x[9] = kBlock;
    c.x[25] = kView;
    m.call(c, brv::kSiteTaaJitter);
  }

  FakeMain m;
  zolt::test::LogCapture log;
};

// Levels run from 0 to 2; -1 becomes 0 and 5 becomes 2. The removal at the end of each round lets
// the next install take up a new setting.
TEST_F(Taa, LevelIsClamped) {
  struct Row {
    const char* setting;
    int level;
  };
  for (const Row& r : {Row{"-1", 0}, Row{"5", 2}, Row{"1", 1}}) {
    install(r.setting);
    EXPECT_EQ(brv::detail::taa_level(), r.level) << r.setting;
    brv::taa_remove();
  }
}

TEST_F(Taa, LevelOneForcesEnableAndAPattern) {
  install("1");
  EXPECT_EQ(log.count("taa: [brv] game_taa = 1: the engine's temporal AA is switched on"), 1u);
  struct Row {
    int32_t pattern, want;
  };
  // Patterns 0 and 1 are replaced by 8, while 4 is kept as the game's own choice. Enable starts at
  // 0 each time, so the 1 comes from the hook.
  for (const Row& r : {Row{0, 8}, Row{1, 8}, Row{4, 4}}) {
    block(0, r.pattern);
    Ctx c = make_ctx();
    c.x[20] = kBlock;
    m.call(c, brv::kSiteTaaCopy);
    EXPECT_EQ(field(brv::kTaaEnable), 1);
    EXPECT_EQ(field(brv::kTaaPattern), r.want) << r.pattern;
  }
  m.put(kView + brv::kTaaJitterX, 0.25f);
  m.put(kView + brv::kTaaJitterY, -0.125f);
  block(0, 2);
  // A marker value: if the jitter step reports nothing, -9 is read back and the checks below fail.
  zolt::gfx::temporal_note_game_jitter(-9.0f, -9.0f);
  jitter_step();
  float x = 0, y = 0;
  zolt::gfx::temporal_game_jitter(&x, &y);
  EXPECT_EQ(x, 0.25f);
  EXPECT_EQ(y, -0.125f);
  // The line shows what the game had stored, enable 0, before the override. Pattern 2 occurs only
  // in the block prepared for the jitter step, so the line comes from that step.
  EXPECT_EQ(log.count("game values enable 0 type 0 pattern 2 (enable overridden to 1 before the game reads it)"), 1u);
}

TEST_F(Taa, LevelZeroOnlyReportsTheGamesOwnJitter) {
  install("0");
  block(0, 0);
  m.put(kView + brv::kTaaJitterX, 0.5f);
  m.put(kView + brv::kTaaJitterY, 0.75f);
  zolt::gfx::temporal_note_game_jitter(-9.0f, -9.0f);
  float x = 0, y = 0;
  jitter_step();
  zolt::gfx::temporal_game_jitter(&x, &y);
  EXPECT_EQ(x, -9.0f) << "the game's TAA is off: nothing to report";
  EXPECT_EQ(field(brv::kTaaEnable), 0);
  EXPECT_EQ(field(brv::kTaaPattern), 0);
  block(1, 0);
  // Sixteen steps with the game's enable set reach the count at which the "jitter active" line is
  // logged. The earlier step with enable 0 does not count towards it.
  for (int i = 0; i < 16; ++i) jitter_step();
  zolt::gfx::temporal_game_jitter(&x, &y);
  EXPECT_EQ(x, 0.5f);
  EXPECT_EQ(y, 0.75f);
  EXPECT_EQ(field(brv::kTaaPattern), 0) << "observing leaves the pattern";
  EXPECT_EQ(log.count("taa: jitter active (16 frames)"), 1u);
  char status[256];
  brv::taa_status_text(status, sizeof status);
  // One step with TAA off and sixteen with it on give 17 jitter steps, 16 of them active. The copy
  // and TAA3 sites were not entered, so both stay 0.
  EXPECT_STREQ(status,
               "game TAA 0: game enable 0 type 0 pattern 0; copies 0, jitter steps 17 (TAA on 16), TAA3 renders 0");
}

// Level 1 is included to show that it leaves this pass's switch at 0. The game's render function
// runs at both levels; only the byte it finds differs.
TEST_F(Taa, LevelTwoSwitchesTheTemporalAA3PassOn) {
  for (const char* level : {"1", "2"}) {
    install(level);
    // Cleared in each round, so a 1 afterwards was written by the hook during this call.
    m.put<uint8_t>(kPass + brv::kTaa3Switch, 0);
    Ctx c = make_ctx();
    c.x[0] = kPass;
    m.call(c, brv::kSiteTaa3Render);
    EXPECT_TRUE(FakeMain::ran_on(c));
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kPass + brv::kTaa3Switch), level[0] == '2' ? 1 : 0) << level;
    brv::taa_remove();
  }
}

}  // namespace
