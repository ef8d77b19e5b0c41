// The frame-boundary hook as the game reaches it: a test-guest "frame
// update" function with an entry site, a test play table, a fake window
// system and overlay. Every case runs in a child process, since play mode
// starts once and several rules read their setting once per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/abi.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/game.h"
#include "core/hooks.h"
#include "core/hostdetect.h"
#include "gfx/device.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "guest/trace_file.h"
#include "kernel/counter.h"
#include "play/back_end.h"
#include "play/game_tables.h"
#include "play/hosts.h"
#include "play/menu_pointer.h"
#include "play/play.h"
#include "play/state.h"
#include "play_fakes.h"
#include "tt/tt.h"
#include "window/input.h"

// The GPU back end's re-present, which play mode calls while the game waits.
namespace zolt::nvn {
// Counts the calls that arrive through BackEndCalls::present_last_frame_again, which SetUp points
// at count_present_again. The wait test compares it with the fake window's pump count.
int g_represents = 0;
void count_present_again() { ++g_represents; }
}  // namespace zolt::nvn

namespace {

using namespace zolt;
using play::Act;
using play::Ctx;
namespace fs = std::filesystem;

// Offset of the entry site from the guest base. The hook call, the play table, the test module and
// game_frame all use it, so they must stay on one value or the hook is not reached.
constexpr uint64_t kFrameOffset = 0x2340;
constexpr uint32_t kScanM = 16;

// A failed condition ends the child with code 10 and says why.
void need(bool ok, const std::string& what) {
  // _exit runs no exit handlers and flushes no stdio, so the message is flushed first. The parent
  // learns of a failure through the exit code and the captured stderr, not through a gtest
  // assertion in the child.
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(10);
}

// Returns the whole file, or an empty string when it cannot be opened or holds nothing, so a
// missing file shows up as a failed comparison rather than an error.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The game: its frame update function and play table.
uint64_t g_guest_runs = 0;
// When the hook returns true the body is skipped. g_guest_runs therefore counts the frames the
// hook let through, not the hook calls.
void lifted_frame_update(::Ctx* ctx) {
  if (nx_hook_entry(ctx, test::kMainBase + kFrameOffset)) return;
  ++g_guest_runs;
}

// Set by on_install during play::start. child() stops if it is still null, so a test body can use
// it without checking.
play::GameHost* g_host = nullptr;
bool g_menu = false;
bool g_menu_arg = false;
bool g_playing = false;
double g_dt = 0;
int g_settings_changed = 0;
bool g_gate = false;
// Zero means no wait. When set, on_frame sleeps through the kernel while the frame hook is still
// on the stack, which is how a test waits inside the hook.
int64_t g_wait_in_frame_ns = 0;  // a kernel wait inside the game's frame callback
play::mm::Geometry g_geometry;
void on_install(uint64_t, play::GameHost* host, const play::Settings&) { g_host = host; }
// Asks for the play context whatever `playing` says. The context tests still expect menu or map
// out of game, so this answer must not win there.
void on_frame(bool playing, double dt, play::GameFrame* frame) {
  g_playing = playing;
  g_dt = dt;
  if (g_wait_in_frame_ns) kernel::sleep_ns(g_wait_in_frame_ns);
  frame->context = static_cast<uint8_t>(Ctx::play);
}
// Keeps the argument for the tests and answers with g_menu, so a test can put a menu over the game
// without touching the input tick.
bool on_menu_in_game(bool pointer_on) {
  g_menu_arg = pointer_on;
  return g_menu;
}
void on_settings_changed(const play::Settings&) { ++g_settings_changed; }
// Keeps the geometry for the pointer gate test and returns no action, so the menu frame itself
// changes nothing.
Act on_menu_frame(bool gate, const play::mm::Geometry& geometry) {
  g_gate = gate;
  g_geometry = geometry;
  return Act::none;
}
// A picture narrower than the fake window's 1920, so a test can tell the picture's width from the
// window's in the menu geometry.
game::DisplayLive on_display_live() {
  game::DisplayLive live;
  live.render_width = 1440;
  live.render_height = 1080;
  return live;
}

// g_game points at g_table and both are static, so they outlive play mode. The status test fills
// in two more table functions after the start and expects them to be called.
game::GamePlay g_table{};
game::GameDescriptor g_game{};

class PlayFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    play::BackEndCalls back_end;
    back_end.present_last_frame_again = nvn::count_present_again;
    play::set_back_end_calls(back_end);
    // The process id and the test name keep test programs running at the same time out of each
    // other's directory. It is made in the parent, so the parent can read what a child left there.
    dir = fs::temp_directory_path() / ("play_frame_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "controls.ini";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Starts play mode with the fakes in a child and runs `body`.
  void child(const std::function<void(playtest::FakeWindow&, playtest::Controls&)>& body, int want_code = 0,
             const std::function<void(playtest::Controls&)>& before_start = nullptr) {
    // The lambda runs in the child, so what it changes in globals or the fakes never reaches the
    // parent. Results come back through the exit code, stderr in `last`, and files under `dir`.
    // This also gives each call a fresh play mode, even twice in one test.
    last = test::run_child([&] {
      playtest::FakeWindow window;
      playtest::Controls io;
      io.base.bindings.push_back({{play::InputId::key, kScanM}, Ctx::all, Act::map, play::Trig::press, 0});
      // Runs before play::start, the place for settings that are read once, such as the trace, the
      // status log or the hardware root.
      if (before_start) before_start(io);
      // Play mode gets plain pointers to these locals, so both fakes must be in place before the
      // start and live until the body ends.
      play::detail::set_controls_io(&io);
      platform::detail::set_backend(&window);
      config_set("play", "controls", file.c_str());
      g_table.frame_update_site = kFrameOffset;
      g_table.install = on_install;
      g_table.frame = on_frame;
      g_table.menu_in_game = on_menu_in_game;
      g_table.settings_changed = on_settings_changed;
      g_table.menu_frame = on_menu_frame;
      g_table.display_live = on_display_live;
      g_game.short_name = "test";
      g_game.guest_base = test::kMainBase;
      g_game.play = &g_table;
      game::set_current(&g_game);
      // The module has to be registered before the start, with its function at the same offset as
      // frame_update_site, so that game_frame can call it by guest address.
      test::ModuleBuilder main("main", 1, test::kMainBase, 0x100000);
      main.function(kFrameOffset, lifted_frame_update);
      need(test::register_module(main.build()), "the test module");
      play::StartOptions options;
      options.window = true;
      need(play::start(options), "start");
      need(g_host != nullptr, "the game got its host");
      body(window, io);
    });
    // A fatal assertion returns from child() alone, not from the test that called it; checks after
    // the call still run.
    ASSERT_FALSE(last.timed_out);
    EXPECT_TRUE(last.exited) << last.err;
    // want_code is 0 unless a test expects the process to end itself in another way. A failed
    // need() gives 10, and the captured stderr then names the condition.
    EXPECT_EQ(last.code, want_code) << last.err;
  }

  fs::path dir;
  fs::path file;
  test::ChildResult last;
};

// One game frame as lifted code runs it.
void game_frame() {
  ::Ctx ctx = test::make_ctx();
  // Goes through the guest address instead of calling lifted_frame_update directly, with a fresh
  // context for each frame.
  test::call(ctx, test::kMainBase + kFrameOffset);
}

input::Event key(uint8_t type, uint32_t scancode, uint16_t mods = 0) {
  input::Event e;
  e.type = type;
  e.mods = mods;
  e.key.scancode = scancode;
  return e;
}

// The last input_tick `since` hook calls and `ms` ago when the next hook runs.
void ticked(uint64_t since, uint64_t ms) {
  play::State& g = play::G();
  // The extra 1 stands for the frame the next hook counts. With frames at 0 and since 4 this is 0
  // + 1 - 4, which wraps below zero in unsigned arithmetic; the next hook sees 1, and 1 minus the
  // wrapped value is 4 again.
  g.last_tick_frames.store(g.frames.load() + 1 - since);
  g.last_tick_ns.store(FrameLimiter::now_ns() - ms * 1'000'000ull);
}

TEST_F(PlayFrame, InGameFollowsTheGamesInputTickByFramesOrTime) {
  child([](playtest::FakeWindow&, playtest::Controls&) {
    struct Case {
      const char* name;
      uint64_t since, ms;
      bool in_game;
    };
    // Either test is enough to be in game: the first case passes on frames alone, the third on
    // time alone, and the second just misses both. Together they put the frame limit at 4 and the
    // time limit between 50 and 101 ms.
    const Case cases[] = {
        {"4 frames, 2 s ago", 4, 2000, true},
        {"5 frames, 101 ms ago", 5, 101, false},
        {"50 frames, 50 ms ago", 50, 50, true},
        {"1 frame, just now", 1, 0, true},
    };
    for (const Case& c : cases) {
      ticked(c.since, c.ms);
      game_frame();
      need(g_playing == c.in_game, c.name);
      need(play::G().engine->context() == (c.in_game ? Ctx::play : Ctx::menu), std::string(c.name) + ": context");
    }
    // Four cases with one game_frame each, so four runs of the guest body also show that the hook
    // held none of them back.
    need(g_guest_runs == 4, "the guest function runs after the hook");
    need(std::fabs(g_dt - 1.0 / 60.0) < 1e-6, "the step is 1/60 s");
  });
}

// The marks (events of no duration) of one zone in the trace file.
size_t trace_marks_of(const fs::path& path, const std::string& mark) {
  size_t n = 0;
  // Adds 1 for each event that matches both the zone name and a duration of zero; a timed span of
  // the same name is not counted.
  for (const zolt::test::TraceEvent& e : zolt::test::read_trace(path.string())) n += e.zone == mark && e.dur == 0;
  return n;
}

TEST_F(PlayFrame, EveryHookCallIsMarkedInTheFrameTrace) {
  const fs::path trace = dir / "trace.txt";
  child(
      [&trace](playtest::FakeWindow&, playtest::Controls&) {
        for (int i = 0; i < 3; ++i) game_frame();
        size_t marks = 0;
        // The marks may reach the file some time after the frames, so it is read again every 10
        // ms, for about 5 seconds at most, and the loop stops as soon as three are there.
        for (int i = 0; i < 500 && marks < 3; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          marks = trace_marks_of(trace, "main.update");
        }
        need(marks == 3, "one \"main.update\" mark per hook call, got " + std::to_string(marks));
      },
      0,
      [&trace](playtest::Controls&) {
        // The path must be in the config before start_from_config reads it, and tracing must be on
        // before play mode runs its first frame.
        config_set("prof", "trace", trace.c_str());
        ft::start_from_config();
        need(ft::on(), "the trace records");
      });
}

TEST_F(PlayFrame, TheContextFollowsTheGameTheMapLatchAndTheMenuProbe) {
  child([](playtest::FakeWindow&, playtest::Controls&) {
    play::State& g = play::G();
    struct Step {
      const char* name;
      bool in_game;
      bool press_map;
      bool menu;
      Ctx want;
      bool latch;
    };
    // The rows build on each other, since the latch carries over. A map press in game sets it
    // while the context stays play; leaving the game then shows the map. Staying in game keeps the
    // latch, as the third row shows, but coming back after having left clears it. Reordering rows
    // changes what they test.
    const Step steps[] = {
        {"in game", true, false, false, Ctx::play, false},
        {"map pressed in game", true, true, false, Ctx::play, true},
        {"the press is counted in game", true, false, false, Ctx::play, true},
        {"out of game: the map", false, false, false, Ctx::map, true},
        {"still the map", false, false, false, Ctx::map, true},
        {"back in game clears it", true, false, false, Ctx::play, false},
        {"out again: the menu", false, false, false, Ctx::menu, false},
        {"a menu over the game", true, false, true, Ctx::menu, false},
        {"map pressed out of game is no latch", false, true, false, Ctx::menu, false},
        {"counted out of game", false, false, false, Ctx::menu, false},
    };
    for (const Step& s : steps) {
      g_menu = s.menu;
      if (s.in_game)
        ticked(1, 0);
      else
        ticked(10, 1000);
      if (s.press_map) {
        // The key stays down through one frame and one output() poll. Its release is queued
        // afterwards and is picked up by the next row's frame, so the poll cannot miss the press.
        input::queue_push(key(input::kKeyDown, kScanM));
        game_frame();
        g.engine->output(FrameLimiter::now_ns());  // the HID sampler's poll sees the edge
        input::queue_push(key(input::kKeyUp, kScanM));
      } else {
        game_frame();
      }
      need(g.engine->context() == s.want, std::string(s.name) + ": context " + play::ctx_name(g.engine->context()));
      need(g.map_latch == s.latch, std::string(s.name) + ": latch");
      need(g_playing == (s.in_game && !s.menu), std::string(s.name) + ": playing");
      // The probe is told whether the game is in play before its own answer counts: in the row
      // with a menu over the game the argument is true although `playing` is false.
      need(g_menu_arg == s.in_game, std::string(s.name) + ": the probe's argument");
    }
  });
}

TEST_F(PlayFrame, AHookOnAnotherThreadWarnsOnceAndNeverPumps) {
  child([](playtest::FakeWindow& window, playtest::Controls&) {
    test::LogCapture log;
    game_frame();
    const int pumps = window.pumps;
    need(pumps == 1, "the start thread pumps");
    // Two frames on the other thread, so that a warning given per frame would be counted twice and
    // fail the check for one.
    std::thread other([] {
      game_frame();
      game_frame();
    });
    // The join comes before the pump count is read, so the other thread's frames are finished and
    // cannot race with it.
    other.join();
    need(window.pumps == pumps, "no pump off the start thread");
    need(log.count("the frame-boundary hook runs on another thread than the one that started play mode: SDL events "
                   "are not pumped") == 1,
         "one warning");
    need(play::G().off_thread.load(), "off_thread");
  });
}

void flip_focus_frames(playtest::FakeWindow& window, int n) {
  for (int i = 0; i < n; ++i) {
    // The focus changes on each frame, so the gate changes too and each frame has a new state to
    // log.
    window.focus = !window.focus;
    game_frame();
  }
}

TEST_F(PlayFrame, ThePointerGateLogStopsAt24LinesUnlessTheHarnessRuns) {
  child([](playtest::FakeWindow& window, playtest::Controls&) {
    test::LogCapture log;
    // 40 changes give 24 lines. Focus alternates, so half of those, 12, report the gate open.
    flip_focus_frames(window, 40);
    need(log.count("menu pointer gate: window 1 playing 0 ctx 4 (menu 4)") == 24, "24 lines");
    need(log.count("-> 1 (focused 1, [mouse] menu_cursor 1)") == 12, "the gate opens with focus");
    need(g_geometry.picture_width == 1440 && g_geometry.window_width == 1920, "the menu frame's geometry");
  });
  child([this](playtest::FakeWindow& window, playtest::Controls&) {
    // The harness settings must be in the config before tt::init reads them. With the harness
    // running, all 40 changes are logged.
    config_set("test", "enabled", "true");
    config_set("test", "out", (dir / "tt").c_str());
    tt::init();
    test::LogCapture log;
    flip_focus_frames(window, 40);
    need(log.count("menu pointer gate:") == 40, "every change with the harness");
  });
}

TEST_F(PlayFrame, TheSameSettingsAppliedTwiceSaveTwiceButTouchTheWindowOnlyOnChange) {
  child([this](playtest::FakeWindow& window, playtest::Controls& io) {
    test::LogCapture log;
    play::UiHost& ui = play::ui_host();
    play::Settings s = ui.settings();
    s.display.monitor = 2;
    s.display.window_mode = "borderless";
    s.display.width = 1600;
    s.display.height = 900;
    const int saves = io.saves;
    for (int round = 0; round < 2; ++round) {
      ui.apply(s);
      // apply() only hands the settings over; they come into force in the next game_frame. In
      // round 0 the monitor is therefore still 0 here, while in round 1 it already holds the 2
      // from the first round.
      need(play::G().settings.display.monitor == 0 || round == 1, "not in force before the frame");
      game_frame();
    }
    // Saving and telling the game happen for both rounds, even with equal settings; the window
    // calls below happen once because the second round changes nothing.
    need(io.saves == saves + 2, "saved twice");
    need(log.count("settings applied and saved to " + file.string()) == 2, "two lines");
    need(window.moves == 1, "moved once");
    need(window.modes_asked.size() == 1 && window.modes_asked[0] == 1, "switched once");
    need(window.resizes == 0, "a fullscreen window is not resized");
    need(g_settings_changed == 2, "the game hears both");
    // The switch to windowed keeps 1600 by 900, and the next apply changes the width to 1280. The
    // single resize, ending at 1280, belongs to that second step.
    s.display.window_mode = "windowed";
    ui.apply(s);
    game_frame();
    s.display.width = 1280;
    ui.apply(s);
    game_frame();
    need(window.resizes == 1 && window.width == 1280 && window.height == 900, "resized once windowed");
    need(window.moves == 1, "the same monitor is no move");
  });
}

TEST_F(PlayFrame, ARefusedSaveIsWrittenAtExit) {
  child([](playtest::FakeWindow&, playtest::Controls& io) {
    test::LogCapture log;
    // The save during the frame fails, so the new limit is in force but not on disk. Clearing the
    // flag before exit_process lets the write at exit succeed.
    io.fail_save = true;
    play::Settings s = play::current_settings();
    s.display.fps_limit = 45;
    play::ui_host().apply(s);
    game_frame();
    need(log.count("cannot save") == 1, "the refusal is said");
    io.fail_save = false;
    play::exit_process(0, "pass", "test");
  });
  // Read in the parent once the child has gone, so the content can only come from the write at
  // exit.
  EXPECT_EQ(read(file), "fps_limit=45 window_mode=windowed\n");
}

TEST_F(PlayFrame, ALostDeviceEndsWithCodeTwoAndNoCacheFlush) {
  child(
      [](playtest::FakeWindow&, playtest::Controls&) {
        // The hook leaves a line on stderr, the one output the parent can search after the process
        // has ended; its absence shows that the caches were not flushed.
        play::detail::set_flush_hook([] { std::fprintf(stderr, "flushed caches\n"); });
        std::string error;
        // Play mode keeps a plain pointer to the device. The static owner keeps it alive for as
        // long as the child runs.
        static std::unique_ptr<gfx::Device> device = gfx::Device::create(gputest::headless_desc(false), &error);
        need(device != nullptr, "a device: " + error);
        play::G().device = device.get();
        game_frame();
        need(g_guest_runs == 1, "a healthy device runs the frame");
        device->lost.store(true);
        game_frame();
        // Reached only if the frame returned in spite of the lost device; it then ends the child
        // with 10 instead of the expected 2.
        need(false, "the lost device ends the process");
      },
      2);
  EXPECT_NE(last.err.find("The graphics device was lost, so Brenvia must close. Restart the game and attach brv.log "
                          "if the problem repeats."),
            std::string::npos)
      << last.err;
  EXPECT_EQ(last.err.find("flushed caches"), std::string::npos) << last.err;
}

struct CapCase {
  const char* name;
  bool vsync;
  int limit;
  float refresh;
  const char* vsync_cap;  // [latency] vsync_cap, null: default
  const char* snap;       // the settings' fps_snap
  bool steam_deck;
  double target;
  const char* line;  // null: no frame cap line
};

TEST_F(PlayFrame, TheFrameCapFollowsVsyncTheLimitAndTheDisplay) {
  // A snapped cap is the refresh rate divided by a whole number: 120 / 40 is 3 refreshes. For 50
  // at 120 Hz, 120 / 50 = 2.4 goes up to 3, giving 40, which stays under the limit. 239 at 240 Hz
  // is 0.42% away, inside the 0.5% that rules out snapping. A target of 0 means the limiter does
  // not hold frames back.
  const CapCase cases[] = {
      {"-1 at 120 Hz", true, -1, 120, nullptr, "auto", false, 119.94,
       "frame cap 120 (120 Hz, no snap: fps_snap auto, not a Steam Deck)"},
      {"-1 at 120 Hz without vsync_cap", true, -1, 120, "0", "auto", false, 0, "frame cap 120 (120 Hz, no snap:"},
      {"0 with vsync", true, 0, 120, nullptr, "auto", false, 0, nullptr},
      {"45 without vsync", false, 45, 120, nullptr, "auto", false, 45, "frame cap 45 (0 Hz, no snap: vsync off)"},
      {"40 at 120 Hz on a Steam Deck", true, 40, 120, nullptr, "auto", true, 40,
       "frame cap 40 -> 40 (120 Hz panel, every 3 refreshes)"},
      {"40 at 120 Hz elsewhere", true, 40, 120, nullptr, "auto", false, 40,
       "frame cap 40 (120 Hz, no snap: fps_snap auto, not a Steam Deck)"},
      {"239 at 240 Hz, forced", true, 239, 240, nullptr, "on", false, 239,
       "frame cap 239 (240 Hz, no snap: cap within 0.5% of the refresh rate)"},
      {"50 at 120 Hz, forced", true, 50, 120, nullptr, "true", false, 40,
       "frame cap 50 -> 40 (120 Hz panel, every 3 refreshes)"},
      {"snap off", true, 40, 120, nullptr, "off", true, 40, "no snap: fps_snap off"},
      {"unknown refresh", true, 40, 0, nullptr, "on", false, 40, "frame cap 40 (0 Hz, no snap: refresh rate unknown)"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dmi = dir / "dmi";
    fs::create_directories(dmi);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child starts. It is rewritten for each case.
    std::ofstream(dmi / "product_name") << (c.steam_deck ? "Jupiter\n" : "Desktop\n");
    child(
        [&](playtest::FakeWindow& window, playtest::Controls&) {
          test::LogCapture log;
          const size_t before = log.count("frame cap");
          window.refresh = c.refresh;
          play::Settings s = play::current_settings();
          s.display.vsync = c.vsync;
          s.display.fps_limit = c.limit;
          s.display.fps_snap = c.snap;
          play::apply_frame_cap(s);
          const double target = play::limiter()->target_fps();
          need(std::fabs(target - c.target) < 1e-6, "target " + std::to_string(target));
          if (c.line)
            need(log.count(c.line) == 1, std::string("the line ") + c.line);
          else
            need(log.count("frame cap") == before, "no line");
          play::apply_frame_cap(s);
          // The second call has the same settings, so the count must stay where the first left it:
          // one line more than `before`, or none for a case without a line.
          need(log.count("frame cap") == before + (c.line ? 1u : 0u), "a repeat logs nothing");
        },
        0,
        [&](playtest::Controls&) {
          detail::set_dmi_root(dmi.string() + "/");
          // The variable may be set on the machine that runs the tests; without it, the product
          // name written above decides.
          unsetenv("SteamDeck");
          if (c.vsync_cap) config_set("latency", "vsync_cap", c.vsync_cap);
        });
  }
}

TEST_F(PlayFrame, RefusedWindowModesFallBackAndAltEnterIsSaved) {
  child([](playtest::FakeWindow& window, playtest::Controls&) {
    test::LogCapture log;
    // Exclusive falls back to borderless, and to windowed when that is refused as well. The window
    // goes back to windowed in between, so the second fallback starts from a known mode.
    window.refuse_exclusive = true;
    play::set_window_mode("exclusive");
    need(log.count("window mode 'exclusive' was refused") == 1 && log.count("using borderless fullscreen instead") == 1,
         "exclusive falls back");
    need(window.mode == 1, "borderless");
    play::set_window_mode("windowed");
    window.refuse_borderless = true;
    play::set_window_mode("exclusive");
    need(log.count("borderless fullscreen was refused too; staying windowed") == 1, "both refused");
    need(window.mode == 0, "still windowed");
    const size_t asked = window.modes_asked.size();
    play::set_window_mode("windowed");
    need(window.modes_asked.size() == asked, "the mode in force asks nothing");

    // A switch starts a fresh frame schedule: the next frame does not wait
    // out the old deadline.
    FrameLimiter& limiter = *play::limiter();
    // 5 fps is a period of 200 ms. The two bounds, over 150 and under 100 ms, leave room for timer
    // error on both sides.
    limiter.set_target_fps(5);
    const auto waited = [&limiter](bool reset) {
      // The reset and the first begin_frame_nohook set a new deadline, so the measured time is the
      // second call's wait. The fake still refuses borderless here, so the reset has to come with
      // a switch that was asked for and turned down too.
      limiter.reset_schedule();
      limiter.begin_frame_nohook();
      const auto t0 = std::chrono::steady_clock::now();
      if (reset) play::set_window_mode("borderless");
      limiter.begin_frame_nohook();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    need(waited(false) > 150, "the control waits out the period");
    need(waited(true) < 100, "a switch resets the schedule");
    play::set_window_mode("windowed");
    // Without this the 5 fps cap would still be on for the Alt+Enter frames below.
    limiter.set_target_fps(0);

    window.refuse_exclusive = window.refuse_borderless = false;
    play::G().dirty = false;
    // The two presses carry different modifier bits, 0x0100 and then 0x0200, and both have to act
    // as Alt. dirty is cleared first, so that finding it set can be put down to the first press.
    input::queue_push(key(input::kKeyDown, 40, 0x0100));
    game_frame();
    need(window.mode == 1, "Alt+Enter goes borderless");
    need(play::G().settings.display.window_mode == "borderless" && play::G().dirty, "written and dirty");
    input::queue_push(key(input::kKeyDown, 40, 0x0200));
    game_frame();
    need(window.mode == 0 && play::G().settings.display.window_mode == "windowed", "and back");
  });
}

TEST_F(PlayFrame, AWaitKeepsTheOverlayKeyboardAliveAndAConfirmedQuitEndsWithZero) {
  child([](playtest::FakeWindow& window, playtest::Controls&) {
    auto overlay = std::make_unique<playtest::FakeOverlay>();
    // Ownership moves to the play state in the next line; this pointer stays valid as long as that
    // state keeps the overlay.
    playtest::FakeOverlay* o = overlay.get();
    play::G().overlay = std::move(overlay);
    // Closed keyboard: the wait runs, nothing is pumped.
    window.pumps = 0;
    kernel::sleep_ns(100'000'000);
    need(window.pumps == 0, "nothing without the keyboard");
    o->keyboard = true;
    // Inside the frame hook the wait never pumps: the hook owns the events.
    g_wait_in_frame_ns = 100'000'000;
    game_frame();
    g_wait_in_frame_ns = 0;
    need(window.pumps == 1, "only the hook's own pump: " + std::to_string(window.pumps));
    need(nvn::g_represents == 0, "no re-present inside the hook");
    window.pumps = 0;
    // Lets the 8 ms spacing since the last pump run out, so the wait below can pump from its
    // start.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set by hand so the check below can see that the wait itself let the mouse go.
    window.relative = true;
    const auto start = std::chrono::steady_clock::now();
    kernel::sleep_ns(200'000'000);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    need(window.pumps >= 5, "pumped while waiting: " + std::to_string(window.pumps));
    // The bound uses the measured time, since a sleep can overrun: exactly 200 ms allows 26 pumps.
    // The lower bound of 5 is far below that, for slow machines.
    need(window.pumps <= ms / 8 + 1, "at most every 8 ms: " + std::to_string(window.pumps));
    need(nvn::g_represents == window.pumps, "the last frame presented again each time");
    need(window.text && !window.relative && window.cursor, "text input on, the mouse let go, the cursor shown");
    // From busy waits: at most every 100 ms, never inside the frame hook.
    o->keyboard = false;
    window.pumps = 0;
    // 50 calls in a tight loop take far less than 100 ms, so one pump at most fits.
    for (int i = 0; i < 50; ++i) play::busy_pump();
    need(window.pumps <= 1, "busy waits pump at most every 100 ms");
    o->quit_confirmed = true;
    o->keyboard = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait pumps because the keyboard is open, finds the confirmed quit and ends the process
    // with code 0. If the sleep returned, the next line would end it with 10.
    kernel::sleep_ns(50'000'000);
    need(false, "the confirmed quit ends the process");
  });
}

void aim_text(const char** text, float* angle) {
  *text = "aiming";
  *angle = 0.5f;
}
void status_text(char* buffer, size_t size) { std::snprintf(buffer, size, "hp=3"); }

TEST_F(PlayFrame, TheStatusLineComesAtMostOnceASecond) {
  child(
      [](playtest::FakeWindow&, playtest::Controls&) {
        test::LogCapture log;
        g_table.aim_text = aim_text;
        g_table.status_text = status_text;
        // Five frames run well within a second, so one status line is allowed, and its frames=1
        // shows that it came from the first.
        for (int i = 0; i < 5; ++i) game_frame();
        need(log.count("status: ctx=menu in_game=0 aim=aiming frames=1 process_input=0 aim_frames=0 events=") == 1,
             "the first frame's line");
        need(log.count("captured=0 hp=3") == 1, "the game's status text, once");
        play::LiveStatus status;
        play::ui_host().status(&status);
        // The log line gives the game's own aim text, while the settings page says "not in game"
        // because no input tick has come. The angle is still passed on: 0.5 radians is about 28.65
        // degrees.
        need(status.aim == "not in game" && status.window_mode == "windowed" && status.window_width == 1920,
             "the settings page's status");
        need(std::fabs(status.aim_pitch_deg - 0.5 * 180 / 3.14159265358979) < 1e-3, "the pitch in degrees");
      },
      0, [](playtest::Controls&) { config_set("play", "log_status", "true"); });
}

TEST_F(PlayFrame, InputTickGivesTheMouseOnceAFrame) {
  child([](playtest::FakeWindow& window, playtest::Controls&) {
    game_frame();
    input::mouse_delta_add(3, -4);
    double dx = 0, dy = 0;
    g_host->input_tick(&dx, &dy);
    need(dx == 3 && dy == -4, "the first call takes the motion");
    // Motion that arrives after the frame's first input_tick. The second call returns zero instead
    // of handing it out, and it is still pending when the next frame starts.
    input::mouse_delta_add(5, 5);
    g_host->input_tick(&dx, &dy);
    need(dx == 0 && dy == 0, "the second call in the frame gets none");
    need(play::G().process_input.load() == 2, "both counted");
    // The input ticks above make this frame count as in game, so the mouse is captured here, and
    // the pending (5, 5) is thrown away so that it cannot turn the camera.
    game_frame();
    g_host->input_tick(&dx, &dy);
    need(window.relative && dx == 0 && dy == 0, "capturing the mouse for play drops the motion from before");
    // The mouse is already captured, so this motion survives the frame boundary and the first
    // input_tick after it returns it whole.
    input::mouse_delta_add(7, 1);
    game_frame();
    g_host->input_tick(&dx, &dy);
    need(dx == 7 && dy == 1, "while playing the motion reaches the game");
  });
}

}  // namespace
