// The BC7 cache's files: written and read back whole; short, long, foreign
// and mismatching files refused with a clear line and not used; concurrent
// writers of one key, threads or processes, leave one complete file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "guest/kit.h"
#include "nvn/texture/tex_cache.h"

namespace {

namespace texture = zolt::nvn::texture;
namespace fs = std::filesystem;
using texture::texcache::cache_path_in;
using texture::texcache::cache_peek_format;
using texture::texcache::cache_read;
using texture::texcache::cache_write;

// Two BC7 levels of 8x8 and 4x4, two layers.
texture::PreparedTexture sample(uint8_t fill) {
  texture::PreparedTexture t;
  t.format = 145;
  t.layers = 2;
  t.level_count = 2;
  t.levels.push_back({8, 8, 1, 0, 2 * 4 * 16, 2});
  t.levels.push_back({4, 4, 1, 2 * 4 * 16, 2 * 16, 1});
  t.data.assign(2 * 4 * 16 + 2 * 16, fill);
  for (size_t i = 0; i < t.data.size(); i += 7) t.data[i] = static_cast<uint8_t>(i);
  return t;
}

// One 512x512 BC7 level: larger than one buffered write, so two writers
// of one file interleave.
texture::PreparedTexture big(uint8_t fill) {
  texture::PreparedTexture t;
  t.format = 145;
  t.layers = 1;
  t.level_count = 1;
  t.levels.push_back({512, 512, 1, 0, 128 * 128 * 16, 128});
  t.data.assign(128 * 128 * 16, fill);
  return t;
}

texture::PreparedTexture expecting(const texture::PreparedTexture& t) {
  texture::PreparedTexture e = t;
  e.data.clear();
  return e;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("bc7_cache_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string folder() const { return dir_.string(); }
  fs::path dir_;
};

TEST_F(CacheFiles, NamesLieInTwoDigitSubfolders) {
  EXPECT_EQ(cache_path_in("/c", 0x00ab12cd34ef5678ull), "/c/00/00ab12cd34ef5678.bc7");
  EXPECT_EQ(cache_path_in("rel", 0xffffffffffffffffull), "rel/ff/ffffffffffffffff.bc7");
  EXPECT_EQ(cache_path_in("", 5), "");
  EXPECT_EQ(cache_peek_format(cache_path_in("", 5), 5), 0u);
}

TEST_F(CacheFiles, AWrittenFileReadsBackWholeAndItsFoldersAreMade) {
  const uint64_t key = 0x1234567890abcdefull;
  const std::string path = cache_path_in(folder() + "/deeper/still", key);
  const auto t = sample(3);
  ASSERT_TRUE(cache_write(path, key, t));
  EXPECT_EQ(fs::file_size(path), 28u + 2 * 28u + t.data.size());
  EXPECT_EQ(cache_peek_format(path, key), 145u);
  auto back = expecting(t);
  ASSERT_TRUE(cache_read(path, key, back));
  EXPECT_EQ(back.data, t.data);
  // Overwriting replaces the file and leaves no temporary behind.
  ASSERT_TRUE(cache_write(path, key, sample(9)));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder()))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(CacheFiles, BadFilesAreRefusedWithTheirLine) {
  const uint64_t key = 77;
  const auto t = sample(1);
  const std::string path = cache_path_in(folder(), key);
  ASSERT_TRUE(cache_write(path, key, t));
  const auto good = bytes_of(path);
  const char* kSize = "has the wrong size (truncated?): ignored";
  const char* kMismatch = "does not match its key or the texture: ignored";
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* line;      // null: refused without a line
    bool peek_ok;          // the head still peeks as the format
  } cases[] = {
      {"one byte short", [](auto& b) { b.pop_back(); }, kSize, true},
      {"one byte long", [](auto& b) { b.push_back(0); }, kSize, true},
      {"version 2", [](auto& b) { b[4] = 2; }, kMismatch, false},
      {"another key", [](auto& b) { b[8] ^= 1; }, kMismatch, false},
      {"another magic", [](auto& b) { b[0] = 'X'; }, kMismatch, false},
      {"another format", [](auto& b) { b[16] = 146; }, kMismatch, true},
      {"other level offsets", [](auto& b) { b[28 + 28 + 12] ^= 0x10; }, kMismatch, true},
      {"another layer count", [](auto& b) { b[24] = 1; }, kMismatch, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = good;
    c.damage(b);
    write_bytes(path, b);
    zolt::test::LogCapture log;
    auto back = expecting(t);
    EXPECT_FALSE(cache_read(path, key, back));
    EXPECT_TRUE(back.data.empty());
    EXPECT_EQ(log.count(path + " " + c.line), 1u);
    EXPECT_EQ(cache_peek_format(path, key) != 0, c.peek_ok);
  }
  // A missing file or a folder in its place: refused without a line.
  zolt::test::LogCapture log;
  auto back = expecting(t);
  EXPECT_FALSE(cache_read(folder() + "/none.bc7", key, back));
  EXPECT_FALSE(cache_read(folder(), key, back));
  EXPECT_EQ(cache_peek_format(folder(), key), 0u);
  EXPECT_EQ(log.count("cache file"), 0u);
}

TEST_F(CacheFiles, AShortBufferIsNotPublished) {
  auto t = sample(2);
  t.data.pop_back();
  const std::string path = cache_path_in(folder(), 5);
  EXPECT_FALSE(cache_write(path, 5, t));
  EXPECT_FALSE(fs::exists(path));
}

// True when `path` holds a complete file of one writer's content.
bool one_complete(const std::string& path, uint64_t key) {
  texture::PreparedTexture a = expecting(sample(0));
  if (!cache_read(path, key, a)) return false;
  return a.data == sample(0x11).data || a.data == sample(0x22).data || a.data == sample(0x33).data ||
         a.data == sample(0x44).data;
}

TEST_F(CacheFiles, ConcurrentThreadsWritingOneKeyLeaveOneCompleteFile) {
  const uint64_t key = 0xfeed;
  const std::string path = cache_path_in(folder(), key);
  std::vector<std::thread> writers;
  for (uint8_t fill : {0x11, 0x22}) {
    writers.emplace_back([&, fill] {
      const auto t = sample(fill);
      for (int i = 0; i < 200; ++i) cache_write(path, key, t);
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(one_complete(path, key));
}

TEST_F(CacheFiles, ConcurrentProcessesWritingOneKeyLeaveOneCompleteFile) {
  const uint64_t key = 0xbeef;
  const std::string path = cache_path_in(folder(), key);
  ASSERT_TRUE(cache_write(path, key, big(0x33)));  // the folders exist before the race
  // Forked from one thread, both children start with the same thread id
  // and sequence number: only the process id keeps their files apart.
  std::vector<pid_t> kids;
  for (uint8_t fill : {0x33, 0x44}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto t = big(fill), a = big(0x33), b = big(0x44);
      bool bad = false;
      for (int i = 0; i < 150 && !bad; ++i) {
        cache_write(path, key, t);
        texture::PreparedTexture back = expecting(t);
        // Some complete file is always in place: the parent wrote one first.
        if (!cache_read(path, key, back) || !(back.data == a.data || back.data == b.data)) bad = true;
      }
      ::_exit(bad ? 3 : 0);
    }
    kids.push_back(pid);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t pid : kids) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw a torn or mixed file";
  }
  texture::PreparedTexture back = expecting(big(0));
  ASSERT_TRUE(cache_read(path, key, back));
  EXPECT_TRUE(back.data == big(0x33).data || back.data == big(0x44).data);
}

}  // namespace
