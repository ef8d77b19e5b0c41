// Missing-shader dumps: the files the launcher's translator reads, byte for
// byte, once per key, and control sections whose size word lies.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "guest/kit.h"
#include "nvn/shader_cache/dump.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_packs.h"

namespace {

using namespace zolt::nvn::shader_cache;
using shadertest::Bytes;
using shadertest::ControlSpec;
using shadertest::Shader;

// Drives MissingShaderDumps directly and through ShaderCache::find, then checks what lands in the
// dump folder: a code file, a control file and one tab-separated manifest row for a key that could
// not be found. The tests write control sections by hand, so that the sizes and stage words the
// dumper reads are known exactly. One test compares the manifest as whole text, while others parse
// it by column name with read_manifest. Each test uses its own temporary folder, because manifests
// are appended to and a leftover row would change the result.
const std::string kHeader =
    "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\tconst_size\t"
    "code_sha1_16\tcode_file\tctrl_file\n";

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// The manifest as the launcher reads it: a header, then one map per line.
struct Manifest {
  std::string header;
  std::vector<std::map<std::string, std::string>> rows;
};

// Maps each row's fields to the names in the header line, so tests look up a column by name. A
// column that a row lacks is absent from its map, and at() then throws.
Manifest read_manifest(const std::string& path) {
  Manifest m;
  std::istringstream in(shadertest::read_all(path));
  std::string line;
  std::vector<std::string> names;
  auto split = [](const std::string& l) {
    std::vector<std::string> parts;
    std::istringstream s(l);
    std::string p;
    while (std::getline(s, p, '\t')) parts.push_back(p);
    return parts;
  };
  if (std::getline(in, line)) {
    // getline drops the newline; it is put back so that the header can be compared with kHeader.
    m.header = line + "\n";
    names = split(line);
  }
  while (std::getline(in, line)) {
    const std::vector<std::string> parts = split(line);
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < names.size() && i < parts.size(); ++i) row[names[i]] = parts[i];
    // The loop above stops at the shorter of the two lists, so surplus fields would go unseen
    // without this count.
    row["#columns"] = std::to_string(parts.size());
    m.rows.push_back(row);
  }
  return m;
}

TEST(ShaderDumps, TheManifestAndBlocksOfEachLayout) {
  struct Case {
    const char* name;
    ControlSpec spec;
    uint32_t size_word;  // layout 201: the word at byte 48
    uint32_t stage_word;
    const char* stage;
    uint32_t ctrl_size;
  };
  ControlSpec v201;
  v201.program_bytes = 0x1234;
  v201.const_size = 0x40;
  v201.const_off = 0x300;
  ControlSpec older = v201;
  older.version = 12;
  older.program_start = 0x30;
  // For layout 201 the control size is the size word held between 216 and 65536: 100 gives 216,
  // 300 stays 300 and 0x7fffffff gives 65536. The older layout gives 2176 in both of its rows.
  const Case cases[] = {
      {"layout 201 with a size word of 100", v201, 100, 1, "fragment", 216},
      {"layout 201 with a size word of 300", v201, 300, 5, "compute", 300},
      {"layout 201 with stage 7", v201, 0, 7, "unknown", 216},
      {"the older layout", older, 0, 3, "tess_control", 2176},
      {"the older layout, a vertex shader", older, 0, 0, "vertex", 2176},
      {"a size word of 0x7fffffff is capped", v201, 0x7fffffff, 4, "tess_eval", 65536},
  };
  // Only the first folder exists at this point; the dumper has to create both levels below it.
  const std::string dir = shadertest::temp_dir("dump-layouts") + "/dumps/deeper";
  MissingShaderDumps dumps(dir);
  std::string expected = kHeader;
  uint32_t seed = 600;
  for (const Case& c : cases) {
    // A new seed for each case gives new code and so a new key. With a repeated key the second
    // case would not be dumped.
    Shader s(seed++, 96);
    ControlSpec spec = c.spec;
    spec.code_size = 96;
    Bytes control = shadertest::control_section(spec, 0x5a);
    // Longer than the 65536-byte cap, so the capped case reads inside the buffer and the expected
    // prefix can be cut from it.
    control.resize(70000, 0x5a);
    if (spec.version == 201) {
      shadertest::put32(control, 48, c.size_word);
      // Layout 201 keeps the stage as 16 bits at byte 86; the older layout has a 32-bit word at
      // byte 1812.
      const uint16_t stage = static_cast<uint16_t>(c.stage_word);
      std::memcpy(control.data() + 86, &stage, 2);
    } else {
      shadertest::put32(control, 1812, c.stage_word);
    }
    dumps.dump_missing_block(s.key, s.code.data(), control.data(), 96);
    EXPECT_EQ(shadertest::read_all(dir + "/code_" + s.key + ".bin"), std::string(s.code.begin(), s.code.end()))
        << c.name;
    EXPECT_EQ(shadertest::read_all(dir + "/ctrl_" + s.key + ".bin"),
              std::string(control.begin(), control.begin() + c.ctrl_size))
        << c.name;
    const bool v = spec.version == 201;
    // The id is the key behind "run_", while the bare key fills the code_sha1_16 column. The code
    // size is 96, hence 0x60, and layout 201 reports a program start of 0x0.
    expected += "run_" + s.key + "\t" + c.stage + "\t0x0\t0x60\t0x0\t" + hex(c.ctrl_size) + "\t" +
                hex(v ? 0 : 0x30) + "\t0x1234\t0x300\t0x40\t" + s.key + "\tcode_" + s.key + ".bin\tctrl_" + s.key +
                ".bin\n";
  }
  EXPECT_EQ(shadertest::read_all(dir + "/manifest.tsv"), expected);

  const Manifest m = read_manifest(dir + "/manifest.tsv");
  EXPECT_EQ(m.header, kHeader);
  ASSERT_EQ(m.rows.size(), std::size(cases));
  EXPECT_EQ(m.rows[0].at("#columns"), "13");
  EXPECT_EQ(m.rows[0].at("ctrl_size"), "0xd8");
  EXPECT_EQ(m.rows[3].at("ctrl_size"), "0x880");
  EXPECT_EQ(m.rows[3].at("program_start"), "0x30");
  EXPECT_EQ(m.rows[2].at("stage"), "unknown");
}

