// The entry's pure parts: the command line, the single-instance lock,
// the press script, the prepare lines and their pacing, host detection and
// the run summary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hooks.h"
#include "core/hostdetect.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/replace.h"
#include "entry/boot.h"
#include "entry/entry.h"
#include "entry/prepare.h"
#include "entry/summary.h"
#include "nvn/backend.h"
#include "win/host.h"

namespace {

// Whatever an earlier run left under this name is deleted first, so two tests in this file must
// not use the same name at the same time. An empty TMPDIR counts as unset and gives /tmp.
std::string scratch(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t && *t ? t : "/tmp") + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A file that does not exist gives an empty string and no error. The keyboard test below relies on
// that while it waits for a file that another process has yet to create.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds an argument list as main gets it, with the program's name in front. The words are taken
// by value because argv wants pointers to writable characters. exefs is preset before parsing, so
// a test can tell a default from a value given with --exefs. The parser is handed the count, and
// the list has no closing null pointer.
zolt::detail::EntryArgs parse(std::vector<std::string> words, bool* ok = nullptr) {
  std::vector<char*> argv{const_cast<char*>("brv")};
  for (std::string& w : words) argv.push_back(w.data());
  zolt::detail::EntryArgs args;
  args.exefs = "exefs";
  const bool parsed = zolt::detail::parse_command_line(static_cast<int>(argv.size()), argv.data(), args);
  if (ok) *ok = parsed;
  return args;
}

TEST(EntryCommandLine, ReadsEveryOptionAndCollectsBootSettingsInOrder) {
  bool ok = false;
  const auto a = parse({"--game", "g", "--exefs", "pkg.nup", "--ini", "x.ini", "--log", "l.log", "--max-seconds", "5",
                        "--link", "host", "--prepare-shaders", "--if-needed", "--threads", "3", "--programs", "p.txt",
                        "--no-nvn", "--headless", "--window"},
                       &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.game, "g");
  EXPECT_EQ(a.exefs, "pkg.nup");
  EXPECT_TRUE(a.exefs_explicit);
  EXPECT_EQ(a.ini, "x.ini");
  EXPECT_EQ(a.log, "l.log");
  EXPECT_TRUE(a.prepare_shaders && a.if_needed && !a.prepare_pipelines);
  EXPECT_EQ(a.threads, 3);
  EXPECT_EQ(a.programs, "p.txt");
  using Pair = std::pair<std::string, std::string>;
  // Options that stand for a [boot] setting are collected as key and value pairs and not applied
  // at once. --no-nvn turns into nvn = 0, and both --headless and --window become gfx. The second
  // gfx is appended and does not replace the first, so the order of the list carries meaning.
  const std::vector<Pair> boot = {{"max_seconds", "5"}, {"link", "host"}, {"nvn", "0"}, {"gfx", "headless"},
                                  {"gfx", "window"}};
  EXPECT_EQ(a.boot, boot);  // applied in order, so "window" wins
}

TEST(EntryCommandLine, RefusesUnknownArgumentsAndNamesOptionsWhoseValueIsMissingOrBad) {
  // Among the numbers are those that a lenient conversion would take: strtol skips the space in "
  // 5" and stops quietly at the x in "3x". 18446744073709552 fits into 64 bits, but times 1000 it
  // is 384 more than 2^64 and would wrap to a tiny value, so the range has to be checked before
  // any such step. The longer number does not fit at all.
  const struct {
    std::vector<std::string> words;
    // Each row fills either this or error and leaves the other empty. The loop compares both, so a
    // missing value must not be reported as an unknown argument as well.
    const char* unknown;
    // The bare message. What the user sees, as the game test expects it, has "brv: " in front and
    // "(see brv --help)" behind, and neither is added by the parser.
    const char* error;
  } cases[] = {
      {{"--bogus"}, "--bogus", ""},
      {{"-version"}, "-version", ""},
      {{"--game"}, "", "--game needs a folder"},
      {{"--no-nvn", "--threads"}, "", "--threads needs a count"},
      {{"--exefs", "e", "--log"}, "", "--log needs a log file"},
      {{"--max-seconds"}, "", "--max-seconds needs a number of seconds"},
      {{"--threads", "abc"}, "", "--threads wants a whole number from 0 to 4096, not 'abc'"},
      {{"--threads", "4097"}, "", "--threads wants a whole number from 0 to 4096, not '4097'"},
      {{"--threads", "-1"}, "", "--threads wants a whole number from 0 to 4096, not '-1'"},
      {{"--threads", "3x"}, "", "--threads wants a whole number from 0 to 4096, not '3x'"},
      {{"--threads", ""}, "", "--threads wants a whole number from 0 to 4096, not ''"},
      {{"--max-seconds", "-5"}, "", "--max-seconds wants whole seconds from 0 to 315360000, not '-5'"},
      {{"--max-seconds", "18446744073709552"}, "",
       "--max-seconds wants whole seconds from 0 to 315360000, not '18446744073709552'"},
      {{"--max-seconds", "99999999999999999999999"}, "",
       "--max-seconds wants whole seconds from 0 to 315360000, not '99999999999999999999999'"},
      {{"--max-seconds", " 5"}, "", "--max-seconds wants whole seconds from 0 to 315360000, not ' 5'"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    const auto a = parse(c.words, &ok);
    EXPECT_FALSE(ok) << c.words[0];
    EXPECT_EQ(a.unknown, c.unknown) << c.words[0];
    EXPECT_EQ(a.error, c.error) << c.words[0];
  }
  // The limits themselves are taken.
  bool ok = false;
  const auto edge = parse({"--threads", "4096", "--max-seconds", "315360000"}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(edge.threads, 4096);
  EXPECT_EQ(edge.boot, (std::vector<std::pair<std::string, std::string>>{{"max_seconds", "315360000"}}));
}

// A path with a slash in it decides by itself, even when the executable lies elsewhere, as it does
// when brv is started through a link. A bare name or none at all says nothing about a folder, so
// the executable's folder is used, and "." if that is unknown too. For "/brv" the answer must be
// "/" and not an empty string.
TEST(EntryGameFolder, TheFolderOfThePathTheProgramWasStartedBy) {
  const struct Case {
    const char* started_as;
    const char* executable;
    const char* folder;
  } cases[] = {
      {"/games/brenvia/brv", "/build/runtime/tests/game/brv", "/games/brenvia"},
      {"./brv", "/build/brv", "."},
      {"brv", "/build/game/brv", "/build/game"},  // found on PATH: the executable's own
      {nullptr, "/build/game/brv", "/build/game"},
      {"/brv", "/x/brv", "/"},
      {"brv", "", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zolt::detail::started_folder(c.started_as, c.executable), c.folder) << (c.started_as ? c.started_as : "(none)");
  }
}

// --bogus alone makes the parse fail, as the test above shows. That it succeeds here means nothing
// after --help was looked at, so help is there even for a command line with mistakes further on.
TEST(EntryCommandLine, HelpStopsParsingAtOnce) {
  bool ok = false;
  const auto a = parse({"--help", "--bogus"}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(a.help);
}

TEST(EntrySettings, ValuesOutsideTheirSetAreNamedWithWhatIsUsed) {
  EXPECT_EQ(zolt::detail::choice_warning("boot", "gfx", "window", {"window", "headless", "none"}, "headless"), "");
  EXPECT_EQ(zolt::detail::choice_warning("boot", "gfx", "banana", {"window", "headless", "none"}, "headless"),
            "[boot] gfx = 'banana' is not one of window, headless, none: using headless");
  // An empty path means there is no log file to point to, so the sentence sends the reader to the
  // lines already printed.
  EXPECT_EQ(zolt::detail::reason_is_in(""), "The reason is in the lines above.");
  EXPECT_EQ(zolt::detail::reason_is_in("/g/brv.log"), "The reason is in /g/brv.log.");
}

TEST(EntryCommandLine, VersionStopsParsingAtOnce) {
  bool ok = false;
  const auto a = parse({"--version", "--bogus"}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(a.version);
}

TEST(EntryInstanceLock, OneHolderPerNameAndEndedHoldersLeaveNoFiles) {
  const std::string locks = scratch("LockFolder") + "/";
  using zolt::detail::InstanceLock;
  std::string error;
  // A child holds the lock until told to end.
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The lock is tried in a child because it has to belong to another process. The answer goes
    // back through the ready pipe, and the child then blocks on the go pipe, so the parent decides
    // how long the lock is held.
    const InstanceLock got = zolt::detail::take_instance_lock(locks, "Local\\held", nullptr);
    char c = got == InstanceLock::taken ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    // _exit and not return or exit: the child is a copy of the whole test program and must not run
    // its remaining tests, its exit handlers or a second flush of its buffered output.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the parent's own attempt below needs no sleep
  // and cannot come too early.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(zolt::detail::take_instance_lock(locks, "Local\\held", &error), InstanceLock::already_running);
  // An ended run's file with a name of its own.
  const pid_t ended = fork();
  // This child ends while it holds the lock. The lock goes with the process but its file stays
  // behind, which is the leftover the sweep is there for. The backslash of the name becomes an
  // underscore in the file's name.
  if (ended == 0) _exit(zolt::detail::take_instance_lock(locks, "Local\\ended", nullptr) == InstanceLock::taken ? 0 : 1);
  int status = 0;
  waitpid(ended, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(locks + "Local_ended.lock"));

  zolt::detail::sweep_instance_locks(locks);
  EXPECT_FALSE(std::filesystem::exists(locks + "Local_ended.lock")) << "nobody holds it";
  EXPECT_TRUE(std::filesystem::exists(locks + "Local_held.lock")) << "a running copy holds it";
  // Asked again after the sweep. Had the held file been deleted, this call would make a new file
  // of the same name, lock it without trouble and report taken while the child still runs.
  EXPECT_EQ(zolt::detail::take_instance_lock(locks, "Local\\held", &error), InstanceLock::already_running);

  (void)!write(go[1], "x", 1);
  // The child must be gone before the second sweep; until it has ended it still holds its lock and
  // its file would be kept.
  waitpid(child, &status, 0);
  zolt::detail::sweep_instance_locks(locks);
  EXPECT_TRUE(std::filesystem::is_empty(locks));

  // A lock folder that cannot hold files says why.
  EXPECT_EQ(zolt::detail::take_instance_lock(locks + "missing/", "Local\\x", &error), InstanceLock::unavailable);
  // The error has to contain the path that was tried, so that a user can see which folder is at
  // fault.
  EXPECT_NE(error.find("missing/Local_x.lock"), std::string::npos) << error;
}

// Another copy's sweep holds an ended run's file for a moment before it
// deletes it; a start in that moment is not a second copy.
TEST(EntryInstanceLock, ASweepElsewhereNeverRefusesAStart) {
  const std::string locks = scratch("SweptLocks") + "/";
  using zolt::detail::InstanceLock;
  // Sweeps without a pause in a process of its own, to hit as often as possible the short moment
  // in which a leftover file is held by the sweep. The 20 second end keeps it from running on if
  // the parent dies.
  const pid_t sweeper = fork();
  if (sweeper == 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) zolt::detail::sweep_instance_locks(locks);
    _exit(0);
  }
  int refused = 0, unavailable = 0;
  // Bounded in time too: a fork under an emulator costs tens of milliseconds.
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int start = 0; start < 500 && std::chrono::steady_clock::now() < stop; ++start) {
    // Each start is a new process that takes the lock and ends at once. Its file is left over for
    // the sweeper, so every round sets up the collision for the next.
    const pid_t run = fork();
    if (run == 0) {
      const InstanceLock got = zolt::detail::take_instance_lock(locks, "Local\\game", nullptr);
      // The result travels as the exit code: 0 for taken, 1 for already running, 2 for
      // unavailable. The parent counts a child that did not exit normally with the 2s, so a crash
      // cannot pass for a success.
      _exit(got == InstanceLock::taken ? 0 : got == InstanceLock::already_running ? 1 : 2);
    }
    int status = 0;
    waitpid(run, &status, 0);
    refused += WIFEXITED(status) && WEXITSTATUS(status) == 1;
    unavailable += !WIFEXITED(status) || WEXITSTATUS(status) == 2;
  }
  // The sweeper would go on for the rest of its 20 seconds, so it is killed, and then waited for
  // so that it does not remain as a zombie.
  kill(sweeper, SIGKILL);
  waitpid(sweeper, nullptr, 0);
  EXPECT_EQ(refused, 0) << "starts refused as already running while nothing ran";
  EXPECT_EQ(unavailable, 0);
}

TEST(EntryInstanceLock, TheLockFolderIsFixedPerUserWhateverTheEnvironmentSays) {
  const std::string first = zolt::detail::instance_lock_folder();
  ASSERT_EQ(first, "/tmp/brv-" + std::to_string(getuid()) + "/");
  const char* tmp = std::getenv("TMPDIR");
  const std::string saved = tmp ? tmp : "";
  setenv("XDG_RUNTIME_DIR", scratch("OtherRuntime").c_str(), 1);
  // scratch() reads TMPDIR itself, but its result is computed before setenv changes the variable,
  // so both new folders lie under the old one. TMPDIR is put back afterwards because later tests
  // in this process call scratch() too.
  setenv("TMPDIR", scratch("OtherTmp").c_str(), 1);
  EXPECT_EQ(zolt::detail::instance_lock_folder(), first);
  if (tmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  struct stat st;
  // lstat looks at the entry itself. Were the folder's name a symbolic link, stat would report the
  // mode of its target and could show 0700 all the same. The call also proves that asking for the
  // folder has created it.
  ASSERT_EQ(lstat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EntryRomfs, IncompleteMessageNamesBothLayersAndTheSizes) {
  const std::string text =
      zolt::detail::romfs_incomplete_text("Brenvia", "u/romfs", "base/romfs", 12, 1500000000ull, "2.0.1", 36, 7246052773ull);
  // rfind with position 0 can match only at the start, so this is a test of how the text begins.
  // The sizes are in units of 10^9 bytes: 1500000000 gives 1.50, where units of 2^30 would give
  // 1.40, and 7246052773 rounds to 7.25.
  EXPECT_EQ(text.rfind("Your game data is incomplete, so Brenvia cannot start: the RomFS in u/romfs over base/romfs "
                       "has 12 files (1.50 GB), version 2.0.1 has 36 (7.25 GB).\n\n",
                       0),
            0u)
      << text;
  // An empty second layer drops the "over" part altogether and does not leave a gap in the
  // sentence.
  const std::string one = zolt::detail::romfs_incomplete_text("B", "romfs", "", 1, 0, "1", 2, 1);
  EXPECT_NE(one.find("the RomFS in romfs has 1 files (0.00 GB)"), std::string::npos) << one;
  // However long the folder's path, the text keeps its advice to the end.
  const std::string deep = "romfs/" + std::string(2500, 'd');
  const std::string long_text = zolt::detail::romfs_incomplete_text("B", deep, "", 1, 0, "1", 2, 1);
  EXPECT_NE(long_text.find(deep + " has 1 files"), std::string::npos);
  EXPECT_TRUE(long_text.ends_with("with the update merged into the base game.")) << long_text.size();
}

TEST(BootPresses, ScriptEntriesParseWithTheirTimesHoldsAndSkips) {
  // Nine entries, of which six survive. Q is no button, the small a is not A, and X has neither a
  // time nor a count. An entry without a hold gets 300 ms, while one whose hold is given but
  // unusable, such as abc, gets 0.
  zolt::parse_presses("A@2.5,B#120:50,Q@2,a@1,X,ZL@1:0,PLUS#3.7:20,DOWN@0.25:abc,UP@1:-5");
  const auto list = zolt::scripted_presses();
  struct Want {
    uint64_t buttons;
    // Seconds, or a number of presents when by_presents is set. PLUS#3.7 keeps its fraction, so a
    // count is not rounded while it is parsed.
    double at;
    uint32_t hold;
    bool by_presents;
  };
  const Want want[] = {
      {1, 2.5, 300, false}, {2, 120, 50, true}, {256, 1, 0, false}, {1024, 3.7, 20, true}, {32768, 0.25, 0, false},
      {8192, 1, 0, false},  // a negative hold is no hold, not 49 days
  };
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].buttons, want[i].buttons) << i;
    EXPECT_DOUBLE_EQ(list[i].at, want[i].at) << i;
    EXPECT_EQ(list[i].hold_ms, want[i].hold) << i;
    EXPECT_EQ(list[i].by_presents, want[i].by_presents) << i;
  }
  EXPECT_EQ(zolt::press_button_mask("RIGHT"), 16384u);
  // Names are matched with their case, and 0 means no such button. This is the same rule that
  // drops the a@1 entry above.
  EXPECT_EQ(zolt::press_button_mask("right"), 0u);
}

TEST(BootPresses, ManualSourceReportsAPresentControllerAndItsButtons) {
  zolt::hid::ManualInputSource source;
  source.press(zolt::hid::kButtonA | zolt::hid::kButtonX);
  // Two buttons go down in one call and one is released, so the other must still be down. A
  // release that cleared the whole mask would fail here.
  source.release(zolt::hid::kButtonA);
  zolt::hid::InputSnapshot snap;
  source.poll(snap);
  EXPECT_TRUE(snap.pads[0].connected);
  EXPECT_EQ(snap.pads[0].kind, 1);
  EXPECT_EQ(snap.pads[0].buttons, zolt::hid::kButtonX);
}

// A clock the test moves by hand.
uint64_t g_fake_ns = 0;
uint64_t fake_now() { return g_fake_ns; }

// Runs the calls against a printer that writes into memory and returns the text. The fake clock is
// set to the same start each time, so a case does not depend on how far the previous one moved it.
std::string printed(const std::function<void(zolt::detail::ProgressPrinter&)>& calls) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  g_fake_ns = 1000;
  {
    // The printer lives in a block of its own, so it is gone before its stream is closed. The
    // close has to come before buf and size are read, since open_memstream promises their final
    // values only after a flush or close, and the buffer is then the caller's to free.
    zolt::detail::ProgressPrinter p(out, fake_now);
    calls(p);
  }
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

TEST(PrepareProgress, PrintsAtMostEveryQuarterSecondAndAlwaysTheLastItem) {
  EXPECT_EQ(printed([](auto& p) {
              // The first call prints nothing, and neither does the one 100 ms later, as a quarter
              // of a second has not passed since the start. 100 of 100 is the last item and is
              // printed without regard to the time.
              p(1, 100);
              g_fake_ns += 100000000;
              p(2, 100);
              p(100, 100);
            }),
            "prepare: 100 100\n");
  EXPECT_EQ(printed([](auto& p) {
              // The six calls come at 100 to 600 ms. The one at 300 ms is the first past 250 ms
              // and prints; those at 400 and 500 are too close to it, and the one at 600 prints
              // again. That makes two lines.
              for (int i = 0; i < 6; ++i) {
                g_fake_ns += 100000000;  // 100 ms apart
                p(5, 100);
              }
            }),
            "prepare: 5 100\nprepare: 5 100\n");
  // With nothing to do, 0 of 0 already counts as the last item, so one line is still printed. The
  // call returns true, which the last item must not change.
  EXPECT_EQ(printed([](auto& p) { EXPECT_TRUE(p(0, 0)); }), "prepare: 0 0\n");
}

TEST(PrepareLines, DoneLinesCarryTheCountersAndTheCancelledMark) {
  zolt::nvn::PipelinePrepareResult p;
  p.pipelines = 10, p.built = 4, p.missing = 1, p.failed = 0, p.slow = 2, p.added = 3, p.seconds = 1.5;
  p.cancelled = true;
  EXPECT_EQ(zolt::detail::pipeline_done_line(p),
            "prepare: done pipelines=10 built=4 missing=1 failed=0 slow=2 added=3 seconds=1.5 cancelled");
  zolt::nvn::ShaderPrepareResult s;
  // failed and cancelled are not set here, so the line also shows that they start as 0 and false.
  // The 0.04 seconds come out as 0.0 because there is one decimal place.
  s.programs = 7, s.prepared = 6, s.missing = 1, s.parts = 12, s.fast = 5, s.seconds = 0.04;
  EXPECT_EQ(zolt::detail::shader_done_line(s),
            "prepare: done programs=7 prepared=6 missing=1 failed=0 parts=12 fast=5 seconds=0.0");
}

TEST(PrepareLines, WithoutAGraphicsDeviceOneErrorLineAndExitCodeOne) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  setenv("VK_DRIVER_FILES", "/nonexistent/no_icd.json", 1);  // a loader that finds no driver
  EXPECT_EQ(zolt::detail::prepare_pipelines_to(out, false, 0), 1);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, size), "prepare: error graphics device: vkCreateInstance failed (-9)\n");
  std::free(buf);
  zolt::nvn::PipelinePrepareResult r;
  // A stale value from an earlier use. The failed call must reset the counters as well as set the
  // error, or a caller printing the result would report 9 pipelines that were not built.
  r.built = 9;
  EXPECT_FALSE(zolt::nvn::prepare_pipelines({}, &r));
  EXPECT_EQ(r.error, "the graphics back end is not running");
  EXPECT_EQ(r.built, 0u);
}

