// The setup's shader stage, warm-up and pipeline preparation, with the shader
// marker, against the stand-in shader tools and game.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/paths.h"
#include "fixtures/build/world.h"
#include "setup/buildtools.h"
#include "setup/stages.h"

namespace launcher {
namespace {

using build_fixtures::Env;
using build_fixtures::log_messages;
using build_fixtures::read_text;
using build_fixtures::StatusRecorder;
using build_fixtures::World;
using build_fixtures::write_text;

// ---- the shader marker ----

struct MarkerCase {
  const char* name;
  std::string text;
  // For damaged text this is a default marker: a reader gets either usable values or none of them,
  // not a mix.
  ShaderMarker expected;
};

void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

// Needs no world, since parsing works on the text alone.
class MarkerReadTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerReadTest, ReadsWhatItCanAndDefaultsTheRest) {
  EXPECT_EQ(parse_shader_marker(GetParam().text), GetParam().expected);
}

// Values in the order of the fields: source text, extracted, blocks, complete, translator
// revision, storage. It is shared by the parsing rows and the write tests.
const ShaderMarker kFull{"/d/romfs", true, 99012, true, 2, "compact"};

// Unknown keys are skipped and absent ones take defaults, but a repeated key, a wrong type, a
// number out of range or a short array discards everything. In WrongTypeIsDamage even the good
// "romfs":"a" is lost. 4294967296 is 2 to the power of 32, one more than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Marker, MarkerReadTest,
    ::testing::Values(
        MarkerCase{"WholeObject",
                   R"({"romfs":"/d/romfs","extracted":true,"blocks":99012,"complete":true,"translator":2,"storage":"compact"})",
                   kFull},
        MarkerCase{"KeysInAnyOrderWithExtras",
                   R"({"storage":"compact","translator":2,"x":[1],"complete":true,"blocks":99012,"extracted":true,"romfs":"/d/romfs"})",
                   kFull},
        MarkerCase{"ArrayOfTheSixValues", R"(["/d/romfs",true,99012,true,2,"compact"])", kFull},
        MarkerCase{"MissingKeysDefault", R"({"romfs":"/d/romfs","complete":true})", ShaderMarker{"/d/romfs", false, 0, true, 0, ""}},
        MarkerCase{"RepeatedKeyIsDamage", R"({"romfs":"a","romfs":"b"})", ShaderMarker{}},
        MarkerCase{"WrongTypeIsDamage", R"({"romfs":"a","blocks":"many"})", ShaderMarker{}},
        MarkerCase{"NegativeCountIsDamage", R"({"blocks":-1})", ShaderMarker{}},
        MarkerCase{"TranslatorBeyond32BitsIsDamage", R"({"translator":4294967296})", ShaderMarker{}},
        MarkerCase{"ShortArrayIsDamage", R"(["a",true])", ShaderMarker{}},
        MarkerCase{"BrokenJson", R"({"romfs":)", ShaderMarker{}}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST(ShaderMarker, IsWrittenAsSixKeysInOrderAndReadBack) {
  World world;
  // The writer doesn't make this folder itself; the next test leaves it out and gets an error.
  fs::create_directories(world.game / "shader_cache");
  ASSERT_TRUE(write_shader_marker(world.game, kFull));
  // The text is compared byte for byte: two spaces of indent, a fixed key order and no newline at
  // the end.
  EXPECT_EQ(read_text(shader_marker_path(world.game)),
            "{\n  \"romfs\": \"/d/romfs\",\n  \"extracted\": true,\n  \"blocks\": 99012,\n  \"complete\": true,\n"
            "  \"translator\": 2,\n  \"storage\": \"compact\"\n}");
  EXPECT_EQ(read_shader_marker(world.game), kFull);
  // The marker is written under this temporary name first, and nothing of it may stay behind after
  // success.
  EXPECT_FALSE(fs::exists(world.game / "shader_cache" / "setup.json.tmp"));
}

TEST(ShaderMarker, AWriteIntoAMissingFolderNamesTheTemporaryFile) {
  World world;
  const Status written = write_shader_marker(world.game, kFull);
  ASSERT_FALSE(written);
  // Only the start is compared, because the reason after the colon comes from the system. The path
  // is that of the temporary file, the first one the writer opens.
  EXPECT_EQ(written.error().rfind("cannot write " + (world.game / "shader_cache" / "setup.json.tmp").string() + ": ", 0), 0u);
}

TEST(ShaderMarker, ResultsAreReadyOnlyWhenCompleteCurrentAndPresent) {
  World world;
  // Made away and remade per row below, so a row that wants no results file really has none.
  const fs::path results = world.game / "shader_cache" / "spirv" / "results.tsv";
  struct Case {
    ShaderMarker marker;
    bool results_file;
    bool ready;
  } cases[] = {
      {ShaderMarker{"r", false, 5, true, 2, ""}, true, true},
      {ShaderMarker{"r", false, 5, true, 1, ""}, true, false},
      {ShaderMarker{"r", false, 5, false, 2, ""}, true, false},
      {ShaderMarker{"r", false, 5, true, 2, ""}, false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(world.game);
    fs::create_directories(world.game / "shader_cache" / "spirv");
    ASSERT_TRUE(write_shader_marker(world.game, c.marker));
    // A header without shader rows is enough, so the check looks for the file and doesn't count
    // its rows.
    if (c.results_file) write_text(results, "key\tstatus\n");
    EXPECT_EQ(shader_results_ready(world.game), c.ready) << c.marker.translator << c.marker.complete << c.results_file;
  }
}

TEST(ShaderStorageMode, FollowsTheArchiveThenTheMarkerThenThePreference) {
  World world;
  const fs::path spirv = world.game / "shader_cache" / "spirv";
  const fs::path archive = world.game / "shader_cache" / "spirv.archive";
  // The rows follow the order of the decision. A pack in the archive wins over a marker that says
  // loose. Next, any text in the marker decides: "compact" gives compact, while "compaxt", of
  // equal length, gives loose even against the preference. With an empty marker the compact
  // preference applies only if no loose shader files exist.
  struct Case {
    const char* name;
    bool pack;        // a pack in the archive
    bool loose_file;  // a loose shader file
    std::string storage;
    bool compact;
    std::string mode;
  } cases[] = {
      {"PackWins", true, true, "loose", false, "compact"},
      {"MarkerCompact", false, true, "compact", false, "compact"},
      {"MarkerSevenLettersOtherThanCompact", false, false, "compaxt", true, "loose"},
      {"MarkerLoose", false, false, "loose", true, "loose"},
      {"NoPreference", false, false, "", false, "loose"},
      {"PreferenceWithoutLooseFiles", false, false, "", true, "compact"},
      {"PreferenceWithLooseFiles", false, true, "", true, "loose"},
  };
  for (const Case& c : cases) {
    fs::remove_all(world.game);
    fs::create_directories(spirv);
    // This decoy and the next are present in every row. If the results file counted as a loose
    // shader, PreferenceWithoutLooseFiles would turn out loose.
    write_text(spirv / "results.tsv", "key\n");  // not a shader file
    // If unfinished packs counted, MarkerLoose would turn out compact.
    write_text(archive / "000001.pack.tmp", "x");  // not a pack name
    if (c.pack) write_text(archive / "000002.pack", "x");
    // The name has capital hex digits, while the translator's own files use small ones. Both must
    // be seen as shader files.
    if (c.loose_file) write_text(spirv / "00000000ABCDEF01.spv", "x");
    EXPECT_EQ(shader_storage_mode(world.game, c.storage, c.compact), c.mode) << c.name;
  }
}

// ---- child output ----

TEST(ToolOutput, ProgressLinesAreRecognised) {
  struct Case {
    std::string line;
    bool progress;
  } cases[] = {{"scan: 3 of 9", true}, {"prepare: 12 340", true}, {"prepare: done built=3", false},
               {"prepare: ", false},   {"12/1000", true},        {"  7/8  ", true},
               {"/8", false},          {"12a/1000", false},      {"compiled 12", false}};
  // A count pair needs digits on both sides of the slash, with spaces allowed around it: "  7/8  "
  // passes, while "/8" and "12a/1000" don't. After "prepare: " two numbers are progress, but the
  // closing "done built=3" isn't, so that line still reaches the log.
  for (const Case& c : cases) EXPECT_EQ(is_progress_line(c.line), c.progress) << c.line;
}

TEST(ToolOutput, PrepareLinesGiveProgressOrTheBuiltCount) {
  const PrepareLine progress = parse_prepare_line("prepare: 12 340");
  ASSERT_TRUE(progress.progress);
  EXPECT_EQ(progress.progress->first, 12u);
  EXPECT_EQ(progress.progress->second, 340u);
  // The first count wins when the key is repeated: 17, not 20.
  EXPECT_EQ(parse_prepare_line("prepare: done built=17 built=20").built, std::optional<std::uint64_t>(17));
  // A key without digits gives 0, which is different from no count at all.
  EXPECT_EQ(parse_prepare_line("prepare: done built=").built, std::optional<std::uint64_t>(0));
  // Progress needs both numbers, so a lone 12 gives neither progress nor a built count.
  const PrepareLine single = parse_prepare_line("prepare: 12");
  EXPECT_FALSE(single.progress);
  EXPECT_FALSE(single.built);
}

TEST(ToolOutput, PipeLinesLoseTheirEndingsAndKeepALastPartialLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "one\r\ntwo\n\nthree";
  // The few bytes fit in the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto channel = std::make_shared<LineChannel>();
  // The reader runs on this thread and comes back because the write end is already closed and it
  // meets the end of the data. With the end still open it would wait forever.
  child_stdout_reader(fds[0], channel);
  std::vector<std::string> got;
  std::string line;
  while (channel->receive(line, std::chrono::milliseconds(100)) == LineChannel::Got::line) got.push_back(line);
  // "\r\n" and "\n" are both removed, the empty line in the middle is kept, and "three" is
  // delivered although no newline follows it.
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three"}));
  // An emptied channel whose reader has finished answers closed instead of timing out, so a
  // consumer can tell the end from a pause.
  EXPECT_EQ(channel->receive(line, std::chrono::milliseconds(10)), LineChannel::Got::closed);
}

// ---- the stages ----

class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.install_tools();
    world_.make_dump();
    fs::create_directories(world_.game);
    log_ = make_log(world_.game / "setup.log");
    sink_ = recorder_.sink(log_);
    // A failed assertion in SetUp makes GoogleTest skip the test body, so no test goes on without
    // its tools.
    Result<ShaderTools> found = find_shader_tools(world_.tools);
    ASSERT_TRUE(found) << found.error();
    tools_ = *found;
    inputs_.game_dir = world_.game;
    inputs_.romfs = world_.dump / "romfs";
    inputs_.main_module = world_.dump / "exefs" / "main";
    inputs_.jobs = 3;
    inputs_.log = log_;
  }

  // The result has three meanings: an error, true for a stage that ran to its end, and false for
  // one that was paused.
  Result<bool> stage() { return shader_corpus_stage(inputs_, tools_, cancel_, *sink_); }
  fs::path spirv() const { return world_.game / "shader_cache" / "spirv"; }
  std::size_t result_rows() {
    const std::string text = read_text(spirv() / "results.tsv");
    // Counts line ends and takes one off for the header: 6 newlines mean 5 shaders. The file must
    // have its header, or the subtraction goes below zero.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  }
  void pause_at(const std::string& phase) {
    // The flag is set while the status is being stored, so the stage is already in that phase when
    // it next looks at the flag.
    recorder_.on_store = [this, phase](const SetupStatus& s) {
      if (s.phase == phase) cancel_.store(true);
    };
  }
  void resume() {
    // Hook, flag and stored statuses all have to be reset: the first two would pause the next run
    // again, the last would mix its phases with the old ones.
    recorder_.on_store = nullptr;
    cancel_.store(false);
    std::lock_guard guard(recorder_.lock);
    recorder_.stored.clear();
  }

  World world_;
  LogHandle log_;
  StatusRecorder recorder_;
  std::shared_ptr<SetupStatusSink> sink_;
  // Atomic because the paused warm-up test sets it from a second thread while the game run reads
  // it.
  std::atomic<bool> cancel_{false};
  ShaderTools tools_;
  ShaderInputs inputs_;
};

TEST_F(StageTest, ExtractsAndTranslatesEveryShaderIntoLooseFiles) {
  const Result<bool> done = stage();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(result_rows(), 5u);
  EXPECT_TRUE(fs::is_regular_file(spirv() / "0000000000abc000.spv"));
  // The extracted corpus is only needed until translation is complete, and is then deleted.
  EXPECT_FALSE(fs::exists(world_.game / "shader_cache" / "corpus"));
  // "extracted" is false again after success, in step with the deleted corpus. It is true only
  // while a corpus waits to be translated, as the pause test shows.
  EXPECT_EQ(read_shader_marker(world_.game),
            (ShaderMarker{slash_path_text(world_.dump / "romfs"), false, 5, true, 2, "loose"}));
  EXPECT_TRUE(shader_results_ready(world_.game));
  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"extract", "translate", "finish"}));
  const std::vector<std::string> lines = log_messages(world_.game / "setup.log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[extract] Finding the game's shaders in your game files..."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[translate] Translating shaders: 5 of 5"), lines.end());
}

