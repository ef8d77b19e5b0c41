// The shader cache: which folder it opens, how it reads results.tsv, how
// it looks shaders up by guest code and by key, what it logs and counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/config.h"
#include "core/gauge.h"
#include "guest/kit.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"
#include "nvn/shader_cache/shader_cache_packs.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using shadertest::Bytes;
using zolt::test::LogCapture;

// The smallest table that opens with zero records. Tests append their rows to it, so a row is a
// key, a tab and the resources text.
const std::string kHeader = "key\tresources\n";

using shadertest::Shader;

// The file name is the key plus .spv, directly in the cache folder, which is where the cache looks
// for it.
void put_spv(const std::string& dir, const std::string& key, const std::string& bytes) {
  shadertest::write_file(dir + "/" + key + ".spv", bytes);
}

std::string cached_fixture(const char* fixture) { return shadertest::as_bytes(shadertest::fixture(fixture)); }

// Runs in a fresh working folder, so that ./shader_cache/spirv is its own.
class ShaderCacheFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = shadertest::temp_dir("cache");
    // Changes the working folder of the whole process, and relative paths in the tests depend on
    // it. ASSERT ends the setup on failure, so the test body does not run and write its files
    // elsewhere.
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }
  // Kept so that FolderChoice can empty the folder between its rows.
  std::string root_;
};

TEST_F(ShaderCacheFolder, FolderChoice) {
  const std::string no_cache =
      "no shader cache: set [nvn] shader_cache (ZOLT_NVN_SHADER_CACHE) to a folder with results.tsv";
  const struct {
    const char* name;
    std::vector<std::string> usable;     // folders with a results.tsv
    std::vector<std::string> unusable;  // folders whose results.tsv has no resources column
    std::string configured;
    std::string exe;
    std::string opened;  // "" stays unopened
    std::vector<std::string> lines;  // besides the one of the opened folder
    // Set only where no folder was configured and no candidate was reported as unusable. A
    // configured folder that fails gives its own line instead.
    bool no_cache = false;
  } rows[] = {
      {"a set key naming a folder without results.tsv tries only it",
       {"shader_cache/spirv", "bin/shader_cache/spirv"}, {}, "elsewhere", "bin/brv", "",
       {"shader cache elsewhere: no readable results.tsv"}},
      {"a set key opens its folder", {"mine", "shader_cache/spirv"}, {}, "mine", "bin/brv", "mine", {}},
      {"the working folder's first", {"shader_cache/spirv", "bin/shader_cache/spirv"}, {}, "", "bin/brv",
       "./shader_cache/spirv", {}},
      {"the executable's folder second", {"bin/shader_cache/spirv"}, {}, "", "bin/brv", "bin/shader_cache/spirv", {}},
      {"an unusable first candidate leads to the second", {"bin/shader_cache/spirv"}, {"shader_cache/spirv"}, "",
       "bin/brv", "bin/shader_cache/spirv",
       {"shader cache ./shader_cache/spirv: results.tsv has no resources column"}},
      {"no executable path", {"bin/shader_cache/spirv"}, {}, "", "", "", {}, true},
      {"an executable path without a folder", {"shader_cache/spirv/bin"}, {}, "", "brv", "", {}, true},
      {"nowhere", {}, {}, "", "bin/brv", "", {}, true},
  };
  for (const auto& row : rows) {
    // Folders left by the previous row would otherwise be found as candidates by this one.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(entry.path());
    for (const std::string& dir : row.usable) shadertest::write_file(dir + "/results.tsv", kHeader);
    for (const std::string& dir : row.unusable) shadertest::write_file(dir + "/results.tsv", "key\n");
    LogCapture log;
    ShaderCache cache;
    // Takes the configured folder and the executable's path as arguments, so the rows need neither
    // the real configuration nor the process-wide cache.
    shader_cache::detail::choose_cache_folder(cache, row.configured, row.exe);
    EXPECT_EQ(cache.is_open(), !row.opened.empty()) << row.name;
    if (!row.opened.empty()) {
      EXPECT_EQ(cache.dir(), row.opened) << row.name;
      EXPECT_EQ(log.count("shader cache " + row.opened + ": 0 records"), 1u) << row.name;
    }
    for (const std::string& line : row.lines) EXPECT_EQ(log.count(line), 1u) << row.name << ": " << line;
    // No other folder was tried.
    EXPECT_EQ(log.count("shader cache "), (row.opened.empty() ? 0u : 1u) + row.lines.size()) << row.name;
    EXPECT_EQ(log.count(no_cache), row.no_cache ? 1u : 0u) << row.name;
  }
}