TEST(HostDetect, HandheldRulesInOrder) {
  // The setting comes first, trimmed and without regard to case, so off wins even with SteamDeck=1
  // and a known board. After it comes the variable, then the board's name and family. Board names
  // match from their beginning: "rog ally rc71l" is known and "the rog ally" is not. An unknown
  // word such as maybe behaves like auto.
  const struct {
    const char *setting, *deck, *name, *family;
    bool yes;
    const char* reason;
  } cases[] = {
      {"  YES ", "", "", "", true, "[host] handheld = on"},
      {"off", "1", "jupiter", "", false, "[host] handheld = off"},
      {"auto", "1", "", "", true, "Steam's SteamDeck=1"},
      {"", "", "galileo", "", true, "board galileo / "},
      {"", "", "x", "legion go s 8aph", true, "board x / legion go s 8aph"},
      {"", "", "rog ally rc71l", "", true, "board rog ally rc71l / "},
      {"", "", "the rog ally", "", false, "not a known handheld (board 'the rog ally' / '')"},
      {"maybe", "", "", "", false, "not a known handheld (board '' / '')"},
  };
  for (const auto& c : cases) {
    const auto a = zolt::detail::decide_handheld(c.setting, c.deck, c.name, c.family);
    EXPECT_EQ(a.yes, c.yes) << c.reason;
    EXPECT_EQ(a.reason, c.reason);
  }
}