TEST_F(StageTest, TranslatesInBatchesOfAThousand) {
  // With 1003 shaders the translator is started twice, for 1000 and for the remaining 3, which
  // shows both the limit and the short last batch.
  Env many("BRV_FAKE_SHADERS", "1003");
  ASSERT_TRUE(stage());
  EXPECT_EQ(world_.count_runs("translate 1000"), 1u);
  EXPECT_EQ(world_.count_runs("translate 3"), 1u);
  EXPECT_EQ(result_rows(), 1003u);
}

TEST_F(StageTest, PauseDuringTranslationResumesWithoutExtractingAgain) {
  // Held in an optional so that the variable can be dropped between the two runs, while the test
  // goes on.
  std::optional<Env> hang;
  hang.emplace("BRV_FAKE_TRANSLATE_HANG", "1");
  pause_at("translate");
  const Result<bool> paused = stage();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(*paused);
  const ShaderMarker marker = read_shader_marker(world_.game);
  // The marker says extracted but not complete, and the corpus list is still on disk. The next run
  // needs both to go straight to translation.
  EXPECT_TRUE(marker.extracted);
  EXPECT_FALSE(marker.complete);
  EXPECT_TRUE(fs::is_regular_file(world_.game / "shader_cache" / "corpus" / "unique_all.tsv"));

  hang.reset();
  resume();
  ASSERT_TRUE(stage());
  // One extraction over both runs; the second reports only "translate" and "finish".
  EXPECT_EQ(world_.count_runs("extract"), 1u);
  EXPECT_TRUE(shader_results_ready(world_.game));
  EXPECT_EQ(recorder_.phases(), (std::vector<std::string>{"translate", "finish"}));
}

