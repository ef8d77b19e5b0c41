// Run control: every way a run ends, with its exit code and result.json;
// the settings that shape a run (trace, hash regions, svc frame sources);
// the crash of a scripted run while the frame thread holds the lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/game.h"
#include "core/watchdog.h"
#include "tt/state.h"
#include "tt/tt.h"
#include "tt_child.h"
#include "win/thread.h"

namespace {
// Faults on purpose: left uninstrumented by the sanitizers, so the fault
// reaches the harness's crash path as it would without them.
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void write_null() {
  // The volatile access keeps the compiler from dropping the store.
  volatile int* p = nullptr;
  // The empty asm claims to read and change p, so the optimiser can't assume it is still null and
  // turn the undefined store into something other than a real fault.
  asm("" : "+r"(p));
  *p = 1;
}


using nlohmann::json;
using tttest::Settings;
namespace tt = zolt::tt;

// Every text the result escapes gets a quote, a tab and byte 0x01.
const std::string kOdd = "q\"t\tc\x01";

// The order matters: this list is compared as a whole with what member_order finds. Adding,
// removing or moving a member of result.json means changing it here as well.
const std::vector<std::string> kMembers = {
    "schema", "verdict",     "exit_code",  "message",   "script",      "frames",
    "wall_s", "deterministic", "seed",     "final_hash", "steps_total", "steps_done",
    "fail_line", "checkpoints", "shots",   "missing_shots"};

// The member names of result.json in file order, one per line.
std::vector<std::string> member_order(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines that begin with exactly one space and a quote hold a top-level member. Braces and
    // lines with another indent are skipped.
    if (line.rfind(" \"", 0) != 0) continue;
    // The name starts at index 2 and runs to the next quote. In a line starting with ' "seed"'
    // that quote is at index 6, so 6 - 2 = 4 characters are taken.
    names.push_back(line.substr(2, line.find('"', 2) - 2));
  }
  return names;
}

// Puts one checkpoint and one shot, both labelled kOdd, into the state. No screenshot provider is
// registered at that point, so the shot ends up among the missing ones and its error text is
// dropped.
void mark_lists() {
  // Both calls below run under the state lock, as do the other direct calls to them in these
  // tests.
  std::lock_guard hold(tt::detail::state().lock);
  tt::detail::add_checkpoint(kOdd);
  std::string error;
  tt::detail::take_shot(kOdd, &error);
}

// Drives n frame boundaries by hand, with no guest context passed.
void frames(int n) {
  for (int i = 0; i < n; ++i) tt::frame_boundary(nullptr);
}

