// The loading detector over a fake clock and fake work counters: what it
// tells the frame limiter, the marks it leaves and the gate it latches,
// submission by submission.
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/replay/pacing.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_kit.h"
#include "nvn/replay/log_since.h"

namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

constexpr int64_t kMs = 1'000'000;

// One submission: the fake clock, the presents so far and the draws so far.
struct Submit {
  int64_t t_ns;
  uint64_t presents;
  uint64_t draws;
};

// The clock and both counters are inputs that run() sets before each submission; `limiter` and
// `marks` collect the detector's calls in order, each prefixed with the 1-based step it came in.
struct Fake {
  int64_t now = 0;
  uint64_t presents = 0;
  uint64_t draws = 0;
  bool player_cap = false;
  bool unpaced = false;
  size_t step = 0;
  std::vector<std::string> limiter;
  std::vector<std::string> marks;
};
Fake g;

// Presents from `first` on, one per submission every `spacing_ms`, each
// with `draws` draws; appended to `out`.
void presents(std::vector<Submit>& out, int count, uint64_t draws, int64_t spacing_ms) {
  for (int i = 0; i < count; ++i) {
    // On an empty vector the made-up predecessor lies one spacing before 1,000 ms, so the first
    // present lands on exactly 1,000 ms. Step n of an unbroken run is then at 1,000 + (n - 1) *
    // spacing.
    const Submit last = out.empty() ? Submit{1000 * kMs - spacing_ms * kMs, 0, 0} : out.back();
    out.push_back({last.t_ns + spacing_ms * kMs, last.presents + 1, last.draws + draws});
  }
}

class ReplayPacing : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_replay();
    g = Fake{};
    replay::detail::PacingHooks hooks;
    hooks.now_ns = [] { return g.now; };
    hooks.presents = [] { return g.presents; };
    hooks.draws = [] { return g.draws; };
    hooks.set_unpaced = [](bool on) {
      g.unpaced = on;
      g.limiter.push_back(std::to_string(g.step) + (on ? ":unpaced" : ":paced"));
    };
    // A player's cap overrides the request without hiding it: set_unpaced(true) is still recorded
    // in `limiter`, but this answers false, and the row with the cap expects "pacing kept" in the
    // log instead of "pacing off".
    hooks.unpaced = [] { return g.unpaced && !g.player_cap; };
    hooks.mark = [](const char* name, uint32_t argument) {
      g.marks.push_back(std::to_string(g.step) + ":" + name + ":" + std::to_string(argument));
    };
    replay::detail::set_pacing_hooks(hooks);
    replay::detail::set_present_source([] { return g.presents; });
  }
  void TearDown() override {
    replay::detail::set_pacing_hooks({});
    replay::detail::set_present_source(nullptr);
    zolt::config_clear();
    reset_replay();
  }
  void run(const std::vector<Submit>& submits) {
    for (const Submit& s : submits) {
      g.step += 1;
      g.now = s.t_ns;
      g.presents = s.presents;
      g.draws = s.draws;
      replay::replay_begin_submit(host.frame);
      replay::replay_end_submit(host.frame);
      // Checked after each submission and not only at the end, so a gate that lags the verdict
      // fails at the step where it does.
      ASSERT_EQ(pipeline::detail::gpl_notes().playing, !replay::render_context().replay.loading)
          << "the gate follows the verdict, step " << g.step;
    }
  }
  HostFrame host;
};

struct Row {
  const char* name;
  const char* unpaced_loading;    // "" keeps the default
  const char* unpaced_loading_s;  // "" keeps the default
  bool player_cap;
  std::function<std::vector<Submit>()> submits;
  std::vector<std::string> marks;    // step:name:draws per present
  std::vector<std::string> limiter;  // step:call
  bool loading;                      // the verdict after the last step
  std::vector<std::string> lines;    // log lines that must be there
};

// A stall: the next present comes `ms` after the last.
void stall(std::vector<Submit>& out, uint64_t draws, int64_t ms) {
  const Submit last = out.back();
  out.push_back({last.t_ns + ms * kMs, last.presents + 1, last.draws + draws});
}

// A busy first frame, then busy frames until its stall is 2 s old.
std::vector<Submit> after_busy_frames() {
  std::vector<Submit> s;
  // Step 1 is at 1,000 ms and step 41 at 1,000 + 40 * 50 = 3,000 ms. Presents added after this
  // start at step 42.
  presents(s, 41, 20, 50);
  return s;
}