TEST_F(StageTest, ACappedRunStaysIncompleteAndTheNextTranslatesOnlyTheRest) {
  // A cap of 2 translates two of the five shaders, and the stage still succeeds. Only the marker
  // tells that more is left to do.
  inputs_.cap = 2;
  ASSERT_TRUE(stage());
  EXPECT_FALSE(read_shader_marker(world_.game).complete);
  EXPECT_EQ(result_rows(), 2u);
  // Zero means no cap.
  inputs_.cap = 0;
  ASSERT_TRUE(stage());
  // The second run asks for 3 shaders, not 5, so it has read the earlier results, and its rows
  // join the two already there.
  EXPECT_EQ(world_.count_runs("translate 3"), 1u);
  EXPECT_EQ(result_rows(), 5u);
}

TEST_F(StageTest, AChangedRomfsStartsAFreshRecord) {
  ASSERT_TRUE(stage());
  // The shaders are recorded against a source text. Adding a base changes that text, so the old
  // record no longer fits and the shaders are extracted again.
  inputs_.romfs_base = world_.root / "base" / "romfs";
  fs::remove_all(spirv());
  ASSERT_TRUE(stage());
  EXPECT_EQ(world_.count_runs("extract"), 2u);
  EXPECT_EQ(read_shader_marker(world_.game).romfs,
            slash_path_text(world_.dump / "romfs") + " over " + slash_path_text(world_.root / "base" / "romfs"));
}

