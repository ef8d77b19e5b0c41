// The entry: which mode the arguments pick, where the window goes on start,
// what is saved when it closes, the co-op reset of brv.ini and the eval file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <typeindex>

#include "base/fsutil.h"
#include "base/instance.h"
#include "core/app_handle.h"
#include "core/states.h"
#include "shell/app.h"
#include "program/entry.h"
#include "relay/hosting.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using shell::Monitor;

// TMPDIR is asked first, so a caller can move the whole scratch area. The names under it are
// fixed, which is why several tests clear their folder before they fill it.
fs::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? fs::path(t) : fs::temp_directory_path();
}

// Binary mode keeps CRLF pairs and bytes that are not UTF-8 as they lie on disk, so callers can
// compare exact contents. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A window whose queries answer what the case says and whose actions are recorded.
class FakeWindow final : public shell::Window {
 public:
  // An empty value means the query worked but found no monitor; monitor_fails is the separate case
  // in which the query itself returns an error.
  std::optional<Monitor> monitor;
  bool monitor_fails = false;
  std::vector<Monitor> monitors;
  double scale = 1;
  // Physical pixels, while Placement holds logical ones: with scale 2, an inner width of 2080 is
  // saved as 1040. These defaults at scale 1 give Placement{100, 80, 1040, 600}, which the close
  // test relies on.
  shell::PhysicalSize inner{1040, 600};
  shell::PhysicalPosition outer{100, 80};
  bool maximized = false;
  bool minimized = false;
  bool size_fails = false;

  bool did_maximize = false;
  // These stay empty until the setter succeeds, so a case can tell "never set" from "set to 0, 0".
  std::optional<std::pair<double, double>> size_set;
  std::optional<std::pair<double, double>> position_set;
  std::vector<std::string> scripts;

  Result<std::optional<Monitor>> current_monitor() override {
    if (monitor_fails) return fail("no monitor");
    return monitor;
  }
  Result<std::vector<Monitor>> available_monitors() override { return monitors; }
  Result<double> scale_factor() override { return scale; }
  Result<shell::PhysicalSize> inner_size() override { return inner; }
  Result<shell::PhysicalPosition> outer_position() override { return outer; }
  Result<bool> is_maximized() override { return maximized; }
  Result<bool> is_minimized() override { return minimized; }
  Status maximize() override {
    did_maximize = true;
    return {};
  }
  Status set_inner_size(double w, double h) override {
    // The failure comes before the recording, so size_set stays empty when the call is refused.
    if (size_fails) return fail("no");
    size_set = {w, h};
    return {};
  }
  Status set_position(double x, double y) override {
    position_set = {x, y};
    return {};
  }
  Status eval(std::string script) override {
    scripts.push_back(std::move(script));
    return {};
  }
  const std::string& label() const override { return label_; }
  Status minimize() override { return {}; }
  Status toggle_maximize() override { return {}; }
  Status start_dragging() override { return {}; }
  Status close() override { return {}; }

 private:
  std::string label_ = "main";
};

// The least App the close handler and the entry's callbacks need: a real state registry,
// everything else inert. Work for the main thread runs at once on the caller's thread, so no event
// loop is needed.
class FakeApp final : public shell::App {
 public:
  // A reference has to be returned and there is no context to give, so a test that reaches this
  // ends at once instead of going on with a bad object.
  const AppContext& context() const override { std::abort(); }
  shell::StateRegistry& states() override { return states_; }
  shell::Window* window(std::string_view) override { return nullptr; }
  void emit(std::string_view, const shell::Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  std::optional<std::string> pick_folder(const shell::PickOptions&) override { return {}; }
  std::optional<std::string> pick_file(const shell::PickOptions&) override { return {}; }
  void message_dialog(const std::string&, const std::string&) override {}
  bool confirm_dialog(const std::string&, const std::string&) override { return false; }

 private:
  shell::StateRegistry states_;
};

TEST(RunMode, TheArgumentsPickOneMode) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    RunMode::Kind kind;
    std::optional<std::string> game;
    bool updated;
  } cases[] = {
      {"none", {"launcher"}, RunMode::Kind::window, {}, false},
      {"updated", {"launcher", "--updated"}, RunMode::Kind::window, {}, true},
      {"host wins over play", {"launcher", "--play", "--host"}, RunMode::Kind::host, {}, false},
      {"play with game", {"launcher", "--play", "--game", "g1", "--game", "g2"}, RunMode::Kind::play, "g1", false},
      {"game before play", {"launcher", "--game", "rel/dir", "--play"}, RunMode::Kind::play, "rel/dir", false},
      {"game last", {"launcher", "--play", "--game"}, RunMode::Kind::play, {}, false},
      {"updated with play", {"launcher", "--updated", "--play"}, RunMode::Kind::play, {}, false},
      {"whole words only", {"launcher", "--Host", "--play=1", "-updated"}, RunMode::Kind::window, {}, false},
      {"program path counts", {"--host"}, RunMode::Kind::host, {}, false},
  };
  // The table fixes the precedence: --host beats --play wherever it stands, and the first --game
  // wins, so "g1" is kept over "g2". --game as the last word has no value and leaves the folder
  // empty. --updated is reported in window mode only. The scan for a mode starts at the very first
  // element, so {"--host"} alone picks the host.
  for (const auto& c : cases) {
    const RunMode m = select_mode(c.args);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    // The path is turned into an optional string so that a missing folder and a given one compare
    // in one expression, and a relative path is seen to stay as typed.
    EXPECT_EQ(m.game_dir ? std::optional<std::string>(m.game_dir->string()) : std::nullopt, c.game) << c.name;
    EXPECT_EQ(m.updated, c.updated) << c.name;
  }
}

