// The setup's shader stage against a C++ stand-in for the extractor and the
// translator: batches, compact packing, pause and resume with the child's
// whole group killed, the recheck of older translator revisions and the
// child protocol's failure and grandchild cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "pack_fixture.h"
#include "shaders/child_protocol.h"
#include "shaders/shader_stage.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using namespace shader_fixtures;
using launcher_test::ScopedEnv;
using launcher_test::TempDir;

// The condition is tried once more after the deadline, so a sleep that overran does not turn a
// late success into a failure.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Gone, or a zombie nobody reaps here.
bool process_ended(pid_t pid) {
  // The second field is the command name in parentheses and may itself contain spaces or ")", so
  // the search is for the last one. In "123 (a b) Z" it is at index 8 and the state letter at 10.
  // Text that is cut short counts as still running, and a polling caller simply tries again.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// The words are copied in the host's byte order.
std::string spirv_module(const std::vector<std::uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

class ShaderStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"STANDIN_SHADERS", "STANDIN_NO_LIST", "STANDIN_ATOMICS", "STANDIN_FAIL", "STANDIN_HANG",
                             "STANDIN_GRANDCHILD"}) {
      ::unsetenv(name);
    }
    // The log is new for each test, and both count_runs and STANDIN_HANG depend on it starting
    // empty.
    log_env_.emplace("STANDIN_LOG", (dir_.path() / "runs.log").c_str());
    tools_ = ShaderTools{SHADER_STAND_IN, dir_.path() / "tools" / "extract_corpus.py", SHADER_STAND_IN};
    in_.game_dir = game();
    in_.romfs = dir_.path() / "dump" / "romfs";
    in_.main_module = dir_.path() / "dump" / "exefs" / "main";
    in_.jobs = 2;
    in_.log = make_log(game() / "setup.log");
    in_.retranslate_keys = "";
  }
  void TearDown() override {
    // The forked child sleeps for up to 30 s and one test leaves it alive on purpose. If the stage
    // has already killed it, this normally finds nothing to signal.
    if (const std::optional<pid_t> pid = grandchild()) ::kill(*pid, SIGKILL);
  }

  fs::path game() const { return dir_.path() / "game"; }
  fs::path spirv() const { return spirv_dir(game()); }
  // The result has three outcomes: true for a finished stage, false for a pause, and an error. The
  // lock covers only the append, so on_report_ may call reports() without a deadlock.
  Result<bool> stage() {
    return shader_corpus_stage(in_, tools_, cancel_, [this](const SetupProgress& p) {
      {
        std::lock_guard guard(lock_);
        reports_.push_back(p);
      }
      if (on_report_) on_report_(p);
    });
  }
  // Whole lines are compared, so "translate 500" does not match "translate 5000". A missing log
  // counts as no runs.
  std::size_t count_runs(const std::string& line) const {
    std::ifstream in(dir_.path() / "runs.log");
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
  // Counts rows, not distinct keys: a shader translated twice appears twice. A file that cannot be
  // read gives 0.
  std::size_t result_rows() const {
    const Result<Tsv> tsv = read_tsv(spirv() / "results.tsv");
    return tsv ? tsv->rows.size() : 0;
  }
  std::vector<SetupProgress> reports(const std::string& phase) {
    std::lock_guard guard(lock_);
    std::vector<SetupProgress> out;
    for (const SetupProgress& p : reports_) {
      if (p.phase == phase) out.push_back(p);
    }
    return out;
  }
  std::optional<pid_t> grandchild() const {
    std::ifstream in(dir_.path() / "grandchild.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
  }
  // Leaves a record of earlier work for the same romfs, made by the given translator revision.
  // ASSERT_TRUE needs a void function, and a failure here leaves only this helper, not the calling
  // test.
  void write_marker(std::uint32_t revision) {
    Marker m;
    m.romfs = romfs_source_text(in_.romfs, std::nullopt);
    m.translator = revision;
    fs::create_directories(game() / "shader_cache");
    ASSERT_TRUE(write_shader_marker(game(), m));
  }

  // Declared first and so destroyed last, after the members that refer to paths inside it.
  TempDir dir_;
  std::optional<ScopedEnv> log_env_;
  ShaderTools tools_;
  ShaderInputs in_;
  std::atomic<bool> cancel_{false};
  std::mutex lock_;
  std::vector<SetupProgress> reports_;
  std::function<void(const SetupProgress&)> on_report_;
};

TEST_F(ShaderStageTest, TranslatesInBatchesOfAThousandWithDoneAndTotal) {
  ScopedEnv many("STANDIN_SHADERS", "2500");
  const Result<bool> done = stage();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  // The stand-in skips the batch file's first line as its header.
  EXPECT_EQ(count_runs("translate 1000"), 2u);
  EXPECT_EQ(count_runs("translate 500"), 1u);
  EXPECT_EQ(result_rows(), 2500u);
  std::vector<std::uint64_t> after_batches;
  for (const SetupProgress& p : reports("translate")) {
    EXPECT_EQ(p.total, 2500u);
    EXPECT_EQ(p.message, "Translating shaders: " + std::to_string(p.done) + " of 2500");
    if (p.done % 500 == 0) after_batches.push_back(p.done);
  }
  EXPECT_EQ(after_batches.front(), 0u);
  EXPECT_EQ(after_batches.back(), 2500u);
  EXPECT_NE(std::find(after_batches.begin(), after_batches.end(), 2000u), after_batches.end());
  // Comparing the whole record covers each field at once; the 2 is the translator revision that
  // the recheck tests build on.
  EXPECT_EQ(read_shader_marker(game()),
            (Marker{romfs_source_text(in_.romfs, std::nullopt), false, 2500, true, 2, "loose"}));
  EXPECT_TRUE(fs::is_regular_file(spirv() / (key_of(0x1000) + ".spv")));
  // A complete run removes the corpus folder, while a capped one still needs it.
  EXPECT_FALSE(fs::exists(game() / "shader_cache" / "corpus"));
  EXPECT_EQ(reports("extract").back().message, "Scanning game files: 2 of 2");
}

TEST_F(ShaderStageTest, CompactModePacksEveryBatchAndRemovesALeftoverTemporaryPack) {
  ScopedEnv many("STANDIN_SHADERS", "1200");
  in_.compact = true;
  write_text(shader_archive_dir(game()) / "000009.pack.tmp", "left by a crash");
  ASSERT_TRUE(stage());
  EXPECT_FALSE(fs::exists(shader_archive_dir(game()) / "000009.pack.tmp"));
  const ArchiveIndex index = read_shader_archive(game());
  // One pack per batch: 1000 shaders, then 200.
  EXPECT_EQ(index.packs.size(), 2u);
  EXPECT_EQ(index.size(), 1200u);
  EXPECT_EQ(list_loose_shaders(spirv()).size(), 0u);
  EXPECT_EQ(read_shader_marker(game()).storage, "compact");
  EXPECT_TRUE(shader_results_ready(game()));
}

TEST_F(ShaderStageTest, APauseMidBatchKillsTheWholeGroupAndTheNextRunSkipsWhatIsDone) {
  ScopedEnv many("STANDIN_SHADERS", "1500");
  // Held in optionals so that both can be lifted before the resumed run. Together they make the
  // pid file appear only once the second run hangs, after 1000 shaders are done.
  std::optional<ScopedEnv> hang(std::in_place, "STANDIN_HANG", "2");
  std::optional<ScopedEnv> holder(std::in_place, "STANDIN_GRANDCHILD", (dir_.path() / "grandchild.pid").c_str());
  std::thread pauser([this] {
    if (eventually([this] { return grandchild().has_value(); })) cancel_.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  const Result<bool> paused = stage();
  // The join comes before the first ASSERT, because returning from the test with a joinable thread
  // would end the whole process.
  pauser.join();
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_FALSE(*paused);
  // Well under the 30 s that both the translator and its child would sleep, so the stage waited
  // for neither.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_TRUE(grandchild());
  // The stage started only the translator, so the end of this process shows that the kill reached
  // the group. The signal takes effect with some delay, hence the polling.
  EXPECT_TRUE(eventually([&] { return process_ended(*grandchild()); }, 5s));
  // The first batch is kept and the interrupted one adds no rows.
  EXPECT_EQ(result_rows(), 1000u);
  const Marker marker = read_shader_marker(game());
  EXPECT_TRUE(marker.extracted);
  EXPECT_FALSE(marker.complete);

  hang.reset();
  holder.reset();
  // The flag belongs to the caller; left set, it would pause the next run too.
  cancel_.store(false);
  const Result<bool> resumed = stage();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(*resumed);
  EXPECT_EQ(count_runs("extract"), 1u);
  EXPECT_EQ(count_runs("translate 1000"), 1u);
  EXPECT_EQ(count_runs("translate 500"), 2u);
  EXPECT_EQ(result_rows(), 1500u);
  EXPECT_TRUE(shader_results_ready(game()));
}

TEST_F(ShaderStageTest, AGrandchildHoldingThePipesDoesNotHoldTheStage) {
  ScopedEnv holder("STANDIN_GRANDCHILD", (dir_.path() / "grandchild.pid").c_str());
  const auto start = std::chrono::steady_clock::now();
  const Result<bool> done = stage();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  // The child sleeps for 30 s, so finishing within 10 s means that the stage did not wait for the
  // pipes to close.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(grandchild());
  // Without this check the test would also pass if the child had died early and closed the pipes
  // itself.
  EXPECT_FALSE(process_ended(*grandchild()));  // still holding the pipes
  EXPECT_EQ(result_rows(), 5u);
}

TEST_F(ShaderStageTest, ACappedRunFinishesWithoutMarkingTheRecordComplete) {
  in_.cap = 2;
  ASSERT_TRUE(stage());
  EXPECT_FALSE(read_shader_marker(game()).complete);
  // The full list is kept so that the next run can find the shaders beyond the cap.
  EXPECT_TRUE(fs::exists(game() / "shader_cache" / "corpus" / "unique_all.tsv"));
  EXPECT_EQ(result_rows(), 2u);
  in_.cap = 0;
  ASSERT_TRUE(stage());
  // Five shaders in the corpus less the two already translated.
  EXPECT_EQ(count_runs("translate 3"), 1u);
  EXPECT_TRUE(shader_results_ready(game()));
}

TEST_F(ShaderStageTest, AnExtractorThatWritesNoListIsAnError) {
  // The extractor still exits with 0, so the error must come from the missing list and not from
  // the exit status.
  ScopedEnv nothing("STANDIN_NO_LIST", "1");
  const Result<bool> done = stage();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("the extractor wrote no block list: ", 0), 0u) << done.error();
}

TEST_F(ShaderStageTest, AFailingTranslatorGivesItsTrimmedErrorOutput) {
  ScopedEnv failing("STANDIN_FAIL", "1");
  const Result<bool> done = stage();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), slash_path_text(SHADER_STAND_IN) + " failed (exit status: 4). bad shader " + key_of(0x1000));
  const std::string log = read_text(game() / "setup.log");
  EXPECT_NE(log.find("Last output:"), std::string::npos);
  EXPECT_NE(log.find("translator notice"), std::string::npos);
}

