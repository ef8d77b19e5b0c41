// The pipeline key file on a full disk and in a read-only folder: an append
// that finds no room says so once, naming the file; the records already in
// the file stay whole and on their boundaries, never followed by half of
// one; and with room again appends go on. Each case has a small tmpfs of
// its own.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/small_fs.h"
#include "guest/kit.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/pipeline/key_records.h"

namespace {

namespace pipeline = zolt::nvn::pipeline;
namespace fs = std::filesystem;

using key_records::compute_rec;

std::vector<uint64_t> keys_in(const std::string& path) {
  std::vector<pipeline::Rec> recs;
  std::vector<uint64_t> out;
  if (!pipeline::read_key_file(path, recs, false)) return {0xBAD};
  for (const pipeline::Rec& r : recs) out.push_back(r.fs_key);
  return out;
}

TEST(KeyFileFullDisk, AnAppendWithoutRoomKeepsTheRecordsWholeAndSaysSoOnce) {
  struct Condition {
    const char* name;
    int room;  // 0 no bytes, 1 no bytes nor names, 2 read-only
  } conditions[] = {{"a disk with no byte left", 0},
                    {"a disk with no byte and no file name left", 1},
                    {"a read-only folder", 2}};
  const char* t = std::getenv("TMPDIR");
  const fs::path base = fs::path(t ? t : "/tmp") / ("keys_full_" + std::to_string(::getpid()));
  pipeline::PrewarmStore& s = pipeline::prewarm_store();
  for (const Condition& c : conditions) {
    fixtures::SmallFs disk(base, 256);
    if (!disk.ok()) {
      if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
      FAIL() << disk.error();
    }
    const std::string path = (disk.dir() / "pipeline_keys.bin").string();
    std::lock_guard<std::mutex> hold(s.mu);
    s.key_path = path;
    pipeline::clear_store_locked();
    // Thirteen records end 128 bytes short of a page: the next one needs a
    // new page, so on a full disk it is cut short rather than refused.
    std::vector<uint64_t> first;
    for (uint64_t k = 1; k <= 13; ++k) {
      const pipeline::Rec r = compute_rec(k);
      pipeline::append_records(&r, 1);
      first.push_back(k);
    }
    ASSERT_EQ(keys_in(path), first) << c.name;
    pipeline::clear_store_locked();  // the next run of the game finds no room
    ASSERT_TRUE(c.room == 2 ? disk.read_only(true) : c.room == 0 ? disk.fill_bytes() : disk.fill()) << c.name;
    zolt::test::LogCapture log;
    for (uint64_t k = 14; k <= 16; ++k) {
      const pipeline::Rec r = compute_rec(k);
      pipeline::append_records(&r, 1);
    }
    EXPECT_EQ(log.count("cannot add pipeline keys to " + path), 1u) << c.name;
    EXPECT_EQ(keys_in(path), first) << c.name;
    EXPECT_EQ((fs::file_size(path) - pipeline::kKeyFileHeader) % sizeof(pipeline::Rec), 0u) << c.name << ": half a record";
    if (c.room == 2) {
      ASSERT_TRUE(disk.read_only(false));
    } else {
      disk.release();
    }
    const pipeline::Rec r = compute_rec(7);
    pipeline::append_records(&r, 1);
    pipeline::clear_store_locked();  // closes the file
    first.push_back(7);
    EXPECT_EQ(keys_in(path), first) << c.name;
  }
  std::lock_guard<std::mutex> hold(s.mu);
  s.key_path.clear();
}

}  // namespace
