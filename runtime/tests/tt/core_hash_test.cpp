// The frame hash and the trace line against a reference written here: the
// game state's fields in their order, address regions with a short tail or
// an inaccessible page, module regions (writable pages only, or 0xDEAD),
// and the memory sample every 30 frames.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/game.h"
#include "fixtures/elf_writer.h"
#include "guest/world.h"
#include "kernel/loader.h"
#include "tt/probes.h"
#include "tt/tt.h"
#include "tt_child.h"

namespace {

using nlohmann::json;
using tttest::mix;
namespace tt = zolt::tt;

// Every expected hash starts here and takes one 64-bit word at a time through mix. The order of
// the words is part of the result, so a field added or moved in the harness must change here too.
constexpr uint64_t kStart = 0xCBF29CE484222325ull;
// Two 32-bit fields of -1 packed into one word set every bit, whichever of them is in the upper
// half.
constexpr uint64_t kMinusOnes = ~0ull;

// The hash of a frame whose probe read nothing: the ok bit clear, the
// camera integers and the extras at -1.
uint64_t empty_state_hash(uint64_t i) {
  // The frame index goes in first, so equal states on different frames still hash differently.
  uint64_t h = mix(kStart, i);
  h = mix(h, 0);                                    // flags
  for (int k = 0; k < 4; ++k) h = mix(h, 0);        // world, area
  for (int k = 0; k < 6; ++k) h = mix(h, 0);        // pos and vel
  for (int k = 0; k < 5; ++k) h = mix(h, 0);        // yaw, hp, igt, state, flags
  h = mix(h, 0);                                    // pitch
  for (int k = 0; k < 3; ++k) h = mix(h, kMinusOnes);  // cam pairs
  return h;
}

// Mixes the start address, then whole 8-byte words, then one padded word for what is left. Equal
// contents at another address therefore give another hash.
uint64_t span_hash(uint64_t h, uint64_t start, uint64_t size) {
  h = mix(h, start);
  uint64_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t w;
    // Guest addresses are read directly as host addresses. memcpy keeps the read valid for a start
    // that is not 8-byte aligned.
    std::memcpy(&w, reinterpret_cast<const void*>(start + at), 8);
    h = mix(h, w);
  }
  if (at < size) {
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(start + at), size - at);
    // A tail has at most seven bytes, so the top byte is free for its length. Without it, a tail
    // of 01 and a tail of 01 00 would give the same word.
    h = mix(h, v ^ ((size - at) << 56));
  }
  return h;
}