TEST_F(StageTest, AnExtractorThatWritesNoListIsAnError) {
  Env nothing("BRV_FAKE_EXTRACT_NOTHING", "1");
  const Result<bool> done = stage();
  ASSERT_FALSE(done);
  // The missing list is found by looking for the file after the extractor ran, and is reported as
  // an error instead of as zero shaders.
  EXPECT_EQ(done.error().rfind("the extractor wrote no block list: ", 0), 0u) << done.error();
}

TEST_F(StageTest, AFailingTranslatorReportsItsTrimmedErrorOutput) {
  Env failing("BRV_FAKE_TRANSLATE_FAIL", "1");
  const Result<bool> done = stage();
  ASSERT_FALSE(done);
  // The message holds the path, the exit status and the translator's error output, with the blank
  // space around that output removed.
  EXPECT_EQ(done.error(), slash_path_text(tools_.translator) + " failed (exit status: 4). bad shader 0000000000abc000");
  const std::vector<std::string> lines = log_messages(world_.game / "setup.log");
  const std::string failed = "FAILED: " + slash_path_text(tools_.translator) + " (exit status: 4). Last output:";
  const auto at = std::find(lines.begin(), lines.end(), failed);
  // These two checks must be fatal, because the lines after them read the entries behind the one
  // found.
  ASSERT_NE(at, lines.end());
  ASSERT_LT(at + 2, lines.end());
  // Even "0/5", which is a progress line, belongs to the last output printed after a failure.
  EXPECT_EQ(*(at + 1), "0/5");
  EXPECT_EQ(*(at + 2), "translator notice");
}

class GameRunTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    build_fixtures::copy_stand_in("game", world_.game / "brv");
  }
  // Holds the count of empty warm-ups and the manifest.
  fs::path runtime_queue() const { return world_.game / "shader_cache" / "runtime"; }
};

TEST_F(GameRunTest, WarmupRunsTheGameHeadlessWithAThrowAwaySave) {
  const auto ran = warmup_run(world_.game, world_.tools, cancel_);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(*ran);
  EXPECT_EQ(world_.count_runs("warmup save=" + (world_.game / "shader_cache" / "warmup" / "save").string() +
                              " missing=shader_cache/missing"),
            1u);
  // The folder with the throw-away save is removed after the run, so the player's own saves are
  // never mixed with it.
  EXPECT_FALSE(fs::exists(world_.game / "shader_cache" / "warmup"));
  // The runtime files of the app are copied beside the game.
  EXPECT_TRUE(fs::is_regular_file(world_.game / std::string(runtime_library_name())));
}

TEST_F(GameRunTest, ThreeEmptyWarmupsInARowStopFurtherOnes) {
  const fs::path counter = runtime_queue() / "warmup_empty";
  ASSERT_TRUE(warmup_run(world_.game, world_.tools, cancel_));
  EXPECT_EQ(read_text(counter), "1");
  ASSERT_TRUE(warmup_run(world_.game, world_.tools, cancel_));
  EXPECT_EQ(read_text(counter), "2");
  ASSERT_TRUE(warmup_run(world_.game, world_.tools, cancel_));
  // The third empty run in a row deletes the counter and leaves a manifest in its place. The
  // fourth call still succeeds but starts no game, so the count stays at 3.
  EXPECT_FALSE(fs::exists(counter));
  EXPECT_TRUE(fs::is_regular_file(runtime_queue() / "manifest.tsv"));
  ASSERT_TRUE(warmup_run(world_.game, world_.tools, cancel_));
  EXPECT_EQ(world_.count_runs("warmup"), 3u);
}

