// The self-test script: its grammar, and whole scripts run frame by frame
// in a child against a fake window system whose pump reads SDL's own event
// queue (so the script's synthetic keys and quit arrive as they would from
// a window), each against its exit code and line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "guest/kit.h"
#include "play/hosts.h"
#include "play/play.h"
#include "play/selftest.h"
#include "play/state.h"
#include "play_fakes.h"
#include "window/input.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// Tests the script parser by itself, then whole scripts in child processes, then the host that
// applies settings by key. For a whole script, run() prepares the log, SDL's event queue, the
// fakes and the configuration in the child, starts play and calls update_hook once per frame until
// the script ends the process. The parent judges the exit code and the collected output. Codes 10
// and 20 belong to the harness, for failed setup and for running out of frames, so they cannot be
// taken for a script's own 0, 1 or 2.
TEST(PlaySelfTest, TheScriptGrammar) {
  struct Case {
    const char* text;
    bool ok;
    size_t steps;
    const char* error;
  };
  // Parsing stops at the first bad step but keeps those before it, so "wait:1,Pass" fails with one
  // step. Empty pieces between commas are skipped. Verbs must match exactly: a capital letter or a
  // leading space makes them unknown.
  const Case cases[] = {
      {"size:1280x720,wait:10,expect_size:1280x720,pass", true, 4, ""},
      {",,wait:3,,", true, 1, ""},
      {"jump:1", false, 0, "unknown selftest step 'jump:1'"},
      {"wait:1,Pass", false, 1, "unknown selftest step 'Pass'"},
      {"wait:1, pass", false, 1, "unknown selftest step ' pass'"},
      {"fail_close", false, 0, "unknown selftest step 'fail_close'"},
      {"", true, 0, ""},
  };
  for (const Case& c : cases) {
    play::SelfTest t;
    std::string error;
    EXPECT_EQ(t.parse(c.text, &error), c.ok) << c.text;
    EXPECT_EQ(t.steps.size(), c.steps) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  play::SelfTest t;
  // The error pointer may be null. Arguments are split at colons only, so "fps_limit=30" stays
  // whole in a, and the third argument of expect_fps does not disturb the first two.
  ASSERT_TRUE(t.parse("expect_fps:60:0.1:dropped,set:fps_limit=30,report", nullptr));
  EXPECT_EQ(t.steps[0].verb, "expect_fps");
  EXPECT_EQ(t.steps[0].a, "60");
  EXPECT_EQ(t.steps[0].b, "0.1");
  EXPECT_EQ(t.steps[1].a, "fps_limit=30");
  EXPECT_EQ(t.steps[2].a, "");
  EXPECT_EQ(t.next, 0u);
}

// The fake window's pump takes SDL's queue: quit, keys with their modifiers.
struct SdlWindow : playtest::FakeWindow {
  // Moves all waiting SDL events into the game's input queue and returns how many were taken.
  // Events other than quit and keys are dropped, but the continue still passes through ++n, so
  // they are counted too.
  int pump_events(bool, int) override {
    ++pumps;
    int n = 0;
    for (SDL_Event e; SDL_PollEvent(&e); ++n) {
      input::Event out;
      if (e.type == SDL_QUIT) {
        out.type = input::kQuit;
      } else if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
        out.type = e.type == SDL_KEYDOWN ? input::kKeyDown : input::kKeyUp;
        out.mods = e.key.keysym.mod;
        out.key.scancode = e.key.keysym.scancode;
        out.key.keycode = static_cast<uint32_t>(e.key.keysym.sym);
      } else {
        continue;
      }
      input::queue_push(out);
    }
    return n;
  }
};

class PlaySelfTestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. Removing the
    // directory first clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("play_selftest_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the script for at most `frames` frames; `each` runs before every frame.
  test::ChildResult run(const std::string& script, int frames,
                        const std::function<void(int frame, SdlWindow&)>& each = nullptr,
                        const std::function<void()>& before = nullptr) {
    // All the global state set below lives in the child and ends with it, so each script starts
    // from a fresh process. Only the files in dir pass from one run to the next.
    test::ChildResult r = test::run_child(
        [&] {
          // Relative paths now resolve inside dir, which is where the gate test puts its file.
          need(chdir(dir.c_str()) == 0, "chdir");
          LogOptions o;
          const std::string log = (dir / "brv.log").string();
          o.path = log.c_str();
          o.level = static_cast<uint32_t>(LogLevel::info);
          o.echo_stderr = 1;
          log_init(o);
          setenv("SDL_VIDEODRIVER", "dummy", 1);
          need(SDL_Init(SDL_INIT_EVENTS) == 0, "SDL's event queue");
          SdlWindow window;
          playtest::Controls io;
          // The fakes and the configuration have to be in place before play::start.
          play::detail::set_controls_io(&io);
          platform::detail::set_backend(&window);
          config_set("play", "controls", (dir / "controls.ini").c_str());
          config_set("play", "selftest", script.c_str());
          // Runs after the harness's own settings and before the start, so a test can add to them
          // or override them.
          if (before) before();
          play::StartOptions options;
          options.window = true;
          play::start(options);
          for (int i = 0; i < frames; ++i) {
            // Called before the hook of the same frame, so a file created in frame 50 can be seen
            // by the script in frame 50.
            if (each) each(i, window);
            play::update_hook(nullptr, 0, nullptr);
          }
          std::fprintf(stderr, "still running\n");
          std::fflush(stderr);
          // Reached only if the script did not end the process within its frames. _exit leaves at
          // once without running the parent's test cleanup in the child, and it does not flush
          // streams, hence the flush before it.
          _exit(20);
        },
        20000);
    // The log's own lines, after what the child wrote to standard error.
    std::ifstream in(dir / "brv.log");
    for (std::string line; std::getline(in, line);) r.err += line + "\n";
    // Tests may call run() more than once, and each result should hold only the lines of its own
    // run.
    fs::remove(dir / "brv.log");
    return r;
  }

  // For setup steps in the child, where the parent sees only output and an exit code. A failure
  // therefore names itself on standard error and leaves with 10.
  static void need(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    _exit(10);
  }

  fs::path dir;
};

TEST_F(PlaySelfTestRun, ScriptsEndWithTheirCodeAndLine) {
  struct Case {
    const char* script;
    int code;
    const char* line;
  };
  // A script that does not parse ends with 2, a failed step with 1, and a pass or a window close
  // with 0. In "expect_ini:nowhere:at all" the second colon ends the text to look for, so only
  // 'nowhere' is searched.
  const Case cases[] = {
      {"jump:1", 2, "[play] selftest: unknown selftest step 'jump:1'"},
      {"size:big", 1, "selftest FAIL: bad size 'big'"},
      {"set:oops", 1, "selftest FAIL: bad setting 'oops'"},
      {"set:nonsense=1", 1, "selftest FAIL: bad setting 'nonsense=1'"},
      {"size:1280x720,wait:10,expect_size:1280x720,pass", 0, "ending the process (pass): selftest: done"},
      {"size:1280x720,expect_size:1280x719", 1, "selftest FAIL: window size is 1280x720, expected 1280x719"},
      {"mode:borderless,expect_mode:borderless,mode:windowed,expect_mode:windowed,pass", 0, "selftest PASS"},
      {"mode:exclusive,expect_mode:borderless", 1, "selftest FAIL: window mode is exclusive, expected borderless"},
      {"altenter,expect_mode:borderless,altenter,expect_mode:windowed,pass", 0, "selftest PASS"},
      {"cap:30,expect_cap:30,pass", 0, "selftest PASS"},
      {"cap:30,expect_cap:29", 1, "selftest FAIL: frame cap is 30.000000, expected 29"},
      {"measure:0,expect_late:5", 1,
       "selftest FAIL: only 0 frames waited: the game was slower than the cap, nothing to judge"},
      {"measure:0,expect_fps:60:0.1", 1, "selftest FAIL: fps 0.000000 is not within 0.1 of 60"},
      {"expect_present:fifo", 1, "selftest FAIL: present mode is '', expected fifo"},
      {"expect_ini:fps_limit=60,pass", 0, "selftest PASS"},
      {"expect_ini:nowhere:at all", 1, "selftest FAIL: the settings file does not contain 'nowhere'"},
      {"key:Nonsense Key", 1, "selftest FAIL: unknown key 'Nonsense Key'"},
      {"close", 0, "ending the process (pass): window closed"},
      {"report:here,pass", 0, "selftest: report here: mode windowed, pixels 1920x1080, focused 1, minimised 0"},
  };
  for (const Case& c : cases) {
    // 200 frames are far more than these scripts need, so a script that gets stuck shows up as
    // code 20.
    const test::ChildResult r = run(c.script, 200);
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_TRUE(r.exited) << c.script << "\n" << r.err;
    EXPECT_EQ(r.code, c.code) << c.script << "\n" << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.script << "\n" << r.err;
    EXPECT_EQ(r.err.find("the window close did not end the process"), std::string::npos) << c.script;
  }
}