// Zero-padded to 16 digits, since the trace holds the hash as a string and the tests compare text.
std::string hex(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// Sets one optional value and leaves the other fields as the harness prepared them, so the
// expected hash differs from the empty one only in the ok bit and a last word.
bool prog_only(tt::GameState* g) {
  g->has_prog = 1;
  g->prog = 77;
  return true;
}

// A run of `frames` frames of a game whose state probe is `probe`.
tttest::Run run_probe(const std::string& dir, bool (*probe)(tt::GameState*), int frames) {
  return tttest::run({{"enabled", "1"}, {"out", dir}, {"frame_source", "manual"}}, [=] {
    // Both objects are static because the descriptor points at the probes and set_current is given
    // the descriptor's address. A null probe is allowed and stands for a game that reports no
    // state.
    static zolt::game::GameProbes probes;
    probes.read_state = probe;
    static zolt::game::GameDescriptor d{};
    d.short_name = "hash";
    d.guest_base = 0x7100000000ull;
    d.probes = &probes;
    zolt::game::set_current(&d);
    tt::init();
    for (int i = 0; i < frames; ++i) tt::frame_boundary(nullptr);
    tt::shutdown();
  });
}

// Two frames give three lines, the header first. The progress value is mixed after all the fixed
// fields, and has_prog itself sets no bit in the flags word, which stays 1.
TEST(FrameHash, OnlyProgressInTheStateEntersTheHashAndTheLine) {
  const std::string dir = tttest::temp_dir("prog");
  const tttest::Run r = run_probe(dir, prog_only, 2);
  ASSERT_EQ(r.code(), 0) << r.child.err;
  const std::vector<json> lines = tttest::trace_lines(dir + "/trace.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  // The default seed 1592614637 is 0x5EED5EED, the one the random-byte test expects.
  EXPECT_EQ(lines[0], json::parse(R"({"trace":1,"source":"zolt","seed":1592614637,"deterministic":false})"));
  for (uint64_t i = 0; i < 2; ++i) {
    const json& line = lines[i + 1];
    uint64_t h = mix(kStart, i);
    h = mix(h, 1);  // ok
    for (int k = 0; k < 4; ++k) h = mix(h, 0);
    for (int k = 0; k < 11; ++k) h = mix(h, 0);
    h = mix(h, 0);
    for (int k = 0; k < 3; ++k) h = mix(h, kMinusOnes);
    h = mix(h, 77);
    EXPECT_EQ(line["h"], hex(h)) << i;
    EXPECT_EQ(line["f"], i);
    EXPECT_EQ(line["prog"], 77);
    std::vector<std::string> keys;
    for (const auto& [k, v] : line.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> want = {"f", "h", "ms", "prog", "t"};
    // "mem" sorts between "h" and "ms", hence index 2. Frame 0 carries a memory sample and frame 1
    // does not.
    if (line.contains("mem")) want.insert(want.begin() + 2, "mem");
    EXPECT_EQ(keys, want) << line.dump();
  }
}

// Address regions over a guest world whose bytes count up.
TEST(FrameHash, AddressRegionsMixReadableSpansAndTheirTails) {
  const uint64_t a = 0x7100200000ull;
  // Access rights change by whole host pages, so the sizes are built from the host's page size and
  // not from a fixed 4 KiB.
  const uint64_t page = zolt::test::host_page();
  const struct {
    const char* name;
    uint64_t size;
    bool hole;  // the middle page is inaccessible
  } rows[] = {{"three-byte tail", 2 * page + 3, false}, {"inaccessible page skipped", 3 * page, true}};
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("span");
    char spec[64];
    // With 4 KiB pages the first row becomes "0x7100200000+0x2003".
    std::snprintf(spec, sizeof spec, "0x%llx+0x%llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(row.size));
    const uint64_t size = row.size;
    const bool hole = row.hole;
    const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"hash_regions", spec}}, [&] {
      zolt::test::GuestWorld world;
      std::vector<uint8_t> bytes(3 * page);
      // The pattern repeats every 256 bytes, so all three pages hold the same bytes and only the
      // start address tells their spans apart. The three-byte tail is 01 08 0F, which span_hash
      // turns into 0x03000000000F0801.
      for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 7 + 1);
      world.write(a, bytes.data(), bytes.size());
      // Closed only after the write, which needs the page open.
      if (hole) world.no_access(a + page, page);
      tt::init();
      tt::frame_boundary(nullptr);
      uint64_t h = empty_state_hash(0);
      // The hole splits the region into two spans, each with its own start. The closed page adds
      // nothing, not even a marker.
      if (hole) {
        h = span_hash(h, a, page);
        h = span_hash(h, a + 2 * page, page);
      } else {
        h = span_hash(h, a, size);
      }
      tttest::report("want", hex(h));
      tt::shutdown();
    });
    ASSERT_EQ(r.code(), 0) << row.name << "\n" << r.child.err;
    const std::vector<json> lines = tttest::trace_lines(dir + "/trace.jsonl");
    ASSERT_EQ(lines.size(), 2u) << row.name;
    EXPECT_EQ(lines[1]["h"], r.value("want")) << row.name;
  }
}