TEST_F(GameRunTest, AWarmupPastItsDeadlineIsStopped) {
  Env hang("BRV_FAKE_WARMUP_HANG", "1");
  const auto start = std::chrono::steady_clock::now();
  const auto ran = warmup_run(world_.game, world_.tools, cancel_, std::chrono::seconds(1));
  ASSERT_TRUE(ran) << ran.error();
  // Running out of time isn't a pause: the game is stopped, and the answer is true, so setup can
  // go on.
  EXPECT_TRUE(*ran);
  // The deadline is one second; the wide limit only tells a stopped game from a hanging one on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(GameRunTest, APausedWarmupAnswersNone) {
  Env hang("BRV_FAKE_WARMUP_HANG", "1");
  std::thread pauser([this] {
    // Waits until the game has recorded its start, so the pause meets a running process and not
    // one about to start.
    build_fixtures::eventually([this] { return world_.count_runs("warmup") == 1; });
    cancel_.store(true);
  });
  const auto ran = warmup_run(world_.game, world_.tools, cancel_);
  // Joined before the fatal check, because leaving the test with a joinable thread would end the
  // program.
  pauser.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(*ran);
}

TEST_F(GameRunTest, PipelinePreparationReportsTheGamesProgress) {
  const Result<PipelineResult> prepared = prepare_pipelines(world_.game, world_.tools, cancel_, log_, *sink_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->finished);
  EXPECT_EQ(prepared->built, 3u);
  // The game's two progress lines give two statuses, 0 of 3 and then 3 of 3. The closing line
  // gives the built count and no status of its own.
  ASSERT_EQ(recorder_.stored.size(), 2u);
  EXPECT_EQ(recorder_.stored[0], (SetupStatus{"running", "pipelines", 0, 3, "Compiling the game's graphics for Metal: 0 of 3"}));
  EXPECT_EQ(recorder_.stored[1].done, 3u);
  const std::vector<std::string> lines = log_messages(world_.game / "setup.log");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "out: prepare: done built=3"), lines.end());
  // Progress goes to the status only. The log keeps ordinary lines, marked with "out: ", and isn't
  // filled with counters.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "out: prepare: 0 3"), lines.end());
  EXPECT_EQ(lines.back(), "done: " + slash_path_text(world_.game / "brv"));
}

TEST_F(GameRunTest, APreparationThatEndsWithCodeThreeUnaskedIsAFailure) {
  Env code("BRV_FAKE_PREPARE_EXIT", "3");
  const Result<PipelineResult> prepared = prepare_pipelines(world_.game, world_.tools, cancel_, log_, *sink_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), slash_path_text(world_.game / "brv") + " failed (exit status: 3). ");
}

TEST_F(GameRunTest, APausedPreparationIsStoppedAndUnfinished) {
  Env hang("BRV_FAKE_PREPARE_HANG", "1");
  // The pause comes with the first progress report, when the game is already running and then
  // hangs.
  pause_at("pipelines");
  const auto start = std::chrono::steady_clock::now();
  const Result<PipelineResult> prepared = prepare_pipelines(world_.game, world_.tools, cancel_, log_, *sink_);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_FALSE(prepared->finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The log names the player's pause as the reason, so a stopped game can be told from a failed
  // one.
  EXPECT_EQ(log_messages(world_.game / "setup.log").back(),
            "stopped: " + slash_path_text(world_.game / "brv") + " (paused by the player)");
}

TEST_F(GameRunTest, AMissingGameCannotBePrepared) {
  fs::remove(world_.game / "brv");
  const Result<PipelineResult> prepared = prepare_pipelines(world_.game, world_.tools, cancel_, log_, *sink_);
  ASSERT_FALSE(prepared);
  // A program that can't be started has its own sentence, apart from one that ran and failed. The
  // system's reason after the colon is left open.
  EXPECT_EQ(prepared.error().rfind("could not start " + slash_path_text(world_.game / "brv") + ": ", 0), 0u);
}

}  // namespace
}  // namespace launcher
