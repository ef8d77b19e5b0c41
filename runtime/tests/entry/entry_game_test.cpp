// The test game run as a child process: exit codes, start-up order and its
// log, the single-instance lock, the deadline, the prepare modes through
// the preparation stand-in, the boot aids and the process's orderly end.
#include <gtest/gtest.h>

#include <filesystem>

#include "entry_game.h"
#include "fixtures/nup_writer.h"

namespace {

using entrytest::Child;
using entrytest::Env;
using entrytest::GameRun;
using entrytest::make_game_folder;
using entrytest::read_text;
using entrytest::run_game;
using entrytest::temp_dir;

// An empty needle is found in any text, at position 0. A table row that leaves its out or err
// column as "" therefore demands nothing of that stream; it does not say that the stream stayed
// empty.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Streamed after failed expectations. The child's output goes into the GameRun and not to the
// test's own terminal, so without this text a failure would show two differing numbers and nothing
// of what the child had said.
std::string describe(const GameRun& r) {
  return "exit " + std::to_string(r.code) + (r.signaled ? " signal " + std::to_string(r.signal) : "") +
         (r.timed_out ? " (timed out)" : "") + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The device is the real one, on lavapipe.
const Env kHeadlessGfx = {{"BRV_TEST_GFX", "1"},
                          {"VK_DRIVER_FILES", kLavapipeIcd},
                          {"LP_NUM_THREADS", "2"}};
// A loader that finds no driver.
const Env kNoDriver = {{"VK_DRIVER_FILES", "/nonexistent/no_icd.json"}};

// The search moves on by one character after each hit, so overlapping hits count: "aa" is found
// twice in "aaa". An empty needle counts as 0; without that check it would match at every position
// and give the text's length plus one.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); !needle.empty() && at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each row is one child process. The codes fall into groups: 2 for a command line that is refused,
// 3 for a start record that does not match, 1 for a start-up that fails, and otherwise the low
// byte of what the guest's entry returns. The svcExitProcess row expects 0 although BRV_TEST_EXIT
// is 9, so that way out does not pass the number on.
TEST(EntryGame, ExitCodesOfTheStartPaths) {
  const std::string game = make_game_folder(temp_dir("codes"));
  const std::string bare = temp_dir("bare");  // a dump whose exefs files are missing
  // The row that uses this folder also asks for at least 3 RomFS files, and the folder has no
  // romfs either. It still expects the message about exefs/rtld, so the modules have to be looked
  // for before the RomFS count can end the run.
  entrytest::write_text(bare + "/brv.ini", "");
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // The exit code as the parent sees it, which has room for one byte: a guest that returns
    // 0x1234 ends the process with 0x34, which is 52.
    int code;
    std::string out;
    // A fragment, not the whole stream. When it starts with "brv: " the loop below also counts how
    // often its message occurs, so such a row must begin with the exact words of the error.
    std::string err;
  } cases[] = {
      {"unknown argument", {"--frobnicate"}, {}, 2, "", "brv: unknown argument --frobnicate\n"},
      {"value missing", {"--no-nvn", "--game"}, {}, 2, "", "brv: --game needs a folder (see brv --help)\n"},
      {"bad number", {"--threads", "abc"}, {}, 2, "",
       "brv: --threads wants a whole number from 0 to 4096, not 'abc' (see brv --help)\n"},
      {"help", {"--help"}, {}, 0, "  --max-seconds N", ""},
      {"start record of another release", {}, {{"BRV_TEST_BAD_RECORD", "1"}}, 3, "", "come from different releases"},
      {"guest exit code", {"--game", game, "--no-nvn"}, {{"BRV_TEST_EXIT", "7"}}, 7, "guest: entered", ""},
      {"low byte of x0", {"--game", game, "--no-nvn"}, {{"BRV_TEST_EXIT", "0x1234"}}, 0x34, "guest: entered", ""},
      {"svcExitProcess", {"--game", game, "--no-nvn"}, {{"BRV_TEST_MODE", "svc-exit"}, {"BRV_TEST_EXIT", "9"}}, 0,
       "guest: counter advanced", ""},
      {"missing game folder", {"--game", game + "/nope"}, {}, 1, "", "brv: cannot use the game folder "},
      {"no graphics device", {"--game", game, "--headless"}, kNoDriver, 1, "",
       "brv: graphics device: vkCreateInstance failed (-9)"},
      // No device is even tried: a loader without a driver cannot stop it.
      {"no graphics at all", {"--game", game}, {{"ZOLT_BOOT_GFX", "none"}, kNoDriver[0]}, 0, "guest: entered", ""},
      {"no exefs files", {"--game", bare, "--no-nvn"}, {{"BRV_TEST_MIN_ROMFS", "3"}}, 1, "",
       "brv: The game files were not found (exefs/rtld)."},
      {"no window", {"--game", game}, {}, 1, "",
       "brv: the game window could not be created, so the game cannot start. The reason is in " + game + "/brv.log.\n"},
      {"host stack beyond any thread", {"--game", game, "--no-nvn"}, {{"ZOLT_THREADS_HOST_STACK_MB", "100000"}}, 1, "",
       "brv: [threads] host_stack_mb = 100000 is more than a thread's host stack can be"},
  };
  for (const auto& c : cases) {
    const GameRun r = run_game(c.args, c.env, game);
    EXPECT_TRUE(r.exited) << c.name << "\n" << describe(r);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(r.out, c.out)) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(r.err, c.err)) << c.name << "\n" << describe(r);
    // Each error once: the "brv: " line, not the log's echo of it too.
    if (c.err.starts_with("brv: ")) {
      // The substr drops the five characters of "brv: " and keeps at most 30 of the message, so a
      // repeat behind another prefix is counted too. For the missing modules the needle is "The
      // game files were not found ". A shorter message is taken whole, since substr stops at the
      // end of the string.
      EXPECT_EQ(count_of(r.err, c.err.substr(5, 30)), 1u) << c.name << "\n" << describe(r);
    }
  }
}