TEST(RunMode, AnArgumentTheModeDoesNotTakeIsNamed) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> unknown;
  } cases[] = {
      {{"launcher"}, std::nullopt},
      {{"launcher", "--updated"}, std::nullopt},
      {{"launcher", "--fullscreen"}, "--fullscreen"},
      {{"launcher", "--game", "g"}, "--game"},  // a window takes no folder
      {{"launcher", "--play", "--game", "--odd name", "--updated"}, std::nullopt},
      {{"launcher", "--play", "stray"}, "stray"},
      {{"launcher", "--play", "-v"}, "-v"},
      {{"launcher", "--host", "--anything"}, std::nullopt},  // the relay host refuses it itself
      {{"launcher", "-psn_0_1234567"}, std::nullopt},          // what macOS adds to an app's start
      {{"launcher", "-NSDocumentRevisionsDebugMode", "YES", "--updated"}, std::nullopt},
      {{"launcher", "--play", "-AppleLanguages", "(fr)"}, std::nullopt},
      {{"launcher", "-psn"}, "-psn"},
  };
  // The chosen mode is passed in because it decides what is allowed: --game is fine with --play
  // but unknown to a window. The word after --game is its value even when it starts with dashes,
  // as "--odd name" does. A macOS style pair such as -AppleLanguages "(fr)" passes together with
  // its value, while "-v" and a bare "-psn" are reported.
  for (const auto& c : cases) {
    EXPECT_EQ(unknown_argument(select_mode(c.args), c.args), c.unknown) << c.args.back();
  }
}

TEST(WindowPlacement, OnStart) {
  // A monitor is given as x, y, width and height in physical pixels, then its scale. At scale 1
  // these equal the logical units of a Placement.
  const Monitor big{0, 0, 1920, 1080, 1};
  const struct {
    const char* name;
    std::optional<Monitor> monitor;
    std::vector<Monitor> monitors;
    std::optional<Placement> saved;
    bool maximize;
    std::optional<std::pair<double, double>> size;
    std::optional<std::pair<double, double>> position;
  } cases[] = {
      {"no monitor", std::nullopt, {}, Placement{10, 10, 1000, 700}, false, {}, {}},
      {"1440x900 is not small", Monitor{0, 0, 2880, 1800, 2}, {Monitor{0, 0, 2880, 1800, 2}},
       Placement{10, 10, 1000, 700}, false, {{1000, 700}}, {{10, 10}}},
      {"1400 wide is small", Monitor{0, 0, 1400, 900, 1}, {}, Placement{10, 10, 1000, 700}, true, {}, {}},
      {"799 high is small", Monitor{0, 0, 1920, 799, 1}, {}, std::nullopt, true, {}, {}},
      {"nothing saved", big, {big}, std::nullopt, false, {}, {}},
      {"exactly the smallest", big, {big}, Placement{0, 0, 900, 440}, false, {{900, 440}}, {{0, 0}}},
      {"too narrow", big, {big}, Placement{0, 0, 899, 600}, false, {}, {}},
      {"larger than the monitor", big, {big}, Placement{0, 0, 1921, 600}, false, {}, {}},
      {"probe on the right and bottom edges", big, {big}, Placement{1880, 1060, 1000, 600}, false,
       {{1000, 600}}, {{1880, 1060}}},
      {"probe off every monitor", big, {big}, Placement{1881, 100, 1000, 600}, false, {{1000, 600}}, {}},
      {"probe on a second monitor scaled 2", big, {big, Monitor{3840, 0, 3840, 2160, 2}},
       Placement{1930, 10, 1000, 600}, false, {{1000, 600}}, {{1930, 10}}},
  };
  // Smallness is judged in logical units: 2880x1800 at scale 2 is 1440x900 and not small, while
  // 1400 wide or 799 high maximises whatever was saved. A saved size below 900x440 or wider than
  // the monitor is ignored together with its position. The position has a test of its own: on a
  // 1920 wide screen x = 1880 is kept, but x = 1881 restores the size alone.
  for (const auto& c : cases) {
    // A fresh window for each case, since the recorded calls would otherwise carry over. In the
    // last case the second monitor's physical x of 3840 is 1920 once divided by its scale of 2, so
    // a saved x of 1930 falls on it.
    FakeWindow w;
    w.monitor = c.monitor;
    w.monitors = c.monitors;
    place_window(w, c.saved);
    EXPECT_EQ(w.did_maximize, c.maximize) << c.name;
    EXPECT_EQ(w.size_set, c.size) << c.name;
    EXPECT_EQ(w.position_set, c.position) << c.name;
  }
}

