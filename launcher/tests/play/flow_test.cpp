// The play flow: its texts and report files, the game clock of a timed
// event, the Play command through the dispatcher with a recording emitter
// and recorded save tools, and headless play, against the stand-in game.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "base/ini.h"
#include "base/runtime_files.h"
#include "core/game_lock.h"
#include "fixtures/native/native_fixture.h"
#include "play/headless.h"
#include "play/outcome.h"
#include "play/services.h"
#include "play/session.h"
#include "play_world.h"
#include "relay/portmap.h"
#include "setup/dumpcheck.h"
#include "shaders/shaders.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using play_test::age_file;
using play_test::eventually;
using play_test::key_text;
using play_test::kManifestHeader;
using play_test::read_text;
using play_test::ScopedEnv;
using play_test::write_dump;
using play_test::write_text;

// ---- texts and report files ----

TEST(PlayTexts, SignalsByNameAndEveryOtherNumberAsASignal) {
  // SIGUSR1, SIGUSR2 and SIGALRM are real signals without a text of their own. They share the
  // plain fallback with 0 and 64, so an unlisted number still gives a usable sentence.
  const std::pair<int, const char*> cases[] = {
      {SIGILL, "SIGILL, illegal instruction"}, {SIGTRAP, "SIGTRAP, a trap or a failed check"},
      {SIGABRT, "SIGABRT, aborted"},           {SIGFPE, "SIGFPE, arithmetic error"},
      {SIGKILL, "SIGKILL, killed"},            {SIGBUS, "SIGBUS, bad memory access"},
      {SIGSEGV, "SIGSEGV, bad memory access"}, {SIGPIPE, "SIGPIPE"},
      {SIGTERM, "SIGTERM, asked to end"},      {SIGUSR1, "a signal"},
      {SIGUSR2, "a signal"},                   {SIGALRM, "a signal"},
      {0, "a signal"},                         {64, "a signal"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(signal_name(number), text) << number;
}

TEST(PlayTexts, TheStatusJsonIsCompactInItsKeyOrder) {
  // The quotes in the message check the escaping: brv "x" has to come out as brv \"x\" inside the
  // JSON string.
  GameStatus status{"exited", 7, true, {{"brv_crash.txt", true}, {"brv.log", false}}, "brv \"x\""};
  EXPECT_EQ(*game_status_json(status),
            R"({"state":"exited","code":7,"crashed":true,"files":[{"name":"brv_crash.txt","fresh":true},)"
            R"({"name":"brv.log","fresh":false}],"message":"brv \"x\""})");
  // A default status still writes each key: the missing code is null and the empty file list is
  // [], not left out.
  EXPECT_EQ(*game_status_json(GameStatus{}),
            R"({"state":"idle","code":null,"crashed":false,"files":[],"message":""})");
}

// The level is the letter after the time inside the brackets, so an E in the message itself does
// not count. The part before the message, such as "boot: ", is dropped, a line end of \r\n is cut,
// and a full stop is added only where the sentence has no end mark: "lost!" stays as it is.
TEST(PlayTexts, TheFirstErrorLineOfTheGameLog) {
  const struct Case {
    const char* name;
    const char* log;
    // nullopt means the log held no error line, which is different from an error with an empty
    // text.
    std::optional<std::string> said;
  } cases[] = {
      {"the first of two",
       "[  0.000144 I t4591 -] runtime: zolt starting\n"
       "[  0.001147 E t4591 main] boot: The game package /g/x.nup has no exefs/rtld\n"
       "[  0.001200 E t4591 main] boot: later\n",
       "The game package /g/x.nup has no exefs/rtld."},
      {"a sentence keeps its end", "[ 12.5 E t1 render] vulkan: device lost!\r\n", "device lost!"},
      {"warnings are no errors", "[  0.1 W t1 -] config: odd value\n", std::nullopt},
      {"a message that says E", "[  0.1 I t1 -] boot: E is a letter\n", std::nullopt},
      {"an empty log", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_error_line(std::string_view(c.log)), c.said) << c.name;
}

class ReportFiles : public ::testing::Test {
 protected:
  // The wall clock, because the result is compared with file modification times; a steady clock
  // has no common zero with them.
  timespec now() const {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
  }
  play_test::TempDir dir;
  // Declared after dir because it is initialised from it; members are built in the order they are
  // declared.
  fs::path game = dir.path();
};

// The two ages lie on either side of the limit: 1.5 s before the start is still fresh, 3 s is not.
// The files are written log first, yet the list has to come back as crash, freeze, log.
TEST_F(ReportFiles, FreshWithinTwoSecondsBeforeTheStartInTheirOrder) {
  write_text(game / "brv.log", "log");
  write_text(game / "brv_freeze.txt", "old");
  write_text(game / "brv_crash.txt", "new");
  age_file(game / "brv_freeze.txt", 3);
  age_file(game / "brv_crash.txt", 1.5);
  EXPECT_EQ(report_files(game, now()), (std::vector<GameFile>{{"brv_crash.txt", true},
                                                              {"brv_freeze.txt", false},
                                                              {"brv.log", true}}));
}

// An age of 1 s alone would pass the two-second rule of the test above. The snapshot overrules it
// while the file is unchanged; after the rewrite the same start time and the same snapshot give
// fresh.
TEST_F(ReportFiles, AReportFromJustBeforeTheStartIsNotThisPlaysUnlessItChanged) {
  write_text(game / "brv_crash.txt", "preparation crash");
  age_file(game / "brv_crash.txt", 1);
  const ReportSnapshot before = snapshot_report_files(game);
  const timespec start = now();
  EXPECT_EQ(report_files(game, start, &before), (std::vector<GameFile>{{"brv_crash.txt", false}}));
  write_text(game / "brv_crash.txt", "the game's own crash");
  EXPECT_EQ(report_files(game, start, &before), (std::vector<GameFile>{{"brv_crash.txt", true}}));
}

// ---- the game clock of a timed event ----

class TimedEvent : public ::testing::Test {
 protected:
  // The presets start at a local time, so the expected minutes hold only in a known zone. UTC0 has
  // no clock changes.
  void SetUp() override { set_tz("UTC0"); }
  void TearDown() override { set_tz(nullptr); }
  // Null puts back the zone the process had before the test, or removes TZ if there was none, so
  // that later tests in this process do not inherit a test zone.
  void set_tz(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Changing the environment alone does not make each C time function read the zone again; tzset
    // does.
    tzset();
  }
  void preset(const std::string& value) { write_text(game / "brv.ini", "[time]\nevent_preset = " + value + "\n"); }
  // Takes the year and month as people write them and shifts them to what tm counts: 2026, 5
  // becomes 126, 4. The -1 for tm_isdst lets mktime work out from the zone whether summer time
  // applies.
  static std::time_t local(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    t.tm_isdst = -1;
    return std::mktime(&t);
  }

  play_test::TempDir dir;
  fs::path game = dir.path();
  // Read while the fixture is built, before SetUp changes TZ. It is a copy, since the pointer from
  // getenv may not survive a later setenv.
  std::optional<std::string> old_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(TimedEvent, PresetsAndOffsets) {
  // Equals the start of this preset, 1 May 2026 at 09:00 local time, so the cases below can be
  // written as distances from it.
  const std::time_t gemmok = local(2026, 5, 1, 9, 0, 0);
  struct Case {
    const char* name;
    std::string ini_value;  // none written when empty and `no_file`
    std::time_t now;
    std::optional<std::int64_t> minutes;
  };
  // The offset is the start minus now, in minutes, positive before the event. 90 s is 1.5 minutes
  // and gives 2, -90 s gives -2, and 89 s gives 1. Distances are capped at 3,660 days: 3,660 *
  // 1,440 = 5,270,400, which is what 4,000 days yield in both directions.
  const Case cases[] = {
      {"ten days before gemmok", "gemmok", gemmok - 10 * 86400, 14'400},
      {"trimmed and any case", " Mossard ", local(2026, 4, 21, 8, 0, 0), 60},
      {"after the start", "fennow", local(2026, 3, 12, 10, 0, 0), -60},
      {"a half rounds up", "gemmok", gemmok - 90, 2},
      {"a negative half rounds down", "gemmok", gemmok + 90, -2},
      {"under a half", "gemmok", gemmok - 89, 1},
      {"sub-minute early", "lantrel", local(2026, 4, 2, 8, 59, 31), 0},
      {"beyond 3,660 days", "gemmok", gemmok - 4000LL * 86400, 5'270'400},
      {"beyond 3,660 days after", "gemmok", gemmok + 4000LL * 86400, -5'270'400},
      {"off", "off", gemmok, std::nullopt},
      {"empty", "", gemmok, std::nullopt},
  };
  for (const Case& c : cases) {
    preset(c.ini_value);
    // Two layers: the outer result says whether the preset could be read, the inner optional
    // whether the clock moves at all. 29 seconds before the start gives an offset of 0, which is
    // not the same as the nullopt of "off".
    const auto offset = timed_event_offset(game, c.now);
    ASSERT_TRUE(offset) << c.name << ": " << offset.error();
    EXPECT_EQ(*offset, c.minutes) << c.name;
  }
  // No ini file counts as no event, not as an error.
  fs::remove(game / "brv.ini");
  EXPECT_EQ(*timed_event_offset(game, gemmok), std::nullopt);
}

TEST_F(TimedEvent, AnUnknownNameOrAMissingOrDoubledStartTimeIsAnError) {
  preset("Zebra");
  EXPECT_EQ(timed_event_offset(game, 0).error(),
            "Unknown timed event 'Zebra' in brv.ini. Choose a valid event or turn all event toggles off.");
  // Clocks go forward at 09:00 on the first Thursday of April 2026, the 2nd.
  set_tz("AAA3BBB,M4.1.4/9,M10.5.0/3");
  // Clocks jump from 09:00 to 10:00 on that day, so the start of this preset, 2 April at 09:00, is
  // a time that does not exist.
  preset("lantrel");
  EXPECT_EQ(timed_event_offset(game, 0).error(),
            "The local start time for timed event 'lantrel' is not available in this time zone.");
  // The mirrored rule: clocks go back at 10:00 that day, so 09:00 comes twice.
  set_tz("AAA3BBB,M10.5.0/3,M4.1.4/10");
  // The ini still names lantrel; only the zone has changed since the check above.
  EXPECT_FALSE(timed_event_offset(game, 0));
  // Another day in the same zone has its one 09:00.
  preset("gemmok");
  EXPECT_TRUE(timed_event_offset(game, 0));
}

// ---- the Play command ----

// The save tools and the port mapping, recorded in the order they are called.
class Recorder {
 public:
  // The lambdas keep a pointer to this recorder and read its fields when they are called. A test
  // can therefore set check_due, lease, download or upload after the services were installed, but
  // the recorder must outlive their use.
  PlayServices services(const fs::path& tools) {
    PlayServices s;
    s.tools_dir = tools;
    s.watcher_timing = WatcherTiming{60'000ms, 50ms};
    s.icloud_check_due = [this](const fs::path&) {
      note("check");
      // Called after the note and without lock_ held, so calls() can still be read while a play
      // waits here.
      if (hold) hold();
      return check_due;
    };
    s.icloud_download = [this](const fs::path&, const fs::path& json, AppHandle*) {
      // Only the file name is noted, because the folder is a new temporary one in each run.
      note("download " + json.filename().string());
      return download;
    };
    s.icloud_upload = [this](const fs::path&, const fs::path&, AppHandle*) {
      note("upload");
      return upload;
    };
    s.start_auto_backup = [this](const fs::path&) -> BackupHandle {
      note("backup");
      return std::make_shared<int>(1);
    };
    // Tells a handle that came from start_auto_backup from a null one, so a play that loses the
    // handle on the way shows up in the call list.
    s.finish_backups_at_exit = [this](BackupHandle& h) { note(h ? "exit backup" : "exit backup of nothing"); };
    s.game_port_mapping = [this](const fs::path&, const std::optional<fs::path>&) {
      note("map");
      return lease ? std::make_shared<PortLease>() : nullptr;
    };
    s.release_port_lease = [this](std::shared_ptr<PortLease>, int seconds) {
      note("release " + std::to_string(seconds));
    };
    // Goes into the same list as the service calls, so a stray error line breaks the tests that
    // compare the whole list.
    s.error_line = [this](std::string_view line) { note("stderr " + std::string(line)); };
    return s;
  }
  // Returns a copy made under the lock, since the play's own thread may still be adding calls.
  std::vector<std::string> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

  // Does not decide whether the download runs: AStopBeforeTheStartDropsTheNotes leaves it false
  // and still sees the download call.
  bool check_due = false;
  bool lease = false;
  std::function<void()> hold;  // keeps a play in its iCloud step
  std::optional<PlayNote> download, upload;

 private:
  void note(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Lays out a dump folder that can be chosen as game files: five modules in exefs and one file
// under the romfs path that game_data_probe() names.
void make_candidate(const fs::path& folder) {
  for (const char* name : {"main", "sdk", "subsdk0", "rtld", "main.npdm"}) write_text(folder / "exefs" / name, "code");
  write_text(folder / "romfs" / std::string(game_data_probe()) / "table.bin", "data");
}

class PlayCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(BRV_STAND_IN, f.game / "brv", fs::copy_options::overwrite_existing);
    write_text(f.game / std::string(runtime_library_name()), "runtime library");
    fs::create_directories(tools / "spirv_harness");
    fs::copy_file(TRANSLATOR_STAND_IN, tools / "spirv_harness" / "spirv_harness");
    make_candidate(f.dir / "dump");
    ShaderMarker marker;
    marker.complete = true;
    marker.translator = kTranslatorRevision;
    fs::create_directories(f.game / "shader_cache");
    ASSERT_TRUE(write_shader_marker(f.game, marker));
    write_text(f.game / "shader_cache" / "spirv" / "results.tsv", "");
    write_text(f.settings / "launcher.json",
               ordered_json{{"game_dir", f.game.string()}, {"dump_dir", (f.dir / "dump").string()}}.dump());
    set_play_services(recorder.services(tools));
  }
  // The play threads use f and the recorder, so they must have ended before these members go.
  // Replacing the services then drops the lambdas that point to the recorder.
  void TearDown() override {
    EXPECT_TRUE(wait_for_play_threads(30s));
    set_play_services(PlayServices{});
  }

  // Presses Play and waits for the final status.
  GameStatus play() {
    // The sink keeps the statuses of earlier plays in the same test. Remembering the count lets
    // statuses hold only those of this press.
    const std::size_t before = f.sink->payloads("game-status").size();
    EXPECT_EQ(f.ok("play"), nullptr);
    EXPECT_TRUE(eventually([&] { return f.app->play().status.copy().state == "exited"; }, 60s));
    // The status can read "exited" while the play's thread is still finishing, so the payloads are
    // collected only after the thread has ended.
    EXPECT_TRUE(wait_for_play_threads(10s));
    const auto all = f.sink->payloads("game-status");
    statuses.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return f.app->play().status.copy();
  }
  // Reads what the last play() stored, so it is empty before the first one.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const ordered_json& s : statuses) out.push_back(s["message"].get<std::string>());
    return out;
  }
  fs::path queue() const { return f.game / "shader_cache" / "runtime"; }

  native_test::NativeApp f;
  fs::path tools = f.dir / "tools";
  Recorder recorder;
  std::vector<ordered_json> statuses;
  ScopedEnv runs{"STANDIN_RUNS", (f.dir / "runs.log").c_str()};
};

TEST_F(PlayCommand, StatusesInOrderAndTheFinalMessageWithEveryNote) {
  // A queue exists, so the warm-up only files and translates a dump.
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  // One dumped key, which becomes "1 shaders were translated before the start" in the final
  // message. The two from STANDIN_DUMP below become "2 new shaders translated".
  write_dump(f.game / "shader_cache" / "missing", {key_text(0x900)});
  recorder.check_due = true;
  recorder.lease = true;
  recorder.download = PlayNote{"Your newer save from iCloud Drive was brought in.", true};
  recorder.upload = PlayNote{"Your save was copied to iCloud Drive.", false};
  const ScopedEnv prepare("STANDIN_PREPARE", "prepare: 1 2");
  const ScopedEnv prepare_exit("STANDIN_PREPARE_EXIT", "1");
  const ScopedEnv dump("STANDIN_DUMP", "2");
  const ScopedEnv code("STANDIN_EXIT", "3");

  const GameStatus end = play();
  const std::string exe = (f.game / "brv").string();
  // The outcome of the game comes first, then the notes in the order of their steps: warm-up,
  // graphics, download, translation, upload.
  EXPECT_EQ(end.message, "brv exited with code 3 (0x00000003). 1 shaders were translated before the start. "
                         "Graphics were not compiled ahead: " + exe + " failed (exit status: 1). . "
                         "Your newer save from iCloud Drive was brought in. 2 new shaders translated. "
                         "Your save was copied to iCloud Drive.");
  EXPECT_EQ(end.code, 3);
  EXPECT_TRUE(end.crashed);
  EXPECT_EQ(end.files, (std::vector<GameFile>{{"brv.log", true}}));

  const std::vector<std::string> seen = messages();
  // Five running statuses and the final one. This is an ASSERT because the checks below index into
  // the list.
  ASSERT_EQ(seen.size(), 6u) << statuses.front().dump();
  EXPECT_EQ(seen[0], kCheckingShadersText);
  EXPECT_EQ(seen[1], "Compiling the game's graphics for Metal: 1 of 2...");
  EXPECT_EQ(seen[2], "Checking your save in iCloud Drive...");
  // Only the beginning is compared, since the process number differs in each run.
  EXPECT_EQ(seen[3].rfind("brv started (process ", 0), 0u) << seen[3];
  EXPECT_EQ(seen[4], "Translating the shaders the game built while it ran...");
  // Stops before the last entry, which is the exited status checked above through end.
  for (std::size_t i = 0; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], (ordered_json{{"state", "running"}, {"code", nullptr}, {"crashed", false},
                                         {"files", ordered_json::array()}, {"message", seen[i]}}));
  }
  // Both notes reach the final message, but only the download, whose flag is true, is also sent as
  // a save-sync event.
  EXPECT_EQ(f.sink->payloads("save-sync"), (std::vector<ordered_json>{recorder.download->text}));
  // The order matters: the backup starts before the game and is finished after it, and the upload
  // comes last, once the exit backup is done.
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"check", "download launcher.json", "backup", "map",
                                                        "exit backup", "release 3", "upload"}));
  // The game ran with its log in its folder and no clock variables.
  EXPECT_NE(read_text(f.dir / "runs.log").find("play offset= scope= "), std::string::npos);
  EXPECT_EQ(read_text(f.game / "brv.log"), "play\n");
}