// Values outside their set are said once, with what is used instead; the run goes on.
TEST(EntryGame, SettingsOutsideTheirSetsAreWarnedAboutOnce) {
  const std::string game = make_game_folder(temp_dir("choices"));
  const struct {
    const char* name;
    Env env;
    std::string warning;
  } cases[] = {
      {"gfx", {{"ZOLT_BOOT_GFX", "banana"}}, "[boot] gfx = 'banana' is not one of window, headless, none: using headless"},
      {"link", {{"ZOLT_BOOT_LINK", "glue"}}, "[boot] link = 'glue' is not one of rtld, host: using rtld"},
      {"log level", {{"ZOLT_LOG_LEVEL", "loud"}},
       "ZOLT_LOG_LEVEL = 'loud' is not one of error, warn, info, debug, trace or 0 to 4: keeping info"},
  };
  for (const auto& c : cases) {
    const GameRun r = run_game({"--game", game, "--no-nvn"}, c.env, game);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << describe(r);
    // Counting and not just searching: a setting that is read in two places and complained about
    // in both would pass a search. Standard error and the log are counted apart, because the
    // warning has to reach both.
    EXPECT_EQ(count_of(r.err, c.warning), 1u) << c.name << "\n" << describe(r);
    EXPECT_EQ(count_of(read_text(game + "/brv.log"), c.warning), 1u) << c.name;
  }
}

// The log path names the folder that holds the modules. Moving an old log aside to a .prev name
// would here carry off the whole exefs folder, so the test looks for exefs/main in its place and
// for no exefs.prev, and expects the log in the folder's brv.log.
TEST(EntryGame, ALogPathThatIsTheGamesOwnFolderMovesNothing) {
  const std::string game = make_game_folder(temp_dir("logfolder"), "[log]\npath = exefs\n");
  // The second run needs the modules again, so it fails if the first one moved them. It also
  // starts with the fallback brv.log already present, which the first run could not cover.
  for (int run = 0; run < 2; ++run) {
    const GameRun r = run_game({"--game", game, "--no-nvn"}, {}, game);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_TRUE(has(r.err, "zolt: the log file 'exefs' is a folder, not a file; logging to '")) << describe(r);
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(game + "/exefs/main"));
  EXPECT_FALSE(std::filesystem::exists(game + "/exefs.prev"));
  EXPECT_TRUE(has(read_text(game + "/brv.log"), "entering rtld"));
}

