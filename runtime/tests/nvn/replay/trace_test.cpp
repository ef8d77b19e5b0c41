// The one-frame trace's snapshots: which draws of which submission are
// snapped, what each snap takes, the file names, and what the end of the
// present writes and logs, with stand-ins for the texture pipeline's dumps.
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/format_table.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/trace.h"
#include "nvn/shader_cache/record.h"
#include "nvn/replay/replay_kit.h"
#include "nvn/replay/log_since.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::ShaderInfo;

constexpr uint64_t kTraced = 5;

struct Dumps {
  std::vector<uint32_t> recorded;  // texture ids
  std::vector<std::string> written;
  std::vector<std::string> dumped;
  bool fail = false;
};
Dumps g;
uint64_t g_presents = 0;

// The three functions take a snapshot while a submission is recorded, write a snapshot to its file
// and dump a target at the end of the present. They cannot capture, which is why they report
// through the global.
const replay::TraceDumps kFakeDumps = {
    [](Texture* t, gpu::Frame&) {
      g.recorded.push_back(t->id);
      // A snapshot's number is its position in the list, counted from 1, and -1 means that it
      // could not be taken. With `fail` set only texture 3, the depth target, is refused here; the
      // colour target's snapshot succeeds now and fails later, when it is written.
      return g.fail && t->id == 3 ? -1 : static_cast<int>(g.recorded.size());
    },
    [](int snapshot, const std::string& name, std::string* result) {
      g.written.push_back(std::to_string(snapshot) + " " + name);
      *result = "/trace/" + name;
      return !g.fail;
    },
    [](Texture* t, const std::string& name, std::string* result) {
      g.dumped.push_back(std::to_string(t->id) + " " + name);
      *result = "/trace/" + name;
      return !g.fail;
    },
};

// A draw of the traced submission: the fragment shader and what it samples.
struct Draw {
  // The textures are plain pointers; the fixture's own references keep them alive while a
  // submission runs.
  const ShaderInfo* fs;
  std::vector<Texture*> sampled;
};

class ReplayTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_replay();
    g = Dumps{};
    replay::detail::set_trace_dumps(&kFakeDumps);
    replay::detail::set_present_source([] { return g_presents; });
    g_presents = kTraced;
    zolt::config_set("nvn", "trace_frame", std::to_string(kTraced).c_str());
    // The last argument is the texture's id, which appears as t1 to t4 in names and labels. Only
    // this texture gets its format record, so its names end in RGBA8 while the others fall back to
    // "x" in file names and "?" in log lines.
    colour0 = make_texture(64, 32, 37, 1, 1);
    colour0->format = zolt::nvn::gpu::format_info(37);
    colour1 = make_texture(64, 32, 37, 1, 2);
    depth = make_texture(64, 32, 51, 1, 3);
    sampled = make_texture(16, 16, 37, 1, 4);
    // The two keys differ in their first characters, which is what the fragment-shader prefix
    // setting selects on.
    fs_ab.key = "ab00000000000001";
    fs_cd.key = "cd00000000000002";
  }
  // The row loops call this themselves as well as the test framework, so it must leave a state
  // from which SetUp can start again.
  void TearDown() override {
    replay::detail::set_trace_dumps(nullptr);
    replay::detail::set_present_source(nullptr);
    zolt::config_clear();
    reset_replay();
  }
  // One submission at the current present whose draws the draw path
  // numbered and traced; targets as bound.
  void submission(const std::vector<Draw>& draws) {
    replay::RenderContext& rc = replay::render_context();
    replay::replay_begin_submit(host.frame);
    for (const Draw& d : draws) {
      rc.guest.stage_shaders[1] = d.fs;
      rc.replay.trace_sampled.clear();
      for (Texture* t : d.sampled) rc.replay.trace_sampled.push_back(Ref<Texture>::share(t));
      // The number goes up before the snapshot call, so the first draw is 1 and a setting of 0
      // matches nothing. Outside the traced present it does not move at all.
      if (rc.replay.tracing) rc.replay.trace_draw_index += 1;
      replay::trace_snap_after_draw();
    }
    replay::replay_end_submit(host.frame);
  }
  void targets(uint32_t colours, bool with_depth) {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.color_count = colours;
    rc.guest.color_textures[0] = colour0;
    // Slots that a row does not use are emptied explicitly, so a target bound earlier cannot
    // appear in the snapshots.
    rc.guest.color_textures[1] = colours > 1 ? colour1 : Ref<Texture>{};
    rc.guest.depth_texture = with_depth ? depth : Ref<Texture>{};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : replay::render_context().replay.trace_snaps) out.push_back(s.path);
    return out;
  }

  HostFrame host;
  Ref<Texture> colour0, colour1, depth, sampled;
  ShaderInfo fs_ab, fs_cd;
};