TEST(WindowPlacement, AFailedStepEndsItSilently) {
  FakeWindow w;
  w.monitor_fails = true;
  place_window(w, Placement{0, 0, 1000, 600});
  EXPECT_FALSE(w.size_set || w.did_maximize);

  FakeWindow s;
  // The monitor and the placement are valid here, so the refused size is the one thing that can
  // keep the position from being set.
  s.monitor = Monitor{0, 0, 1920, 1080, 1};
  s.monitors = {*s.monitor};
  s.size_fails = true;
  place_window(s, Placement{0, 0, 1000, 600});
  EXPECT_FALSE(s.position_set);
}

TEST(WindowPlacement, WhatIsSavedOnClose) {
  const struct {
    const char* name;
    double scale;
    shell::PhysicalSize inner;
    shell::PhysicalPosition outer;
    bool maximized, minimized;
    std::optional<Placement> saved;
  } cases[] = {
      {"normal", 1, {1040, 600}, {100, 80}, false, false, Placement{100, 80, 1040, 600}},
      {"scaled", 2, {2080, 1200}, {200, 160}, false, false, Placement{100, 80, 1040, 600}},
      {"maximised", 1, {1040, 600}, {0, 0}, true, false, std::nullopt},
      {"minimised", 1, {1040, 600}, {0, 0}, false, true, std::nullopt},
      {"too small", 2, {1798, 1200}, {0, 0}, false, false, std::nullopt},
      {"exactly the smallest", 1, {900, 440}, {-5, 3}, false, false, Placement{-5, 3, 900, 440}},
  };
  // The size limit applies after dividing by the scale: 1798 / 2 = 899 is one short of 900, so
  // nothing is saved, while exactly 900x440 is kept. A negative position is kept too, as a window
  // may hang over an edge or sit on a monitor to the left. A maximised or minimised window gives
  // nothing, because its present bounds are not the ones to come back to.
  for (const auto& c : cases) {
    FakeWindow w;
    w.scale = c.scale;
    w.inner = c.inner;
    w.outer = c.outer;
    w.maximized = c.maximized;
    w.minimized = c.minimized;
    EXPECT_EQ(placement_to_save(w), c.saved) << c.name;
  }
}

