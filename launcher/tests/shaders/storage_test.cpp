// Shader storage: the status the page shows, compaction into packs and
// expansion back to loose files, and the play-time queue folder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "pack_fixture.h"
#include "shaders/shaders.h"

namespace launcher {
namespace {

using namespace shader_fixtures;
using launcher_test::TempDir;

// Runs compaction, expansion and the queue merge on a temporary game folder and judges them mostly
// by what lies on disk afterwards. The fixture holds a cancel flag, a set of host hooks and this
// recorder, and compact() and expand() pass them to the code under test. The recorder stores an
// event and then calls an optional hook, which lets a test set the cancel flag at an exact count
// in the middle of a run. Flag, hook and recorded events last for the whole test, so one that runs
// an operation twice has to reset the first two itself.
struct Progress {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> events;
  std::function<void(std::uint64_t)> on_event;
  // The returned function captures this, so the recorder must stay where it is until the operation
  // has ended. The event is stored before the hook runs, so the event that triggers a stop is in
  // the list too.
  StorageProgress sink() {
    return [this](std::string_view kind, std::uint64_t done, std::uint64_t total) {
      events.emplace_back(std::string(kind), done, total);
      if (on_event) on_event(done);
    };
  }
  std::vector<std::uint64_t> done() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(std::get<1>(e));
    return out;
  }
};

class StorageTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }
  fs::path spirv() const { return spirv_dir(game()); }
  fs::path archive() const { return shader_archive_dir(game()); }
  // File i gets its key and its content number from first + i, with words * 4 bytes of content.
  // The default start keeps these keys apart from the small ones and the 0x9000 range used for
  // archived shaders; a second call with the same start reuses the same names.
  void loose(std::size_t n, std::size_t words = 16, std::uint64_t first = 0x1000) {
    for (std::size_t i = 0; i < n; ++i) {
      add_loose(game(), key_of(first + i) + ".spv", module(static_cast<std::uint32_t>(first + i), words));
    }
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = read_text(game() / "setup.log");
    // Needs a newline after the last line as well, and at least 21 characters of stamp on each
    // line. A line from 0 to a newline at 30 gives substr(21, 9).
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at + 21, end - at - 21));  // without the time stamp
      at = end + 1;
    }
    return out;
  }
  Result<CompactReport> compact() {
    return compact_shaders_body(game(), cancel_, make_log(game() / "setup.log"), host_, progress_.sink());
  }
  // Three outcomes are possible: an error, true for a finished run and false for a stopped one.
  // Check the Result before reading the bool.
  Result<bool> expand() { return expand_shaders_body(game(), cancel_, host_, progress_.sink()); }

  TempDir dir_;
  // Set from inside a progress event while an operation runs. It stays set until the test clears
  // it, so a second run would otherwise see the old stop.
  std::atomic<bool> cancel_{false};
  // Tests replace single hooks to imitate a folder that cannot be written or a disk that is nearly
  // full, without needing either.
  StorageHost host_;
  Progress progress_;
};

TEST_F(StorageTest, StatusFollowsTheLooseFilesAndTheArchive) {
  // The last two rows sit on both sides of the limit for loose files beside an archive: 64 still
  // count as compact, 65 make it mixed.
  struct Case {
    const char* name;
    std::size_t archived;
    std::size_t loose;
    std::size_t loose_words;
    std::string mode;
  } cases[] = {
      {"Nothing", 0, 0, 0, "none"},
      {"LooseOnly", 0, 3, 16, "loose"},
      {"ArchiveWith64Loose", 10, 64, 16, "compact"},
      {"ArchiveWith65Loose", 10, 65, 16, "mixed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Packs and loose files of the previous case would be counted again without this.
    fs::remove_all(game());
    fs::create_directories(spirv());
    std::vector<PackInput> packed;
    for (std::size_t i = 0; i < c.archived; ++i) packed.push_back(PackInput{key_of(0x9000 + i), module(1, 64), ""});
    if (!packed.empty()) {
      ASSERT_TRUE(write_shader_pack(archive(), packed));
    }
    loose(c.loose, c.loose_words);
    write_text(spirv() / "results.tsv", "key\n");  // not a shader file
    // Only the g, which is no hexadecimal digit, keeps this file out of the count; its four bytes
    // are a whole word.
    write_text(spirv() / "000000000000100g.spv", "1234");
    const ShaderStorageStatus s = shader_storage_status(game());
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.loose_files, c.loose);
    EXPECT_EQ(s.loose_bytes, c.loose * c.loose_words * 4);
    EXPECT_EQ(s.archive_shaders, c.archived);
    if (c.archived == 0) {
      // The fixed ratio holds only without an archive. Three files of 64 bytes are 192 loose
      // bytes, and 192 * (1 - 1 / 3.8) = 141.47 is cut to 141.
      EXPECT_EQ(s.free_estimate, static_cast<std::uint64_t>((1 - 1 / 3.8) * s.loose_bytes));
    }
  }
}