// With auto, a host that is not Wine gets no for an answer even when every other sign points to a
// Steam Deck, and the reason names the risk. Under Wine the signs are tried in the order deck,
// gamepad UI, SteamOS, and the first that holds supplies the reason.
TEST(HostDetect, SteamKeyboardIsNeverWantedAutomaticallyOutsideWine) {
  const struct {
    const char* setting;
    bool wine, deck;
    const char *ui, *os;
    bool yes;
    const char* reason;
  } cases[] = {
      {"on", false, false, "", "", true, "[applet] steam_keyboard = on"},
      {"FALSE", true, true, "", "", false, "[applet] steam_keyboard = off"},
      {"auto", false, true, "1", "1", false, "Windows (a steam:// URL would start Steam if it is not running)"},
      {"auto", true, true, "", "", true, "a Steam Deck"},
      {"auto", true, false, "1", "", true, "Steam's gamepad UI (SteamGamepadUI=1)"},
      {"auto", true, false, "", "1", true, "SteamOS (SteamOS=1)"},
      {"auto", true, false, "", "", false, "not a handheld, SteamOS or Steam's gamepad UI"},
  };
  for (const auto& c : cases) {
    const auto a = zolt::detail::decide_steam_keyboard(c.setting, c.wine, c.deck, c.ui, c.os);
    EXPECT_EQ(a.yes, c.yes) << c.reason;
    EXPECT_EQ(a.reason, c.reason);
  }
  // These two take no arguments and judge the process the test runs in, which is a native one, so
  // both must say no.
  EXPECT_FALSE(zolt::host_is_wine());
  EXPECT_FALSE(zolt::host_steam_keyboard_wanted());
}