TEST(WindowClose, KeepsTheWindowWhileAnUpdateIsAppliedAndSavesOnlyAChange) {
  FakeApp app;
  std::vector<Placement> writes;
  // Equal to what a default FakeWindow reports, so the first close that is let through finds
  // nothing changed.
  std::optional<Placement> stored = Placement{100, 80, 1040, 600};
  bool applying = true;
  LauncherParts parts;
  // The callbacks capture by reference: flipping applying below changes the answer without
  // building the parts again, and writes collects each save.
  parts.update_applying = [&](shell::App&) { return applying; };
  parts.read_settings = [&](shell::App&) { return SettingsView{"", stored}; };
  parts.save_window = [&](shell::App&, const Placement& p) { writes.push_back(p); };

  FakeWindow w;
  // Each request gets its own event, because close_prevented is written into the event and would
  // still be set on a second use.
  shell::WindowEvent close{shell::WindowEventKind::close_requested};
  window_close_handler(app, parts, w, close);
  EXPECT_TRUE(close.close_prevented);
  EXPECT_TRUE(writes.empty());

  applying = false;
  shell::WindowEvent again{shell::WindowEventKind::close_requested};
  window_close_handler(app, parts, w, again);
  EXPECT_FALSE(again.close_prevented);
  EXPECT_TRUE(writes.empty()) << "the same placement is not written again";

  // Moving the window is enough to make the placement differ from the stored one, so this close
  // must write exactly once.
  w.outer = {300, 200};
  shell::WindowEvent moved{shell::WindowEventKind::close_requested};
  window_close_handler(app, parts, w, moved);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (Placement{300, 200, 1040, 600}));

  shell::WindowEvent resized{shell::WindowEventKind::resized};
  window_close_handler(app, parts, w, resized);
  EXPECT_EQ(writes.size(), 1u) << "only close requests count";
}

TEST(LinkPlayReset, ClearsTheCoopKeysThatMustNotSurviveAStart) {
  const struct {
    const char* name;
    const char* before;
    const char* after;  // null: the file is not written
  } cases[] = {
      {"capitals keep their case and comments stay",
       "; co-op\n[NET]\nMODE = LAN ; picked in the page\nProtocol=legacy\n",
       "; co-op\n[NET]\nMODE = auto ; picked in the page\nProtocol=native\n"},
      {"off stays off, relay is emptied", "[net]\nmode = off\nrelay = 1.2.3.4:5000\n",
       "[net]\nmode = off\nrelay = \n"},
      {"internet and room code", "[net]\ninternet = yes\nroom_code = ABCD\nprotocol = native\n",
       "[net]\ninternet = false\nroom_code = \nprotocol = native\n"},
      {"already reset", "[net]\nmode = Auto\ninternet = off\nrelay =\nprotocol = NATIVE\n", nullptr},
      {"no net section", "[gfx]\nmode = lan\n", nullptr},
      {"absent keys stay absent", "[net]\nuid = 0123\n", nullptr},
      {"one crlf line makes the file crlf, bytes that are not utf-8 stay", "[net]\r\nmode = lan\n; caf\xE9\nname = \xFF\n",
       "[net]\r\nmode = auto\r\n; caf\xE9\r\nname = \xFF\r\n"},
      {"a mixed file already reset", "[net]\r\nmode = auto\nname = \xFF\xFE\r\nrelay = \"\"\n", nullptr},
  };
  // Keys and values are matched without regard to case, and the key's spelling and a trailing
  // comment survive. In [net], mode goes to auto unless it is off, internet goes to false, relay
  // and room_code are emptied and protocol goes to native. A value that already means the same,
  // such as Auto, off for internet, or a quoted empty relay, does not count as a change, so the
  // file is not rewritten merely to tidy its spelling or line ends.
  for (const auto& c : cases) {
    const fs::path dir = temp_dir() / "game";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the timestamps are read.
    std::ofstream(dir / "brv.ini", std::ios::binary) << c.before;
    const auto before_time = fs::last_write_time(dir / "brv.ini");
    // Moving the time back an hour makes any rewrite visible: with the current time, a rewrite
    // within the file system's clock step could leave the same stamp.
    fs::last_write_time(dir / "brv.ini", before_time - std::chrono::hours(1));
    // Read back rather than computed, because the file system may round the time it was given.
    const auto old_time = fs::last_write_time(dir / "brv.ini");
    reset_link_play_keys(dir);
    if (c.after) {
      EXPECT_EQ(slurp(dir / "brv.ini"), c.after) << c.name;
    } else {
      EXPECT_EQ(slurp(dir / "brv.ini"), c.before) << c.name;
      EXPECT_EQ(fs::last_write_time(dir / "brv.ini"), old_time) << c.name << ": not touched";
    }
  }
  // A start must not fail for want of a game folder, so a missing one is passed over without an
  // exception.
  EXPECT_NO_THROW(reset_link_play_keys(temp_dir() / "missing"));
}