// The module is loaded as "hashed" in both rows, so the second row also shows that names are
// matched by case.
TEST(FrameHash, ModuleRegionsTakeWritablePagesOnly) {
  const struct {
    const char* name;
    const char* region;
    bool loaded;
  } rows[] = {{"writable pages of the module", "module:hashed", true}, {"no such module", "module:Hashed", false}};
  for (const auto& row : rows) {
    const std::string dir = tttest::temp_dir("module");
    const bool loaded = row.loaded;
    const tttest::Run r = tttest::run({{"enabled", "1"}, {"out", dir}, {"hash_regions", row.region}}, [loaded] {
      fixtures::elf::Module m;
      m.text = fixtures::Bytes(0x1800, 0x11);
      m.ro = fixtures::Bytes(0x900, 0x22);
      m.data = fixtures::Bytes(0x1234, 0x33);
      m.bss = 0x2000;
      const fixtures::Bytes image = fixtures::elf::write(m);
      zolt::LoadOptions o;
      o.name = "hashed";
      std::string error;
      zolt::Module* mod = zolt::module_load_memory(image.data(), image.size(), o, &error);
      if (!mod) {
        tttest::report("error", error);
        return;
      }
      zolt::module_protect_all();
      tt::init();
      tt::frame_boundary(nullptr);
      uint64_t h = empty_state_hash(0);
      if (loaded) {
        for (const zolt::Module::Seg& seg : mod->segments) {
          // Bit 2 of ELF segment flags is the write permission.
          if (!(seg.flags & 2)) continue;
          const uint64_t lo = (mod->bias + seg.vaddr) & ~0xFFFull;
          // Rounds out to whole 4 KiB pages, and memsz takes in the zero-filled part as well. A
          // segment at 0x3000 with memsz 0x3234 would give 0x3000 to 0x7000.
          const uint64_t hi = (mod->bias + seg.vaddr + seg.memsz + 0xFFF) & ~0xFFFull;
          h = span_hash(h, lo, hi - lo);
        }
      } else {
        // A missing module is mixed as a marker, so its hash differs from that of a run without
        // regions.
        h = mix(h, 0xDEAD);
      }
      tttest::report("want", hex(h));
      tt::shutdown();
    });
    ASSERT_EQ(r.code(), 0) << row.name << "\n" << r.child.err;
    ASSERT_EQ(r.value("error"), "") << row.name;
    const std::vector<json> lines = tttest::trace_lines(dir + "/trace.jsonl");
    ASSERT_EQ(lines.size(), 2u) << row.name;
    EXPECT_EQ(lines[1]["h"], r.value("want")) << row.name;
  }
}

// Covers both infinities and NaN, in float and double fields. Only the middle coordinate is bad,
// to show that its neighbours keep their numbers.
bool non_finite(tt::GameState* g) {
  g->has_pos = 1;
  g->pos[1] = std::numeric_limits<float>::infinity();
  g->has_hp = 1;
  g->hp = -std::numeric_limits<float>::infinity();
  g->has_igt = 1;
  g->igt = std::numeric_limits<double>::quiet_NaN();
  g->has_tod = 1;
  g->tod = std::numeric_limits<float>::quiet_NaN();
  return true;
}

// %.9g would print inf and nan, which no JSON reader takes.
TEST(FrameTrace, NonFiniteRealsAreNull) {
  const std::string dir = tttest::temp_dir("nonfinite");
  const tttest::Run r = run_probe(dir, non_finite, 1);
  ASSERT_EQ(r.code(), 0) << r.child.err;
  const std::vector<json> lines = tttest::trace_lines(dir + "/trace.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  const json& line = lines[1];
  ASSERT_FALSE(line.is_discarded()) << tttest::read_text(dir + "/trace.jsonl");
  EXPECT_EQ(line["pos"], json::parse("[0,null,0]"));
  EXPECT_TRUE(line["hp"].is_null());
  EXPECT_TRUE(line["igt"].is_null());
  EXPECT_TRUE(line["tod"].is_null());
}

TEST(FrameTrace, MemorySampleEveryThirtyFrames) {
  const std::string dir = tttest::temp_dir("mem");
  const tttest::Run r = run_probe(dir, nullptr, 61);
  ASSERT_EQ(r.code(), 0) << r.child.err;
  const std::vector<json> lines = tttest::trace_lines(dir + "/trace.jsonl");
  ASSERT_EQ(lines.size(), 62u);
  for (size_t f = 0; f < 61; ++f) {
    const json& line = lines[f + 1];
    ASSERT_FALSE(line.is_discarded()) << f;
    EXPECT_EQ(line.contains("mem"), f == 0 || f == 30 || f == 60) << f;
    if (line.contains("mem")) {
      EXPECT_GT(line["mem"].get<double>(), 0.0);
    }
    EXPECT_GE(line["ms"].get<double>(), 0.0);
  }
}

}  // namespace