TEST_F(PlayCommand, OutcomesOfTheGame) {
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  struct Case {
    const char* exit_code;
    const char* signal;
    std::optional<std::int32_t> code;
    bool crashed;
    std::string message;
  };
  // An exit by signal has no code and counts as a crash, even for SIGTERM. A code is shown in
  // decimal and as eight hex digits: 255 is 0x000000FF.
  const Case cases[] = {
      {"0", nullptr, 0, false, "brv exited normally."},
      {"1", nullptr, 1, true, "brv exited with code 1 (0x00000001)."},
      {"255", nullptr, 255, true, "brv exited with code 255 (0x000000FF)."},
      {nullptr, "9", std::nullopt, true, "brv was ended by signal 9 (SIGKILL, killed)."},
      {nullptr, "11", std::nullopt, true, "brv was ended by signal 11 (SIGSEGV, bad memory access)."},
      {nullptr, "15", std::nullopt, true, "brv was ended by signal 15 (SIGTERM, asked to end)."},
  };
  for (const Case& c : cases) {
    const ScopedEnv code("STANDIN_EXIT", c.exit_code);
    const ScopedEnv sig("STANDIN_SIGNAL", c.signal);
    const GameStatus end = play();
    EXPECT_EQ(end.message, c.message);
    EXPECT_EQ(end.code, c.code) << c.message;
    EXPECT_EQ(end.crashed, c.crashed) << c.message;
  }
  // A failed start says what the game said first, and a normal end says nothing of its log.
  {
    const ScopedEnv code("STANDIN_EXIT", "1");
    const ScopedEnv log("STANDIN_LOG",
                        "[  0.000200 I t7 -] boot: brv dev\n[  0.000300 E t7 -] boot: The game files were not found "
                        "(exefs/rtld). Choose your game files in the Korvane launcher.\n");
    EXPECT_EQ(play().message,
              "brv exited with code 1 (0x00000001). The game files were not found (exefs/rtld). Choose your game "
              "files in the Korvane launcher.");
  }
  {
    const ScopedEnv log("STANDIN_LOG", "[  0.000300 E t7 -] audio: no output device\n");
    EXPECT_EQ(play().message, "brv exited normally.");
  }
  // A game that ended before its log opened says why on standard error:
  // its first line that holds anything follows the exit. A fresh log's
  // error line comes first, and a normal end says nothing of either.
  const std::string loader =
      "brv: error while loading shared libraries: libbrv_rt.so: cannot open shared object file: No such file or "
      "directory";
  // In the loader case the first two lines are blank and skipped, "second line" is ignored, and a
  // full stop is added because the loader's line has none. Code 127 is 0x7F.
  const struct Said {
    const char* name;
    const char* early_exit;  // ends before its log opens
    const char* exit_code;
    std::string said, log;
    std::string message;
  } said[] = {
      {"the loader's line", "127", nullptr, "\n   \n" + loader + "\nsecond line\n", "",
       "brv exited with code 127 (0x0000007F). " + loader + "."},
      {"nothing said", "1", nullptr, "", "", "brv exited with code 1 (0x00000001)."},
      {"the log's error first", nullptr, "1", "a line on standard error\n",
       "[  0.000300 E t7 -] boot: The game files were not found.\n",
       "brv exited with code 1 (0x00000001). The game files were not found."},
      {"a normal end", nullptr, nullptr, "a line on standard error\n", "", "brv exited normally."},
  };
  for (const Said& c : said) {
    const ScopedEnv early("STANDIN_EARLY_EXIT", c.early_exit);
    const ScopedEnv code("STANDIN_EXIT", c.exit_code);
    const ScopedEnv err("STANDIN_STDERR", c.said.empty() ? nullptr : c.said.c_str());
    const ScopedEnv log("STANDIN_LOG", c.log.empty() ? nullptr : c.log.c_str());
    EXPECT_EQ(play().message, c.message) << c.name;
  }
  // A normal exit that left a fresh crash report is a crash.
  const ScopedEnv report("STANDIN_REPORT", "brv_crash.txt");
  const GameStatus end = play();
  EXPECT_EQ(end.message, "brv exited normally.");
  EXPECT_TRUE(end.crashed);
  EXPECT_EQ(end.files, (std::vector<GameFile>{{"brv_crash.txt", true}, {"brv.log", true}}));
}

