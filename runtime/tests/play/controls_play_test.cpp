// Play mode's start-up read of controls.ini with the real file code, each
// case in a child process (play mode loads once per process): a missing
// file becomes the factory file, an old one is upgraded with a backup, and
// an unreadable one is kept and never overwritten.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/game.h"
#include "games/brv/descriptor.h"
#include "guest/kit.h"
#include "play/controls.h"
#include "play/play.h"

namespace {

using namespace zolt;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so a backup that was not written fails the comparison
// with the old text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stands in for the test macros inside a child, whose recorded failures would not reach the parent
// process. The message goes to stderr and the exit code is 10; child() then reports both. _exit
// skips the normal clean-up, hence the flush before it.
void need(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(10);
}

// The parent only prepares the folder and judges how a child ended. Children of one test share
// that folder, so a second child starts from the files the first one left, but with fresh
// play-mode state.
class ControlsPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ui_play_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "controls.ini";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The descriptor and the path of controls.ini have to be set before the body calls play::load,
  // and the log capture has to exist by then to catch its lines.
  void child(const std::function<void(test::LogCapture&)>& body) {
    const test::ChildResult r = test::run_child([&] {
      game::set_current(&games::brv::data_info());
      config_set("play", "controls", file.c_str());
      test::LogCapture log;
      body(log);
    });
    // An ASSERT returns from this helper but not from the test, so a later child still runs.
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
  }

  fs::path dir;
  fs::path file;
};

}  // namespace

TEST_F(ControlsPlay, AMissingFileBecomesTheFactoryFileAndReadsBackQuietly) {
  child([&](test::LogCapture& log) {
    play::load();
    need(fs::exists(file), "the factory file is written");
    need(read(file) == read(BRV_UI_FACTORY_FILE), "the file equals the checked-in factory file");
    need(log.count("wrote the factory settings to " + file.string()) == 1, "the line");
  });
  child([&](test::LogCapture& log) {
    need(play::load(), "the second run reads the file");
    // The 31 is the number of bindings in the factory file and changes when one is added there or
    // removed.
    need(log.count("settings loaded from " + file.string() + " (31 bindings)") == 1, "loaded line");
    need(log.count(file.string() + ": line") == 0, "no warnings");
    need(!fs::exists(file.string() + ".bak"), "no upgrade");
  });
}

TEST_F(ControlsPlay, AnOldFileIsUpgradedOnceWithABackup) {
  const std::string old = "[meta]\ndefaults_rev = 3\ndisplay_rev = 1\n[bindings.all]\nW = move_forward\n";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(file) << old;
  child([&](test::LogCapture& log) {
    need(play::load(), "the old file reads");
    need(read(file.string() + ".bak") == old, "the old file is kept as .bak");
    need(log.count("controls.ini updated to defaults revision 5 (added: Mouse2 = mouse_mode in [bindings.play], "
                   "Mouse3 = btn_b in [bindings.menu], WheelUp = dpad_up in [bindings.menu], WheelDown = dpad_down "
                   "in [bindings.menu])") == 1,
         "the upgrade line");
    play::Settings now;
    need(play::parse_settings(read(file), &now, nullptr, nullptr), "the upgraded file reads");
    // One binding from the old file and the four added ones make five. Parsing the written file
    // again with upgraded false shows that the new revision was saved too.
    need(!now.upgraded && now.defaults_rev == 5 && now.bindings.size() == 5, "upgraded on disk");
  });
  child([&](test::LogCapture& log) {
    need(play::load(), "reads again");
    need(log.count("controls.ini updated") == 0, "no second upgrade");
    // The backup must still hold the revision 3 text; a second copy would have replaced it with
    // the upgraded file.
    need(read(file.string() + ".bak") == old, "the first backup stays");
  });
}

TEST_F(ControlsPlay, AnUnreadableFileIsKeptAndNotOverwritten) {
  const std::string bad = "[display]\nwidth = 1000\n[bindings.all\nW = btn_a\n";
  std::ofstream(file) << bad;
  child([&](test::LogCapture& log) {
    need(!play::load(), "an unreadable file is no successful read");
    // The path appears twice because the error from load_settings already begins with it and the
    // log line puts it in front once more.
    need(log.count(file.string() + ": " + file.string() + ": line 3: section header without ']' (the factory "
                   "settings are in use)") == 1,
         "the error line");
    need(read(file.string() + ".bad") == bad, "the copy");
    need(read(file) == bad, "the file itself is untouched");
    // The width of 1000 stands before the broken header and reads well by itself, so 1280 shows
    // that nothing from a refused file is taken over.
    need(play::current_settings().display.width == 1280, "the factory settings are in force");
  });
}