TEST_F(StorageTest, TheFreeEstimateUsesTheArchivesRatioOrThreePointEight) {
  // 1,000,000 loose bytes and no archive: 3.8 is assumed.
  add_loose(game(), key_of(1) + ".spv", std::string(1'000'000, 'a'));
  EXPECT_EQ(shader_storage_status(game()).free_estimate, 736'842u);
  const nlohmann::ordered_json json = to_json(shader_storage_status(game()));
  // The ordered JSON type keeps insertion order, so comparing the lists checks the order of the
  // names as well as the names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "loose_files", "loose_bytes", "archive_shaders", "archive_bytes",
                                            "archive_raw_bytes", "free_estimate", "complete", "running"}));
  // An archive that does not shrink its shaders gives a ratio of 1: nothing to free.
  std::mt19937 random(7);
  // 4096 bytes are 1024 whole words, so a pack may hold them, and random bytes do not compress.
  // The fixed seed gives the same bytes on every run.
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key_of(2), noise, ""}}));
  // The loose file of 1,000,000 bytes is still there, so the zero comes from the ratio, 1 - 1 / 1,
  // and not from an empty folder.
  EXPECT_EQ(shader_storage_status(game()).free_estimate, 0u);
}

TEST_F(StorageTest, NineThousandFilesBecomePacksOfFourThousandWithProgressEvery250) {
  loose(9000);
  const Result<CompactReport> report = compact();
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->finished);
  EXPECT_EQ(report->shaders, 9000u);
  EXPECT_EQ(report->raw_bytes, 9000u * 64);
  const ArchiveIndex index = read_shader_archive(game());
  ASSERT_EQ(index.packs.size(), 3u);
  std::vector<std::size_t> per_pack(3);
  // The pack number indexes per_pack directly; the assertion on three packs above keeps it in
  // range.
  for (const auto& [key, e] : index.entries) ++per_pack[e.pack];
  EXPECT_EQ(per_pack, (std::vector<std::size_t>{4000, 4000, 1000}));
  std::uint64_t disk = 0;
  for (const fs::path& p : index.packs) disk += fs::file_size(p);
  EXPECT_EQ(report->disk_bytes, disk);

  // One event at the start, 36 steps from 250 to 9000, and a closing event that repeats 9000: 38
  // in all. The repeat is expected even though the count is a multiple of 250.
  std::vector<std::uint64_t> expected{0};
  for (std::uint64_t i = 250; i <= 9000; i += 250) expected.push_back(i);
  expected.push_back(9000);
  EXPECT_EQ(progress_.done(), expected);
  EXPECT_EQ(std::get<0>(progress_.events.front()), "compact");
  EXPECT_EQ(std::get<2>(progress_.events.front()), 9000u);
  EXPECT_EQ(shader_storage_status(game()).loose_files, 0u);
  EXPECT_EQ(read_shader_marker(game()).storage, "compact");
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(lines.front(), "=== Make shader files smaller: 9000 loose files (0.0 GB)");
  // rfind with position 0 is a starts-with test; the rest of the line after the bracket is left
  // open.
  EXPECT_EQ(lines.back().rfind("=== Done: 9000 shaders, 0.00 GB of SPIR-V in 0.00 GB (", 0), 0u) << lines.back();
}