TEST_F(PlayCommand, ACrashReportOfThePreparationIsNotThePlays) {
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  // The report is written while the graphics are prepared, so it is only moments old when the game
  // starts. It is still listed, but as not fresh, and so does not make the normal exit a crash.
  const ScopedEnv report("STANDIN_PREPARE_REPORT", "brv_crash.txt");
  const GameStatus end = play();
  EXPECT_EQ(end.message, "brv exited normally.");
  EXPECT_FALSE(end.crashed);
  EXPECT_EQ(end.files, (std::vector<GameFile>{{"brv_crash.txt", false}, {"brv.log", true}}));
}

TEST_F(PlayCommand, ALostWaitIsACrashWithoutACode) {
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  // Keeps the game alive long enough for the test to see it start and change the signal handling
  // before it ends.
  const ScopedEnv lasts("STANDIN_RUN_MS", "1500");
  EXPECT_EQ(f.ok("play"), nullptr);
  // Waiting for this message matters: the preparation is a child process too, and ignoring SIGCHLD
  // earlier would spoil its wait as well.
  ASSERT_TRUE(eventually([&] { return f.app->play().status.copy().message.starts_with("brv started"); }, 30s));
  // Once the game runs, an ignored SIGCHLD lets the system reap it, and the
  // play's wait fails.
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  // Kept in a variable and asserted only after the old handling is back, because a failing ASSERT
  // returns at once and would leave SIGCHLD ignored for later tests.
  const bool ended = eventually([&] { return f.app->play().status.copy().state == "exited"; }, 30s);
  ::sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(wait_for_play_threads(10s));
  const GameStatus end = f.app->play().status.copy();
  EXPECT_EQ(end.message.rfind("Lost track of brv: ", 0), 0u) << end.message;
  EXPECT_EQ(end.code, std::nullopt);
  EXPECT_TRUE(end.crashed);
  // The steps after the game still run when its exit status is lost.
  EXPECT_EQ(recorder.calls().back(), "upload");
}