TEST_F(PlaySelfTestRun, ASettingReachesTheHostAndTheFileThenWaits30Frames) {
  const test::ChildResult r = run("set:fps_limit=30,expect_cap:30,expect_ini:fps_limit=30,pass", 200);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("settings applied and saved to"), std::string::npos) << r.err;
  // The step runs on frame 1; the next step 30 frames later.
  const test::ChildResult early = run("set:fps_limit=30,pass", 31);
  EXPECT_EQ(early.code, 20) << early.err;
  // Counting from 0, the set step runs on frame 1 and pass on frame 1 + 30 = 31. A run of 31
  // frames ends with frame 30 and misses it; 32 frames just reach it.
  const test::ChildResult just = run("set:fps_limit=30,pass", 32);
  EXPECT_EQ(just.code, 0) << just.err;
}

TEST_F(PlaySelfTestRun, ACloseThatDoesNotEndTheProcessFailsLater) {
  // With quit_on_close off the window close is ignored.
  const test::ChildResult r =
      run("close", 700, nullptr, [] { config_set("play", "quit_on_close", "false"); });
  // Code 1 shows that the script itself gave up within the 700 frames; a script still waiting
  // would have ended with 20.
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("selftest FAIL: the window close did not end the process"), std::string::npos) << r.err;
}

TEST_F(PlaySelfTestRun, AGateWaitsForItsFileAndDeletesIt) {
  const test::ChildResult r = run("gate:ready,pass", 100, [this](int frame, SdlWindow&) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // hook looks for it. The child writes it to disk, which lets the parent check afterwards that
    // it was deleted.
    if (frame == 50) std::ofstream(dir / "selftest_ready") << "go\n";
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "selftest_ready"));
  // The first and last positions are equal when the line does not repeat, although the gate waits
  // for many frames.
  EXPECT_EQ(r.err.find("selftest: step 0: gate"), r.err.rfind("selftest: step 0: gate")) << "logged once";
  // Relies on the first run having deleted the file: a leftover would open the gate and end with 0
  // instead of 20.
  const test::ChildResult never = run("gate:ready,pass", 60);
  EXPECT_EQ(never.code, 20) << never.err;
}

TEST(PlaySelfTestHost, SettingsByKey) {
  play::SelfTestHost& host = play::selftest_host();
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  // Accepted does not mean stored as given: a detail of 7 is held at 2, and a limit of 45.9
  // becomes 45. A refused value leaves the setting alone, so the corner stays bottom_right after
  // "middle" is tried. The cases share one record and their order matters.
  const Case cases[] = {
      {"fps_detail", "7", true}, {"fps_corner", "bottom_right", true}, {"fps_corner", "middle", false},
      {"vsync", "1", true},      {"yaw_source", "2", true},            {"invert_x", "x", false},
      {"prompt_style", "xbox", true}, {"unknown", "1", false},        {"fps_limit", "45.9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(host.set(c.key, c.value), c.ok) << c.key << "=" << c.value;
  const play::Settings s = play::current_settings();
  EXPECT_EQ(s.fps.detail, 2);
  EXPECT_EQ(s.fps.corner, play::Corner::bottom_right);
  EXPECT_TRUE(s.display.vsync);
  EXPECT_NEAR(s.yaw, 2 * 0.000383972435, 1e-12);
  EXPECT_FALSE(s.invert_x);
  EXPECT_EQ(s.prompt_style, play::PromptStyle::xbox);
  EXPECT_EQ(s.display.fps_limit, 45);
  EXPECT_EQ(host.present_mode(), "");
}

TEST(PlaySelfTestHost, TheSettingsTextIsTheWholeFileOrNothing) {
  play::SelfTestHost& host = play::selftest_host();
  const fs::path file = fs::temp_directory_path() / ("selftest_host_" + std::to_string(getpid()) + ".ini");
  // Longer than one read block, with a line across the block's end.
  std::string text = "[display]\n";
  while (text.size() < 4096 + 700) text += "window_mode = borderless\n";
  // The text is 10 + 192 * 25 = 4810 bytes, and byte 4096 falls 11 bytes into a line, so a reader
  // that loses or repeats data between blocks would be noticed. Binary mode keeps the bytes on
  // disk equal to the string.
  std::ofstream(file, std::ios::binary) << text;
  play::G().path = file.string();
  EXPECT_EQ(host.settings_text(), text);
  // The path stays set while the file goes, so the next call meets a file it cannot open and must
  // return empty text, with nothing kept from the earlier read.
  fs::remove(file);
  EXPECT_EQ(host.settings_text(), "") << "a file that cannot be opened";
}

}  // namespace