TEST(LinkPlayReset, AFailedWriteIsSaidAndTheFileStaysWhole) {
  const fs::path dir = temp_dir() / "game-reset-fails";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string before = "[net]\nmode = lan\nrelay = 1.2.3.4:5000\n";
  std::ofstream(dir / "brv.ini", std::ios::binary) << before;
  // The finished temporary file vanishes before it can take the old one's place.
  set_atomic_write_hook([](const fs::path& tmp) { fs::remove(tmp); });
  // Capture starts right before the call and ends right after it, so the text compared is what the
  // reset itself wrote.
  testing::internal::CaptureStderr();
  reset_link_play_keys(dir);
  const std::string said = testing::internal::GetCapturedStderr();
  // The hook is shared by the whole process; left in place it would break the atomic writes of
  // later tests.
  set_atomic_write_hook(nullptr);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open because it depends on the path.
  EXPECT_EQ(said.rfind("Zaza Duze reset: cannot replace ", 0), 0u) << said;
  EXPECT_TRUE(!said.empty() && said.back() == '\n') << said;
  EXPECT_EQ(slurp(dir / "brv.ini"), before);
}

// Declared ahead because the tests from here on use it; the body stands with the headless mode
// tests.
int exit_code_of(std::vector<std::string> args, LauncherParts parts);

TEST(InformationArguments, HelpAndVersionPrintAndEnd) {
  // The version the page shows (About, the update check) is the one printed.
  const std::string version = "brenvia-launcher " + AppHandleOptions{}.version + "\n";
  // Two structures each carry a version; this fails as soon as one is raised without the other.
  EXPECT_EQ(AppHandleOptions{}.version, AppIdentity{}.version);
  const struct {
    std::vector<std::string> args;
    std::optional<int> code;
    const char* text;  // part of what is printed
  } cases[] = {
      {{"l", "--help"}, 0, "Usage: brenvia-launcher"},
      {{"l", "-h"}, 0, "--play [--game FOLDER]"},
      {{"l", "--version"}, 0, version.c_str()},
      {{"l", "--play", "--version"}, 0, version.c_str()},
      {{"l"}, std::nullopt, ""},
      {{"l", "--updated"}, std::nullopt, ""},
      {{"--help"}, std::nullopt, ""},  // the program path is no option
  };
  for (const auto& c : cases) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    const std::optional<int> code = answer_information_arguments(c.args, out);
    // The memory stream sets text and size for good only on a flush or close, so it must be closed
    // before they are read. The buffer then belongs to the caller, hence the free after copying.
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_EQ(code, c.code) << c.args.back();
    EXPECT_NE(printed.find(c.text), std::string::npos) << printed;
    // Searching for an empty string always succeeds, so the check above proves nothing for cases
    // without a code. Here the output must really be empty.
    if (!c.code) {
      EXPECT_EQ(printed, "");
    }
  }
  // Through the entry itself: the process ends before any window.
  LauncherParts parts;
  EXPECT_EQ(exit_code_of({"l", "--version"}, parts), 0);
}

// --help lists every relay option the host takes, each on its own line.
TEST(InformationArguments, HelpListsTheRelayHostOptions) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_EQ(answer_information_arguments({"l", "--help"}, out), std::optional<int>(0));
  std::fclose(out);
  const std::string help(text, size);
  std::free(text);
  std::vector<std::string> flags;
  const std::string usage = kRelayHostUsage;
  // Each option stands in the usage text as "[--name" followed by a space or "]". With "[" at 10
  // and the space after "--port" at 17, the text is taken from 11 with length 17 - 10 - 1 = 6,
  // which is "--port".
  for (std::size_t at = usage.find("[--"); at != std::string::npos; at = usage.find("[--", at + 1)) {
    flags.push_back(usage.substr(at + 1, usage.find_first_of(" ]", at + 1) - at - 1));
  }
  // Without a minimum, a change in the layout of the usage text could leave the list empty and the
  // loop below would pass without checking anything.
  ASSERT_GE(flags.size(), 16u) << usage;
  for (const std::string& flag : flags) {
    // The line break, two spaces and closing space make this match a whole name at the start of a
    // help line, not a mention in running text or a longer option that begins alike.
    EXPECT_NE(help.find("\n  " + flag + " "), std::string::npos) << flag << " is not listed:\n" << help;
  }
  EXPECT_NE(help.find("--port N                the port, 0 to 65535 (47610)"), std::string::npos) << help;
  EXPECT_NE(help.find("ends with 2"), std::string::npos) << help;
  EXPECT_NE(help.find("\"cannot listen on ADDRESS:PORT: REASON\" and ends with 1"), std::string::npos) << help;
}

