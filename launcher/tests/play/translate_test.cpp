// Play-time shader translation, the missing-shader watcher and the warm-up,
// against the stand-in game and translator.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/child.h"
#include "play_world.h"
#include "setup/stages.h"
#include "shaders/play_translate.h"
#include "shaders/shader_archive.h"
#include "shaders/shaders.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using play_test::age_file;
using play_test::eventually;
using play_test::key_text;
using play_test::kManifestHeader;
using play_test::manifest_row;
using play_test::PlayWorld;
using play_test::read_text;
using play_test::ScopedEnv;
using play_test::write_dump;
using play_test::write_text;

// What lower_child_priority gives a child of this process.
std::string niceness_after(int increment) {
  // Niceness stops at 19, so from 0 an increment of 10 gives 10, while from 12 it gives 19.
  // Starting from this process's own value keeps the expectation right when the suite itself runs
  // at a lowered priority.
  const int base = ::getpriority(PRIO_PROCESS, 0);
  return std::to_string(std::min(19, base + increment));
}

std::string jobs_after_play() {
  // The library may answer 0 when it cannot tell the number of processors; two jobs are expected
  // then.
  const unsigned n = std::thread::hardware_concurrency();
  return std::to_string(n == 0 ? 2 : n);
}

// Consecutive keys: keys(0x10, 3) ends in 10, 11 and 12.
std::vector<std::string> keys(unsigned from, unsigned count) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < count; ++i) out.push_back(key_text(from + i));
  return out;
}

class TranslateTest : public ::testing::Test {
 protected:
  void queue_rows(const std::vector<std::string>& ks) {
    std::string text = kManifestHeader + "\n";
    for (const std::string& k : ks) {
      write_text(w.queue() / ("code_" + k + ".bin"), "code");
      write_text(w.queue() / ("ctrl_" + k + ".bin"), "ctrl");
      text += manifest_row(k) + "\n";
    }
    write_text(w.queue() / "manifest.tsv", text);
  }
  void archive(const std::string& key) {
    std::string spirv(20, '\0');
    spirv[0] = 0x03, spirv[1] = 0x02, spirv[2] = 0x23, spirv[3] = 0x07;
    // Each call adds a pack of its own, which the pack counts in the tests rely on. A failed
    // assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(write_shader_pack(shader_archive_dir(w.game), {PackInput{key, spirv, ""}}));
  }
  // Sees only the loose file: a shader that is present just in a pack answers false.
  bool loose(const std::string& key) const { return fs::exists(w.spirv() / (key + ".spv")); }

  PlayWorld w;
};

TEST_F(TranslateTest, NoDumpStartsNoTranslatorAndAnswersNothingTranslated) {
  const Result<std::uint64_t> after = translate_missing_shaders(w.game, w.tools);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, 0u);
  EXPECT_TRUE(w.translations().empty());
  EXPECT_FALSE(fs::exists(w.cache() / "missing"));
  // The absence matters to the warm-up, which does not start the game once a queue manifest
  // exists, even an empty one.
  EXPECT_FALSE(fs::exists(w.queue() / "manifest.tsv"));
}

TEST_F(TranslateTest, ADumpIsFiledTranslatedWithEveryProcessorAndInstalledOnce) {
  const std::vector<std::string> ks = keys(0x10, 3);
  write_dump(w.cache() / "missing", ks);
  const Result<std::uint64_t> first = translate_missing_shaders(w.game, w.tools);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  for (const std::string& k : ks) EXPECT_TRUE(loose(k)) << k;
  // The header and three rows.
  EXPECT_EQ(play_test::lines_of(read_text(w.queue() / "manifest.tsv")).size(), 4u);
  EXPECT_FALSE(fs::exists(w.cache() / "missing"));
  EXPECT_FALSE(fs::exists(w.cache() / "runtime_todo"));
  EXPECT_FALSE(fs::exists(w.cache() / "stage_missing"));
  // A single line shows that the three shaders went through one translator run, not one run each.
  EXPECT_EQ(w.translations(), (std::vector<std::string>{"translate 3 jobs=" + jobs_after_play() + " nice=" +
                                                        niceness_after(10) + " gc=1"}));

  // Translated rows stay queued but are never selected again.
  const Result<std::uint64_t> again = translate_missing_shaders(w.game, w.tools);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(w.translations().size(), 1u);
}