TEST(EntryGame, VersionPrintsItsLineBeforeAnythingStarts) {
  const std::string game = make_game_folder(temp_dir("version"));
  // The hang mode keeps this copy running while the test works beside it. The 20 second limit
  // makes it end by itself if the test stops early.
  Child holder({"--game", game, "--no-nvn", "--max-seconds", "20"}, {{"BRV_TEST_MODE", "hang"}}, game);
  // The guest prints this only once start-up is over. Going on sooner could run the --version copy
  // before the lock is held, and the test would then prove nothing.
  ASSERT_TRUE(holder.wait_for_output("guest: entered", 15000));
  // With the holder's log out of the way, a brv.log found at the end can only have been made by
  // the --version run.
  std::filesystem::remove(game + "/brv.log");
  // The folder's lock is held, and still --version answers.
  const GameRun r = run_game({"--game", game, "--version"}, {}, game);
  EXPECT_EQ(r.code, 0) << describe(r);
  // The whole of standard output is compared, and standard error must be empty, so a single extra
  // start-up line on either one fails the test.
  EXPECT_EQ(r.out, "brv dev\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(game + "/brv.log"));
}

// A game folder's brv is often a link to the program built elsewhere: the
// game folder is the folder it was started from, not the link's target's.
TEST(EntryGame, TheGameFolderIsTheOneTheProgramWasStartedFrom) {
  const std::string game = make_game_folder(temp_dir("linked game"), "[log]\nlevel = info\n");
  std::filesystem::create_symlink(BRV_TEST_GAME, game + "/brv");
  // The first case starts in this folder, which is neither the link's folder nor the program's. If
  // the working folder were taken for the game folder, the run would find no modules here and the
  // log would land in the wrong place.
  const std::string elsewhere = temp_dir("linked elsewhere");
  const struct Case {
    const char* name;
    std::string program;
    std::string cwd;
  } cases[] = {{"by its path", game + "/brv", elsewhere}, {"relative to where it starts", "./brv", game}};
  for (const Case& c : cases) {
    std::filesystem::remove(game + "/brv.log");
    // No --game is given, so the folder has to come from the path the child was started by. The
    // log was removed just before, so the line looked for below belongs to this run and not to the
    // previous case.
    Child child({"--no-nvn"}, {}, c.cwd, c.program);
    const GameRun r = child.wait(20000);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(read_text(game + "/brv.log"), "entering rtld")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/brv.log")) << c.name;
  }
}

// exefs/sdk is replaced by a folder of the same name. A test for mere existence would let it
// through and the run would fail later with a less useful message; expected is the same text as
// for a file that is not there, with the path in it.
TEST(EntryGame, MissingModuleFilesNameThePath) {
  const std::string game = make_game_folder(temp_dir("nomodule"));
  std::filesystem::remove(game + "/exefs/sdk");
  std::filesystem::create_directories(game + "/exefs/sdk");  // a folder is not a module file
  const GameRun r = run_game({"--game", game, "--no-nvn"}, {}, game);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "The game files were not found (exefs/sdk). Choose your game files")) << describe(r);
}

// The modules come straight out of a game package named as the exefs.
TEST(EntryGame, ModulesAreReadFromAGamePackage) {
  const std::string game = make_game_folder(temp_dir("package"));
  // One module's bytes serve under all the names in the packages. They are read here because the
  // exefs folder is removed further down, before the first run.
  const std::string nso = read_text(game + "/exefs/main");
  // The compression value goes to the package writer as it is. Only main in packed.nup sets it to
  // 1, and that run has to name main in its refusal.
  const auto module = [&](const char* name, uint8_t compression = 0) {
    return fixtures::nup::File{name, fixtures::Bytes(nso.begin(), nso.end()), compression};
  };
  const auto write_package = [&](const std::string& name, std::vector<fixtures::nup::File> exefs) {
    fixtures::nup::Package base;
    base.exefs = std::move(exefs);
    base.romfs = std::vector<fixtures::nup::File>{};
    const fixtures::Bytes bytes = fixtures::nup::make({base});
    const std::string path = game + "/" + name;
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before its path is returned and a child opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  };
  const std::string whole =
      write_package("whole.nup", {module("rtld"), module("main"), module("sdk"), module("subsdk0")});
  const std::string no_sdk = write_package("nosdk.nup", {module("rtld"), module("main"), module("subsdk0")});
  const std::string packed =
      write_package("packed.nup", {module("rtld"), module("main", 1), module("sdk"), module("subsdk0")});
  // Without the folder's modules a run can only have taken them from the package.
  std::filesystem::remove_all(game + "/exefs");
  const struct {
    const char* name;
    std::string package;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"every module", whole, 5, "guest: entered", ""},
      {"a module missing", no_sdk, 1, "", "brv: The game package " + no_sdk + " has no exefs/sdk.\n"},
      {"a compressed module", packed, 1, "",
       "brv: The game package cannot be used: main is compressed in the .nup; the game reads packages directly"},
  };
  for (const auto& c : cases) {
    // BRV_TEST_EXIT is 5 in every row, so a run whose guest really started cannot be mistaken for
    // one that failed at start-up with 1, nor for one that ended with a plain 0.
    const GameRun r = run_game({"--game", game, "--exefs", c.package, "--no-nvn"}, {{"BRV_TEST_EXIT", "5"}}, game);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(r.out, c.out)) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(r.err, c.err)) << c.name << "\n" << describe(r);
  }
  // brv.log holds the latest run, so this line depends on the packed row staying last in the
  // table. It also shows that the package's path is logged as the exefs before the package is
  // refused.
  EXPECT_TRUE(has(read_text(game + "/brv.log"), "Tovanel Brenvia 9.9.9: exefs '" + packed + "'"));
}