// One launcher per settings folder: a second one asks the first to come
// forward and is told so; a holder that never answers is named.
TEST(SingleInstance, ASecondLauncherBringsTheFirstForward) {
  const fs::path settings = temp_dir() / "single-instance" / "settings";
  fs::remove_all(settings.parent_path());
  // Three pipes keep the processes in step: asked carries the call to come forward, ready says
  // that the child holds its claim or lock, and done lets the child end. No sleeps are needed.
  int asked[2], ready[2], done[2];
  ASSERT_EQ(pipe(asked), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t first = fork();
  if (first == 0) {
    // Set before the claim, so that a request arriving as soon as the claim stands already finds
    // its handler.
    set_instance_activate([&] { (void)!write(asked[1], "a", 1); });
    const InstanceClaim claim = claim_launcher_instance(settings);
    (void)!write(ready[1], claim.role == InstanceRole::first ? "y" : "n", 1);
    char c;
    (void)!read(done[0], &c, 1);
    // _exit leaves without running exit handlers, so the child neither runs the remaining tests
    // nor flushes output buffers copied from the parent.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(claim_launcher_instance(settings).role, InstanceRole::forwarded);
  // A time limit of 3000 ms turns a missing request into a failed check; a plain read would wait
  // forever.
  pollfd p{asked[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1) << "the first launcher was not asked to come forward";
  ASSERT_EQ(read(asked[0], &c, 1), 1);
  (void)!write(done[1], "x", 1);
  int status = 0;
  waitpid(first, &status, 0);

  // The first one ended without cleaning up: a new start is the first again.
  const pid_t again = fork();
  // The claim is made in a child so that the test process never becomes the holder itself; its
  // lock ends with the child. The role comes back as the exit code, 0 for first.
  if (again == 0) _exit(claim_launcher_instance(settings).role == InstanceRole::first ? 0 : 1);
  waitpid(again, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A holder of the lock that does not listen.
  const pid_t mute = fork();
  if (mute == 0) {
    // Opened without O_CREAT: this relies on the lock file that the earlier claims left in the
    // folder.
    const int fd = ::open((settings / "launcher.lock").c_str(), O_RDWR);
    // The lock is held until the process exits. With the socket path then removed, a second
    // launcher finds the folder taken but nobody to talk to.
    flock(fd, LOCK_EX);
    ::unlink(instance_socket_path(settings).c_str());
    (void)!write(ready[1], "y", 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const InstanceClaim claim = claim_launcher_instance(settings, 300);
  // Neither first nor forwarded: the lock shows that someone is there, yet nothing confirmed the
  // request.
  EXPECT_EQ(claim.role, InstanceRole::unknown);
  EXPECT_NE(claim.detail.find("did not answer"), std::string::npos) << claim.detail;
  (void)!write(done[1], "x", 1);
  waitpid(mute, &status, 0);
}

// A settings folder that cannot be written is said to be that, not taken
// for a launcher that is already running.
TEST(SingleInstance, AnUnwritableSettingsFolderIsNamedSo) {
  const fs::path base = temp_dir() / "unwritable-settings";
  fs::remove_all(base);
  fs::create_directories(base);
  // A plain file in place of the parent folder makes creating the settings folder fail for every
  // user, root included; permission bits would not stop root.
  std::ofstream(base / "a file") << "not a folder";
  const InstanceClaim claim = claim_launcher_instance(base / "a file" / "com.korvane.launcher", 300);
  EXPECT_EQ(claim.role, InstanceRole::unwritable) << claim.detail;

  LauncherParts parts = default_launcher_parts();
  // The entry finds its settings folder under XDG_CONFIG_HOME, so pointing that at the plain file
  // brings the same failure about through a full start, which must end with 1.
  const std::string config = (base / "a file").string();
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(exit_code_of({"l"}, parts), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

// The start sets a damaged launcher.json aside before anything could write
// the defaults over it (here the window cannot open: no display).
TEST(SingleInstance, TheStartKeepsADamagedSettingsFileAside) {
  const fs::path config = temp_dir() / "damaged-settings";
  fs::remove_all(config);
  const fs::path settings = config / "com.korvane.launcher";
  fs::create_directories(settings);
  // The JSON breaks off inside a string, as after an interrupted write, so it cannot be parsed.
  std::ofstream(settings / "launcher.json") << "{\"dump_dir\": \"/Users/me/du";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const char* display = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv may not outlive the unsetenv; afterwards
  // the pointer serves only to tell whether the variable was set.
  const std::string saved_display = display ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  (void)exit_code_of({"l"}, default_launcher_parts());
  ::unsetenv("XDG_CONFIG_HOME");
  if (display) ::setenv("DISPLAY", saved_display.c_str(), 1);
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(settings)) {
    // The end of the copy's name varies, so only its fixed beginning is matched.
    if (e.path().filename().string().rfind("launcher.json.damaged-", 0) == 0) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0]);
  // The copy must hold the broken text byte for byte, as it is the only thing left to recover
  // settings from. The original name must be free afterwards, with no defaults written there.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"dump_dir\": \"/Users/me/du");
  EXPECT_FALSE(fs::exists(settings / "launcher.json"));
}

// The window application receives the seven managed states, in this order.
TEST(ManagedStates, TheEntryRegistersTheSevenInTheirOrder) {
  shell::StateRegistry states;
  default_launcher_parts().register_states(states);
  // type_index wraps type_info, which cannot be copied, so that the types can sit in a vector and
  // be compared in order.
  const std::vector<std::type_index> order = {typeid(PlayState),  typeid(SetupState),  typeid(StorageState),
                                              typeid(RelayState), typeid(RelayLease),  typeid(UpdateState),
                                              typeid(ReleaseStore)};
  EXPECT_EQ(states.order(), order);
  EXPECT_NE(states.state<PlayState>(), nullptr);
  EXPECT_NE(states.state<SetupState>(), nullptr);
  EXPECT_NE(states.state<StorageState>(), nullptr);
  EXPECT_NE(states.state<RelayState>(), nullptr);
  EXPECT_NE(states.state<RelayLease>(), nullptr);
  EXPECT_NE(states.state<UpdateState>(), nullptr);
  EXPECT_NE(states.state<ReleaseStore>(), nullptr);
}

TEST(EvalFile, RunsValidTextOnceAndLeavesInvalidTextInPlace) {
  const fs::path file = temp_dir() / "eval.js";
  std::vector<std::string> ran;
  const auto run = [&](std::string s) { ran.push_back(std::move(s)); };

  EXPECT_FALSE(eval_file_step(file, run)) << "no file";
  std::ofstream(file) << "document.title = 'x'";
  // True means a script was taken and run. The file is removed along with it, so the next step
  // finds nothing and returns false.
  EXPECT_TRUE(eval_file_step(file, run));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(eval_file_step(file, run));
  ASSERT_EQ(ran, std::vector<std::string>{"document.title = 'x'"});

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is
  // invalid. It is neither run nor deleted, and a second step gives the same answer.
  std::ofstream(file, std::ios::binary) << "bad \xc3\x28 text";
  EXPECT_FALSE(eval_file_step(file, run));
  EXPECT_FALSE(eval_file_step(file, run));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(ran.size(), 1u);
}

// A test replaces the file while the watcher may be reading an older one:
// the newest script written always runs, and none runs twice or out of order.
TEST(EvalFile, TheNewestScriptWrittenAlwaysRuns) {
  const fs::path file = temp_dir() / "eval_race.js";
  // The clash depends on timing, so many rounds are needed to meet it. Only this thread runs the
  // steps and touches ran; the writer shares nothing but the file and the atomic flag.
  for (int round = 0; round < 1000; ++round) {
    std::vector<int> ran;
    const auto run = [&](std::string s) { ran.push_back(std::stoi(s)); };
    std::atomic<bool> written{false};
    std::thread writer([&] {
      for (int i = 1; i <= 5; ++i) {
        // Written under another name, closed at the end of the statement, then renamed over the
        // target: the reader sees a whole script or none, never half of one.
        std::ofstream(file.string() + ".tmp") << i;
        fs::rename(file.string() + ".tmp", file);
      }
      written = true;
    });
    while (!written.load()) eval_file_step(file, run);
    writer.join();
    // The loop can stop between the last rename and the next step, leaving script 5 on disk. This
    // step, taken once the writer is done, picks it up.
    eval_file_step(file, run);
    ASSERT_FALSE(ran.empty()) << "round " << round;
    ASSERT_EQ(ran.back(), 5) << "round " << round << ": the last script written was lost";
    // Looks for a neighbour pair in which the first is not smaller than the second. 1, 3, 5
    // passes, since older scripts may be skipped; 3, 3 is a script run twice and 3, 2 is one out
    // of order.
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end(), std::greater_equal<int>()), ran.end()) << "round " << round;
    EXPECT_FALSE(fs::exists(file));
  }
}

// The headless modes end the process with their mode's code.
int exit_code_of(std::vector<std::string> args, LauncherParts parts) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // The pointers refer into args, which lives until the child exits, so no copies are needed.
    for (auto& a : args) argv.push_back(a.data());
    launcher_main(int(argv.size()), argv.data(), std::move(parts));
    _exit(77);  // the window mode returned
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HeadlessModes, EndTheProcessWithTheirCode) {
  LauncherParts parts;
  // The host gets the whole argument list, program name and --play included: three entries here
  // give 2, and a trimmed list would give 9.
  parts.relay_host_main = [](const std::vector<std::string>& args) { return args.size() == 3 ? 2 : 9; };
  // Each outcome has its own code: 5 for the expected folder, 7 for another one, 6 for none. The
  // exit code thus shows what the mode was handed.
  parts.headless_play = [](const std::optional<fs::path>& game, const fs::path&) { return game == fs::path("here") ? 5 : game ? 7 : 6; };
  EXPECT_EQ(exit_code_of({"l", "--play", "--host"}, parts), 2);
  EXPECT_EQ(exit_code_of({"l", "--play", "--game", "here"}, parts), 5);
  EXPECT_EQ(exit_code_of({"l", "--play"}, parts), 6);
}

// An argument no mode takes ends the start with 2 before any window opens
// (one would end otherwise: here there is no display).
TEST(HeadlessModes, AnUnknownArgumentIsRefused) {
  LauncherParts parts;
  // Returns 5, so an exit code of 2 shows that the refusal came before the mode was entered.
  parts.headless_play = [](const std::optional<fs::path>&, const fs::path&) { return 5; };
  EXPECT_EQ(exit_code_of({"l", "--fullscreen"}, parts), 2);
  EXPECT_EQ(exit_code_of({"l", "--play", "--verbose"}, parts), 2);
  EXPECT_EQ(exit_code_of({"l", "--play", "--updated"}, parts), 5);
}

TEST(HeadlessModes, UntilBuiltTheyRefuseClearly) {
  const LauncherParts parts = default_launcher_parts();
  // The relay host mode is built: here it only checks its arguments.
  EXPECT_EQ(exit_code_of({"l", "--host", "--port", "70000"}, parts), 2);
  // With the default parts a headless play ends with 1 rather than falling back to a window, which
  // would have shown as 77 on return.
  EXPECT_EQ(exit_code_of({"l", "--play"}, parts), 1);
}

TEST(TestReport, WritesBesideTheEvalFileOrRefusesOutsideATest) {
  const LauncherParts parts = default_launcher_parts();
  // Sends one command and hands back two separate things: the return value says whether the name
  // was recognised, while ok and value carry the reply. A refused call therefore still returns
  // true. The reply must arrive before the call returns, as the checks read it at once.
  const auto call = [&](shell::Json args, bool& ok, shell::Json& value) {
    shell::Call c{"test_report", std::move(args), nullptr, "main",
                  shell::Reply([&](bool o, shell::Json v) { ok = o, value = std::move(v); })};
    return parts.commands(c);
  };
  bool ok = false;
  shell::Json value;
  unsetenv("BRV_LAUNCHER_EVAL_FILE");
  ASSERT_TRUE(call({{"text", "x"}}, ok, value));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "not a test run");

  const fs::path eval = temp_dir() / "eval.js";
  setenv("BRV_LAUNCHER_EVAL_FILE", eval.c_str(), 1);
  // The longer old text shows whether the file is cut to length: writing "done" over it without
  // truncating would leave "donelder, longer result".
  std::ofstream(eval.string() + ".out") << "an older, longer result";
  ASSERT_TRUE(call({{"text", "done"}}, ok, value));
  EXPECT_TRUE(ok);
  EXPECT_EQ(slurp(eval.string() + ".out"), "done");

  // The name is known but the key is missing, so the call counts as handled and the error comes
  // through the reply.
  ASSERT_TRUE(call(shell::Json::object(), ok, value));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "invalid args `text` for command `test_report`: command test_report missing required key text");
  // The variable is what marks a test run, so it is cleared lest later tests in this process
  // inherit it.
  unsetenv("BRV_LAUNCHER_EVAL_FILE");

  shell::Call other{"Play", shell::Json::object(), nullptr, "main", shell::Reply()};
  EXPECT_FALSE(parts.commands(other)) << "other names are left to the shell";
}

}  // namespace
}  // namespace launcher