// The second folder is valid in itself, so the refusal comes from the cache being open already,
// and the first folder stays in use.
TEST_F(ShaderCacheFolder, OpeningTwiceChangesNothing) {
  shadertest::write_file("a/results.tsv", kHeader + "0000000000000001\t\n");
  shadertest::write_file("b/results.tsv", kHeader);
  ShaderCache cache;
  EXPECT_FALSE(cache.is_open());
  EXPECT_TRUE(cache.open("a"));
  EXPECT_FALSE(cache.open("b"));
  EXPECT_EQ(cache.dir(), "a");
}

// Both near misses are present, a shorter name and a longer one, so matching by prefix in either
// direction would wrongly accept this table.
TEST_F(ShaderCacheFolder, TheResourcesColumnIsMatchedExactly) {
  shadertest::write_file("c/results.tsv", "key\tresource\tresources2\r\nabc\tx\ty\n");
  LogCapture log;
  ShaderCache cache;
  EXPECT_FALSE(cache.open("c"));
  EXPECT_FALSE(cache.is_open());
  EXPECT_EQ(log.count("shader cache c: results.tsv has no resources column"), 1u);
  // An empty table is a cache without rows.
  shadertest::write_file("d/results.tsv", "");
  // The same cache object opens here after its failed attempt, so a refused folder does not block
  // a later one. A file of zero bytes has no header line to check.
  EXPECT_TRUE(cache.open("d"));
  EXPECT_EQ(log.count("shader cache d: 0 records"), 1u);
}

// Covers several reading rules at once: CRLF line ends, a column between key and resources, and a
// row that stops before the resources column yet still counts.
TEST_F(ShaderCacheFolder, TheLastRowOfAKeyCountsAndItsResourcesColumnIsRead) {
  const Shader s(1);
  // t_cbx_10's texture at set 0, binding 3 takes its handle from the row.
  shadertest::write_file("c/results.tsv", "key\tstage\tresources\r\n" + s.key + "\tfragment\ttex[c2:8]=s0b3\r\n" +
                                              "ffffffffffffffff\tvertex\n" + s.key + "\tfragment\ttex[c2:12]=s0b3\r\n");
  put_spv("c", s.key, cached_fixture("t_cbx_10.frag"));
  LogCapture log;
  ShaderCache cache;
  ASSERT_TRUE(cache.open("c"));
  // Three rows but two distinct keys: the repeated key replaces its earlier row and is not counted
  // again.
  EXPECT_EQ(log.count("shader cache c: 2 records"), 1u);
  const ShaderInfo* info = cache.find(s.code.data(), s.control.data());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->key, s.key);
  EXPECT_EQ(info->stage, shader_cache::ShaderStage::fragment);
  EXPECT_EQ(info->control.stage, 1);
  ASSERT_EQ(info->reflection.bindings.size(), 1u);
  EXPECT_EQ(info->reflection.bindings[0].meaning, shader_cache::BindingMeaning::texture);
  EXPECT_EQ(info->reflection.bindings[0].meaning_index, 2);
  // The second lookup returns the same record, and the loaded count stays at 1, so callers can
  // hold on to the pointer and compare it.
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), info);
  EXPECT_EQ(cache.loaded_count(), 1u);
}