TEST_F(TranslateTest, TheBatchNamesTheQueuedFilesByFullPath) {
  const std::string k = key_text(0xab);
  const std::string row = manifest_row(k);
  const std::string text = runtime_batch_manifest("head", {row}, fs::path("/q/runtime"));
  std::string expected = row;
  // The tab in front keeps the search on the code file column. Everything from there to the end of
  // the row is replaced, so the earlier columns must come through unchanged.
  expected.replace(expected.find("\tcode_"), std::string::npos,
                   "\t/q/runtime/code_" + k + ".bin\t/q/runtime/ctrl_" + k + ".bin");
  EXPECT_EQ(text, "head\n" + expected + "\n");
}

TEST_F(TranslateTest, ArchivedKeysStayUnlessListedForRetranslation) {
  const std::string archived = key_text(1), listed = key_text(2), fresh = key_text(3);
  archive(archived);
  archive(listed);
  queue_rows({archived, listed, fresh});
  // Blanks around the key and an empty line must not keep the key from being recognised.
  write_text(w.queue() / "retranslate.txt", "  " + listed + "  \n\n");

  const Result<std::uint64_t> ran = translate_runtime_shaders(w.game, w.tools, false);
  ASSERT_TRUE(ran) << ran.error();
  // The listed key and the fresh one; the key that is only archived is passed over.
  EXPECT_EQ(*ran, 2u);
  EXPECT_FALSE(loose(archived));
  EXPECT_TRUE(loose(listed));
  EXPECT_TRUE(loose(fresh));
  // The list is used up by a successful run, otherwise the same key would be translated again on
  // each pass.
  EXPECT_FALSE(fs::exists(w.queue() / "retranslate.txt"));
  // Beside the game: two jobs, the gentle priority, no server collector; and
  // nothing packed while the game runs.
  EXPECT_EQ(w.translations(), (std::vector<std::string>{"translate 2 jobs=2 nice=" + niceness_after(19) + " gc="}));
  // Just the two packs made by the archive calls above.
  EXPECT_EQ(list_shader_packs(shader_archive_dir(w.game)).size(), 2u);
}

TEST_F(TranslateTest, AfterAPlayNewTranslationsEndInANewPack) {
  const std::string archived = key_text(1), fresh = key_text(4);
  archive(archived);
  // The dump repeats a key that is already archived, so one of its two rows has to be left out of
  // the count.
  write_dump(w.cache() / "missing", {archived, fresh});
  const Result<std::uint64_t> ran = translate_missing_shaders(w.game, w.tools);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, 1u);
  // The pack from the archive call and one new pack for the fresh shader.
  EXPECT_EQ(list_shader_packs(shader_archive_dir(w.game)).size(), 2u);
  EXPECT_FALSE(loose(fresh));  // packed, its loose file gone
  const ArchiveIndex index = read_shader_archive(w.game);
  EXPECT_TRUE(archive_has_shader(index, fresh));
  EXPECT_TRUE(archive_has_shader(index, archived));
}

TEST_F(TranslateTest, AFailingTranslatorLeavesTheQueueAsItWas) {
  queue_rows({key_text(7)});
  write_text(w.queue() / "retranslate.txt", key_text(7) + "\n");
  const std::string manifest = read_text(w.queue() / "manifest.tsv");
  const ScopedEnv failing("STANDIN_TRANSLATE_FAIL", "1");
  const Result<std::uint64_t> ran = translate_runtime_shaders(w.game, w.tools, true);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), (w.tools / "spirv_harness" / "spirv_harness").string() +
                             " failed (exit status: 4). cannot translate " + key_text(7));
  EXPECT_EQ(read_text(w.queue() / "manifest.tsv"), manifest);
  // The list has to outlive a failure, or the request to translate this key again would be lost.
  EXPECT_TRUE(fs::exists(w.queue() / "retranslate.txt"));
  EXPECT_FALSE(loose(key_text(7)));
}