// A present with fewer than 16 draws is thin here. The rows cover start-up, where the third thin
// present means loading, and the time after a busy frame, which takes 30 thin presents in a row
// and a recent stall.
TEST_F(ReplayPacing, TheVerdictFollowsDrawsPerPresentStreaksAndStalls) {
  const std::string unchanged = " draws; pacing unchanged: [display] unpaced_loading is false)";
  const Row rows[] = {
      {"a submission without a present changes nothing", "", "", false,
       [] {
         std::vector<Submit> s;
         presents(s, 1, 5, 16);
         // The clock and the draws move but the present count stays at 1, so step 2 leaves no
         // mark. Present 3 therefore falls on step 4, with 20 - 15 = 5 draws of its own.
         s.push_back({s.back().t_ns + kMs, s.back().presents, s.back().draws + 5});
         presents(s, 2, 5, 16);
         return s;
       },
       {"1:pace.playing:5", "4:pace.loading:5"}, {"4:unpaced"}, true,
       {"pacing off: loading (present 3, 5 draws)"}},
      {"the first evaluation divides all draws by all presents", "", "", false,
       [] { return std::vector<Submit>{{1000 * kMs, 4, 80}}; },
       {"1:pace.playing:20"}, {}, false,
       {"first frame with 16+ draws (present 4, 20 draws)"}},
      {"three thin presents at start-up are loading for 20 s", "", "", false,
       [] {
         std::vector<Submit> s;
         // Step 401 is at 1,000 + 400 * 50 = 21,000 ms, 20 s after the first present. The verdict
         // turns there although the draws are still 5, and the nine presents after it show that it
         // stays.
         presents(s, 410, 5, 50);
         return s;
       },
       {"1:pace.playing:5", "3:pace.loading:5", "401:pace.playing:5"}, {"3:unpaced", "401:paced"}, false,
       {"pacing off: loading (present 3, 5 draws)", "pacing on (present 401, 5 draws)"}},
      {"a player's frame cap keeps pacing while loading", "", "", true,
       [] {
         std::vector<Submit> s;
         presents(s, 3, 5, 50);
         return s;
       },
       {"1:pace.playing:5", "3:pace.loading:5"}, {"3:unpaced"}, true,
       {"pacing kept: loading, the player's frame limit holds (present 3, 5 draws)"}},
      {"a negative unpaced_loading_s leaves only the stall rule", "", "-5", false,
       [] {
         std::vector<Submit> s;
         // Loading still starts at step 3 but ends at step 31, at 2,500 ms, which is 1.5 s after
         // the first present and not 20 s.
         presents(s, 40, 5, 50);
         return s;
       },
       {"1:pace.playing:5", "3:pace.loading:5", "31:pace.playing:5"}, {"3:unpaced", "31:paced"}, false, {}},
      {"with unpaced_loading off the limiter is never told", "false", "", false,
       [] {
         std::vector<Submit> s;
         presents(s, 3, 5, 50);
         return s;
       },
       {"1:pace.playing:5", "3:pace.loading:5"}, {}, true,
       {"playing (present 1, 5" + unchanged, "loading (present 3, 5" + unchanged}},
      {"after a busy frame 30 thin presents without a stall are play", "", "", false,
       [] {
         std::vector<Submit> s = after_busy_frames();
         presents(s, 30, 5, 50);
         return s;
       },
       {"1:pace.playing:20"}, {}, false, {}},
      {"after a busy frame the 30th thin present with a recent stall is loading", "", "", false,
       [] {
         std::vector<Submit> s = after_busy_frames();
         presents(s, 19, 5, 50);
         // Step 61 comes 150 ms after step 60. The 30th thin present is step 71, 10 * 50 = 500 ms
         // later, when the stall still counts.
         stall(s, 5, 150);
         presents(s, 10, 5, 50);
         return s;
       },
       {"1:pace.playing:20", "71:pace.loading:5"}, {"71:unpaced"}, true, {}},
      {"exactly 16 draws end a streak", "", "", false,
       [] {
         std::vector<Submit> s = after_busy_frames();
         presents(s, 29, 5, 50);
         // Step 71 would have been the 30th thin present. With 16 draws it resets the count, so
         // the stall and the 28 presents after it reach only 29.
         presents(s, 1, 16, 50);
         stall(s, 5, 150);
         presents(s, 28, 5, 50);
         return s;
       },
       {"1:pace.playing:20"}, {}, false, {}},
      {"15 draws continue it", "", "", false,
       [] {
         std::vector<Submit> s = after_busy_frames();
         presents(s, 29, 5, 50);
         // With 15 draws step 71 is the 30th thin present, but no stall is recent. Step 72 brings
         // one while the streak stands at 31, and loading starts there.
         presents(s, 1, 15, 50);
         stall(s, 5, 150);
         presents(s, 28, 5, 50);
         return s;
       },
       {"1:pace.playing:20", "72:pace.loading:5"}, {"72:unpaced"}, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row fresh state inside the one test. The settings and the cap have to come after
    // this pair, as TearDown() clears the config and SetUp() replaces `g`.
    TearDown();
    SetUp();
    if (*row.unpaced_loading) zolt::config_set("display", "unpaced_loading", row.unpaced_loading);
    if (*row.unpaced_loading_s) zolt::config_set("display", "unpaced_loading_s", row.unpaced_loading_s);
    g.player_cap = row.player_cap;
    LogSince log;
    run(row.submits());
    EXPECT_EQ(g.marks, row.marks);
    EXPECT_EQ(g.limiter, row.limiter);
    EXPECT_EQ(replay::render_context().replay.loading, row.loading);
    EXPECT_EQ(pipeline::detail::gpl_notes().playing, !row.loading);
    for (const std::string& line : row.lines) EXPECT_EQ(log.count(line), 1u) << line;
    // Only the row that sets unpaced_loading expects this text, once per mark: its two marks,
    // playing and loading, give two lines.
    EXPECT_EQ(log.count("pacing unchanged"), *row.unpaced_loading ? row.marks.size() : 0u);
  }
}

}  // namespace
}  // namespace replaytest