TEST_F(StorageTest, FilesNoPackMayHoldStayLooseAndUncounted) {
  loose(3);
  add_loose(game(), key_of(0x50) + ".spv", "123456");  // not whole words
  add_loose(game(), key_of(0x51) + ".spv", "");
  const Result<CompactReport> report = compact();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->shaders, 3u);
  EXPECT_EQ(report->raw_bytes, 3u * 64);
  // Compaction removes the loose files it has packed. One it passes over must survive, or its
  // bytes would be in neither place.
  EXPECT_TRUE(fs::exists(spirv() / (key_of(0x50) + ".spv")));
  EXPECT_TRUE(fs::exists(spirv() / (key_of(0x51) + ".spv")));
  EXPECT_FALSE(archive_has_shader(read_shader_archive(game()), key_of(0x50)));
}

TEST_F(StorageTest, UpperCaseNamesArePackedUnderTheKeyTheRuntimeLooksUp) {
  const std::string bytes = module(5, 30);
  add_loose(game(), "ABCDEF0123456789.spv", bytes);
  ASSERT_TRUE(compact());
  const ArchiveIndex index = read_shader_archive(game());
  EXPECT_EQ(read_archive_shader(index, "abcdef0123456789"), bytes);
  // The file has to go under the name it had. A name rebuilt from the lower-case key would be a
  // different file on a case-sensitive file system.
  EXPECT_FALSE(fs::exists(spirv() / "ABCDEF0123456789.spv"));
  // And a packed subset of the stage finds it by the lower-case key.
  add_loose(game(), "00000000000000AA.spv", bytes);
  const std::atomic<bool> never{false};
  const PackCounters packed = pack_loose_shaders(game(), KeySet{"00000000000000aa"}, never);
  EXPECT_EQ(packed.shaders, 1u);
  EXPECT_EQ(read_archive_shader(read_shader_archive(game()), "00000000000000aa"), bytes);
}

TEST_F(StorageTest, AStoppedCompactionStillWritesItsBatchAndSaysCompact) {
  loose(600);
  // The hook runs inside the progress call, so the flag is set before the next file is taken: 250
  // are packed and 600 - 250 = 350 stay loose. A stop is a successful Result with finished false,
  // not an error.
  progress_.on_event = [this](std::uint64_t done) {
    if (done == 250) cancel_.store(true);
  };
  const Result<CompactReport> report = compact();
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->finished);
  EXPECT_EQ(report->shaders, 250u);
  EXPECT_EQ(read_shader_archive(game()).size(), 250u);
  EXPECT_EQ(shader_storage_status(game()).loose_files, 350u);
  EXPECT_EQ(read_shader_marker(game()).storage, "compact");
  EXPECT_EQ(log_lines().back().rfind("=== Stopped: 250 shaders, ", 0), 0u) << log_lines().back();
  // A later compaction packs the rest.
  cancel_.store(false);
  // With 350 files left, the next run passes 250 again, and the old hook would stop it there.
  progress_.on_event = nullptr;
  ASSERT_TRUE(compact());
  EXPECT_EQ(read_shader_archive(game()).size(), 600u);
}