TEST(HarnessRun, EveryEndHasItsCodeVerdictAndResult) {
  const std::string dir = tttest::temp_dir("ends");
  const std::string replay = dir + "/three.nxin";
  // The entry is at frame 0 and the end at frame 3. The run counts 4 frames before it stops,
  // although the drive function offers 10.
  tttest::write_text(replay, "# nxin 1\n0 0x1 0 0 0 0 0 0\nend 3\n");
  // The file is never created. Its name carries a quote, a tab and byte 0x01, so the error message
  // in result.json has to escape all three.
  const std::string missing = dir + "/mi\"ss\ting\x01.nxin";
  const struct {
    const char* name;
    Settings settings;
    std::function<void()> drive;
    int code;
    const char* verdict;
    std::string message;
    uint64_t frames;
    // True where the run gets past tt::init, so that mark_lists has filled the lists. With the
    // replay file missing, the run is over before that.
    bool lists;
  } rows[] = {
      {"replay ends with replay_exit",
       {{"replay", replay}, {"replay_exit", "1"}},
       [] { frames(10); },
       0, "pass", "the input trace ended", 4, true},
      {"max_frames 1", {{"enabled", "1"}, {"max_frames", "1"}}, [] { frames(5); }, 1, "fail",
       "frame budget (max_frames) exhausted", 1, true},
      {"max_frames 0", {{"enabled", "1"}, {"max_frames", "0"}}, [] {
         // A budget of 0 means no limit: all 40 frames count, and it is the shutdown that ends the
         // run with a pass.
         frames(40);
         tt::shutdown();
       },
       0, "pass", "", 40, true},
      {"missing replay file", {{"replay", missing}}, [] {}, 2, "error", "cannot read replay file: cannot open " + missing,
       0, false},
      {"wall_timeout_s 0.5", {{"enabled", "1"}, {"wall_timeout_s", "0.5"}}, [] {
         // The loop would sleep for 200 * 50 ms = 10 s, far past the 0.5 s limit. It drives no
         // frames, so the timeout has to fire without the help of a frame boundary. The expected
         // message shows the half second as 0 s.
         for (int i = 0; i < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
       },
       124, "timeout", "wall-clock timeout of 0 s reached after 0 frames", 0, true},
      {"unscripted shutdown", {{"enabled", "1"}}, [] { tt::shutdown(); }, 0, "pass", "", 0, true},
  };
  for (const auto& row : rows) {
    // Each row asks for its output folder anew and passes it as the last setting, next to the
    // row's own keys.
    const std::string out = tttest::temp_dir(std::string("ends-out"));
    Settings settings = row.settings;
    settings.emplace_back("out", out);
    const tttest::Run r = tttest::run(settings, [&] {
      tt::init();
      mark_lists();
      row.drive();
    });
    EXPECT_EQ(r.code(), row.code) << row.name << "\n" << r.child.err;
    const std::string text = tttest::read_text(out + "/result.json");
    EXPECT_EQ(member_order(text), kMembers) << row.name << "\n" << text;
    // With exceptions turned off, broken JSON gives a discarded value, so the ASSERT can print the
    // raw text instead of the test ending in a throw.
    const json result = json::parse(text, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << row.name << "\n" << text;
    EXPECT_EQ(result["schema"], 1) << row.name;
    EXPECT_EQ(result["verdict"], row.verdict) << row.name;
    EXPECT_EQ(result["exit_code"], row.code) << row.name;
    EXPECT_EQ(result["message"], row.message) << row.name;
    EXPECT_EQ(result["frames"], row.frames) << row.name;
    // No row sets a seed, so this is the value a run has by default.
    EXPECT_EQ(result["seed"], 0x5EED5EED) << row.name;
    // Only the length of the hash is checked, since its value is not the subject here.
    EXPECT_EQ(result["final_hash"].get<std::string>().size(), 16u) << row.name;
    if (row.lists) {
      ASSERT_EQ(result["checkpoints"].size(), 1u) << row.name;
      EXPECT_EQ(result["checkpoints"][0]["label"], kOdd) << row.name;
      // mark_lists runs before the first frame is driven, so the checkpoint carries frame 0 in
      // every row that has lists.
      EXPECT_EQ(result["checkpoints"][0]["frame"], 0) << row.name;
      EXPECT_EQ(result["missing_shots"], json::array({kOdd})) << row.name;
      EXPECT_NE(text.find("\"label\":\"q\\\"t\\tc\\u0001\""), std::string::npos) << row.name << "\n" << text;
    } else {
      EXPECT_NE(text.find("mi\\\"ss\\ting\\u0001.nxin"), std::string::npos) << row.name << "\n" << text;
    }
    // No temporary file may be left beside the finished result, whichever way the run ended.
    EXPECT_FALSE(std::filesystem::exists(out + "/result.json.tmp")) << row.name;
  }
}

// The three waits need 300 frames and only 2 are driven, so shutdown finds the script unfinished
// and records an error instead of the pass that an unscripted run gets.
TEST(HarnessRun, ScriptedRunCutShortAtShutdownRecordsSix) {
  const std::string dir = tttest::temp_dir("cut");
  tttest::write_text(dir + "/walk.tts", "wait 100\nwait 100\nwait 100\n");
  const tttest::Run r = tttest::run({{"script", dir + "/walk.tts"}, {"out", dir}, {"wall_timeout_s", "0"}}, [] {
    tt::init();
    frames(2);
    tt::shutdown();
    // shutdown returns to its caller here, so the recorded code is read with exit_code() and
    // passed out through report.
    tttest::report("exit_code", std::to_string(tt::exit_code()));
  });
  EXPECT_EQ(r.value("exit_code"), "6") << r.child.err;
  const json result = json::parse(tttest::read_text(dir + "/result.json"), nullptr, false);
  ASSERT_FALSE(result.is_discarded());
  EXPECT_EQ(result["verdict"], "error");
  EXPECT_EQ(result["exit_code"], 6);
  EXPECT_EQ(result["message"], "the process ended before the script finished");
  // steps_total counts the steps of the loaded script, not the ones that were finished.
  EXPECT_EQ(result["steps_total"], 3);
  EXPECT_EQ(result["script"], dir + "/walk.tts");
}

TEST(HarnessRun, ScriptThatCannotBeLoadedEndsTheRunAtStart) {
  const std::string dir = tttest::temp_dir("noscript");
  tttest::write_text(dir + "/bad.tts", "wait 1\n\npress A for x\n");
  tttest::write_text(dir + "/good.tts", "wait 1\n");
  tttest::write_text(dir + "/bad.tsv", "town\tnot-a-guid\n");
  const struct {
    const char* name;
    Settings settings;
    std::string message;
  } rows[] = {
      {"script file missing", {{"script", dir + "/a.tts"}}, "cannot open " + dir + "/a.tts"},
      {"a syntax error", {{"script", dir + "/bad.tts"}}, dir + "/bad.tts:3: bad number 'x'"},
      {"regions key names a missing file",
       {{"script", dir + "/good.tts"}, {"regions", dir + "/none.tsv"}},
       "regions file: cannot open " + dir + "/none.tsv"},
      {"a bad region table",
       {{"script", dir + "/good.tts"}, {"regions", dir + "/bad.tsv"}},
       "regions file: line 1: bad world GUID 'not-a-guid'"},
  };
  for (const auto& row : rows) {
    Settings settings = row.settings;
    // All rows write to the same folder, so a result left from an earlier row could be read by
    // mistake. The messages all differ, which makes the message check catch that.
    settings.emplace_back("out", dir);
    // The body only calls tt::init, so exit code 2 has to come from the load failure itself.
    const tttest::Run r = tttest::run(settings, [] { tt::init(); });
    EXPECT_EQ(r.code(), 2) << row.name;
    const json result = json::parse(tttest::read_text(dir + "/result.json"), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << row.name;
    EXPECT_EQ(result["verdict"], "error") << row.name;
    EXPECT_EQ(result["message"], row.message) << row.name;
  }
}

// The frame thread appends checkpoints while another thread crashes: the
// crash result is whole JSON either way, with the lists only when the
// crash callback got the state lock in time.
TEST(HarnessRun, CrashWhileTheListsGrowLeavesAWholeResult) {
  const struct {
    const char* name;
    bool hold_lock;  // the appender never lets go of the state lock
  } rows[] = {{"lock held past the wait", true}, {"lock released between appends", false}};
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("crash");
    // The wait is far longer than the test, so the script is still running when the crash comes.
    tttest::write_text(dir + "/a.tts", "wait 1000000\n");
    const bool hold_lock = row.hold_lock;
    const tttest::Run r = tttest::run(
        {{"script", dir + "/a.tts"}, {"out", dir}, {"trace", "none"}, {"freeze_exit", "0"}, {"wall_timeout_s", "0"}},
        [hold_lock] {
          tt::init();
          // Set once the appender owns the state lock. Without this handshake the crash could come
          // before the lock was taken, and the first row would not test a held lock.
          std::atomic<bool> holding{false};
          std::thread appender([&] {
            tt::detail::State& s = tt::detail::state();
            // A unique_lock, because the second row has to unlock and relock it inside the loop.
            std::unique_lock hold(s.lock);
            holding = true;
            for (int i = 0; i < 500000; ++i) {
              tt::detail::add_checkpoint("c" + std::to_string(i));
              // In the second row the lock is given up for 1 ms after the appends i = 0, 64, 128
              // and so on. That gives the crash callback gaps in which it can take the lock and
              // copy the lists while they are still growing.
              if (!hold_lock && i % 64 == 0) {
                hold.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                hold.lock();
              }
            }
          });
          while (!holding) std::this_thread::yield();
          // The fault happens on this thread while the appender goes on working, so the crash path
          // can't count on the lists standing still.
          write_null();
          // Reached only if the fault did not end the process. A std::thread that is destroyed
          // unjoined would call std::terminate and blur the failure.
          appender.join();
        },
        30000);
    // The captured output is cut to 2000 characters, as it can be long after a crash.
    EXPECT_EQ(r.code(), 4) << row.name << "\n" << r.child.err.substr(0, 2000);
    const std::string text = tttest::read_text(dir + "/result.json");
    const json result = json::parse(text, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << row.name << "\n" << text.substr(0, 2000);
    EXPECT_EQ(result["verdict"], "crash") << row.name;
    EXPECT_EQ(result["exit_code"], 4) << row.name;
    EXPECT_FALSE(result["message"].get<std::string>().empty()) << row.name;
    // With the lock held throughout, both lists have to be absent, not empty, and the rest must
    // still parse. With the lock released now and then, both have to be there.
    EXPECT_EQ(result.contains("checkpoints"), !row.hold_lock) << row.name;
    EXPECT_EQ(result.contains("missing_shots"), !row.hold_lock) << row.name;
  }
}

// "none" is a keyword for the trace setting and not a file name, so neither the default
// trace.jsonl nor a file called "none" may appear. The result is still written.
TEST(HarnessSettings, NoTraceFileWithTraceNone) {
  const std::string dir = tttest::temp_dir("notrace");
  const tttest::Run r = tttest::run({{"trace", "none"}, {"deterministic", "1"}, {"out", dir}}, [] {
    tttest::report("enabled", tt::init() ? "1" : "0");
    tt::detail::State& s = tt::detail::state();
    {
      std::lock_guard hold(s.lock);
      tt::detail::add_checkpoint("a");
    }
    frames(3);
    tt::shutdown();
  });
  EXPECT_EQ(r.value("enabled"), "1") << r.child.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/trace.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
  // A relative path, to catch a trace opened in the working directory instead of the output
  // folder.
  EXPECT_FALSE(std::filesystem::exists("none"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/result.json"));
}

TEST(HarnessSettings, NothingStartsWithoutTestKeys) {
  const std::string dir = tttest::temp_dir("off");
  // An output folder and a frame source do not switch the harness on by themselves. The folder
  // "made" does not exist beforehand, so its absence at the end shows that nothing was written.
  const tttest::Run r = tttest::run({{"out", dir + "/made"}, {"frame_source", "svc:1"}}, [] {
    tttest::report("enabled", tt::init() ? "1" : "0");
    // Although svc:1 is asked for, the count stays 0 because init did not enable the harness.
    tttest::report("svc_every", std::to_string(tt::detail::svc_every.load()));
    // Frame boundaries and shutdown are still called while the harness is off, and they must not
    // create the folder either.
    frames(3);
    tt::shutdown();
  });
  EXPECT_EQ(r.value("enabled"), "0");
  EXPECT_EQ(r.value("svc_every"), "0");
  EXPECT_FALSE(std::filesystem::exists(dir + "/made"));
}

TEST(HarnessSettings, HashRegionsKeepTheGoodItemsAndWarnOnce) {
  const std::string dir = tttest::temp_dir("regions");
  const tttest::Run r =
      tttest::run({{"enabled", "1"}, {"out", dir}, {"hash_regions", "0x1000+0x20 , module:main , junk"}}, [] {
        // The capture has to exist before tt::init, which is where the setting is parsed and the
        // warning logged.
        zolt::test::LogCapture log;
        tt::init();
        const tt::detail::State& s = tt::detail::state();
        tttest::report("regions", std::to_string(s.hash_regions.size()));
        // Guards the two index accesses. With another count, "first" and "second" are not reported
        // and the checks outside fail on them.
        if (s.hash_regions.size() == 2) {
          // Printed in decimal: 0x1000+0x20 becomes "4096+32".
          tttest::report("first", std::to_string(s.hash_regions[0].address) + "+" + std::to_string(s.hash_regions[0].size));
          tttest::report("second", s.hash_regions[1].module);
        }
        // Counts warnings of this kind in total, so the two good items must not cause one. The
        // next line checks the full wording, where 'junk' appears without the blanks that surround
        // it in the setting.
        tttest::report("warnings", std::to_string(log.count("hash_regions: ignoring")));
        tttest::report("junk", std::to_string(log.count("ignoring 'junk' (want 0xADDR+0xSIZE or module:<name>)")));
        tttest::report("logged", std::to_string(log.count("regions=2")));
      });
  EXPECT_EQ(r.value("regions"), "2") << r.child.err;
  EXPECT_EQ(r.value("first"), "4096+32");
  EXPECT_EQ(r.value("second"), "main");
  EXPECT_EQ(r.value("warnings"), "1");
  EXPECT_EQ(r.value("junk"), "1");
  EXPECT_EQ(r.value("logged"), "1");
}

// Supervisor calls from two threads: only the first thread's calls count.
TEST(HarnessSettings, SvcSourceCountsTheLatchedThreadOnly) {
  const struct {
    const char* source;
    uint64_t frames;  // after 6 calls of the latched thread
  } rows[] = {{"svc:0", 6}, {"svc:1", 6}, {"svc:3", 2}};
  // The latched thread makes 1 + 5 = 6 calls and the other thread 5. With svc:3 that gives 6 / 3 =
  // 2 frames; counting all 11 calls would give 3. svc:0 acts like svc:1, with a frame on each
  // call.
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("svc");
    const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"frame_source", row.source}}, [] {
      tt::init();
      Ctx first = zolt::test::make_ctx(), other = zolt::test::make_ctx();
      // The first call latches this thread as the one that counts, so it has to come before the
      // other thread starts.
      tt::detail::on_svc(&first);
      // The thread is joined at once, so its calls fall between those of the latched thread in a
      // fixed order.
      std::thread([&] {
        for (int i = 0; i < 5; ++i) tt::detail::on_svc(&other);
      }).join();
      for (int i = 0; i < 5; ++i) tt::detail::on_svc(&first);
      tttest::report("frames", std::to_string(tt::detail::main_frame_count()));
      tt::shutdown();
      // Shutdown sets the interval back to 0, whatever the source asked for.
      tttest::report("after", std::to_string(tt::detail::svc_every.load()));
    });
    EXPECT_EQ(r.value("frames"), std::to_string(row.frames)) << row.source << "\n" << r.child.err;
    EXPECT_EQ(r.value("after"), "0") << row.source;
  }
}

// Set by place_hooks, which is a plain function so that it can be stored in the probes.
bool g_hooked = false;
void place_hooks() { g_hooked = true; }

// What calls the per-frame work: the diagnostics' frame tick, the game's
// own hooks, or nothing of the harness's.
TEST(HarnessSettings, FrameSourcesDriveFramesTheirWay) {
  const struct {
    const char* source;
    uint64_t frames;  // after three diagnostics frame ticks
    const char* hooked;
  } rows[] = {{"tick", 3, "0"}, {"hook", 0, "1"}, {"manual", 0, "0"}, {"Tick", 0, "1"}};
  // The last row shows that source names are case-sensitive: "Tick" is not taken as "tick" and
  // ends up like "hook", with the hooks placed and no frames from the ticks.
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("sources");
    const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"frame_source", row.source}}, [] {
      // The probes and the descriptor are static because they are passed on by address and must
      // outlive this block.
      static const zolt::game::GameProbes probes{.install_hooks = place_hooks};
      static zolt::game::GameDescriptor d{};
      d.short_name = "sources";
      d.probes = &probes;
      // The descriptor has to be current before tt::init, so that the "hook" source can find
      // install_hooks.
      zolt::game::set_current(&d);
      tt::init();
      // The ticks are sent for every source, but only "tick" turns them into frames, so the others
      // must still report 0.
      for (int i = 0; i < 3; ++i) zolt::diag_frame_tick();
      tttest::report("frames", std::to_string(tt::detail::main_frame_count()));
      tttest::report("hooked", g_hooked ? "1" : "0");
    });
    EXPECT_EQ(r.value("frames"), std::to_string(row.frames)) << row.source << "\n" << r.child.err;
    EXPECT_EQ(r.value("hooked"), row.hooked) << row.source;
  }
}

