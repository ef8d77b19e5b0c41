// Live mode: a controller thread in the run's process appends to the live
// file and reads the status file, as an outside controller would; the
// run's own guards (watchdog, wall clock) and the ownership check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "core/config.h"
#include "script_child.h"

namespace {

using nlohmann::json;
using tttest::FakeGame;
using tttest::ScriptRun;
namespace tt = zolt::tt;
using Clock = std::chrono::steady_clock;

// Feeds the status writer the values JSON cannot hold (NaN, both infinities, control characters),
// then parses the line back: a reader that takes one line at a time must get a whole object
// whatever the game reports.
TEST(LiveStatus, IsOneJsonLineWhateverTheStateHolds) {
  tt::GameState g = tt::fresh_game_state();
  g.has_region = 1;
  g.world[0] = 0xAB;
  g.pos[0] = 1.5f;
  g.pos[1] = std::numeric_limits<float>::quiet_NaN();
  g.vel[2] = std::numeric_limits<float>::infinity();
  g.igt = std::numeric_limits<double>::quiet_NaN();
  g.hp = 12.375f;
  g.yaw = -std::numeric_limits<float>::infinity();
  g.state = 7;
  // The note carries two quotes, a tab, a backslash and the byte 0x01. Each comes out as a single
  // blank, so nothing needs escaping and the length stays the same.
  const std::string line = tt::detail::live_status_line(42, g, true, 3, "parse error: bad \"word\"\there\\x\x01");
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last character, so the object cannot be split over two lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const json j = json::parse(line, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << line;
  EXPECT_EQ(j["lines"], 3);
  EXPECT_EQ(j["frame"], 42);
  EXPECT_EQ(j["valid"], 1);
  EXPECT_EQ(j["world"], tt::tt_guid_to_text(g.world));
  EXPECT_TRUE(j["igt"].is_null());
  EXPECT_TRUE(j["yaw"].is_null());
  // Numbers are rounded: 12.375 is written as 12.4.
  EXPECT_EQ(j["hp"], 12.4);
  EXPECT_EQ(j["pos"], json::parse("[1.5,null,0.0]"));
  EXPECT_TRUE(j["vel"][2].is_null());
  EXPECT_EQ(j["state"], 7);
  EXPECT_EQ(j["note"], "parse error: bad  word  here x ");
  // The keys stand in their order, with no blanks between.
  EXPECT_EQ(line.rfind("{\"lines\":3,\"frame\":42,\"valid\":1,\"world\":\"", 0), 0u) << line;
  EXPECT_NE(line.find("\"state\":7,\"cam\":-1,\"cam_extra\":-1,\"orbit\":-1,\"extra0\":-1"), std::string::npos);
  EXPECT_LT(line.size(), 1024u);

  const tt::GameState none = tt::fresh_game_state();
  // An overlong note is cut, not the end of the object: 5000 characters go in, the line still
  // parses, and it stops at 1023 bytes.
  const json k = json::parse(tt::detail::live_status_line(0, none, false, 0, std::string(5000, 'x')), nullptr, false);
  ASSERT_FALSE(k.is_discarded());
  EXPECT_EQ(k["world"], "");
  EXPECT_EQ(k["valid"], 0);
  EXPECT_EQ(tt::detail::live_status_line(0, none, false, 0, std::string(5000, 'x')).size(), 1023u);
}

// The controller's side, run on a thread of the child.
struct Controller {
  std::string live;
  // Both the controller thread and the reader thread go through status(), hence the atomics.
  std::atomic<int> reads{0}, bad_reads{0};

  // The stream is a temporary, closed at the end of the statement, so the text is in the file when
  // append returns. A text without a line feed leaves an unfinished line on purpose.
  void append(const std::string& text) const {
    std::ofstream(live, std::ios::binary | std::ios::app) << text;
  }
  // Replaced whole, so the runner never reads half of it.
  void put(const std::string& suffix, const std::string& text) const {
    tttest::write_text(live + suffix + ".part", text);
    // The .part file lies beside its target, so the rename stays within one file system and swaps
    // the name in one step.
    std::filesystem::rename(live + suffix + ".part", live + suffix);
  }
  // Returns null when there is no text yet, which is not counted, and when the text is not one
  // complete JSON line, which counts as a bad read.
  json status() {
    const std::string text = tttest::read_text(live + ".status");
    if (text.empty()) return nullptr;
    ++reads;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
      ++bad_reads;
      return nullptr;
    }
    return j;
  }
  // The first status that satisfies `want`; a test that waits too long ends its run.
  json await(const char* what, const std::function<bool(const json&)>& want) {
    // This is real time on the steady clock; the fake game's millisecond clock stands still in
    // this test.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      const json j = status();
      if (!j.is_null() && want(j)) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tttest::report("timed_out", what);
    // Ends the whole child from this thread, without waiting for the run, so the parent sees a
    // nonzero exit code and the name of the step that hung.
    _exit(3);
  }
};

// The frame must match exactly. An idle run does not advance its frame, so one frame too many
// makes await time out instead of passing late.
bool idle_at(const json& j, uint64_t frame) { return j["note"] == "idle" && j["frame"] == frame; }

// Stands in for the real screenshot: it reports the path it was asked for and writes no image.
bool record_shot(const char* path, void*) {
  tttest::report("shot", path);
  return true;
}

// The child's main thread plays the fake game while a detached thread acts as controller. The
// script's "wait 1" runs out at once; from then on frames pass only as the live file asks for
// them, which makes every frame number below predictable from the first idle one.
TEST(LiveMode, AControllerDrivesTheRunThroughTheLiveFile) {
  const std::string dir = tttest::temp_dir("live-controller");
  // Static, so the captureless lambdas and the detached thread can use it. The path is set before
  // the fork and reaches the child by copy; the counts grow in the child alone and come back
  // through report().
  static Controller c;
  c.live = dir + "/run.live";
  const ScriptRun r = tttest::run_script("live", "wait 1", FakeGame{}, 100000, {{"live", c.live}}, [] {
    tt::set_screenshot_provider(record_shot, nullptr);
    std::thread([] {
      // Reads all along, while the runner renames.
      std::atomic<bool> done{false};
      // Polls without a pause to catch a status file that is half written or missing its end.
      std::thread reader([&] {
        while (!done.load()) c.status();
      });
      const json s0 = c.await("first idle", [](const json& j) { return j["note"] == "idle"; });
      // The base for all later frames: idle at f0, then f0 + 5, f0 + 10 and f0 + 12.
      const uint64_t f0 = s0["frame"];
      c.append("wait 5\n");
      const json s1 = c.await("wait 5", [&](const json& j) { return idle_at(j, f0 + 5); });
      tttest::report("wait5_lines", std::to_string(s1["lines"].get<int>() - s0["lines"].get<int>()));

      c.append("wait 5");
      // Without its line feed the line must not be taken. The pause gives the runner time to take
      // it wrongly, which would show as a frame past f0 + 5.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      tttest::report("unfinished_line_frame", std::to_string(c.status()["frame"].get<uint64_t>() - (f0 + 5)));
      c.append("\n");
      c.await("line feed", [&](const json& j) { return idle_at(j, f0 + 10); });

      // A comment spends no frame and leaves the note at "ok", which is what lets the next await
      // tell the parse error from the state before it.
      c.append("# only a comment\n");
      const json s4 = c.await("comment", [](const json& j) { return j["note"] == "ok"; });
      tttest::report("comment_frame", std::to_string(s4["frame"].get<uint64_t>() - (f0 + 10)));
      c.append("ju\"mp 3\n");
      const json s5 = c.await("parse error", [](const json& j) { return j["note"] != "ok"; });
      tttest::report("error_note", s5["note"]);
      tttest::report("error_lines", std::to_string(s5["lines"].get<int>() - s4["lines"].get<int>()));
      // The bad line cost no frame and did not stop the run, so two more frames end at f0 + 12.
      c.append("wait 2\n");
      c.await("after the error", [&](const json& j) { return idle_at(j, f0 + 12); });

      // Pending steps held up by a sleep on a clock that never moves.
      c.append("hold A\nstick left 1 0\nstick right 0 1\n@sleep 1000\nwait 3\n");
      // Time for the runner to carry out the hold and both sticks and reach the sleep; otherwise
      // the frame before the abort would not show them held.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c.put(".abort", "");
      // The status from before these lines was also idle, at f0 + 12, so only a later frame proves
      // the abort.
      const json s7 = c.await("abort", [&](const json& j) { return j["note"] == "idle" && j["frame"] > f0 + 12; });
      const uint64_t fa = s7["frame"];
      tttest::report("abort_frame", std::to_string(fa));
      c.append("wait 1\n");
      c.await("after the abort", [&](const json& j) { return idle_at(j, fa + 1); });
      tttest::report("abort_left", std::to_string(std::filesystem::exists(c.live + ".abort")));

      // The request's trailing blank, carriage return and line feed are not part of the name: the
      // shot is snap.png.
      c.put(".shot", "snap \r\n");
      c.append("wait 2\n");
      c.await("shot", [&](const json& j) { return idle_at(j, fa + 3); });
      tttest::report("shot_left", std::to_string(std::filesystem::exists(c.live + ".shot")));
      c.put(".shot", "");
      c.append("wait 2\n");
      // One frame after the abort, then two for each shot request: fa + 1, fa + 3, fa + 5.
      c.await("empty shot", [&](const json& j) { return idle_at(j, fa + 5); });
      tttest::report("empty_shot_left", std::to_string(std::filesystem::exists(c.live + ".shot")));

      // The reader is joined first so that the counts are final, and @pass goes last because it
      // ends the run, after which a report might not get out.
      done.store(true);
      reader.join();
      tttest::report("reads", std::to_string(c.reads.load()));
      tttest::report("bad_reads", std::to_string(c.bad_reads.load()));
      c.append("@pass\n");
    }).detach();
  });
  const std::string why = r.result.dump() + "\n" + r.run.child.err.substr(0, 3000);
  ASSERT_EQ(r.run.code(), 0) << why;
  EXPECT_EQ(r.run.value("timed_out"), "");
  EXPECT_EQ(r.run.value("wait5_lines"), "1");
  EXPECT_EQ(r.run.value("unfinished_line_frame"), "0");
  EXPECT_EQ(r.run.value("comment_frame"), "0");
  EXPECT_EQ(r.run.value("error_note"), "parse error: " + c.live + ":1: unknown keyword 'ju mp'");
  EXPECT_EQ(r.run.value("error_lines"), "1");
  EXPECT_NE(r.log.find("live: " + c.live + ":1: unknown keyword 'ju\"mp' (these 1 lines are skipped)"),
            std::string::npos)
      << r.log;
  // Up to the abort A and both sticks are held; the frame it came on has none.
  const uint64_t fa = std::stoull(r.run.value("abort_frame"));
  // A is button bit 0; "stick left 1 0" is a full lx and "stick right 0 1" a full ry.
  tt::PadFrame held;
  held.buttons = 1;
  held.lx = 32767;
  held.ry = 32767;
  EXPECT_EQ(r.pad(fa - 1), tttest::pad_text(held));
  EXPECT_EQ(r.pad(fa), tttest::pad_text(tt::PadFrame{}));
  // The two are the sleep and "wait 3"; the hold and the sticks had already been carried out.
  EXPECT_NE(r.log.find("live: abort requested, dropping 2 pending steps"), std::string::npos) << r.log;
  EXPECT_EQ(r.run.value("abort_left"), "0");
  EXPECT_EQ(r.run.value("shot"), std::filesystem::path(r.script).parent_path().string() + "/shots/snap.png") << why;
  EXPECT_EQ(r.run.value("shot_left"), "0");
  EXPECT_EQ(r.run.value("empty_shot_left"), "0");
  // Without any reads, the zero bad reads below would prove nothing.
  EXPECT_GT(std::stoi(r.run.value("reads")), 0);
  EXPECT_EQ(r.run.value("bad_reads"), "0");
}

// The run's guards while the runner waits for its controller, and a live
// file others could have written.
TEST(LiveMode, GuardsOfAWaitingRun) {
  struct Row {
    const char* name;
    tttest::Settings settings;
    int folder_mode;    // 0: as made
    int file_mode;      // a live file holding @pass made before the run; 0: none
    int pass_after_ms;  // the controller's @pass; -1 none
    int code;
    double max_s;
    const char* refusal;  // the log line's reason; null: none
  };
  // The first row idles for 3 s under a 1 s watchdog. The refused files already hold @pass, so
  // using one would end the run with 0 instead of 124. Each refused row has just one bad mode, so
  // the reason in the log is certain.
  const Row rows[] = {
      {"an idle controller is no freeze", {{"freeze_exit", "1"}}, 0, 0, 3000, 0, 10, nullptr},
      {"the wall clock ends an idle run", {{"wall_timeout_s", "2"}}, 0, 0, -1, 124, 2.5, nullptr},
      {"a folder others may write is refused", {{"wall_timeout_s", "1"}}, 0777, 0644, -1, 124, 5,
       "its folder is writable by group or others"},
      {"a file others may write is refused", {{"wall_timeout_s", "1"}}, 0700, 0666, -1, 124, 5,
       "the file is writable by group or others"},
  };
  for (const Row& row : rows) {
    const std::string dir = tttest::temp_dir("live-guard");
    // Static for the same reason as the controller above; both are set anew for each row before
    // the child is forked.
    static std::string live;
    static int pass_after;
    live = dir + "/run.live";
    pass_after = row.pass_after_ms;
    // The mode is set by chmod after writing, since the umask could take the group and other bits
    // away at creation.
    if (row.file_mode) {
      tttest::write_text(live, "@pass\n");
      ::chmod(live.c_str(), static_cast<mode_t>(row.file_mode));
    }
    if (row.folder_mode) ::chmod(dir.c_str(), static_cast<mode_t>(row.folder_mode));
    tttest::Settings settings = row.settings;
    settings.push_back({"live", live});
    const auto start = Clock::now();
    const ScriptRun r = tttest::run_script("live-guard", "wait 1", FakeGame{}, 100000, settings, [] {
      // Runs before play() starts the harness.
      zolt::config_set("diag", "watchdog_seconds", "1");
      if (pass_after < 0) return;
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(pass_after));
        std::ofstream(live, std::ios::binary | std::ios::app) << "@pass\n";
      }).detach();
    });
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.run.code(), row.code) << row.name << "\n" << r.result.dump() << "\n" << r.log.substr(0, 3000);
    EXPECT_LE(took, row.max_s) << row.name;
    // The watchdog's end waits for the harness lock the waiting runner
    // holds, so its log line is what shows a freeze.
    EXPECT_EQ(r.log.find("freeze detected"), std::string::npos) << row.name;
    if (row.refusal) {
      EXPECT_NE(r.log.find("live file " + live + " is not used: " + row.refusal), std::string::npos) << r.log;
      // A refused live file gets no status file either.
      EXPECT_FALSE(std::filesystem::exists(live + ".status")) << row.name;
    }
    if (row.code == 124) {
      EXPECT_EQ(r.result["verdict"], "timeout") << row.name;
    }
  }
}

}  // namespace