TEST(HostDetect, BoardFieldsComeFromTheNativeFolderNeverFromWindowsPathsInTheGameFolder) {
  const std::string dir = scratch("hostdmi");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // What a Windows path would become here: relative files in the game folder.
  for (const std::string p : {"Z:/sys/class/dmi/id/product_name", "Z:\\sys\\class\\dmi\\id\\product_name"}) {
    // The path with backslashes has no separator here. Its parent is empty and the whole string
    // becomes one file name in the current folder, which is why "." stands in for the parent.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path().empty()
                                            ? std::filesystem::path(".")
                                            : std::filesystem::path(p).parent_path());
    std::ofstream(p) << "jupiter\n";
  }
  zolt::detail::set_dmi_root(dir + "/none/");
  // The decoy files hold jupiter. A reader that followed one of the Windows paths relative to the
  // current folder would return that word, so the empty string shows that neither was opened.
  EXPECT_EQ(zolt::detail::smbios("product_name"), "");

  std::filesystem::create_directories(dir + "/dmi");
  std::ofstream(dir + "/dmi/product_name") << "  ROG Ally RC71L  \nsecond line\n";
  zolt::detail::set_dmi_root(dir + "/dmi/");
  // Only the first line is used, with the spaces around it removed and in small letters, which is
  // the form the handheld rules compare with.
  EXPECT_EQ(zolt::detail::smbios("product_name"), "rog ally rc71l");

  setenv("BRV_ENV_LOWER", "  On ", 1);
  EXPECT_EQ(zolt::detail::env_lower("BRV_ENV_LOWER"), "on");
  setenv("BRV_ENV_LOWER", std::string(64, 'x').c_str(), 1);
  // A value of 64 characters is dropped as a whole. It is not cut short, as a shortened value
  // could look like one that was never set.
  EXPECT_EQ(zolt::detail::env_lower("BRV_ENV_LOWER"), "");
}

