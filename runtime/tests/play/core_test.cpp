// Play mode's start-up and end: loading controls.ini with a scripted
// reader and writer in a folder of the test's own, the brv.ini merge and
// pushes, the video-memory cap, start and stop in order, and the orderly
// exit. Every case runs in a child process, since loading happens once per
// process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "audio/sink.h"
#include "core/config.h"
#include "core/game.h"
#include "core/hooks.h"
#include "gfx/device.h"
#include "gfx/extras_state.h"
#include "guest/kit.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/play.h"
#include "play/selftest.h"
#include "play/state.h"
#include "services/am/am.h"
#include "services/hid/input_source.h"
#include "play_fakes.h"
#include "tt/tt.h"
#include "window/platform.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// A missing file reads as an empty string, the same as an empty one; tests that care about
// existence ask fs::exists.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before a child starts. An existing file is replaced.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// In a child: a failed condition ends it with code 10 and says why.
void need(bool ok, const std::string& what) {
  // A gtest failure noted in a child would stay in that child's memory, so the exit code and
  // stderr carry the result to the parent. _exit runs no exit handlers or destructors on the way
  // out.
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(10);
}

// The controls file in a few words: "unreadable" fails the read; a
// "volume=" or "upgraded" line shapes the record. The writer writes the
// volume and the first binding count, or fails when told to.
struct ScriptedControls : play::detail::ControlsIo {
  // Every load starts from this record. A test changes it before play::start to set fields that
  // the file's words cannot express.
  play::Settings base = play::default_settings();
  bool fail_save = false;
  // Counts attempts, failed ones included.
  int saves = 0;
  bool load(const std::string& path, play::Settings* out, std::string* error,
            std::vector<std::string>* problems) override {
    *out = base;
    // *out already holds the base record here, so a failed load still leaves usable settings
    // behind.
    if (!fs::exists(path)) {
      *error = "cannot open";
      return false;
    }
    const std::string text = read(path);
    if (text.find("unreadable") != std::string::npos) {
      *error = "line 1: not a controls file";
      return false;
    }
    if (text.find("upgraded") != std::string::npos) {
      out->upgraded = true;
      out->defaults_rev = 4;
      out->upgrade_added = "mouse_mode";
    }
    // at + 7 skips "volume=", and stod stops at the first character that does not belong to the
    // number: "volume=0.8\nodd line" gives 0.8.
    if (const size_t at = text.find("volume="); at != std::string::npos) out->volume = std::stod(text.substr(at + 7));
    if (text.find("odd line") != std::string::npos) problems->push_back("line 2: unknown key");
    return true;
  }
  bool save(const std::string& path, const play::Settings& s, std::string* error) override {
    ++saves;
    if (fail_save) {
      *error = "disk full";
      return false;
    }
    // std::to_string prints six decimals, so 0.5 is written as "saved volume=0.500000".
    write(path, "saved volume=" + std::to_string(s.volume) + "\n");
    return true;
  }
};

// Gives each case a fresh folder and a controls path in it. The parent prepares and inspects
// files; play mode runs in children, whose config, environment and globals vanish with them.
class PlayCore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("play_core_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Only the path is set; a test that writes nothing starts with the file missing.
    file = dir / "controls.ini";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `body` in a child with the scripted controls at `file`.
  void child(const std::function<void(ScriptedControls&)>& body, int want_code = 0) {
    // The scripted io lives inside the child for as long as body runs, and both it and the path
    // are in place before body can load anything.
    const test::ChildResult r = test::run_child([&] {
      ScriptedControls io;
      play::detail::set_controls_io(&io);
      config_set("play", "controls", file.c_str());
      body(io);
    });
    // An ASSERT here leaves only this helper, and the calling test goes on. A condition that
    // failed in need() shows below as code 10, with its text in r.err.
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, want_code) << r.err;
  }

  fs::path dir;
  fs::path file;
};