// Keys 0x1000..0x1004 are the corpus. Translated before: all five and 0x2000,
// which the corpus no longer has (archived and loose). 0x1001 uses atomics,
// 0x1002 cannot be walked, 0x1003 is on the game's list.
struct RevisionCase {
  const char* name;
  std::uint32_t revision;
  // Includes 0x2000, which is not in the corpus and so is handed to the game's queue instead of a
  // translator batch.
  std::vector<std::string> retranslated;
};

class RecheckTest : public ShaderStageTest, public ::testing::WithParamInterface<RevisionCase> {};

TEST_P(RecheckTest, TheRecordsRevisionDecidesWhatIsTranslatedAgain) {
  const RevisionCase& c = GetParam();
  write_marker(c.revision);
  // After the five header words comes a two-word capability, then opcode 230, an atomic compare
  // exchange. Its length of four words is enough for the walk, which goes by opcode and word
  // count.
  const std::string atomic = spirv_module({0x07230203, 0x10000, 0, 8, 0, (2u << 16) | 17, 1, (4u << 16) | 230, 1, 2, 3});
  const std::string plain = spirv_module({0x07230203, 0x10000, 0, 8, 0, (2u << 16) | 17, 1});
  // The instruction at word 5 claims nine words, but the module ends after seven.
  const std::string broken = spirv_module({0x07230203, 0x10000, 0, 8, 0, (9u << 16) | 17, 1});
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(key_of(0x1000 + i));
  for (const std::string& k : keys) add_loose(game(), k + ".spv", plain);
  // This and the next line overwrite two of the plain modules written by the loop.
  add_loose(game(), key_of(0x1001) + ".spv", atomic);
  add_loose(game(), key_of(0x1002) + ".spv", broken);
  add_loose(game(), key_of(0x2000) + ".spv", plain);
  add_results(game(), keys);
  add_results(game(), {key_of(0x2000)});
  ASSERT_TRUE(write_shader_pack(shader_archive_dir(game()), {PackInput{key_of(0x2000), plain, ""}}));
  // The blank lines around the key check that the list's reader skips them.
  const std::string listed = "\n" + key_of(0x1003) + "\n\n";
  in_.retranslate_keys = listed;

  const Result<bool> done = stage();
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(*done);
  // Leaves out 0x2000 where it is expected: 4 - 1 = 3 for revision 0, 2 - 1 = 1 for revision 1,
  // and 0 for revision 2.
  const std::size_t corpus_again = c.retranslated.size() - (c.revision < 2 ? 1 : 0);
  // With nothing to translate, no run may start, not even one with an empty batch.
  EXPECT_EQ(count_runs("translate " + std::to_string(corpus_again)), corpus_again == 0 ? 0u : 1u);
  EXPECT_EQ(read_shader_marker(game()).translator, 2u);
  const fs::path again = runtime_queue_dir(game()) / "retranslate.txt";
  // The stage cannot translate a shader that the corpus no longer has. It removes the outdated
  // loose file and leaves the key in a queue file. A current record must leave both alone.
  if (c.revision < 2) {
    EXPECT_FALSE(fs::exists(spirv() / (key_of(0x2000) + ".spv")));
    EXPECT_EQ(read_text(again), key_of(0x2000) + "\n");
    EXPECT_FALSE(reports("recheck").empty());
  } else {
    EXPECT_TRUE(fs::exists(spirv() / (key_of(0x2000) + ".spv")));
    EXPECT_FALSE(fs::exists(again));
    EXPECT_TRUE(reports("recheck").empty());
  }
  // Each retranslated corpus key is appended once more to the results.
  EXPECT_EQ(result_rows(), 6 + corpus_again);
}