TEST_F(TranslateTest, PassesBesideTheGameLookOnlyAtNewRowsAndListedOnes) {
  const std::string a = key_text(0x21), b = key_text(0x22), c = key_text(0x23);
  queue_rows({a, b});
  // The caller keeps this count between passes. It tells a pass how many rows at the front of the
  // manifest are done with and need no further look.
  std::size_t settled = 0;
  ASSERT_EQ(*translate_runtime_shaders(w.game, w.tools, false, &settled), 2u);
  EXPECT_EQ(settled, 0u);  // the rows just translated are looked at once more
  ASSERT_EQ(*translate_runtime_shaders(w.game, w.tools, false, &settled), 0u);
  // The second pass found both rows translated, so only now do they count as settled.
  EXPECT_EQ(settled, 2u);

  // A new row is translated; a settled row is not looked at again unless listed.
  fs::remove(w.spirv() / (a + ".spv"));
  write_text(w.queue() / "manifest.tsv", read_text(w.queue() / "manifest.tsv") + manifest_row(c) + "\n");
  write_text(w.queue() / ("code_" + c + ".bin"), "code");
  write_text(w.queue() / ("ctrl_" + c + ".bin"), "ctrl");
  // Only c is translated: a lies within the two settled rows, so its lost file goes unseen.
  ASSERT_EQ(*translate_runtime_shaders(w.game, w.tools, false, &settled), 1u);
  EXPECT_FALSE(loose(a));
  write_text(w.queue() / "retranslate.txt", b + "\n");
  ASSERT_EQ(*translate_runtime_shaders(w.game, w.tools, false, &settled), 1u);
  // Translating b again pulls the count back from 2 to 1, so b, the second row, gets another look
  // on the next pass while a stays settled.
  EXPECT_EQ(settled, 1u);
  // After the play every row is looked at.
  ASSERT_EQ(*translate_missing_shaders(w.game, w.tools), 1u);
  EXPECT_TRUE(loose(a));
}

TEST_F(TranslateTest, TheWatcherLeavesADumpWrittenUnderASecondAgoForTheNextPass) {
  write_dump(w.cache() / "missing", {key_text(9)});
  std::vector<std::string> reports;
  const WatcherReport report = [&](std::string_view line) { reports.emplace_back(line); };
  missing_shader_watcher_pass(w.game, w.tools, report);
  EXPECT_TRUE(fs::exists(w.cache() / "missing" / "manifest.tsv"));
  EXPECT_TRUE(w.translations().empty());

  // Only the manifest is made older. The code and ctrl files keep their fresh times, and the dump
  // is still taken, so the manifest's time is what decides.
  age_file(w.cache() / "missing" / "manifest.tsv", 1.5);
  missing_shader_watcher_pass(w.game, w.tools, report);
  EXPECT_FALSE(fs::exists(w.cache() / "missing"));
  EXPECT_FALSE(fs::exists(w.cache() / "missing.live"));
  EXPECT_TRUE(loose(key_text(9)));
  EXPECT_TRUE(reports.empty());
}

TEST_F(TranslateTest, AWatcherErrorIsReportedAndTheDumpSetAsideIsFiledLater) {
  write_dump(w.cache() / "missing", {key_text(5)});
  age_file(w.cache() / "missing" / "manifest.tsv", 2);
  std::vector<std::string> reports;
  {
    const ScopedEnv failing("STANDIN_TRANSLATE_FAIL", "1");
    missing_shader_watcher_pass(w.game, w.tools, [&](std::string_view line) { reports.emplace_back(line); });
  }
  // The pass hands the failure to the callback and returns normally, so a watcher can go on with
  // later passes.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rfind("shaders during play: ", 0), 0u) << reports[0];
  const Result<std::uint64_t> after = translate_missing_shaders(w.game, w.tools);
  ASSERT_TRUE(after) << after.error();
  // The failing setting ended with the block above. The one shader is counted here, so the failed
  // pass did not lose it.
  EXPECT_EQ(*after, 1u);
}