TEST_F(PlayCore, AMissingFileGetsTheFactorySettings) {
  child([&](ScriptedControls&) {
    test::LogCapture log;
    // Writing the factory file does not turn the result into a success: load() returns false
    // because nothing was read.
    need(!play::load(), "the missing file is no successful read");
    need(fs::exists(file), "the factory file is written");
    need(log.count("wrote the factory settings to " + file.string()) == 1, "the line");
  });
}

TEST_F(PlayCore, AnUnreadableFileIsKeptAsBadAndNeverOverwrittenUnlessThePlayerChangesSomething) {
  write(file, "unreadable\n");
  // An older .bad file is put there to show that the newest unreadable file replaces it.
  write(dir / "controls.ini.bad", "an older bad file\n");
  child([&](ScriptedControls& io) {
    test::LogCapture log;
    need(!play::load(), "load fails");
    need(read(file) == "unreadable\n", "the file is untouched");
    need(read(dir / "controls.ini.bad") == "unreadable\n", "the .bad copy replaces the older one");
    need(log.count("(the factory settings are in use)") == 1, "the warning");
    need(log.count("kept the unreadable " + file.string() + " as " + file.string() + ".bad") == 1, "the copy line");
    play::start({});
    // The argument tells whether the player made the change. After false the unreadable file must
    // be left alone; after true, further down, saving over it is allowed.
    play::detail::mark_dirty(false);
    play::stop();
    need(read(file) == "unreadable\n" && io.saves == 0, "stop keeps the player's file");
    play::start({});
    play::detail::mark_dirty(true);
    play::stop();
    need(read(file).rfind("saved", 0) == 0, "a change by the player is saved");
  });
}

TEST_F(PlayCore, AnUpgradedFileIsBackedUpOnlyTheFirstTime) {
  write(file, "upgraded first\n");
  child([&](ScriptedControls&) {
    test::LogCapture log;
    need(play::load(), "load reads it");
    need(read(dir / "controls.ini.bak") == "upgraded first\n", "the .bak copy");
    need(log.count("controls.ini updated to defaults revision 4 (added: mouse_mode)") == 1, "the upgrade line");
  });
  // The .bak from the first child is still in the folder and must not be replaced by this text.
  // The backup keeps the first state, unlike the .bad copy, which follows the latest.
  write(file, "upgraded second\n");
  child([&](ScriptedControls&) {
    test::LogCapture log;
    play::load();
    need(read(dir / "controls.ini.bak") == "upgraded first\n", "the first backup stays");
    need(log.count("kept the previous") == 0, "no second backup line");
  });
}

TEST_F(PlayCore, BrvIniWinsOverTheFileAndTheDisplayChoicesArePushed) {
  write(file, "volume=0.8\nodd line\n");
  child([&](ScriptedControls&) {
    test::LogCapture log;
    // The environment competes with volume=0.8 in the file and has to win.
    setenv("ZOLT_AUDIO_VOLUME", "0.25", 1);
    config_set("picture", "preset", "vivid");
    // The odd value makes it plain later that a key already set is left alone, while pool_mirror
    // and pass_barriers, not set here, are filled from the settings.
    config_set("nvn", "prewarm", "maybe");
    config_set("audio", "device", "Speakers");
    need(play::load(), "load");
    const play::Settings s = play::current_settings();
    need(s.volume == 0.25, "the environment's volume");
    need(s.picture.contrast == 1.10 && s.picture.saturation == 1.15 && s.picture.black == -0.03,
         "the preset takes the whole picture group");
    need(gfx::settings().picture.contrast == 1.10, "the graphics extras have it");
    need(s.audio_device == "Speakers", "brv.ini's device");
    need(config_get_str("nvn", "pool_mirror", "") == "off", "pool_mirror pushed");
    need(config_get_str("nvn", "pass_barriers", "") == "tracked", "pass_barriers from fewer_gpu_waits");
    need(config_get_str("nvn", "prewarm", "") == "maybe", "brv.ini's own value stays");
    need(config_get_str("gfx", "astc_quality", "") == "high", "astc_quality pushed");
    need(log.count(file.string() + ": line 2: unknown key") == 1, "a problem line is logged");
  });
  // A new child has none of the overrides set above, so the file's volume and the settings' own
  // device come through.
  child([&](ScriptedControls&) {
    need(play::load(), "load");
    need(play::current_settings().volume == 0.8, "the file's volume");
    // 0.8 has no exact binary form and is narrowed to float on the way, hence the tolerance.
    need(std::abs(audio::master_volume() - 0.8f) < 1e-6, "handed to the audio master volume");
    need(config_get_str("audio", "device", "") == "default", "the settings' device is pushed");
  });
}