// Revision 0 has its modules walked, which adds the one with atomics and the one that cannot be
// walked. Revision 1 goes by the game's list alone, and revision 2 repeats nothing.
INSTANTIATE_TEST_SUITE_P(
    Revisions, RecheckTest,
    ::testing::Values(RevisionCase{"Unknown", 0, {key_of(0x1001), key_of(0x1002), key_of(0x1003), key_of(0x2000)}},
                      RevisionCase{"One", 1, {key_of(0x1003), key_of(0x2000)}},
                      RevisionCase{"Current", 2, {}}),
    [](const ::testing::TestParamInfo<RevisionCase>& info) { return std::string(info.param.name); });

// An instruction's first word holds its word count in the high half and its opcode in the low
// half, and the walk steps by that count. Opcodes 229 and 242 count as atomics, while 228 and 243
// just outside them do not.
TEST(SpirvWalk, FindsAtomicsAndNeverReadsPastTheModule) {
  const std::vector<std::uint32_t> head = {0x07230203, 0x10000, 0, 8, 0};
  const auto with = [&](std::vector<std::uint32_t> body) {
    std::vector<std::uint32_t> words = head;
    words.insert(words.end(), body.begin(), body.end());
    return spirv_module(words);
  };
  // Operands equal to 234 are stepped over. A word count of 0 cannot move the walk forward, so it
  // ends there as plain and the atomic behind it goes unseen. A count that runs past the end makes
  // the module malformed, as do bytes that are not whole words.
  struct Case {
    const char* name;
    std::string module;
    SpirvScan scan;
  } cases[] = {
      {"HeaderOnly", with({}), SpirvScan::plain},
      {"NoAtomics", with({(2u << 16) | 17, 1, (1u << 16) | 228, (1u << 16) | 243}), SpirvScan::plain},
      {"AtomicExchange", with({(2u << 16) | 17, 1, (7u << 16) | 229, 1, 2, 3, 4, 5, 6}), SpirvScan::atomics},
      {"AtomicXor", with({(7u << 16) | 242, 1, 2, 3, 4, 5, 6}), SpirvScan::atomics},
      {"OperandsAreNotOpcodes", with({(3u << 16) | 3, 234, 234}), SpirvScan::plain},
      {"ZeroWordCountEndsTheWalk", with({0, (7u << 16) | 234, 1, 2, 3, 4, 5, 6}), SpirvScan::plain},
      {"ShorterThanTheHeader", spirv_module({0x07230203, 0x10000, 0}), SpirvScan::malformed},
      {"Empty", std::string(), SpirvScan::malformed},
      {"NotWholeWords", with({(1u << 16) | 1}) + "ab", SpirvScan::malformed},
      {"InstructionPastTheEnd", with({(2u << 16) | 17, 1, (9u << 16) | 3, 1}), SpirvScan::malformed},
      {"HugeWordCount", with({0xffff0000u | 17}), SpirvScan::malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_spirv_atomics(c.module), c.scan) << c.name;
}

TEST(TranslatedBatch, OnlyShaderKeysNameFilesAndReachTheResults) {
  TempDir dir;
  // The two folders have different parents, so following "../x" would read a/x.spv and create
  // b/x.spv, and the last two checks would notice either.
  const fs::path stage = dir / "a" / "stage";
  const fs::path spirv = dir / "b" / "spirv";
  fs::create_directories(spirv);
  // Four lines follow the header: a good row, a path in place of a key, a blank line and a failed
  // shader. The failed one has no .spv file, yet its row is still merged and counted, which gives
  // 2.
  write_text(stage / "results.tsv", "key\tstatus\n" + key_of(1) + "\tok\n../x\tok\n\n" + key_of(2) + "\tfailed\n");
  write_text(stage / (key_of(1) + ".spv"), "1234");
  write_text(dir / "a" / "x.spv", "outside");
  const Result<std::size_t> merged = merge_translated_batch(stage, spirv);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 2u);
  EXPECT_EQ(read_text(spirv / "results.tsv"), "key\tstatus\n" + key_of(1) + "\tok\n" + key_of(2) + "\tfailed\n");
  EXPECT_EQ(read_text(spirv / (key_of(1) + ".spv")), "1234");
  EXPECT_TRUE(fs::exists(dir / "a" / "x.spv"));
  EXPECT_FALSE(fs::exists(dir / "b" / "x.spv"));
}

TEST(ToolLines, ProgressLinesAreNotLogged) {
  // Spaces around a line do not matter, but both numbers of "n/m" must be there and be plain
  // digits. "prepare: done" carries a result and not a count, so it belongs in the log.
  struct Case {
    std::string line;
    bool progress;
  } cases[] = {{"scan: 3 of 9", true}, {"prepare: 12 340", true}, {"prepare: done built=3", false},
               {"12/1000", true},      {"  7/8  ", true},        {"/8", false},
               {"12a/1000", false},    {"compiled 12", false}};
  for (const Case& c : cases) EXPECT_EQ(is_progress_line(c.line), c.progress) << c.line;
}

}  // namespace
}  // namespace launcher