// A second copy that came up between the check and the start: the runtime
// turns this one away on standard error, and the play says so, not a crash.
TEST_F(PlayCommand, AStartTheGameTurnedAwayIsARefusalNotACrash) {
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  const ScopedEnv early("STANDIN_EARLY_EXIT", "1");
  const ScopedEnv err("STANDIN_STDERR", "brv: The game is already running from this folder (or its shaders are "
                                        "being prepared). Close that one first.\n");
  const GameStatus end = play();
  // The exit code is 1, as in the "nothing said" case above, which is a crash; only the text on
  // standard error makes this a refusal. No files are listed, since the game ended before its log
  // opened.
  EXPECT_EQ(end, (GameStatus{"exited", 1, false, {}, std::string(kPlayRefusedText)}));
}

TEST_F(PlayCommand, TwoQuickPlaysStartOneGame) {
  // A game that cannot start keeps each play short.
  fs::permissions(f.game / "brv", fs::perms::owner_read | fs::perms::owner_write);
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;
  // Each play waits in its iCloud step until both presses were answered.
  recorder.hold = [&] {
    std::unique_lock guard(lock);
    // The time limit keeps a play from waiting forever if the test stops before it answers.
    changed.wait_for(guard, 10s, [&] { return answered; });
  };
  set_play_services(recorder.services(tools));
  // A race between two presses may not show in a single try, so it is repeated.
  for (int round = 0; round < 100; ++round) {
    Status answers[2];
    {
      std::lock_guard guard(lock);
      // Reset before the presses. Otherwise the first play could end before the second press,
      // which would then rightly be accepted.
      answered = false;
    }
    std::thread a([&] { answers[0] = start_play(*f.app, f.game, tools, false); });
    std::thread b([&] { answers[1] = start_play(*f.app, f.game, tools, false); });
    a.join();
    b.join();
    {
      std::lock_guard guard(lock);
      answered = true;
    }
    changed.notify_all();
    // Exactly one press may win: two accepted or two refused both make the values equal and fail.
    ASSERT_NE(answers[0].ok(), answers[1].ok()) << "round " << round;
    const Status& refused = answers[0].ok() ? answers[1] : answers[0];
    EXPECT_EQ(refused.error(), "The game is already running.");
    ASSERT_TRUE(eventually([&] { return f.app->play().status.copy().state == "exited"; }, 20s));
    // The next round needs the previous play to be over, or both of its presses would be refused.
    ASSERT_TRUE(wait_for_play_threads(20s));
  }
  EXPECT_EQ(f.app->play().status.copy().message.rfind("Could not start brv: ", 0), 0u);
}