TEST_F(StorageTest, AnUnwritableFolderIsRefusedWithItsAdvice) {
  loose(2);
  // A returned text means refusal, and it reaches the caller unchanged as the error.
  host_.write_test = [](const fs::path&) -> std::optional<std::string> { return "Fix the folder."; };
  const Result<CompactReport> report = compact();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Fix the folder.");
  // The refusal has to come before the archive folder is created.
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(StorageTest, ExpansionWritesEachKeyOnceFromTheLaterPackAndRemovesThePacks) {
  // The copies differ in length as well as content, so the comparison below shows which pack won.
  const std::string old_copy = module(1, 40), new_copy = module(2, 44);
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key_of(1), old_copy, ""}, PackInput{key_of(2), module(3, 8), ""}}));
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key_of(1), new_copy, ""}}));
  add_loose(game(), key_of(2) + ".spv", "kept");  // an existing loose file is not replaced
  const Result<bool> done = expand();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(read_text(spirv() / (key_of(1) + ".spv")), new_copy);
  EXPECT_EQ(read_text(spirv() / (key_of(2) + ".spv")), "kept");
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_EQ(read_shader_marker(game()).storage, "loose");
  // Three pack entries hold two distinct keys, so the total is 2. The key whose loose file was
  // already there still counts as done.
  EXPECT_EQ(progress_.done(), (std::vector<std::uint64_t>{0, 2}));
  for (const auto& entry : fs::directory_iterator(spirv())) EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

TEST_F(StorageTest, ExpansionWithTooLittleSpaceTouchesNothing) {
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key_of(1), module(1, 40), ""}}));
  // 512 MiB is far more than the one shader of 160 bytes, yet it is refused, so the demand is not
  // just the sum of the shader sizes. The message shows this half gigabyte as 0 GB.
  host_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(512u << 20); };
  host_.volume_label = [](const fs::path&) { return std::string("\"Data\""); };
  const Result<bool> done = expand();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Loose shader files need about 1 GB more free space on \"Data\" (0 GB free).");
  EXPECT_TRUE(fs::exists(archive() / "000001.pack"));
  // No loose file was added in this test, so the folder's absence shows that the space check comes
  // before any folder is made.
  EXPECT_FALSE(fs::exists(spirv()));
  EXPECT_TRUE(progress_.events.empty());
}

TEST_F(StorageTest, AStoppedExpansionKeepsItsPacksForTheNextOne) {
  std::vector<PackInput> shaders;
  for (int i = 0; i < 600; ++i) shaders.push_back(PackInput{key_of(0x100 + i), module(i, 12), ""});
  ASSERT_TRUE(write_shader_pack(archive(), shaders));
  // The pack was written directly and not by a compaction, so the marker is set by hand. The
  // stopped run must then leave it as it is.
  ASSERT_TRUE(set_marker_storage(game(), "compact"));
  progress_.on_event = [this](std::uint64_t done) {
    if (done == 250) cancel_.store(true);
  };
  const Result<bool> stopped = expand();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(*stopped);
  EXPECT_TRUE(fs::exists(archive() / "000001.pack"));
  EXPECT_EQ(read_shader_marker(game()).storage, "compact");
  cancel_.store(false);
  progress_.on_event = nullptr;
  ASSERT_TRUE(expand());
  // Shaders the first run wrote have the same file names in the second, so the total is 600 and
  // not 850.
  EXPECT_EQ(shader_storage_status(game()).loose_files, 600u);
}

TEST(DlssFetch, IsNeverAvailable) {
  const Status status = fetch_dlss();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "DLSS needs an NVIDIA graphics card, so it is not available on macOS. Use FSR 1 or the other upscalers instead.");
}

// ---- the play-time queue ----

const std::string kHeader =
    "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\tconst_size\t"
    "code_sha1_16\tcode_file\tctrl_file";

// Builds the 13 columns of kHeader, with the key in the code_sha1_16 column. An empty code or ctrl
// gives the file name made from the key; pass a name to make the row point elsewhere.
std::string dump_row(const std::string& key, const std::string& code = "", const std::string& ctrl = "") {
  return "run_" + key + "\tvertex\t0x0\t0x80\t0x0\t0x40\t0x0\t0x80\t0x0\t0x0\t" + key + "\t" +
         (code.empty() ? "code_" + key + ".bin" : code) + "\t" + (ctrl.empty() ? "ctrl_" + key + ".bin" : ctrl);
}