TEST_F(PlayCore, TheVideoMemoryCapKeepsTheDefaultRenderSizeAt1440p) {
  struct Case {
    const char* mb;
    int w, h;
    const char* line;  // null: no line
  };
  // For 3840x2160, 4608 MB is still capped and 4609 is not. The height comes down to 1440 and the
  // width follows in proportion: 3024 * 1440 / 1964 is about 2217.2, and 2216 is the result. A
  // size already at 2560x1440 stays as it is, but the line is still logged.
  const Case cases[] = {
      {"4608", 3840, 2160, "(3840x2160 -> 2560x1440;"},
      {"4609", 3840, 2160, nullptr},
      {"4096", 3024, 1964, "(3024x1964 -> 2216x1440;"},
      {"2048", 2560, 1440, "(2560x1440 -> 2560x1440;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    // The text holds none of the words load() looks for, so the record is io.base as changed in
    // the child.
    write(file, "readable\n");
    child([&](ScriptedControls& io) {
      test::LogCapture log;
      setenv("ZOLT_VK_VRAM_MB", c.mb, 1);
      io.base.display.width = c.w;
      io.base.display.height = c.h;
      io.base.display.render_scale = 0;
      play::start({});
      const std::string prefix = std::string("vram_cap: ") + c.mb + " MB of video memory";
      std::string all;
      for (const std::string& l : log.lines()) all += l + "\n";
      if (c.line)
        need(log.count(prefix) == 1 && log.count(c.line) == 1, "the cap line in\n" + all);
      else
        need(log.count("vram_cap:") == 0, "no cap line");
    });
  }
}

// Raised only in children, so each one starts from zero.
int install_calls = 0;
int remove_calls = 0;
void on_install(uint64_t, play::GameHost*, const play::Settings&) { ++install_calls; }
void on_remove() { ++remove_calls; }

// Notes the names asked for and writes no file.
struct FakeRenderer : gfx::Renderer {
  std::vector<std::string> shots;
  void request_screenshot(const std::string& name) override { shots.push_back(name); }
};

TEST_F(PlayCore, StartInstallsOnceAndStopTakesBackOnlyItsOwn) {
  child([&](ScriptedControls&) {
    test::LogCapture log;
    // Static, so the table and the descriptor stay valid until the child ends, whenever play mode
    // reads them through the pointer given to set_current.
    static game::GamePlay table{};
    table.frame_update_site = 0x1234;
    table.install = on_install;
    table.remove = on_remove;
    static game::GameDescriptor game{};
    game.short_name = "test";
    game.guest_base = 0x7100000000ull;
    game.play = &table;
    game::set_current(&game);

    const auto before = hid::input_source();
    play::stop();  // before start: nothing
    need(hid::input_source() == before, "stop before start leaves the source");

    // [boot] gfx = none: empty options.
    const uint64_t hooks = hook_count();
    need(play::start({}), "start");
    // The second start reports success and changes nothing: one log line, one hook and one install
    // call prove it below.
    need(play::start({}), "a second start");
    need(log.count("play mode started (no window, overlay off, base 0x7100000000, game test, frame hook ") == 1,
         "started once");
    need(hook_count() == hooks + 1 && play::G().frame_hook != 0, "the frame hook");
    need(install_calls == 1, "the game's install");
    need(hid::input_source() != nullptr, "the play source is the HID source");
    // The hook is run by hand, as no frames are drawn here. The count stays at zero because empty
    // options carry no renderer.
    play::limiter()->run_pre_frame_hook();
    need(play::detail::pre_frame_calls() == 0, "no pre-frame hook without a renderer");

    // A harness source installed after start survives stop.
    struct Other : hid::InputSource {
      void poll(hid::InputSnapshot&) override {}
    };
    // stop() may only take back the source that start() installed; the pointer comparison after it
    // shows this later one still in place.
    auto other = std::make_shared<Other>();
    hid::set_input_source(other);
    play::stop();
    need(hid::input_source() == other, "the harness source stays");
    need(remove_calls == 1 && hook_count() == hooks, "the game's remove and the hook gone");

    // Started again with a renderer: a new engine and source, the pre-frame hook.
    hid::set_input_source(nullptr);
    FakeRenderer renderer;
    play::StartOptions with;
    with.renderer = &renderer;
    need(play::start(with), "a start after stop");
    need(hid::input_source() != nullptr, "the new source");
    play::limiter()->run_pre_frame_hook();
    need(play::detail::pre_frame_calls() == 1, "the pre-frame hook");
    play::stop();
    // Running the hook once more after stop is what shows its removal: the count stays at 1.
    play::limiter()->run_pre_frame_hook();
    need(play::detail::pre_frame_calls() == 1, "stop removes it");
    need(hid::input_source() == nullptr, "stop removes its own source");
  });
}

TEST_F(PlayCore, AGameWithoutAFrameUpdateIsToldSoAndStillGetsItsHost) {
  child([&](ScriptedControls&) {
    test::LogCapture log;
    // frame_update_site stays zero, which is how a table says that it has no frame update to hook.
    static game::GamePlay table{};
    table.install = on_install;
    static game::GameDescriptor game{};
    game.short_name = "nohook";
    game.guest_base = 0x7100000000ull;
    game.play = &table;
    game::set_current(&game);
    const uint64_t hooks = hook_count();
    need(play::start({}), "start");
    need(log.count("the game (nohook) names no frame update: play mode is not pumped") == 1, "the warning");
    need(play::G().frame_hook == 0 && hook_count() == hooks, "no hook");
    need(install_calls == 1, "the game's install all the same");
    need(hid::input_source() != nullptr, "the play source all the same");
  });
}

// The unique_ptr handed to play mode owns the overlay; this raw pointer serves only as a sign that
// the factory ran with a device.
gfx::Overlay* made_overlay = nullptr;
// Stubs out the overlay's calls: setters do nothing, and questions are answered with false or 0.
struct NullOverlay : gfx::Overlay {
  void add_panel(const char*, void (*)(void*), void*) override {}
  void install_on_renderer() override {}
  void set_visible(bool) override {}
  bool visible() const override { return false; }
  void toggle() override {}
  bool blocks_game() const override { return false; }
  bool keyboard_open() const override { return false; }
  void open_quit_prompt() override {}
  bool quit_prompt_open() const override { return false; }
  void set_touch_button(bool) override {}
  void set_keyboard_abxy(bool) override {}
  uint64_t set_keyboard_pad(uint64_t, int32_t, int32_t) override { return 0; }
  bool handle_event(const input::Event&) override { return false; }
};
std::unique_ptr<gfx::Overlay> make_overlay(const gfx::OverlayContext& context, std::string*) {
  auto o = std::make_unique<NullOverlay>();
  if (context.device) made_overlay = o.get();
  return o;
}

std::unique_ptr<gfx::Overlay> refuse_overlay(const gfx::OverlayContext&, std::string* error) {
  *error = "refused here";
  // A null result with a reason in *error is how this factory declines; the reason turns up in the
  // "no overlay:" log line.
  return nullptr;
}

TEST_F(PlayCore, WithoutAnOverlayThereIsNoPromptAndForceAsksForOne) {
  child([&](ScriptedControls&) {
    test::LogCapture log;
    gfx::detail::set_overlay_factory(refuse_overlay);
    FakeRenderer renderer;
    play::StartOptions o;
    o.renderer = &renderer;
    o.device = reinterpret_cast<gfx::Device*>(&renderer);  // only handed on, never used
    o.overlay = true;
    // The device pointer really points at the FakeRenderer, so nothing may look into it. The
    // video-memory cap is switched off before start, here by config and in the second child
    // through the record.
    config_set("display", "vram_cap", "0");
    play::start(o);
    need(log.count("no overlay: refused here") == 1, "the overlay's reason");
    need(!services::swkbdui::prompt_enabled(), "no prompt without an overlay");
    play::stop();
  });
  child([&](ScriptedControls& io) {
    io.base.display.vram_cap = false;
    gfx::detail::set_overlay_factory(make_overlay);
    // o.overlay stays unset in this child, so only "force" can bring the overlay about.
    config_set("applet", "swkbd_prompt", "force");
    FakeRenderer renderer;
    play::StartOptions o;
    o.renderer = &renderer;
    o.device = reinterpret_cast<gfx::Device*>(&renderer);
    play::start(o);
    need(made_overlay != nullptr, "force makes the overlay");
    need(services::swkbdui::prompt_enabled(), "and the prompt");
  });
}

bool g_touch_button = false;
struct TouchOverlay : NullOverlay {
  void set_touch_button(bool on) override { g_touch_button = on; }
};
std::unique_ptr<gfx::Overlay> make_touch_overlay(const gfx::OverlayContext&, std::string*) {
  return std::make_unique<TouchOverlay>();
}

TEST_F(PlayCore, TheTouchMenuButtonFollowsItsKeyAndATouchScreenInTheWindow) {
  struct Case {
    const char* key;
    bool window;
    bool screen;
    bool on;
    const char* line;
  };
  // With "auto" a touch screen counts only when play mode has a window: the third row has a screen
  // but no window and logs "not found". "Yes" and "off" decide regardless of the screen, and the
  // log gives the key in lower case.
  const Case cases[] = {
      {"auto", true, true, true, "touch: touch screen found, menu button on ([overlay] touch_button = auto)"},
      {"auto", true, false, false, "touch: touch screen not found, menu button off ([overlay] touch_button = auto)"},
      {"auto", false, true, false, "touch: touch screen not found, menu button off ([overlay] touch_button = auto)"},
      {"Yes", false, false, true, "touch: touch screen not found, menu button on ([overlay] touch_button = yes)"},
      {"off", true, true, false, "touch: touch screen found, menu button off ([overlay] touch_button = off)"},
  };
  struct TouchWindow : playtest::FakeWindow {
    bool screen = false;
    bool touchscreen_present() override { return screen; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.window ? " window" : "") + (c.screen ? " screen" : ""));
    child([&](ScriptedControls& io) {
      io.base.display.vram_cap = false;
      TouchWindow window;
      window.screen = c.screen;
      // Backend, factory and key all have to be set before start, because the button's state is
      // decided during it.
      platform::detail::set_backend(&window);
      gfx::detail::set_overlay_factory(make_touch_overlay);
      config_set("overlay", "touch_button", c.key);
      test::LogCapture log;
      FakeRenderer renderer;
      play::StartOptions o;
      o.renderer = &renderer;
      o.device = reinterpret_cast<gfx::Device*>(&renderer);  // only handed on, never used
      o.overlay = true;
      o.window = c.window;
      play::start(o);
      need(g_touch_button == c.on, "the menu button");
      need(log.count(c.line) == 1, std::string("the line: ") + c.line);
    });
  }
}