TEST(HostDetect, KeyboardUrlsGoToTheShellInOrderAndNoSteamExeInTheGameFolderRuns) {
  const std::string dir = scratch("hoststeam");
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const std::string marker = dir + "/steam-ran";
  // Decoys under the names a Windows path would have as a relative path here. Each is an
  // executable script that creates the marker file, so starting any of them leaves a trace for the
  // last check.
  for (const std::string p : {"C:/Program Files (x86)/Steam/steam.exe", "C:/windows/system32/steam.exe",
                              "C:/windows/system32/winebrowser.exe"}) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "#!/bin/sh\ntouch " << marker << "\n";
    chmod(p.c_str(), 0755);
  }
  const std::string opener = dir + "/opener.sh";
  const std::string seen = dir + "/urls.txt";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> " << seen << "\n";
  chmod(opener.c_str(), 0755);
  zwin::set_shell_open_program(opener.c_str());
  zolt::LogOptions log;
  const std::string log_path = dir + "/host.log";
  // The options hold a bare pointer, so the path is kept in a named string that lives to the end
  // of the test.
  log.path = log_path.c_str();
  log.echo_stderr = 0;
  zolt::log_init(log);

  // The negative position and height must reach the URL as 0: -5 and -1 here become XPosition=0
  // and Height=0 in the expected text below.
  zolt::host_steam_keyboard_open(-5, 10, 1280, -1);
  zolt::host_steam_keyboard_close();
  zolt::host_steam_keyboard_open(1, 2, 3, 4);
  const std::string want =
      "steam://open/keyboard?XPosition=0&YPosition=10&Width=1280&Height=0&Mode=0\n"
      "steam://close/keyboard\n"
      "steam://open/keyboard?XPosition=1&YPosition=2&Width=3&Height=4&Mode=0\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Compares sizes, since the lines may arrive in any order. The same ten second deadline also
  // bounds the wait for the log further down, so the two waits share it.
  while (slurp(seen).size() < want.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The openers run on their own, so only the worker's log shows the order.
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted_lines(slurp(seen)), sorted_lines(want));
  // Rebuilds from the log the list of URLs in the order in which they were handed over, in the
  // same form as want. "Steam keyboard: " is 16 characters long, so the URL starts at at + 16 and
  // runs up to the " (ShellExecute)" behind it. The flush comes first so that lines still waiting
  // are in the file when it is read.
  auto handed = [&] {
    zolt::log_flush();
    std::string text;
    std::istringstream in(slurp(log_path));
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find("Steam keyboard: steam://");
      if (at != std::string::npos) text += l.substr(at + 16, l.find(" (ShellExecute)") - at - 16) + "\n";
    }
    return text;
  };
  while (handed().size() < want.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handed(), want);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunSummary, ListsCalledStubsOnceEachAndCountsThem) {
  // Taken before this test calls a stub. The counters belong to the whole process, so a test that
  // ran earlier in it and called one would break the expectation of 0.
  const std::string quiet = zolt::summary();
  EXPECT_NE(quiet.find(" called)\n"), std::string::npos);
  EXPECT_EQ(quiet.find("hle stub called "), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("0 called)\n"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("audio: "), std::string::npos);
  for (const char* line : {"lifted modules: ", "c++ exceptions: ", "lifted functions: "})
    EXPECT_NE(quiet.find(line), std::string::npos) << line;

  zolt::hle_register("nnTestStubSeven", nullptr);
  zolt::hle_register("nnTestStubNever", nullptr);
  Ctx ctx{};
  // The stub is called through the address it was registered under, the way a guest's call would
  // reach it.
  for (int i = 0; i < 7; ++i) zolt::detail::thunk_call(&ctx, zolt::hle_address("nnTestStubSeven"));
  const std::string text = zolt::summary();
  EXPECT_NE(text.find("hle stub called 7x: nnTestStubSeven\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("nnTestStubNever"), std::string::npos);
  // Counts the stubs and not the calls: seven calls to one stub make 1 called. The stub registered
  // beside it was never called and is left out of the list.
  EXPECT_NE(text.find("logging stubs (1 called)\n"), std::string::npos) << text;
}

// Every line of the summary in its place, with the site calls of each hook kind.
TEST(RunSummary, LinesComeInTheirOrderWithEachKindsSiteCalls) {
  constexpr uint64_t kSite = 0x7100000040ull;
  const auto declines = [](Ctx*, uint64_t, void*) -> int { return 0; };
  ASSERT_NE(zolt::hook_add_mid(kSite, declines, nullptr), 0u);
  Ctx ctx{};
  // Three, two and one calls, all different, so a counter credited to the wrong kind shows in the
  // line. The exact numbers also rely on no other test in this program adding a hook or running a
  // site.
  for (int i = 0; i < 3; ++i) nx_site_inline(&ctx, kSite);
  for (int i = 0; i < 2; ++i) nx_site_midhook(&ctx, kSite);
  nx_hook_entry(&ctx, kSite);

  const std::string text = zolt::summary();
  EXPECT_EQ(text.rfind("svc: ", 0), 0u) << text;
  size_t at = 0;
  for (const std::string line :
       {"\naudio: ", "\nhle: ",
        "\nlifted modules: 0, imports through the registry: 0, site hooks: 1 (calls: inline 3, mid 2, entry 1)\n",
        "\nc++ exceptions: 0 raised, 0 resumed, 0 caught, 0 cleanup landings, 0 uncaught, 0 frames walked\n",
        "\nlifted functions: "}) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    // Goes on one character after the hit, not after the whole line. The texts begin and end with
    // a newline, and neighbouring lines share it; skipping the full length would step over the
    // newline with which the next text starts.
    at = found + 1;
  }
  EXPECT_TRUE(text.ends_with(" handles open: 0\n")) << text;
}

}  // namespace