TEST_F(StorageTest, AMissingShaderDumpIsFiledOnceAndOnlyWithItsOwnFiles) {
  const fs::path dump = game() / "shader_cache" / "missing";
  // One case each: a is good but listed twice, b has its files but its row names a path outside
  // the dump, c is good, and d has a row but no files.
  const std::string a = key_of(0xa), b = key_of(0xb), c = key_of(0xc), d = key_of(0xd);
  for (const std::string& k : {a, b, c}) {
    write_text(dump / ("code_" + k + ".bin"), "code" + k);
    write_text(dump / ("ctrl_" + k + ".bin"), "ctrl" + k);
  }
  // From shader_cache/missing, "../../outside.bin" leads exactly here. The file exists, so the row
  // is refused for where it points and not because nothing is found.
  write_text(game() / "outside.bin", "keep me");
  write_text(dump / "manifest.tsv", kHeader + "\n" + dump_row(a) + "\n" + dump_row(b, "../../outside.bin") + "\n" +
                                        dump_row(c) + "\n" + dump_row(d) + "\n" + dump_row(a) + "\n");
  ASSERT_TRUE(runtime_manifest_missing(game()));
  ASSERT_TRUE(merge_missing_dump(game(), dump));
  const fs::path runtime = runtime_queue_dir(game());
  EXPECT_EQ(read_text(runtime / "manifest.tsv"), kHeader + "\n" + dump_row(a) + "\n" + dump_row(c) + "\n");
  EXPECT_EQ(read_text(runtime / ("code_" + a + ".bin")), "code" + a);
  EXPECT_EQ(read_text(game() / "outside.bin"), "keep me");
  EXPECT_FALSE(fs::exists(runtime / "outside.bin"));
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_FALSE(runtime_manifest_missing(game()));

  // A new dump after the game moved the old one away: no second header, no repeats.
  write_text(dump / ("code_" + d + ".bin"), "x");
  write_text(dump / ("ctrl_" + d + ".bin"), "y");
  write_text(dump / ("code_" + a + ".bin"), "x");
  write_text(dump / ("ctrl_" + a + ".bin"), "y");
  write_text(dump / "manifest.tsv", kHeader + "\n" + dump_row(d) + "\n" + dump_row(a) + "\n");
  ASSERT_TRUE(merge_missing_dump(game(), dump));
  // The row for d was dropped the first time and is taken now that its files exist, so a refusal
  // is not remembered. The row for a is already queued, and its first files stay although the new
  // dump holds other bytes.
  EXPECT_EQ(read_text(runtime / "manifest.tsv"),
            kHeader + "\n" + dump_row(a) + "\n" + dump_row(c) + "\n" + dump_row(d) + "\n");
  EXPECT_EQ(read_text(runtime / ("code_" + a + ".bin")), "code" + a);
}

TEST_F(StorageTest, AnUnreadableDumpIsOnlyRemoved) {
  const fs::path dump = game() / "shader_cache" / "missing";
  write_text(dump / "stray.bin", "x");
  ASSERT_TRUE(merge_missing_dump(game(), dump));
  EXPECT_FALSE(fs::exists(dump));
  // The merge reports success but must not leave an empty manifest, which would look like a queue.
  EXPECT_TRUE(runtime_manifest_missing(game()));
}

TEST_F(StorageTest, PendingRowsAreThoseRetranslatedOrStoredNowhere) {
  const std::string archived = key_of(1), loose_key = key_of(2), nowhere = key_of(3), again = key_of(4);
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{archived, module(1, 8), ""}, PackInput{again, module(2, 8), ""}}));
  add_loose(game(), loose_key + ".spv", module(3, 8));
  // The result holds views into these strings, so the vector has to outlive it. Rows come back in
  // their order here; the last is archived and still pending, because its key is in the set to be
  // translated again.
  const std::vector<std::string> rows = {dump_row(archived), dump_row(loose_key), dump_row(nowhere), dump_row(again)};
  const std::vector<std::string_view> pending =
      next_runtime_pending(rows, KeySet{again}, read_shader_archive(game()), spirv());
  EXPECT_EQ(pending, (std::vector<std::string_view>{rows[2], rows[3]}));
}

}  // namespace
}  // namespace launcher