// The watcher beside a game that dumps bursts of shaders, quiet for at least
// 1.5 s between them and until the watcher has taken the burst (a minute in
// all at most): every burst is taken and translated while the game runs,
// every key is queued by the time the game ends, and the translation after
// the play leaves none untranslated.
TEST_F(TranslateTest, TheWatcherBesideADumpingGameLosesNoShader) {
  // 120 shaders in bursts of 20 make six bursts, hence at least six translator runs further down.
  constexpr unsigned kShaders = 120, kBurst = 20;
  // The settings come before the watcher thread, so the environment is in place before a second
  // thread or the game runs.
  const ScopedEnv dump("STANDIN_DUMP", std::to_string(kShaders).c_str());
  const ScopedEnv every("STANDIN_DUMP_EVERY_MS", "10");
  const ScopedEnv burst("STANDIN_DUMP_BURST", std::to_string(kBurst).c_str());
  const ScopedEnv rest("STANDIN_DUMP_REST_MS", "1500");
  const ScopedEnv taken("STANDIN_DUMP_TAKEN_MS", "60000");
  std::atomic<bool> stop{false};
  // Filled by the watcher thread and read here only after the join, so it needs no lock.
  std::vector<std::string> reports;
  std::thread watcher([&] {
    missing_shader_watcher(w.game, w.tools, stop, [&](std::string_view line) { reports.emplace_back(line); },
                           WatcherTiming{1000ms, 50ms});
  });
  ChildCommand game = clean_child_command((w.game / "brv").string());
  game.cwd = w.game;
  game.arg("--log").arg("brv.log");
  Result<Child> child = spawn(game);
  ASSERT_TRUE(child) << child.error();
  const Result<ExitStatus> ended = child->wait();
  // The watcher is told to stop only once the game has ended, and the join comes before any check,
  // so that neither the reports nor the queue change while they are read.
  stop = true;
  watcher.join();
  ASSERT_TRUE(ended && ended->success());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(reports.empty()) << reports.front();
  EXPECT_GE(w.translations().size(), kShaders / kBurst) << "a burst was not translated while the game ran";

  std::set<std::string> queued;
  for (const std::string& row : play_test::lines_of(read_text(w.queue() / "manifest.tsv"))) {
    // Skips the header, which begins with "id". After the four characters of "run_" come the
    // sixteen digits of the key.
    if (row.rfind("run_", 0) == 0) queued.insert(row.substr(4, 16));
  }
  // A burst that the watcher had not taken when the game ended still lies here, and counts as
  // kept. The set absorbs a key found in both places.
  for (const std::string& row : play_test::lines_of(read_text(w.cache() / "missing" / "manifest.tsv"))) {
    if (row.rfind("run_", 0) == 0) queued.insert(row.substr(4, 16));
  }
  for (const std::string& k : keys(0x100, kShaders)) EXPECT_TRUE(queued.contains(k)) << k;

  ASSERT_TRUE(translate_missing_shaders(w.game, w.tools));
  // No pack existed beforehand, so the results stay loose files and are not gathered into a pack.
  for (const std::string& k : keys(0x100, kShaders)) EXPECT_TRUE(loose(k)) << k;
}

// ---- warm-up and pipeline preparation ----

class WarmupTest : public TranslateTest {
 protected:
  // Passed as the stop flag by tests that never ask for a stop, so an early end has to come from
  // the game or the deadline.
  const std::atomic<bool> never_{false};
};

TEST_F(WarmupTest, WithTheQueueManifestTheGameIsNotStartedAndTheQueueIsTranslated) {
  queue_rows({key_text(3)});
  const auto ran = warmup_run(w.game, w.tools, never_);
  ASSERT_TRUE(ran) << ran.error();
  // The result holds an optional count inside it, so the comparison demands both success and a
  // count of 1.
  EXPECT_EQ(*ran, std::optional<std::uint64_t>(1));
  EXPECT_EQ(w.count_runs("warmup"), 0u);
}

TEST_F(WarmupTest, EndsOfTheGameRunThatStillTranslateWhatItDumped) {
  struct Case {
    const char* name;
    const char* how;
    std::chrono::seconds deadline;
  };
  // The crash ends by itself well within 300 s. The hanging game would not, so its short deadline
  // of 2 s is what ends the run.
  for (const Case& c : {Case{"crash", "crash", 300s}, Case{"killed at the deadline", "hang", 2s}}) {
    // The first case leaves a queue manifest, and with it the second would not start the game at
    // all.
    fs::remove_all(w.cache());
    const ScopedEnv how("STANDIN_WARMUP", c.how);
    const ScopedEnv dump("STANDIN_DUMP", "2");
    const auto ran = warmup_run(w.game, w.tools, never_, c.deadline);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error();
    EXPECT_EQ(*ran, std::optional<std::uint64_t>(2)) << c.name;
    EXPECT_TRUE(loose(key_text(0x100)) && loose(key_text(0x101))) << c.name;
    // Both runs dumped shaders, so neither may count towards the empty warm-ups.
    EXPECT_FALSE(fs::exists(w.queue() / "warmup_empty")) << c.name;
    EXPECT_FALSE(fs::exists(w.cache() / "warmup")) << c.name;
  }
  // Both cases must have started the game with the same settings, its saves kept in the warm-up
  // folder that is gone again afterwards.
  EXPECT_EQ(w.count_runs("warmup offset= scope= save=" + (w.cache() / "warmup" / "save").string() +
                         " dump=shader_cache/missing sink=null"),
            2u);
}

