// The pipeline key file's append killed at every step: the game's start
// (a load, then new records appended) runs in a traced child that gets
// SIGKILL as it enters its k-th file-changing call, for k = 1, 2, ... until
// it finishes. After each kill the next start's load finds the records
// before the append or after it, all of them whole, moves nothing aside,
// and its own append lands on a record boundary. A program of its own: it
// forks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/kill_steps.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/pipeline/key_records.h"

namespace {

namespace pipeline = zolt::nvn::pipeline;
namespace fs = std::filesystem;

using key_records::compute_rec;

void append_keys(const std::string& path, const std::vector<uint64_t>& keys, bool load_first) {
  pipeline::PrewarmStore& s = pipeline::prewarm_store();
  std::lock_guard<std::mutex> hold(s.mu);
  s.key_path = path;
  pipeline::clear_store_locked();
  if (load_first) pipeline::load_file();
  std::vector<pipeline::Rec> recs;
  for (uint64_t k : keys) recs.push_back(compute_rec(k));
  pipeline::append_records(recs.data(), recs.size());
  pipeline::clear_store_locked();  // closes the file
}

// The keys the next start loads, in file order.
std::vector<uint64_t> loaded_keys(const std::string& path) {
  pipeline::PrewarmStore& s = pipeline::prewarm_store();
  std::lock_guard<std::mutex> hold(s.mu);
  s.key_path = path;
  pipeline::clear_store_locked();
  pipeline::load_file();
  std::vector<uint64_t> out;
  for (const pipeline::Rec& r : s.compute) out.push_back(r.fs_key);
  pipeline::clear_store_locked();
  return out;
}

TEST(KeyFileKill, AnAppendKilledAtEveryStepLeavesTheRecordsBeforeOrAfterWhole) {
  const char* t = std::getenv("TMPDIR");
  const fs::path dir = fs::path(t ? t : "/tmp") / ("keys_kill_" + std::to_string(::getpid()));
  const std::string path = (dir / "pipeline_keys.bin").string();
  struct Start {
    const char* name;
    std::vector<uint64_t> old_keys;
  } starts[] = {{"records after older ones", {1, 2}}, {"the first records of a new file", {}}};
  const std::vector<uint64_t> added = {10, 11, 12};
  for (const Start& s : starts) {
    std::vector<uint64_t> after = s.old_keys;
    after.insert(after.end(), added.begin(), added.end());
    int saw_before = 0, saw_after = 0;
    const long steps = fixtures::kill_at_every_step(
        [&] {
          fs::remove_all(dir);
          fs::create_directories(dir);
          if (!s.old_keys.empty()) append_keys(path, s.old_keys, false);
        },
        [&] {
          append_keys(path, added, true);
          return 0;
        },
        [&](long k, const fixtures::KillRun& run) {
          const std::string at = std::string(s.name) + (k ? ", killed at step " + std::to_string(k) : ", unkilled");
          ASSERT_FALSE(run.timed_out) << at;
          const std::vector<uint64_t> now = loaded_keys(path);
          if (now == after) {
            ++saw_after;
          } else if (now == s.old_keys) {
            ++saw_before;
          } else {
            ADD_FAILURE() << at << ": " << now.size() << " keys, neither the records before nor after";
          }
          EXPECT_FALSE(fs::exists(path + ".bad")) << at << ": the file was moved aside";
          // The next start's append follows whatever is there on a boundary.
          append_keys(path, {99}, true);
          std::vector<uint64_t> next = now;
          next.push_back(99);
          EXPECT_EQ(loaded_keys(path), next) << at;
          EXPECT_EQ((fs::file_size(path) - pipeline::kKeyFileHeader) % sizeof(pipeline::Rec), 0u) << at;
        });
    EXPECT_GE(steps, 2) << s.name;
    EXPECT_GT(saw_before, 0) << s.name;
    EXPECT_GT(saw_after, 0) << s.name;
    std::printf("%s: %ld kill points\n", s.name, steps);
  }
  std::lock_guard<std::mutex> hold(pipeline::prewarm_store().mu);
  pipeline::prewarm_store().key_path.clear();
  fs::remove_all(dir);
}

}  // namespace