// Which settings file a run reads: the one named, the folder's brv.ini, or
// zolt.ini in the folder when ZOLT_INI asks for no particular file.
TEST(EntryGame, TheSettingsFileIsTheOneNamedOrTheFoldersOwn) {
  const struct {
    const char* name;
    bool brv_ini;
    std::vector<std::string> args;
    Env env;
    // The value expected in the log, which tells the files apart: brv.ini has 71, zolt.ini 73 and
    // other.ini 79. With ZOLT_INI set but empty the answer is 73 although brv.ini exists, so empty
    // is not the same as unset. The last row sets both ways to name a file, and its 79 shows that
    // --ini wins over ZOLT_INI.
    const char* poll_ms;
  } cases[] = {
      {"the folder's brv.ini", true, {}, {}, "71"},
      {"no brv.ini", false, {}, {}, "73"},
      {"ZOLT_INI empty", true, {}, {{"ZOLT_INI", ""}}, "73"},
      {"ZOLT_INI names a file", true, {}, {{"ZOLT_INI", "other.ini"}}, "79"},
      {"--ini", true, {"--ini", "other.ini"}, {{"ZOLT_INI", "zolt.ini"}}, "79"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, because a row may remove brv.ini and the next one needs it
    // back.
    const std::string game = make_game_folder(temp_dir("ini"), "[memory]\npoll_ms = 71\n");
    if (!c.brv_ini) std::filesystem::remove(game + "/brv.ini");
    entrytest::write_text(game + "/zolt.ini", "[memory]\npoll_ms = 73\n");
    entrytest::write_text(game + "/other.ini", "[memory]\npoll_ms = 79\n");
    std::vector<std::string> args = {"--game", game, "--no-nvn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const GameRun r = run_game(args, c.env, game);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << describe(r);
    const std::string log = read_text(game + "/brv.log");
    // The "(ini)" mark is part of the text looked for, so the right number from another source
    // than a settings file would not pass.
    EXPECT_TRUE(has(log, std::string("[memory] poll_ms = ") + c.poll_ms + " (ini)")) << c.name << "\n" << log;
  }
}

TEST(EntryGame, GuestStartRunsAndTheLogHoldsTheStartUpInOrder) {
  const std::string game = make_game_folder(temp_dir("order"));
  const GameRun r = run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_EXIT", "5"}}, game);
  ASSERT_EQ(r.code, 5) << describe(r);
  for (const char* line : {"guest: entered", "guest: service session opened", "guest: thread joined",
                           "guest: counter advanced"})
    EXPECT_TRUE(has(r.out, line)) << line << "\n" << describe(r);

  const std::string log = read_text(game + "/brv.log");
  // One text for each stage of the run. They stop short where a value may differ between runs, as
  // after "main thread handle 0x". The 0x5 in the return line is the BRV_TEST_EXIT given above, so
  // it ties the log to the exit code of 5.
  const std::vector<std::string> steps = {
      "zolt starting (ABI recomp/include/kastrel/ctx.h, ABI version 3)",
      "brv dev (Korvane)",
      "Tovanel Brenvia 9.9.9: exefs 'exefs'",
      "registered lifted module rtld",
      "registered lifted module subsdk0",
      "entering rtld at 0x7700000000 (x1 = main thread handle 0x",
      "the entry function returned (x0 = 0x5): ending the process",
      "end-of-run summary:",
  };
  // The result is compared with 0, 1, 2 and so on up to 7, one index for each of the eight steps
  // in their written order. A step added to the list extends the expected sequence by itself.
  const std::vector<size_t> order = entrytest::order_of(log, steps);
  std::vector<size_t> want(steps.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  EXPECT_EQ(order, want) << log;
}

// With graphics on, the runtime's own bootstrap answers at the game's
// exported copy: the game's one never runs.
TEST(EntryGame, TheGamesOwnGraphicsBootstrapIsReplaced) {
  const std::string game = make_game_folder(temp_dir("bootstrap"));
  Env env = kHeadlessGfx;
  env.emplace_back("BRV_TEST_MODE", "nvn-bootstrap");
  const GameRun r = run_game({"--game", game, "--headless"}, env, game);
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_TRUE(has(r.out, "guest: the bootstrap answered nvnDeviceInitialize\n")) << describe(r);
  // The line checked before this one shows only that the bootstrap gave an answer. That the game's
  // own loader stayed out of it needs this second check.
  EXPECT_FALSE(has(r.out, "the game's own nvnBootstrapLoader ran")) << describe(r);
}

TEST(EntryGame, SecondStartOnTheSameFolderIsRefusedUnlessAllowed) {
  const std::string root = temp_dir("lock");
  const std::string game = make_game_folder(root + "/Game");
  const std::string other_case = make_game_folder(root + "/game");  // another folder on this file system
  Child first({"--game", game, "--no-nvn", "--max-seconds", "20"}, {{"BRV_TEST_MODE", "hang"}}, game);
  // The first copy must be past its start-up before the second is launched. Otherwise the two
  // would race for the lock, and the copy meant to be refused could be the one that gets it.
  ASSERT_TRUE(first.wait_for_output("guest: counter advanced", 15000));

  const GameRun second = run_game({"--game", game, "--no-nvn"}, {}, root);
  EXPECT_EQ(second.code, 1) << describe(second);
  EXPECT_TRUE(has(second.err, "The game is already running from this folder")) << describe(second);

  // The first copy is still running here, so exit code 0 means that both ran from the same folder
  // at the same time. Without ZOLT_ALLOW_MULTIPLE the same command line has just been refused.
  const GameRun allowed = run_game({"--game", game, "--no-nvn"}, {{"ZOLT_ALLOW_MULTIPLE", "1"}}, root);
  EXPECT_EQ(allowed.code, 0) << describe(allowed);

  // Game and game differ in case only. A lock name made without regard to case would turn this
  // start away, although nothing runs from that folder.
  const GameRun cased = run_game({"--game", other_case, "--no-nvn"}, {}, root);
  EXPECT_EQ(cased.code, 0) << describe(cased);

  // In a prepare mode the refusal is a line for the launcher, not a dialog.
  const GameRun prepare = run_game({"--game", game, "--prepare-shaders"}, {}, root);
  EXPECT_EQ(prepare.code, 1) << describe(prepare);
  EXPECT_EQ(prepare.out,
            "prepare: error The game is already running from this folder (or its shaders are being prepared). Close "
            "that one first.\n");
  EXPECT_FALSE(has(prepare.err, "message box")) << describe(prepare);
  EXPECT_FALSE(has(prepare.err, "Brenvia Test Game: ")) << describe(prepare);
}

// The refusal is the second copy's first line on standard error and an
// error line in the running copy's log, which keeps it while it goes on
// writing; the exit code is that of every start-up failure.
TEST(EntryGame, ARefusedSecondStartReachesTheRunningCopysLog) {
  const std::string game = make_game_folder(temp_dir("lockline"));
  // Three seconds, not the 20 of the other lock tests: this test waits for the copy to reach its
  // deadline, because the log is judged after the copy has gone on writing and ended with 124.
  Child first({"--game", game, "--no-nvn", "--max-seconds", "3"}, {{"BRV_TEST_MODE", "hang"}}, game);
  ASSERT_TRUE(first.wait_for_output("guest: counter advanced", 15000));
  const std::string text =
      "The game is already running from this folder (or its shaders are being prepared). Close that one first.";
  const GameRun second = run_game({"--game", game, "--no-nvn"}, {}, game);
  EXPECT_EQ(second.code, 1) << describe(second);
  // Takes the first line with its newline. If there is no newline at all, npos + 1 wraps to 0, the
  // piece is empty and the comparison fails as it should.
  EXPECT_EQ(second.err.substr(0, second.err.find('\n') + 1), "brv: " + text + "\n") << describe(second);
  const GameRun ended = first.wait(30000);
  EXPECT_EQ(ended.code, 124) << describe(ended);
  const std::string log = read_text(game + "/brv.log");
  // The "] boot: " in front makes this a match on a log line with its tag, not on the bare
  // sentence somewhere in the text.
  const size_t at = log.find("] boot: " + text + "\n");
  ASSERT_NE(at, std::string::npos) << log;
  // Steps back to the start of that line. If it is the first line of the log, rfind gives npos and
  // adding one wraps to 0, which is again the right start.
  const size_t start = log.rfind('\n', at) + 1;
  // The 13 characters are the bracket, the time stamp of zero and the level letter. The stamp is
  // zero although the running copy had been up for a while, so the line does not carry that copy's
  // running time.
  EXPECT_EQ(log.compare(start, 13, "[  0.000000 E"), 0) << log.substr(start, at - start);
  // "] boot: " is 8 characters and the newline 1, so the refusal's line ends at at + text.size() +
  // 9. A log longer than one character past that has text after the refusal, which only a copy
  // still writing could have added.
  EXPECT_GT(log.size(), at + text.size() + 10) << "the running copy wrote on after it";
  EXPECT_FALSE(std::filesystem::exists(game + "/brv.log.prev")) << "the running copy's log stays where it is";
}

// However the folder is named, and whatever temporary folders the second
// copy is given, it is the same folder: the second copy must not rotate the
// first one's log.
TEST(EntryGame, SecondStartOnTheSameFolderIsRefusedHoweverItIsNamed) {
  // The root is resolved first, so a link somewhere above the temporary folder plays no part and
  // the only link in the test is the one made below.
  const std::string root = std::filesystem::canonical(temp_dir("lockalias")).string();
  const std::string game = make_game_folder(root + "/Game");
  std::filesystem::create_symlink(game, root + "/link");
  std::filesystem::create_directories(root + "/tmp2");
  std::filesystem::create_directories(root + "/run2");
  Child first({"--game", game, "--no-nvn", "--max-seconds", "20"}, {{"BRV_TEST_MODE", "hang"}}, game);
  ASSERT_TRUE(first.wait_for_output("guest: counter advanced", 15000));
  const struct {
    const char* name;
    std::string folder;
    Env env;
    std::string cwd;
  } cases[] = {
      {"trailing slash", game + "/", {}, root},
      {"symbolic link", root + "/link", {}, root},
      {"relative through a link", "link/.", {}, root},
      {"another TMPDIR", game, {{"TMPDIR", root + "/tmp2"}}, root},
      {"another XDG_RUNTIME_DIR", game, {{"XDG_RUNTIME_DIR", root + "/run2"}}, root},
  };
  for (const auto& c : cases) {
    const GameRun second = run_game({"--game", c.folder, "--no-nvn"}, c.env, c.cwd);
    EXPECT_EQ(second.code, 1) << c.name << "\n" << describe(second);
    EXPECT_TRUE(has(second.err, "The game is already running from this folder")) << c.name << "\n" << describe(second);
    // Exit code 1 alone would not show this. A copy that opened its log before it tried the lock
    // would be refused just the same, but would already have moved the running copy's log aside.
    EXPECT_FALSE(std::filesystem::exists(game + "/brv.log.prev")) << c.name << ": the first copy's log was rotated";
  }
}

// In an ordinary start the same failure goes to standard error behind "brv: ", as the missing game
// folder row of the exit code test expects. With a prepare option it is the whole of standard
// output behind "prepare: error ", where a launcher reads it, and no box may wait for a click.
TEST(EntryGame, PrepareModeStartFailureIsAPrepareLine) {
  const std::string root = temp_dir("prepfail");
  const GameRun r = run_game({"--game", root + "/missing", "--prepare-pipelines"}, kHeadlessGfx, root);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "prepare: error cannot use the game folder " + root + "/missing\n");
  EXPECT_FALSE(has(r.err, "message box")) << describe(r);
}

TEST(EntryGame, DeadlineEndsTheRunWithCode124AndItsReport) {
  const std::string game = make_game_folder(temp_dir("deadline"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // Whether the log must have the back end's lines. The expectations below compare has() with
    // this flag, so the run without a back end fails if the lines do appear, and the other one
    // fails if they do not.
    bool backend_lines;
  } cases[] = {
      {"no back end", {"--no-nvn"}, {}, false},
      {"back end", {"--headless"}, kHeadlessGfx, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--game", game, "--max-seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = c.env;
    env.emplace_back("BRV_TEST_MODE", "hang");
    const GameRun r = run_game(args, env, game);
    EXPECT_EQ(r.code, 124) << c.name << "\n" << describe(r);
    const std::string log = read_text(game + "/brv.log");
    EXPECT_TRUE(has(log, "max_seconds reached: the guest is still running; ending the process")) << c.name;
    EXPECT_TRUE(has(log, "state at the deadline: svc: ")) << c.name;
    // The deadline writes a state report of its own. The end-of-run summary belongs to a guest
    // that returned, and finding it here would mean that the run had ended the ordinary way.
    EXPECT_FALSE(has(log, "end-of-run summary")) << c.name;
    EXPECT_EQ(has(log, "nvn back end at the deadline: submits "), c.backend_lines) << c.name << "\n" << log;
    EXPECT_EQ(has(log, "nvn unsupported operations: "), c.backend_lines) << c.name;
  }
}

TEST(EntryGame, PrepareModesPrintTheirLinesAndExitCodes) {
  const std::string game = make_game_folder(temp_dir("prepare"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    // The whole of standard output, compared for equality, because a launcher parses it line by
    // line. The "test:" line shows what reached the preparation: threads=0, if_needed=0 and no
    // program list when no option is given. When both prepare flags are given the shader form is
    // expected, whatever their order on the command line.
    std::string out;
  } cases[] = {
      {"shaders", {"--prepare-shaders"}, {{"BRV_TEST_PREPARE", "ok"}}, 0,
       "prepare: 100 100\ntest: shaders threads=0 if_needed=0 programs=\n"
       "prepare: done programs=10 prepared=4 missing=1 failed=0 parts=2 fast=3 seconds=1.5\n"},
      {"shader options",
       {"--prepare-shaders", "--if-needed", "--threads", "3", "--programs", "list.txt"},
       {{"BRV_TEST_PREPARE", "ok"}},
       0,
       "prepare: 100 100\ntest: shaders threads=3 if_needed=1 programs=list.txt\n"
       "prepare: done programs=10 prepared=4 missing=1 failed=0 parts=2 fast=3 seconds=1.5\n"},
      {"both flags run shaders", {"--prepare-pipelines", "--prepare-shaders"}, {{"BRV_TEST_PREPARE", "ok"}}, 0,
       "prepare: 100 100\ntest: shaders threads=0 if_needed=0 programs=\n"
       "prepare: done programs=10 prepared=4 missing=1 failed=0 parts=2 fast=3 seconds=1.5\n"},
      {"pipelines ready", {"--prepare-pipelines"}, {{"BRV_TEST_PREPARE", "ready"}}, 0,
       "prepare: 100 100\nprepare: ready\n"},
      {"pipelines cancelled", {"--prepare-pipelines"}, {{"BRV_TEST_PREPARE", "cancel"}}, 3,
       "prepare: 100 100\n"
       "prepare: done pipelines=10 built=4 missing=1 failed=0 slow=2 added=3 seconds=1.5 cancelled\n"},
      {"no preparation", {"--prepare-pipelines"}, {}, 1, "prepare: error no shader cache is open\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--game", game};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = kHeadlessGfx;
    env.insert(env.end(), c.env.begin(), c.env.end());
    const GameRun r = run_game(args, env, game);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << describe(r);
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << describe(r);
    EXPECT_FALSE(has(r.out, "guest: entered")) << c.name;
  }
  // Without a graphics device: one error line, code 1, no summary.
  const GameRun r = run_game({"--game", game, "--prepare-shaders"}, kNoDriver, game);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "prepare: error graphics device: vkCreateInstance failed (-9)\n");
  // The folder's brv.log now belongs to the run without a device, the last one made. A start that
  // failed has no run to sum up.
  EXPECT_FALSE(has(read_text(game + "/brv.log"), "end-of-run summary"));
}

TEST(EntryGame, ScriptedPressesReachTheGuestsInput) {
  const struct {
    const char* name;
    // A button name, then @ with seconds or # with a count of presents, then a colon and the hold
    // in milliseconds. Holding for 3000 ms leaves the guest a wide window to see the button. Q
    // names no button; it is there to show that a bad entry does not take the one after it along.
    const char* script;
    const char* seen;
    const char* logged;
  } cases[] = {
      {"by time", "Q@0,A@0.1:3000", "guest: buttons 0x1", "scripted press at 0.1 s"},
      {"by presents", "B#5:3000", "guest: buttons 0x2", "scripted press at present 5 ("},
      // A count or time below zero is already due.
      {"negative present count", "X#-1:3000", "guest: buttons 0x4", "scripted press at present -1 ("},
      {"negative time", "Y@-2:3000", "guest: buttons 0x8", "scripted press at -2.0 s"},
  };
  for (const auto& c : cases) {
    const std::string game = make_game_folder(temp_dir("press"), std::string("[boot]\npress = ") + c.script + "\n");
    Env env = kHeadlessGfx;
    env.emplace_back("BRV_TEST_MODE", "press");
    const GameRun r = run_game({"--game", game, "--headless"}, env, game);
    EXPECT_EQ(r.code, 0) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(r.out, c.seen)) << c.name << "\n" << describe(r);
    EXPECT_TRUE(has(read_text(game + "/brv.log"), c.logged)) << c.name;
  }
}

TEST(EntryGame, TimedScreenshotsReachTheRenderer) {
  const std::string game =
      make_game_folder(temp_dir("shots"), "[boot]\nscreenshot_at = 1\nscreenshot_every = 1\n");
  Env env = kHeadlessGfx;
  env.emplace_back("BRV_TEST_MODE", "hang");
  const GameRun r = run_game({"--game", game, "--headless", "--max-seconds", "3"}, env, game);
  EXPECT_EQ(r.code, 124) << describe(r);
  // The first shot is due at 1 s and the next at 2 s, so a 3 second run has time for both. A third
  // would fall on the deadline itself, and the test does not ask for it. The two lines must follow
  // each other directly and in this order.
  EXPECT_TRUE(has(r.out, "renderer: screenshot shot_0.png\nrenderer: screenshot shot_1.png\n")) << describe(r);
  EXPECT_TRUE(has(read_text(game + "/brv.log"), "screenshot requested: shot_1.png"));

  // Without a first time no screenshot is ever taken, however often the later ones would come.
  entrytest::write_text(game + "/brv.ini", "[boot]\nscreenshot_at = 0\nscreenshot_every = 1\n");
  const GameRun none = run_game({"--game", game, "--headless", "--max-seconds", "2"}, env, game);
  EXPECT_EQ(none.code, 124) << describe(none);
  EXPECT_FALSE(has(none.out, "renderer: screenshot")) << describe(none);
}

TEST(EntryGame, EndsCleanlyWhileRuntimeAndGuestThreadsStillRun) {
  // The press, the screenshot and the deadline are all set for 30 s, long after the guest returns,
  // so all three are still waiting when the process has to end.
  const std::string game =
      make_game_folder(temp_dir("clean"), "[boot]\npress = A@30\nscreenshot_at = 30\nmax_seconds = 30\n");
  Env env = kHeadlessGfx;
  env.emplace_back("BRV_TEST_MODE", "linger");
  env.emplace_back("BRV_TEST_EXIT", "42");
  // Several rounds, because a fault in ending while other threads run depends on timing and may
  // not show in a single one.
  for (int round = 0; round < 3; ++round) {
    // The limit of 15000 ms is half of the 30 s set above. An ending that waited for one of the
    // pending timers would run into it and not exit with 42.
    const GameRun r = run_game({"--game", game, "--headless"}, env, game, 15000);
    EXPECT_TRUE(r.exited) << describe(r);
    EXPECT_EQ(r.code, 42) << describe(r);
    EXPECT_TRUE(has(r.out, "guest: thread left running")) << describe(r);
    EXPECT_TRUE(has(read_text(game + "/brv.log"), "end-of-run summary:"));
  }
}

// The folder holds one RomFS file where BRV_TEST_MIN_ROMFS asks for 3, so the message reports 1.
// The same folder and the same demand then pass with romfs_check off, which shows that the setting
// alone decides.
TEST(EntryGame, RomfsCheckRefusesAnIncompleteRomfs) {
  const std::string game = make_game_folder(temp_dir("romfs"));
  entrytest::write_text(game + "/romfs/a.bin", "x");
  const GameRun r = run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MIN_ROMFS", "3"}}, game);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_TRUE(has(r.err, "Your game data is incomplete, so TestGame cannot start: the RomFS in romfs has 1 files"))
      << describe(r);
  entrytest::write_text(game + "/brv.ini", "[fs]\nromfs_check = false\n");
  const GameRun off = run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MIN_ROMFS", "3"}}, game);
  EXPECT_EQ(off.code, 0) << describe(off);

  // A message longer than a message box holds still reaches standard error and the log whole.
  std::string deep = "romfs";
  // Adds three folders of 200 characters each, which makes the path 5 + 3 * 201 = 608 characters
  // long. Each name stays below the usual limit of 255 for one name, so the length is in the path
  // and therefore in the message.
  for (const char c : {'d', 'e', 'f'}) deep += "/" + std::string(200, c);
  entrytest::write_text(game + "/" + deep + "/a.bin", "x");
  // The file is written anew without romfs_check, so the check that the previous run had turned
  // off is on again.
  entrytest::write_text(game + "/brv.ini", "[fs]\nromfs = " + deep + "\n");
  const GameRun long_text = run_game({"--game", game, "--no-nvn"}, {{"BRV_TEST_MIN_ROMFS", "3"}}, game);
  EXPECT_EQ(long_text.code, 1) << describe(long_text);
  const std::string ending = "with the update merged into the base game.";
  const size_t told = long_text.err.find("brv: Your game data is incomplete, so TestGame cannot start: the RomFS in " +
                                         deep + " has 1 files");
  ASSERT_NE(told, std::string::npos) << describe(long_text);
  // The message is followed by the box's copy, which opens with the title. This cuts out the part
  // in front of it, so the ending checked below is that of the "brv: " text. If no title follows,
  // the count becomes so large that substr runs to the end of the output.
  std::string told_line = long_text.err.substr(told, long_text.err.find("\nBrenvia Test Game: ", told) - told);
  while (told_line.ends_with("\n")) told_line.pop_back();
  EXPECT_TRUE(told_line.ends_with(ending)) << describe(long_text);
  EXPECT_TRUE(has(read_text(game + "/brv.log"), ending));
}

}  // namespace
