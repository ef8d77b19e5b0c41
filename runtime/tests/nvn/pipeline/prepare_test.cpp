// The two prepare modes on lavapipe in temporary folders: what each
// builds, counts and writes to its state file, when a later run with
// if_needed finds the work done, cancellation, program lists of every
// shape, records with impossible state, and the pure rules behind the
// state files (thread counts, driver words, state lines).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "guest/kit.h"
#include "nvn/backend.h"
#include "nvn/pipeline/pipeline.h"
#include "nvn/pipeline/prepare_modes.h"
#include "nvn/pipeline/pipelines_fixture.h"
#include "nvn/pipeline/prewarm_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;

namespace prewarmtest {
namespace {

namespace fs = std::filesystem;
using nvnpipes::PipesTest;
using zolt::nvn::PipelinePrepareOptions;
using zolt::nvn::PipelinePrepareResult;
using zolt::nvn::ShaderPrepareOptions;
using zolt::nvn::ShaderPrepareResult;

// Counts pipelines, not calls, since one call may create several. It is atomic because the prepare
// mode may create them from more than one thread.
std::atomic<int> g_creations{0};
// Must be set before anything is built through counting_create, which forwards to it.
PFN_vkCreateGraphicsPipelines g_real_create = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL counting_create(VkDevice d, VkPipelineCache c, uint32_t n,
                                               const VkGraphicsPipelineCreateInfo* info,
                                               const VkAllocationCallbacks* a, VkPipeline* out) {
  g_creations.fetch_add(static_cast<int>(n));
  return g_real_create(d, c, n, info, a, out);
}

// Each test gets its own folder for keys, state and caches, and a device brought up only after the
// settings are in place.
class Prepare : public PipesTest {
 protected:
  void SetUp() override {
    PipesTest::SetUp();
    shader_cache_folder();
    dir_ = temp_dir("prepare");
    keys_ = dir_ + "/pipeline_keys.bin";
    state_ = dir_ + "/pipelines-llvmpipe.state";
    zolt::config_set("nvn", "pipeline_keys", keys_.c_str());
    zolt::config_set("nvn", "pipeline_seed", "");
    zolt::config_set("nvn", "pipeline_cache", (dir_ + "/pipeline_cache.bin").c_str());
    zolt::config_set("nvn", "compute_prewarm", "0");
    // The folder is named here but not created, so a test can create it later as a change the
    // state key has to notice.
    pipeline::detail::set_driver_cache_dir(dir_ + "/driver_cache");
    bring_up();
  }
  // The thread and driver cache overrides outlive a fixture object, so they are put back here or
  // the next test would inherit them.
  void TearDown() override {
    pipeline::detail::set_hardware_threads(0);
    pipeline::detail::set_driver_cache_dir("");
    PipesTest::TearDown();
  }
  // Expects success, so tests of a refused run call prewarm_prepare themselves. The default of two
  // threads is replaced by one where the exact count at a cancel matters, and by 0 to let the
  // hardware decide.
  PipelinePrepareResult run(bool if_needed, int threads = 2, zolt::nvn::PrepareProgress progress = {}) {
    PipelinePrepareOptions o;
    o.if_needed = if_needed;
    o.threads = threads;
    o.progress = std::move(progress);
    PipelinePrepareResult r;
    EXPECT_EQ(pipeline::prewarm_prepare(o, &r), 1) << r.error;
    // The mode leaves the store filled; each run here starts afresh.
    pipeline::prewarm_shutdown();
    std::lock_guard hold(pipeline::prewarm_store().mu);
    pipeline::clear_store_locked();
    return r;
  }
  std::string dir_, keys_, state_;
};

// Records that differ only in their variant: variants(5) holds 0 to 4, so a record with variant 9
// is new to it. The sum is cut to a byte, so more than 256 records would repeat.
std::vector<pipeline::Rec> variants(size_t n, uint8_t from = 0) {
  std::vector<pipeline::Rec> recs;
  for (size_t i = 0; i < n; ++i) recs.push_back(graphics_rec(kVs, kFs, static_cast<uint8_t>(from + i)));
  return recs;
}

TEST_F(Prepare, PipelinesAreBuiltOnceAndThenReady) {
  std::vector<pipeline::Rec> recs = variants(5);
  recs.push_back(graphics_rec(kAbsent, kFs));  // its shader is not translated yet
  write_bytes(keys_, header(280) + as_bytes(recs));
  // With no state file yet, if_needed has nothing to skip and all six records are tried.
  const PipelinePrepareResult first = run(true);
  EXPECT_FALSE(first.ready);
  EXPECT_EQ(first.pipelines, 6u);
  EXPECT_EQ(first.built, 5u);
  EXPECT_EQ(first.missing, 1u);
  EXPECT_EQ(first.failed, 0u);
  EXPECT_TRUE(fs::exists(dir_ + "/pipeline_cache.bin"));
  // The key line, then the five digests done; the missing one is retried.
  const std::string state = read_bytes(state_);
  ASSERT_TRUE(state.starts_with("key: scheme=2 gpu="));
  // The key line ends with the text metal_cache_key_of makes, a build between "metal=shared/" and
  // "/none".
  EXPECT_NE(state.find(" metal=shared/"), std::string::npos);
  EXPECT_NE(state.find("/none\n"), std::string::npos);
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 6);
  // A digest listed here would count as done, and the record would never be retried once its
  // shader exists.
  EXPECT_EQ(state.find(pipeline::shader_key_text(pipeline::digest_of(recs[5]))), std::string::npos);