TEST_F(PlayCommand, AStopBeforeTheStartDropsTheNotes) {
  write_text(f.game / "brv.ini", "[time]\nevent_preset = zebra\n");
  const ScopedEnv prepare_exit("STANDIN_PREPARE_EXIT", "1");
  recorder.download = PlayNote{"note", false};
  const GameStatus end = play();
  // The play command wrote the game paths; the preset line stays.
  EXPECT_EQ(end, (GameStatus{"exited", std::nullopt, true, {},
                             "Could not start brv: Unknown timed event 'zebra' in brv.ini. Choose a valid event "
                             "or turn all event toggles off."}));
  // The preset is read after the download and before the backup, so the backup, the port mapping
  // and the upload do not happen. The download's note and the failed preparation are left out of
  // the message.
  EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"check", "download launcher.json"}));
  // There is no manifest here, so a collecting run comes first, with a save folder of its own
  // apart from the player's. No play line follows.
  EXPECT_EQ(play_test::lines_of(read_text(f.dir / "runs.log")), (std::vector<std::string>{
      "warmup offset= scope= save=" + (f.game / "shader_cache" / "warmup" / "save").string() +
          " dump=shader_cache/missing sink=null",
      "prepare offset= scope= save= dump= sink="}));
}

TEST_F(PlayCommand, ATimedEventMovesTheGameClock) {
  write_text(queue() / "manifest.tsv", kManifestHeader + "\n");
  write_text(f.game / "brv.ini", "[time]\nevent_preset = gemmok\n");
  const GameStatus end = play();
  EXPECT_EQ(end.message, "brv exited normally.");
  const std::string runs = read_text(f.dir / "runs.log");
  const std::size_t at = runs.find("play offset=");
  ASSERT_NE(at, std::string::npos);
  const std::string line = runs.substr(at, runs.find('\n', at) - at);
  EXPECT_NE(line.find(" scope=all "), std::string::npos) << line;
  // The offset depends on today's date, so only its presence is checked: without one the line
  // would begin with "play offset= ", a space right after the equals sign.
  EXPECT_NE(line.find("play offset= "), 0u) << line;
}