TEST_F(ShaderCacheFolder, AShaderWithoutUsableSpirvIsMissingAndLoggedOnce) {
  const Shader six(2), absent(3), mismatch(4);
  shadertest::write_file("c/results.tsv", kHeader + mismatch.key + "\ttex[c2:8]=s0b7\n");
  // Begins with the SPIR-V magic number in little-endian order but has 6 bytes, which is not a
  // whole number of words. The explicit length is needed because the string holds zero bytes.
  put_spv("c", six.key, std::string("\x03\x02\x23\x07\x00\x00", 6));
  // Valid SPIR-V, but its row names a texture at set 0, binding 7. KeyOnlyRecords reads the same
  // fixture with a uniform buffer at binding 9 and succeeds.
  put_spv("c", mismatch.key, cached_fixture("fp_c3.frag"));
  LogCapture log;
  ShaderCache cache;
  ASSERT_TRUE(cache.open("c"));
  const struct {
    const Shader& s;
    std::string why;
  } cases[] = {
      {six, "no usable c/" + six.key + ".spv"},
      {absent, "no usable c/" + absent.key + ".spv"},
      {mismatch, "resources record does not match the SPIR-V"},
  };
  // Goes up by one per shader and not per lookup: the first find of each case counts and logs,
  // while the second returns null without doing either.
  uint64_t missing = 0;
  for (const auto& c : cases) {
    const std::string line = "shader " + c.s.key + " (code 0x80 bytes): " + c.why;
    EXPECT_EQ(cache.find(c.s.code.data(), c.s.control.data()), nullptr) << c.why;
    EXPECT_EQ(cache.missing_count(), ++missing) << c.why;
    EXPECT_EQ(cache.find(c.s.code.data(), c.s.control.data()), nullptr) << c.why;
    EXPECT_EQ(cache.missing_count(), missing) << c.why;
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  EXPECT_EQ(cache.loaded_count(), 0u);
}

TEST_F(ShaderCacheFolder, BadControlSectionsAreLoggedOncePerAddress) {
  shadertest::write_file("c/results.tsv", kHeader);
  ShaderCache cache;
  ASSERT_TRUE(cache.open("c"));
  const Bytes code = shadertest::code_block(5, 64);
  shadertest::ControlSpec wrong_magic;
  wrong_magic.magic = 0x11111111u;
  // Any version but 201 makes control_section write the older layout, so the code size 0x40 sits
  // at that layout's offset. The expected log line shows that the size is read from there even
  // when the magic is wrong.
  wrong_magic.version = 7;
  wrong_magic.code_size = 0x40;
  const struct {
    const char* name;
    // The sections stay in this array for the whole loop, so each case has its own stable address,
    // which is what the log line prints and what repeated lookups are recognised by.
    Bytes control;
    const char* size;
  } cases[] = {
      {"code size 0", shadertest::control_201(0), "0"},
      {"code size over 16 MiB", shadertest::control_201(16777217), "0x1000001"},
      {"wrong magic", shadertest::control_section(wrong_magic), "0x40"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    char line[96];
    std::snprintf(line, sizeof line, "shader control %p: bad section (code size %s)",
                  static_cast<const void*>(c.control.data()), c.size);
    EXPECT_EQ(cache.find(code.data(), c.control.data()), nullptr) << c.name;
    EXPECT_EQ(cache.find(code.data(), c.control.data()), nullptr) << c.name;
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  // A null code or control pointer gives null with no new log line: the count of bad sections is
  // still 3 afterwards. Neither nulls nor bad sections count as missing shaders.
  EXPECT_EQ(cache.find(nullptr, cases[0].control.data()), nullptr);
  EXPECT_EQ(cache.find(code.data(), nullptr), nullptr);
  EXPECT_EQ(cache.missing_count(), 0u);
  EXPECT_EQ(log.count("bad section"), 3u);

  // Exactly 16 MiB is a plausible block: it is looked up (and missing).
  const Shader big(6, 16777216);
  // The limit is inclusive: 16777216 bytes (0x1000000) passes the section check and fails only for
  // want of a file, while one byte more was refused above.
  EXPECT_EQ(cache.find(big.code.data(), big.control.data()), nullptr);
  EXPECT_EQ(log.count("shader " + big.key + " (code 0x1000000 bytes): no usable"), 1u);
  EXPECT_EQ(log.count("bad section"), 3u);
}

// A usable file waits in the default folder, so the null answers show that lookups do not open a
// folder themselves. Nothing is counted as missing either.
TEST_F(ShaderCacheFolder, AnUnopenedCacheAnswersNothing) {
  const Shader s(7);
  put_spv("shader_cache/spirv", s.key, cached_fixture("fp_c3.frag"));
  ShaderCache cache;
  EXPECT_EQ(cache.find(s.code.data(), s.control.data()), nullptr);
  EXPECT_EQ(cache.load_stub(s.key), nullptr);
  EXPECT_FALSE(cache.is_open());
  EXPECT_EQ(cache.missing_count(), 0u);
}

TEST_F(ShaderCacheFolder, KeyOnlyRecords) {
  const Shader s(8), broken(9);
  shadertest::write_file("c/results.tsv", kHeader + s.key + "\tcb3=s0b9\n");
  put_spv("c", s.key, cached_fixture("fp_c3.frag"));
  put_spv("c", broken.key, "abcdef");
  ShaderCache cache;
  ASSERT_TRUE(cache.open("c"));

  const ShaderInfo* a = cache.load_stub(s.key);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->key, s.key);
  EXPECT_EQ(a->stage, shader_cache::ShaderStage::fragment);
  EXPECT_EQ(a->reflection.bindings.at(0).meaning, shader_cache::BindingMeaning::uniform_buffer);
  // A copy, because the record's own words are freed and read again further down.
  const std::vector<uint32_t> words = a->spirv;
  EXPECT_EQ(words, shadertest::fixture("fp_c3.frag"));

  // Two holds: the first release keeps the words, the second frees them.
  EXPECT_EQ(cache.load_stub(s.key), a);
  cache.release_stub_spirv(a);
  EXPECT_EQ(a->spirv, words);
  cache.release_stub_spirv(a);
  EXPECT_TRUE(a->spirv.empty());
  cache.release_stub_spirv(a);  // no hold left: nothing happens

  // Read again into the same record.
  EXPECT_EQ(cache.load_stub(s.key), a);
  EXPECT_EQ(a->spirv, words);

  // A record of find is not a stub's: releasing it changes nothing.
  const ShaderInfo* found = cache.find(s.code.data(), s.control.data());
  ASSERT_NE(found, nullptr);
  // find and load_stub keep separate records even for the same key, so releasing a stub cannot
  // take the words from a shader that find returned.
  EXPECT_NE(found, a);
  cache.release_stub_spirv(found);
  EXPECT_FALSE(found->spirv.empty());
  cache.release_stub_spirv(nullptr);

  // A failed key is remembered, even once its file is usable.
  EXPECT_EQ(cache.load_stub(broken.key), nullptr);
  put_spv("c", broken.key, cached_fixture("fp_c3.frag"));
  EXPECT_EQ(cache.load_stub(broken.key), nullptr);

  // Keys name files: anything else is refused before a path is made.
  put_spv("c/sub", "x", cached_fixture("fp_c3.frag"));
  // Some of these would reach real files: sub/x was just written, and the one starting with ../c/
  // leads back to the good shader. The others are empty, one character too long, or in upper-case
  // hex.
  for (const std::string& bad : std::vector<std::string>{"", "sub/x", "../c/" + s.key, s.key + "0", "0123456789ABCDEF"})
    EXPECT_EQ(cache.load_stub(bad), nullptr) << bad;
  // Only the record made by find counts as loaded. Stubs affect neither count, and the broken key
  // is not counted as missing.
  EXPECT_EQ(cache.loaded_count(), 1u);
  EXPECT_EQ(cache.missing_count(), 0u);
}

TEST_F(ShaderCacheFolder, TheProcessWideCacheWithItsGauges) {
  const Shader found(10), missing(11);
  shadertest::write_file("game/spirv/results.tsv", kHeader + found.key + "\t\n");
  put_spv("game/spirv", found.key, cached_fixture("per_vertex.vert"));
  // Must be set before the first call of shader_cache(), which chooses and opens the folder. The
  // other tests build their own ShaderCache objects and so leave the process-wide one untouched.
  zolt::config_set("nvn", "shader_cache", "game/spirv");
  LogCapture log;
  ShaderCache& cache = zolt::nvn::shader_cache::shader_cache();
  EXPECT_EQ(&zolt::nvn::shader_cache::shader_cache(), &cache);
  EXPECT_TRUE(cache.is_open());
  EXPECT_EQ(cache.dir(), "game/spirv");
  // The front-end reads the epoch as the object's first field.
  EXPECT_EQ(static_cast<void*>(&cache.missing_epoch), static_cast<void*>(&cache));

  const ShaderInfo* info = cache.find(found.code.data(), found.control.data());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->stage, shader_cache::ShaderStage::vertex);
  EXPECT_EQ(cache.find(missing.code.data(), missing.control.data()), nullptr);
  auto gauge = [](const char* name) {
    for (const auto& [n, v] : zolt::gauge_read_all())
      if (n == name) return v;
    // Tells a gauge that does not exist from one that reads 0.
    return int64_t{-1};
  };
  EXPECT_EQ(gauge("nvn.shaders.loaded"), 1);
  EXPECT_EQ(gauge("nvn.shaders.missing"), 1);

  // Stopping twice is harmless and leaves the records in place.
  shader_cache_stop();
  shader_cache_stop();
  // Lookups still work after the stop and return the same pointer with its words intact, so code
  // holding a ShaderInfo may go on using it.
  EXPECT_EQ(cache.find(found.code.data(), found.control.data()), info);
  EXPECT_EQ(info->spirv, shadertest::fixture("per_vertex.vert"));
  // Still one line at the end, so neither the repeated access nor the stops opened the folder
  // again.
  EXPECT_EQ(log.count("shader cache game/spirv: 1 records"), 1u);
}

// Assumes a process in which nothing has called shader_cache() yet. Stopping must not create the
// cache as a side effect, which would show as a log line or as gauges named nvn.shaders.
TEST_F(ShaderCacheFolder, StoppingBeforeFirstUseMakesNoCache) {
  LogCapture log;
  shader_cache_stop();
  EXPECT_EQ(log.count("shader cache"), 0u);
  // Other parts of the program may have gauges of their own, so an empty list passes at once and
  // otherwise only the prefix is checked.
  EXPECT_TRUE(zolt::gauge_read_all().empty() || [] {
    for (const auto& [n, v] : zolt::gauge_read_all())
      if (n.rfind("nvn.shaders.", 0) == 0) return false;
    return true;
  }());
}

}  // namespace