int flushes = 0;
// The process ends before the parent could read a counter, so the flush leaves a line on stderr,
// which r.err hands over.
void count_flush() {
  ++flushes;
  std::fprintf(stderr, "flushed caches\n");
}

TEST_F(PlayCore, QuitEndsWithZeroAndSavesTheDirtySettings) {
  // Nothing in the child can run after quit_now, so the parent checks the exit code, the file and
  // stderr.
  const test::ChildResult r = test::run_child([&] {
    ScriptedControls io;
    play::detail::set_controls_io(&io);
    play::detail::set_flush_hook(count_flush);
    config_set("play", "controls", file.c_str());
    play::start({});
    play::Settings s = play::current_settings();
    s.volume = 0.5;
    play::apply_settings(s);
    // One call of the frame hook puts the pending volume into force before the quit.
    play::update_hook(nullptr, 0, nullptr);
    play::quit_now("window closed");
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read(file), "saved volume=0.500000\n");
  EXPECT_NE(r.err.find("flushed caches"), std::string::npos) << r.err;
}

TEST_F(PlayCore, TheDeviceLostExitNeverFlushesAndAFailedSaveIsSaid) {
  const test::ChildResult r = test::run_child([&] {
    ScriptedControls io;
    io.fail_save = true;
    play::detail::set_controls_io(&io);
    play::detail::set_flush_hook(count_flush);
    config_set("play", "controls", file.c_str());
    test::LogCapture log;
    play::start({});
    play::detail::mark_dirty(true);
    play::stop();
    need(log.count("cannot save " + file.string() + ": disk full") == 1, "stop says the failed save");
    // Marked dirty again so that the exit also meets unsaved settings while the writer still
    // fails.
    play::detail::mark_dirty(true);
    // The last argument, false, goes with an exit that leaves the caches alone; code 3 must come
    // out even though saving fails.
    play::exit_process_impl(3, "error", "the GPU device was lost", false);
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err.find("flushed caches"), std::string::npos) << r.err;
}

TEST_F(PlayCore, ASelfTestScriptEndsTheStartWithCodeTwo) {
  child(
      [&](ScriptedControls&) {
        // "wait 10" with a blank is refused, where "wait:10" in the next test parses. The process
        // ends with code 2 inside start(), so the body never returns.
        config_set("play", "selftest", "wait 10");
        play::start({});
      },
      2);
}

TEST_F(PlayCore, TheStartLogsTheWholeSelfTestScriptItParsed) {
  child([&](ScriptedControls&) {
    test::LogCapture log;
    config_set("play", "selftest", "size:1280x720,wait:10,pass");
    play::start({});
    need(log.count("selftest script: size:1280x720,wait:10,pass") == 1, "the script in the log");
    // No frame hook is run in this child, so the parsed steps are still waiting after start.
    need(play::selftest().has_steps_left(), "the script waits for the frame hook");
  });
}

TEST_F(PlayCore, TheHarnessScreenshotGoesToTheRendererOnlyWithOne) {
  child([&](ScriptedControls&) {
    std::string error;
    play::start({});
    need(!tt::detail::take_shot((dir / "none").string(), &error), "no provider without a renderer");
    play::stop();

    FakeRenderer renderer;
    play::StartOptions o;
    o.renderer = &renderer;
    play::start(o);
    const fs::path shot = dir / "nvntrace_3";
    // The path given to take_shot has no extension, and ".png" is added to it. FakeRenderer writes
    // nothing, so if the stale file is gone afterwards, the provider removed it.
    write(shot.string() + ".png", "stale");
    need(tt::detail::take_shot(shot.string(), &error), "the provider takes it");
    need(!fs::exists(shot.string() + ".png"), "the stale file is gone first");
    need(renderer.shots.size() == 1 && renderer.shots[0] == shot.string() + ".png", "the renderer saves it");
  });
}

TEST_F(PlayCore, AnApplyWaitsForTheNextFrameAndIsCounted) {
  child([&](ScriptedControls&) {
    play::start({});
    const uint64_t edits = play::game_menu_edits();
    play::Settings s = play::current_settings();
    // 2.5 has to differ from the factory value, or the "not yet in force" condition below could
    // not hold.
    s.pad.look_sens = 2.5;
    play::apply_settings(s);
    need(play::game_menu_edits() == edits + 1, "counted");
    need(play::current_settings().pad.look_sens == 2.5, "readers see the pending settings");
    // current_settings() gives the pending record and G().settings the one in force; between an
    // apply and the next frame the two differ.
    need(play::G().settings.pad.look_sens != 2.5, "not yet in force");
    // The hook is called directly with null arguments and stands in for one game frame.
    play::update_hook(nullptr, 0, nullptr);
    need(play::G().settings.pad.look_sens == 2.5 && !play::G().apply_pending, "in force after the frame");
  });
}

}  // namespace