// The size word is the guest's: the dump stops where readable memory ends.
TEST(ShaderDumps, AControlSectionAtTheEndOfReadableMemory) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* map = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  // Reading even one byte of the second page now faults, so a dump that trusted the size word
  // would end the test process.
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  // Exactly 1024 bytes are readable from here, far fewer than the 65536 that the size word would
  // otherwise lead to.
  uint8_t* control = map + page - 1024;
  Bytes section = shadertest::control_201(96, 1);
  shadertest::put32(section, 48, 0x7fffffff);
  std::memcpy(control, section.data(), 1024);
  const Shader s(610, 96);
  const std::string dir = shadertest::temp_dir("dump-edge");
  MissingShaderDumps(dir).dump_missing_block(s.key, s.code.data(), control, 96);
  EXPECT_EQ(shadertest::read_all(dir + "/ctrl_" + s.key + ".bin"), std::string(section.begin(), section.begin() + 1024));
  const Manifest m = read_manifest(dir + "/manifest.tsv");
  ASSERT_EQ(m.rows.size(), 1u);
  // 0x400 is 1024: the manifest gives the size actually written, not the one asked for.
  EXPECT_EQ(m.rows[0].at("ctrl_size"), "0x400");
  munmap(map, 2 * page);
}

TEST(ShaderDumps, EachKeyOnceAndTheHeaderOnlyForANewFile) {
  const std::string dir = shadertest::temp_dir("dump-once");
  const Shader a(620), b(621);
  // An existing, empty manifest gets no header.
  shadertest::write_file(dir + "/manifest.tsv", "");
  {
    MissingShaderDumps dumps(dir);
    // Two threads offer the same key at once, and the later call repeats it; together they may add
    // only one row.
    std::thread t1([&] { dumps.dump_missing_block(a.key, a.code.data(), a.control.data(), 128); });
    std::thread t2([&] { dumps.dump_missing_block(a.key, a.code.data(), a.control.data(), 128); });
    t1.join();
    t2.join();
    dumps.dump_missing_block(a.key, a.code.data(), a.control.data(), 128);
    dumps.dump_missing_block(b.key, b.code.data(), b.control.data(), 128);
  }
  // Takes the text before the first tab of every line, header included, so a header would show up
  // as an entry "id".
  auto ids = [&] {
    std::vector<std::string> out;
    std::istringstream in(shadertest::read_all(dir + "/manifest.tsv"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(0, line.find('\t')));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"run_" + a.key, "run_" + b.key}));
  // Another process dumps the key again.
  MissingShaderDumps later(dir);
  // The memory of dumped keys belongs to the object, not the folder: a new object adds a second
  // row for the same key.
  later.dump_missing_block(a.key, a.code.data(), a.control.data(), 128);
  EXPECT_EQ(ids(), (std::vector<std::string>{"run_" + a.key, "run_" + b.key, "run_" + a.key}));

  // Nothing at all without a folder.
  MissingShaderDumps none("");
  none.dump_missing_block(b.key, b.code.data(), b.control.data(), 128);
}

TEST(ShaderDumps, TheCacheDumpsWhatItMissesOpenOrNot) {
  const Shader missing(630), unopened(631), broken(632);
  shadertest::CacheFolder f("dump-cache");
  f.loose(broken.key, shadertest::fixture_bytes("per_vertex.vert"));
  f.row(broken.key, "cb99=s9b9");  // SPIR-V found, record fails: no dump
  zolt::nvn::shader_cache::ShaderCacheSettings s = shadertest::quiet_settings();
  s.dump_dir = f.root() + "/dumps";
  {
    ShaderCache closed(s);
    // A cache that was never opened finds nothing, but the miss is still dumped.
    EXPECT_EQ(closed.find(unopened.code.data(), unopened.control.data()), nullptr);
  }
  ShaderCache cache(s);
  ASSERT_TRUE(cache.open(f.dir()));
  EXPECT_EQ(cache.find(missing.code.data(), missing.control.data()), nullptr);
  // The repeated miss must not add a row; the count of two below depends on it.
  EXPECT_EQ(cache.find(missing.code.data(), missing.control.data()), nullptr);
  EXPECT_EQ(cache.find(broken.code.data(), broken.control.data()), nullptr);
  const Manifest m = read_manifest(s.dump_dir + "/manifest.tsv");
  EXPECT_EQ(m.header, kHeader);
  ASSERT_EQ(m.rows.size(), 2u);
  // Both caches append to the same manifest, so the row of the unopened cache comes first.
  EXPECT_EQ(m.rows[0].at("id"), "run_" + unopened.key);
  EXPECT_EQ(m.rows[1].at("id"), "run_" + missing.key);
  EXPECT_EQ(m.rows[1].at("code_size"), "0x80");
  EXPECT_FALSE(std::filesystem::exists(s.dump_dir + "/code_" + broken.key + ".bin"));
}

}  // namespace