// One log shared by the key sink and the screenshot provider, so the order between key events and
// shots can be checked too.
std::string g_keys;
bool g_shot_ok = true;
// Logs the event before it answers, so a refused key shows up in the log as well. The return value
// tells the harness whether the key was taken.
bool key_sink(const char* key, bool down) {
  g_keys += std::string(down ? "+" : "-") + key + " ";
  return std::string(key) != "refused";
}
// Only logs the path and writes no image. Its return value alone decides whether the shot counts
// as taken or as missing.
bool provider(const char* path, void*) {
  g_keys += std::string("shot:") + path + " ";
  return g_shot_ok;
}

TEST(HarnessRun, ScriptServicesReachPlayModesFunctions) {
  const std::string dir = tttest::temp_dir("services");
  const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"shot_dir", dir + "/pics"}}, [] {
    tt::init();
    tt::detail::State& s = tt::detail::state();
    std::string error;
    {
      std::lock_guard hold(s.lock);
      // With no sink set, the key event reports failure and nothing is pressed.
      tttest::report("no_sink", tt::detail::key_event("W", true) ? "1" : "0");
      // The failed shot is still remembered: "early" is the first name in missing_shots at the
      // end.
      tttest::report("no_provider", tt::detail::take_shot("early", &error) ? "1" : "0");
      tttest::report("no_provider_error", error);
    }
    tt::set_key_sink(key_sink);
    tt::set_screenshot_provider(provider, nullptr);
    {
      std::lock_guard hold(s.lock);
      tt::detail::key_event("W", true);
      // The second press of W reaches the sink again, but W is held only once and is released once
      // at shutdown.
      tt::detail::key_event("W", true);
      tt::detail::key_event("Q", false);  // never pressed: reaches the sink only
      // The sink returns false for this key, so it is not held and gets no release later.
      tt::detail::key_event("refused", true);
      tt::detail::key_event("Left Shift", true);
      tt::detail::take_shot("a", &error);
      // From here on the provider reports failure, so shot "b" goes through the provider and still
      // ends among the missing ones.
      g_shot_ok = false;
      tttest::report("failed_shot", tt::detail::take_shot("b", &error) ? "1" : "0");
      tttest::report("failed_shot_error", error);
      // The two held keys are W and Left Shift. Q was only released and "refused" was turned down.
      tttest::report("held", std::to_string(s.held_keys.size()));
    }
    tt::shutdown();
    // Reported after shutdown, so that the log includes the releases that shutdown sends for held
    // keys.
    tttest::report("keys", g_keys);
  });
  ASSERT_EQ(r.code(), 0) << r.child.err;
  EXPECT_EQ(r.value("no_sink"), "0");
  EXPECT_EQ(r.value("no_provider"), "0");
  EXPECT_EQ(r.value("no_provider_error"), "no screenshot provider registered (the graphics layer has not hooked in yet)");
  EXPECT_EQ(r.value("failed_shot"), "0");
  EXPECT_EQ(r.value("failed_shot_error"), "the screenshot provider failed");
  EXPECT_EQ(r.value("held"), "2");
  // Each shot path is built from shot_dir, the label and ".png". The two releases at the end come
  // from shutdown; no test line sends them.
  EXPECT_EQ(r.value("keys"), "+W +W -Q +refused +Left Shift shot:" + dir + "/pics/a.png shot:" + dir +
                                 "/pics/b.png -W -Left Shift ");
  const json result = json::parse(tttest::read_text(dir + "/result.json"), nullptr, false);
  // Taken shots are listed by file name without the folder, missing ones by their label.
  EXPECT_EQ(result["shots"], json::array({"a.png"}));
  EXPECT_EQ(result["missing_shots"], json::array({"early", "b"}));
  // The provider creates nothing, so the folder has to come from the harness.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/pics"));
}

}  // namespace