  zolt::test::LogCapture log;
  const PipelinePrepareResult again = run(true);
  EXPECT_FALSE(again.ready);  // the missing one is tried again
  // The count is of records still to do, not of those in the key file: six less the five digests
  // listed.
  EXPECT_EQ(again.pipelines, 1u);
  EXPECT_EQ(again.missing, 1u);

  // All done: ready, the state file untouched, no log line.
  recs.pop_back();
  // The remaining five records are exactly those the state file lists.
  write_bytes(keys_, header(280) + as_bytes(recs));
  const auto stamp = fs::last_write_time(state_);
  const PipelinePrepareResult ready = run(true);
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(fs::last_write_time(state_), stamp);
  EXPECT_EQ(read_bytes(state_), state);
  EXPECT_EQ(log.count("prepare pipelines: 0 of"), 0u);

  // A new key is built alone; without if_needed everything is.
  recs.push_back(graphics_rec(kVs, kFs, 9));
  write_bytes(keys_, header(280) + as_bytes(recs));
  // The five listed digests are skipped and only variant 9 is built; the next run ignores the list
  // and builds all six.
  EXPECT_EQ(run(true).built, 1u);
  EXPECT_EQ(run(false).built, 6u);
}

// The state file's digests hold only under its key line. Each change gives another key, so all
// three records are built again, and a ready run afterwards shows that the new key was stored.
TEST_F(Prepare, ASettingOrDriverCacheChangeBuildsEverythingAgain) {
  write_bytes(keys_, header(280) + as_bytes(variants(3)));
  EXPECT_EQ(run(true).built, 3u);
  EXPECT_TRUE(run(true).ready);
  zolt::config_set("nvn", "spirv_salt", "2");
  EXPECT_EQ(run(true).built, 3u);
  // Reduced precision changes the SPIR-V the driver compiled too.
  zolt::config_set("nvn", "reduced_precision", "1");
  EXPECT_EQ(run(true).built, 3u);
  EXPECT_TRUE(run(true).ready);
  fs::create_directories(dir_ + "/driver_cache");  // the driver's cache folder is new
  EXPECT_EQ(run(true).built, 3u);
  EXPECT_TRUE(run(true).ready);
}

TEST_F(Prepare, NoRecordsWritesTheKeyLineOnceAndIsReady) {
  // No key file was written: a file that does not exist means no records and is no error, unlike
  // an empty path.
  const PipelinePrepareResult r = run(true);
  EXPECT_TRUE(r.ready);
  const std::string state = read_bytes(state_);
  EXPECT_TRUE(state.starts_with("key: ")) << state;
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 1);
  EXPECT_TRUE(run(true).ready);
}