TEST_F(WarmupTest, AGameThatCannotStartStillHasEarlierDumpsTranslatedAndIsNotCountedEmpty) {
  // Without any execute bit the start fails, even for root.
  fs::permissions(w.game / "brv", fs::perms::owner_read | fs::perms::owner_write);
  const std::string start_error = "could not start " + (w.game / "brv").string() + ": ";
  // Three runs that never started do not end the warm-ups for good.
  for (int round = 0; round < 3; ++round) {
    const auto ran = warmup_run(w.game, w.tools, never_);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().rfind(start_error, 0), 0u) << ran.error();
    EXPECT_FALSE(fs::exists(w.queue() / "warmup_empty"));
    // An empty manifest here would stop later warm-ups, as it does after three runs that dumped
    // nothing.
    EXPECT_FALSE(fs::exists(w.queue() / "manifest.tsv"));
  }
  // What an earlier play dumped is still translated.
  write_dump(w.cache() / "missing", {key_text(0x40)});
  const auto ran = warmup_run(w.game, w.tools, never_);
  // The start error is still the answer although the earlier dump was translated; the loose file
  // below is the only sign of that work.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().rfind(start_error, 0), 0u) << ran.error();
  EXPECT_TRUE(loose(key_text(0x40)));
  EXPECT_FALSE(fs::exists(w.cache() / "warmup"));
}

TEST_F(WarmupTest, ThreeEmptyWarmupsLeaveOneTwoThenTheEmptyQueue) {
  // Each run that dumps nothing raises the stored count by one.
  for (const char* expected : {"1", "2"}) {
    ASSERT_TRUE(warmup_run(w.game, w.tools, never_));
    EXPECT_EQ(read_text(w.queue() / "warmup_empty"), expected);
  }
  ASSERT_TRUE(warmup_run(w.game, w.tools, never_));
  // The third empty run writes an empty manifest in place of the count. It marks the queue as
  // present, so the fourth call below leaves the game alone: four calls, three starts.
  EXPECT_EQ(read_text(w.queue() / "manifest.tsv"), "");
  EXPECT_FALSE(fs::exists(w.queue() / "warmup_empty"));
  ASSERT_TRUE(warmup_run(w.game, w.tools, never_));
  EXPECT_EQ(w.count_runs("warmup"), 3u);
}

TEST_F(WarmupTest, PrepareLinesGiveProgressAndTheBuiltCount) {
  // Only "12 340" and "+5 +6" carry both numbers and count as progress. The lone 12 and the
  // unrelated line are passed over, and of the two built values the first, 17, is kept.
  const ScopedEnv lines("STANDIN_PREPARE", "prepare: 12 340|prepare: 12|prepare: +5 +6|other|prepare: done built=17 built=3");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  const auto ran = prepare_pipelines(w.game, w.tools, never_, nullptr,
                                     [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->finished);
  EXPECT_EQ(ran->built, 17u);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{12, 340}, {5, 6}}));
  EXPECT_EQ(w.count_runs("prepare"), 1u);
}

TEST_F(WarmupTest, APreparationEndingWithThreeUnaskedFails) {
  // The stop flag stays false, so status 3 cannot be the answer to a requested stop and has to
  // come back as an error.
  const ScopedEnv exit_code("STANDIN_PREPARE_EXIT", "3");
  const auto ran = prepare_pipelines(w.game, w.tools, never_, nullptr, PipelineProgress());
  ASSERT_FALSE(ran);
  // The game left no error text, so the message ends right after the full stop and blank.
  EXPECT_EQ(ran.error(), (w.game / "brv").string() + " failed (exit status: 3). ");
}

}  // namespace
}  // namespace launcher