TEST_F(PlayCommand, WithoutTheGameThePlayIsRefusedAndNoThreadStarts) {
  fs::remove(f.game / "brv");
  write_text(f.game / "brv", "");
  fs::remove(f.game / "brv");
  fs::create_directories(f.game / "brv");  // not a regular file
  const GameStatus before = f.app->play().status.copy();
  EXPECT_EQ(start_play(*f.app, f.game, tools, false).error(),
            "brv was not found in " + slash_path_text(f.game) +
                ". Put the launcher next to brv or set the game folder in Settings.");
  EXPECT_EQ(play_threads_running(), 0);
  EXPECT_EQ(f.app->play().status.copy(), before);
  // brv is still a directory here, so this also shows that a running game is reported before a
  // missing one.
  f.set_game_running();
  EXPECT_EQ(start_play(*f.app, f.game, tools, false).error(), "The game is already running.");
  // No play stands behind this running state, so nothing else would end it.
  f.app->play().status.set({});
}

TEST_F(PlayCommand, TheFirstStatusSaysWhetherShadersAreCollectedOnce) {
  EXPECT_EQ(f.ok("play"), nullptr);
  ASSERT_TRUE(eventually([&] { return !f.sink->payloads("game-status").empty(); }));
  // SetUp leaves the manifest out, so the play begins by collecting shaders; with one, the first
  // status is kCheckingShadersText.
  EXPECT_EQ(f.sink->payloads("game-status").front()["message"], kCollectingShadersText);
  ASSERT_TRUE(eventually([&] { return f.app->play().status.copy().state == "exited"; }, 60s));
}

}  // namespace
}  // namespace launcher