TEST_F(Prepare, CancelAtTheFirstReportStopsAfterTheRecordsInFlight) {
  write_bytes(keys_, header(280) + as_bytes(variants(8)));
  int calls = 0;
  // The callback returns false at the first report, which asks for the stop, and true afterwards.
  // With a single thread only one record can be in flight, so exactly one of the eight is built
  // and seven remain.
  const PipelinePrepareResult r = run(true, 1, [&](uint64_t, uint64_t) { return ++calls > 1; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.built, 1u);
  // What was done is kept.
  EXPECT_EQ(run(true).built, 7u);
}

TEST_F(Prepare, ImpossibleRecordsNeverReachTheDriver) {
  std::vector<pipeline::Rec> recs;
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and the list cannot be deduced. The values are out of range in turn for the
  // colour count, the sample count (Vulkan's are powers of two) and the topology.
  for (auto spoil : {+[](pipeline::GraphicsKey& k) { k.color_count = 200; }, +[](pipeline::GraphicsKey& k) { k.samples = 3; },
                     +[](pipeline::GraphicsKey& k) { k.topology = 99; }}) {
    pipeline::Rec r = graphics_rec(kVs, kFs);
    // The state is unpacked into a key, spoiled in one field and packed back at the same offset.
    // The shader keys stay good, so only the check of the state can drop the record.
    pipeline::GraphicsKey k = key_of(r);
    spoil(k);
    std::memcpy(r.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
    recs.push_back(r);
  }
  write_bytes(keys_, header(280) + as_bytes(recs));
  g_creations = 0;
  zolt::gputest::Intercept<PFN_vkCreateGraphicsPipelines> hook(&vkCreateGraphicsPipelines, counting_create);
  // Stored before the run, as counting_create would otherwise call a null pointer.
  g_real_create = hook.real();
  zolt::test::LogCapture log;
  // With all three records dropped nothing is left to do, so the run reports ready even without
  // if_needed.
  EXPECT_TRUE(run(false).ready);
  EXPECT_EQ(g_creations.load(), 0);
  EXPECT_EQ(log.count("3 records with impossible pipeline state dropped"), 1u);
}

TEST_F(Prepare, TheThreadCountFollowsTheHardware) {
  write_bytes(keys_, header(280) + as_bytes(variants(2)));
  pipeline::detail::set_hardware_threads(4);
  zolt::test::LogCapture log;
  // Zero threads leaves the choice to the hardware count: 4 gives 2 and 3 gives 1. if_needed is
  // off, or the second run would find the work done and build nothing.
  run(false, 0);
  EXPECT_EQ(log.count(" s on 2 threads"), 1u);
  pipeline::detail::set_hardware_threads(3);
  run(false, 0);
  EXPECT_EQ(log.count(" s on 1 threads"), 1u);
}

TEST_F(Prepare, AnEmptyKeyPathIsAnError) {
  zolt::config_set("nvn", "pipeline_keys", "");
  PipelinePrepareResult r;
  // Called directly because run() expects the value 1.
  EXPECT_EQ(pipeline::prewarm_prepare({}, &r), 0);
  EXPECT_EQ(r.error, "[nvn] pipeline_keys is empty: there is no key file to prepare");
}

// ---- the shader prepare mode ---------------------------------------------------

std::string program_list(uint32_t count, const std::vector<std::array<uint64_t, 3>>& programs) {
  // The list is an 8-byte magic, a 4-byte count, four zero bytes and 24 bytes for each program.
  // The count is written as given, not taken from the vector, so a case can make the two disagree.
  std::string bytes = "MPRPRG01";
  bytes.append(reinterpret_cast<const char*>(&count), 4);
  bytes.append(4, '\0');
  for (const auto& p : programs) bytes.append(reinterpret_cast<const char*>(p.data()), 24);
  return bytes;
}

class ShaderPrepare : public Prepare {
 protected:
  // Hands back the result of gpl_prepare instead of expecting success, since refused lists are
  // tested through it too.
  bool run_shaders(ShaderPrepareResult* r, bool if_needed = false, zolt::nvn::PrepareProgress progress = {}) {
    ShaderPrepareOptions o;
    o.programs = list_;
    o.if_needed = if_needed;
    o.threads = 2;
    o.progress = std::move(progress);
    return pipeline::gpl_prepare(o, r);
  }
  std::string list_ = dir_ + "/programs.bin";
  void SetUp() override {
    Prepare::SetUp();
    // The path can be formed only now, after Prepare::SetUp has made dir_.
    list_ = dir_ + "/programs.bin";
    // The device exists only after the base SetUp, so the check comes last; skipping here keeps
    // the test body from running.
    if (!gpu::device()->graphics_pipeline_library) GTEST_SKIP() << "no pipeline libraries on this driver";
  }
};

TEST_F(ShaderPrepare, ProgramListsOfEveryShape) {
  const std::array<uint64_t, 3> good{kVs, kFs, 0};
  // A count of 5 needs 16 + 5 * 24 = 136 bytes. Four programs make 112 and the list is refused;
  // six make 160 and the surplus is ignored. The largest count would need over 100 GB against the
  // 40 bytes present. For the wrong magic, substr(8) keeps the count and padding valid, so the
  // magic alone is at fault.
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
    uint64_t programs, prepared;
  } cases[] = {
      {"no programs", program_list(0, {}), true, 0, 0},
      {"4 of 5", program_list(5, {good, good, good, good}), false, 0, 0},
      {"6 of 5", program_list(5, {good, good, good, good, good, good}), true, 5, 5},
      {"a count past any file", program_list(0xFFFFFFFFu, {good}), false, 0, 0},
      {"wrong magic", "MPRPRG02" + program_list(0, {}).substr(8), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(list_, c.bytes);
    // An earlier case that succeeded leaves its state file, which would fail the check that a
    // refused list writes none.
    fs::remove(dir_ + "/prepare.state");
    ShaderPrepareResult r;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    ASSERT_EQ(run_shaders(&r, false, [&](uint64_t d, uint64_t t) {
                reports.push_back({d, t});
                return true;
              }),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, list_ + " is not a program list");
      EXPECT_FALSE(fs::exists(dir_ + "/prepare.state"));
      continue;
    }
    EXPECT_EQ(r.programs, c.programs);
    EXPECT_EQ(r.prepared, c.prepared);
    // Parts are counted for each entry, even for equal programs: the five alike give 10.
    EXPECT_EQ(r.parts, c.prepared * 2);
    ASSERT_FALSE(reports.empty());
    // The last report has done equal to total, and the total is the header's count: 5 for the list
    // with six entries. An empty list still gets a report, of 0 and 0.
    EXPECT_EQ(reports.back(), std::make_pair(c.programs, c.programs));
    const std::string state = read_bytes(dir_ + "/prepare.state");
    // The newlines on both sides pin a whole line, so a longer number or another name ending in
    // "programs" cannot match.
    EXPECT_NE(state.find("\nprograms: " + std::to_string(c.programs) + "\n"), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with("\ncomplete: 1\n")) << state;
  }
}

TEST_F(ShaderPrepare, MissingProgramsStillCompleteTheRun) {
  // One whole program, one without its second shader and one without its third. A zero third key
  // means no such shader, while a key the cache lacks makes the program missing.
  write_bytes(list_, program_list(3, {{kVs, kFs, 0}, {kVs, kAbsent, 0}, {kVs, kFs, kAbsent}}));
  ShaderPrepareResult r;
  // Missing shaders do not make the call fail.
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_EQ(r.prepared, 1u);
  EXPECT_EQ(r.missing, 2u);
  const std::string state = read_bytes(dir_ + "/prepare.state");
  EXPECT_NE(state.find("\nmissing: 2\n"), std::string::npos);
  EXPECT_TRUE(state.ends_with("complete: 1\n"));
  // Only the key and the completion count: the next run is ready.
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_TRUE(r.ready);
}

TEST_F(ShaderPrepare, IfNeededFindsACompleteRunAndItsKey) {
  write_bytes(list_, program_list(1, {{kVs, kFs, 0}}));
  ShaderPrepareResult r;
  ASSERT_TRUE(run_shaders(&r, true));
  ASSERT_FALSE(r.ready);
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.seconds, 0);
  // CRLF endings still match; another salt does not.
  std::string state = read_bytes(dir_ + "/prepare.state");
  std::string crlf;
  // Rewrites the file as an editor with CRLF line ends would save it; the key and the completion
  // line must still be recognised.
  for (const char c : state) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_bytes(dir_ + "/prepare.state", crlf);
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_TRUE(r.ready);
  zolt::config_set("nvn", "spirv_salt", "other");
  // Besides not being ready, this run leaves a state file for the new salt, which the forced run
  // below has to override.
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_FALSE(r.ready);
  ShaderPrepareOptions forced;
  forced.programs = list_;
  // Both flags are set to show that force wins: with if_needed alone the state file just written
  // would make the run ready.
  forced.if_needed = forced.force = true;
  ASSERT_TRUE(pipeline::gpl_prepare(forced, &r));
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.prepared, 1u);
  // Reduced precision makes other SPIR-V: not ready either.
  ASSERT_TRUE(run_shaders(&r, true));
  // Ready under the current settings first, so that the change of precision alone explains the
  // next result.
  ASSERT_TRUE(run_shaders(&r, true));
  ASSERT_TRUE(r.ready);
  zolt::config_set("nvn", "reduced_precision", "1");
  ASSERT_TRUE(run_shaders(&r, true));
  EXPECT_FALSE(r.ready);
  // A cancelled run records it is not complete.
  zolt::config_set("nvn", "spirv_salt", "third");
  // The new salt makes sure there is work to cancel. A cancelled run still returns success; only
  // the cancelled flag and the state file tell it apart.
  ASSERT_TRUE(run_shaders(&r, true, [](uint64_t, uint64_t) { return false; }));
  EXPECT_TRUE(r.cancelled);
  EXPECT_TRUE(read_bytes(dir_ + "/prepare.state").ends_with("complete: 0\n"));
}