TEST_F(ReplayTrace, ChosenDrawsOfEverySubmissionSnapTheirTargets) {
  struct Row {
    const char* name;
    const char* trace_snap;
    const char* trace_snap_fs;
    const char* trace_snap_sampled;
    uint32_t colours;
    bool depth;
    uint64_t present;
    // The expected order is submission, then draw, then the draw's colour targets, its depth
    // target and last the textures it sampled. The numbering of draws starts again at 1 in the
    // second submission.
    std::vector<std::string> want;
  } rows[] = {
      {"draws 1 and 3 of each submission", "1,3", "", "", 1, false, kTraced,
       {"snap_s1_d1_t1_RGBA8.png", "snap_s1_d3_t1_RGBA8.png", "snap_s2_d1_t1_RGBA8.png", "snap_s2_d3_t1_RGBA8.png"}},
      {"draw 0 is no draw", "0", "", "", 1, false, kTraced, {}},
      {"a draw listed twice is snapped once", "2,2", "", "", 1, false, kTraced,
       {"snap_s1_d2_t1_RGBA8.png", "snap_s2_d2_t1_RGBA8.png"}},
      {"a two-character fragment-shader prefix", "", "ab", "", 1, false, kTraced,
       {"snap_s1_d1_t1_RGBA8.png", "snap_s1_d3_t1_RGBA8.png", "snap_s2_d1_t1_RGBA8.png", "snap_s2_d3_t1_RGBA8.png"}},
      {"two colour targets and the depth target", ",2,", ",,", "0", 2, true, kTraced,
       {"snap_s1_d2_t1_RGBA8.png", "snap_s1_d2_t2_x.png", "snap_s1_d2_t3_x.png", "snap_s2_d2_t1_RGBA8.png",
        "snap_s2_d2_t2_x.png", "snap_s2_d2_t3_x.png"}},
      {"and what the draw sampled", "2", "", "1", 2, true, kTraced,
       {"snap_s1_d2_t1_RGBA8.png", "snap_s1_d2_t2_x.png", "snap_s1_d2_t3_x.png", "snap_s1_d2_t4_x.png",
        "snap_s2_d2_t1_RGBA8.png", "snap_s2_d2_t2_x.png", "snap_s2_d2_t3_x.png", "snap_s2_d2_t4_x.png"}},
      {"nothing outside the traced present", "1,2,3", "ab", "1", 2, true, kTraced + 1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already run SetUp, so each row first tears down and then sets up again.
    // The row's settings must come after that, because TearDown clears the whole configuration.
    TearDown();
    SetUp();
    zolt::config_set("nvn", "trace_snap", row.trace_snap);
    zolt::config_set("nvn", "trace_snap_fs", row.trace_snap_fs);
    zolt::config_set("nvn", "trace_snap_sampled", row.trace_snap_sampled);
    g_presents = row.present;
    targets(row.colours, row.depth);
    // Two submissions of the same present, each with three draws.
    const std::vector<Draw> draws = {{&fs_ab, {sampled.get()}}, {&fs_cd, {sampled.get()}}, {&fs_ab, {}}};
    // Draws 1 and 3 use the "ab" shader and draw 2 the "cd" one, so the prefix row selects the
    // outer two. Draw 2 samples texture 4, which is why t4 appears only in the row that asks for
    // sampled textures.
    submission(draws);
    submission(draws);
    EXPECT_EQ(names(), row.want);
    EXPECT_EQ(g.recorded.size(), row.want.size());
    // Rows that expect no snapshot stop here; the steps below check that writing uses up the list.
    if (row.want.empty()) continue;
    CmdShim shim(false);
    replay::trace_dump_targets();
    EXPECT_EQ(g.written.size(), row.want.size());
    EXPECT_TRUE(replay::render_context().replay.trace_snaps.empty());
  }
}

TEST_F(ReplayTrace, TheEndOfThePresentWritesEachSnapshotAndDumpsEachTargetWithOneLine) {
  replay::RenderContext& rc = replay::render_context();
  struct Row {
    const char* name;
    bool fail;
    // Each text is looked for as part of a log line. The refused snapshot line occurs twice
    // because it carries no file name, so the two submissions log the same text.
    std::vector<std::pair<std::string, size_t>> lines;  // line, times
  } rows[] = {
      {"written",
       false,
       {{"snapshot after draw 1: t1:RGBA8 64x32x1 L1/1 -> snap_s1_d1_t1_RGBA8.png: /trace/snap_s1_d1_t1_RGBA8.png", 1},
        {"snapshot after draw 1: t1:RGBA8 64x32x1 L1/1 -> snap_s2_d1_t1_RGBA8.png: /trace/snap_s2_d1_t1_RGBA8.png", 1},
        {"snapshot after draw 1: t3:? 64x32x1 L1/1 -> snap_s1_d1_t3_x.png: /trace/snap_s1_d1_t3_x.png", 1},
        {"target t1:RGBA8 64x32x1 L1/1 -> trace_t1_RGBA8.png: /trace/trace_t1_RGBA8.png", 1},
        {"target t3:? 64x32x1 L1/1 -> trace_t3_x.png: /trace/trace_t3_x.png", 1}}},
      {"refused",
       true,
       {{"snapshot after draw 1: t1:RGBA8 64x32x1 L1/1 -> (not written): ", 2},
        {"target t1:RGBA8 64x32x1 L1/1 -> (not dumped): ", 1},
        {"target t3:? 64x32x1 L1/1 -> (not dumped): ", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    g.fail = row.fail;
    zolt::config_set("nvn", "trace_snap", "1");
    targets(1, true);
    submission({{&fs_ab, {}}});
    submission({{&fs_ab, {}}});
    // What the draw path kept: each target once however often it drew.
    rc.replay.trace_targets = {colour0, depth};
    LogSince log;
    CmdShim shim(false);
    replay::trace_dump_targets();
    for (const auto& [line, times] : row.lines) EXPECT_EQ(log.count(line), times) << line;
    // Two submissions with a colour and a depth target give 2 * 2 = 4 lines. When refused, the
    // depth snapshots were never taken and leave no line, which makes 2.
    EXPECT_EQ(log.count("snapshot after draw"), row.fail ? 2u : 4u) << "the depth target's too unless refused";
    // The list is the same in both rows: a snapshot that fails does not keep the targets from
    // being dumped, and one target's failure does not stop the next.
    EXPECT_EQ(g.dumped, (std::vector<std::string>{"1 trace_t1_RGBA8.png", "3 trace_t3_x.png"}));
    EXPECT_TRUE(rc.replay.trace_targets.empty());
    EXPECT_TRUE(rc.replay.trace_snaps.empty());

    // The next present writes nothing more.
    g = Dumps{};
    LogSince after;
    replay::trace_dump_targets();
    EXPECT_TRUE(g.written.empty() && g.dumped.empty());
    EXPECT_EQ(after.count("nvn.trace"), 0u);
  }
}

// The label stays within whatever size the caller passes, terminator included: eight bytes hold
// the seven characters "t1:RGBA" and the final zero. A null texture gives "-".
TEST_F(ReplayTrace, TheLabelIsCutToNinetySixBytes) {
  char buffer[96];
  EXPECT_STREQ(replay::tex_desc(nullptr, buffer, sizeof buffer), "-");
  colour0->info.samples = 4;
  colour0->info.target = 2;  // 3D
  EXPECT_STREQ(replay::tex_desc(colour0.get(), buffer, sizeof buffer), "t1:RGBA8 64x32x1 L1/1 ms 3D");
  char small[8];
  EXPECT_STREQ(replay::tex_desc(colour0.get(), small, sizeof small), "t1:RGBA");
}

// The clear's trace line names its target as every other trace line does:
// by its format, not by a placeholder.
TEST_F(ReplayTrace, ATracedColourClearNamesItsTargetByItsFormat) {
  replay::RenderContext& rc = replay::render_context();
  targets(1, false);
  rc.guest.render_enable = false;  // the line only: no pass is opened
  // No submission is begun here, so tracing is switched on by hand, and off again at the end.
  rc.replay.tracing = true;
  struct Case {
    uint32_t target;
    const char* label;
  };
  // One colour target is bound, so index 1 names an empty slot. The line is still written, with
  // "-" in place of the label.
  for (const Case c : {Case{0, "rt0 mask f kind 0 t1:RGBA8 64x32x1 L1/1 value 1 0 0 1"},
                       Case{1, "rt1 mask f kind 0 - value 1 0 0 1"}}) {
    SCOPED_TRACE(c.label);
    // The zeroed record is what makes the expected text say kind 0; only the index, mask and
    // colour are filled in.
    gpu::rec::ClearColor r{};
    r.index = c.target;
    r.mask = 0xf;
    const float red[4] = {1, 0, 0, 1};
    std::memcpy(r.color, red, sizeof red);
    const LogSince after;
    replay::do_clear_color(reinterpret_cast<const uint8_t*>(&r), sizeof r);
    EXPECT_EQ(after.count(std::string("clear color ") + c.label + " rect"), 1u);
  }
  rc.replay.tracing = false;
}

}  // namespace
}  // namespace replaytest
