// The BC7 cache's writer against the disk: killed at every file-changing
// step it takes, and met by a full disk or a read-only folder. After each,
// a reader finds the texture's old file or its new one whole (or none when
// there was none), never a mix, and the next write goes through. A test
// executable of its own: it forks and mounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "fixtures/kill_steps.h"
#include "fixtures/small_fs.h"
#include "guest/kit.h"
#include "nvn/texture/tex_cache.h"

namespace {

namespace texcache = zolt::nvn::texture::texcache;
namespace fs = std::filesystem;
using texcache::cache_path_in;
using texcache::cache_read;
using texcache::cache_write;

constexpr uint64_t kKey = 0x0123456789ABCDEFull;

// BC7 levels of `size` down to 4x4, one layer, every byte `fill`.
zolt::nvn::texture::PreparedTexture texture(uint32_t size, uint8_t fill) {
  zolt::nvn::texture::PreparedTexture t;
  t.format = 145;
  t.layers = 1;
  uint64_t at = 0;
  for (uint32_t s = size; s >= 4; s /= 2) {
    const uint64_t bytes = uint64_t(s / 4) * (s / 4) * 16;
    t.levels.push_back({s, s, 1, at, bytes, s / 4});
    at += bytes;
  }
  t.level_count = static_cast<uint32_t>(t.levels.size());
  t.data.assign(at, fill);
  return t;
}

// What a reader of `path` gets for the shape of `t`: its data, or empty.
std::vector<uint8_t> read_as(const std::string& path, const zolt::nvn::texture::PreparedTexture& t) {
  zolt::nvn::texture::PreparedTexture want = t;
  want.data.clear();
  return cache_read(path, kKey, want) ? want.data : std::vector<uint8_t>{};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  return out;
}

class CacheDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    dir_ = fs::path(t ? t : "/tmp") / ("bc7_disk_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

struct Writing {
  const char* name;
  bool old_file;           // a file of the key is there before
  uint32_t old_size, new_size;
};

const Writing kWritings[] = {
    {"the first file of a key", false, 0, 64},
    {"a new file over an old one of the same shape", true, 64, 64},
    {"a larger texture over a smaller one", true, 16, 128},
};

TEST_F(CacheDisk, AKillAtEveryStepLeavesTheOldFileOrTheNewOneWhole) {
  zolt::test::LogCapture quiet;  // readers of torn files say so
  for (const Writing& w : kWritings) {
    const std::string folder = (dir_ / "cache").string();
    const std::string path = cache_path_in(folder, kKey);
    const zolt::nvn::texture::PreparedTexture old_t = texture(w.old_size ? w.old_size : 4, 0x11);
    const zolt::nvn::texture::PreparedTexture new_t = texture(w.new_size, 0x22);
    int saw_old = 0, saw_new = 0;
    const long steps = fixtures::kill_at_every_step(
        [&] {
          fs::remove_all(folder);
          if (w.old_file) {
            ASSERT_TRUE(cache_write(path, kKey, old_t));
          }
        },
        [&] { return cache_write(path, kKey, new_t) ? 0 : 1; },
        [&](long k, const fixtures::KillRun& run) {
          const std::string at = std::string(w.name) + ", kill at step " + std::to_string(k);
          if (k == 0) {
            EXPECT_TRUE(run.finished && run.code == 0) << at;
          }
          const std::vector<uint8_t> now_new = read_as(path, new_t);
          const std::vector<uint8_t> now_old = w.old_file ? read_as(path, old_t) : std::vector<uint8_t>{};
          if (now_new == new_t.data) {
            ++saw_new;
          } else if (w.old_file && now_old == old_t.data) {
            ++saw_old;
          } else {
            EXPECT_TRUE(!w.old_file && !fs::exists(path)) << at << ": neither the old file nor the new one";
          }
          // The next run writes over whatever the kill left.
          EXPECT_TRUE(cache_write(path, kKey, new_t)) << at;
          EXPECT_EQ(read_as(path, new_t), new_t.data) << at;
        });
    EXPECT_GE(steps, 3) << w.name;
    EXPECT_GT(saw_new, 0) << w.name;
    if (w.old_file) {
      EXPECT_GT(saw_old, 0) << w.name;
    }
    std::printf("%s: %ld kill points\n", w.name, steps);
  }
}

struct Failure {
  const char* name;
  bool read_only;  // else a full disk
};

const Failure kFailures[] = {{"a full disk", false}, {"a read-only folder", true}};

TEST_F(CacheDisk, AFullDiskOrAReadOnlyFolderFailsTheWriteAndKeepsTheOldFile) {
  for (const Failure& f : kFailures) {
    for (const Writing& w : kWritings) {
      const std::string what = std::string(f.name) + ", " + w.name;
      fixtures::SmallFs disk(dir_ / "small", 512);
      if (!disk.ok()) {
        if (fixtures::small_fs_may_skip()) GTEST_SKIP() << disk.error();
        FAIL() << disk.error();
      }
      const std::string folder = (disk.dir() / "cache").string();
      const std::string path = cache_path_in(folder, kKey);
      const zolt::nvn::texture::PreparedTexture old_t = texture(w.old_size ? w.old_size : 4, 0x11);
      const zolt::nvn::texture::PreparedTexture new_t = texture(w.new_size, 0x22);
      if (w.old_file) {
        ASSERT_TRUE(cache_write(path, kKey, old_t)) << what;
      }
      ASSERT_TRUE(f.read_only ? disk.read_only(true) : disk.fill()) << what;
      zolt::test::LogCapture log;
      EXPECT_FALSE(cache_write(path, kKey, new_t)) << what;
      if (w.old_file) {
        EXPECT_EQ(read_as(path, old_t), old_t.data) << what << ": the old file was harmed";
      } else {
        EXPECT_FALSE(fs::exists(path)) << what;
      }
      EXPECT_EQ(log.count(path), 1u) << what << ": the failure is not logged with the file's name";
      for (const std::string& n : names_in(disk.dir()))
        EXPECT_EQ(n.find(".tmp."), std::string::npos) << what << ": " << n << " left behind";
      // With room again the same write goes through.
      if (f.read_only) {
        ASSERT_TRUE(disk.read_only(false));
      } else {
        disk.release();
      }
      EXPECT_TRUE(cache_write(path, kKey, new_t)) << what;
      EXPECT_EQ(read_as(path, new_t), new_t.data) << what;
    }
  }
}

}  // namespace