// ---- the rules behind the state files ------------------------------------------

TEST(PrepareRules, ThreadCounts) {
  // A positive request is taken as it is, even 3 on hardware of 2. Zero or less means the hardware
  // count less two, but at least one: 10 gives 8, 3 gives 1, and 2 would give 0 and is raised to
  // 1.
  const struct {
    int32_t asked;
    unsigned hardware;
    int threads;
  } cases[] = {{1, 16, 1}, {3, 2, 3}, {0, 2, 1}, {0, 3, 1}, {0, 4, 2}, {0, 10, 8}, {-1, 10, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::detail::prepare_threads(c.asked, c.hardware), c.threads) << c.asked << " on " << c.hardware;
}

TEST(PrepareRules, DriverWords) {
  // Only letters and digits are kept, so "NVIDIA 555.2" becomes "NVIDIA5552". The word is cut at
  // 32 characters, as the 40-character name shows, and is "vulkan" when nothing is left.
  const struct {
    const char* name;
    const char* word;
  } cases[] = {{"llvmpipe", "llvmpipe"},
               {"NVIDIA 555.2", "NVIDIA5552"},
               {"-- ++ //", "vulkan"},
               {"", "vulkan"},
               {"abcdefghijabcdefghijabcdefghijabcdefghij", "abcdefghijabcdefghijabcdefghijab"}};
  for (const auto& c : cases) EXPECT_EQ(pipeline::detail::driver_word(c.name), c.word) << c.name;
  // The state file goes beside the key file; a bare file name gives a bare name, with no "./"
  // before it.
  EXPECT_EQ(pipeline::detail::pipelines_state_path("keys.bin", "llvmpipe"), "pipelines-llvmpipe.state");
  EXPECT_EQ(pipeline::detail::pipelines_state_path("/g/keys.bin", "x"), "/g/pipelines-x.state");
  EXPECT_EQ(pipeline::detail::metal_cache_key_of("", "build 7", "none"), "metal=shared/build 7/none");
}

TEST(PrepareRules, StateLines) {
  const std::string path = temp_dir("state") + "/s.state";
  // The key must match once trailing blanks and the CR are cut. Of the digest lines only those
  // with exactly 16 hexadecimal digits and a value other than zero count, in either case, so 0xab
  // and 0xcd remain and the bad lines do not spoil the good ones.
  write_bytes(path,
              "key: K  \r\n"
              "0000000000000000\n"     // zero
              "000000000000001\n"      // 15
              "00000000000000011\n"    // 17
              "000000000000000g\n"     // not hexadecimal
              "00000000000000AB\r\n"   // upper case, CR
              "00000000000000cd  \n"); // trailing spaces
  EXPECT_EQ(pipeline::detail::read_pipelines_state(path, "K"), (std::set<uint64_t>{0xab, 0xcd}));
  // Under another key the same digests count for nothing, which is what makes a changed setting
  // rebuild everything.
  EXPECT_TRUE(pipeline::detail::read_pipelines_state(path, "L").empty());
  // A file that does not exist reads as nothing done, as on a first run.
  EXPECT_TRUE(pipeline::detail::read_pipelines_state(path + "-none", "K").empty());
}

}  // namespace
}  // namespace prewarmtest
