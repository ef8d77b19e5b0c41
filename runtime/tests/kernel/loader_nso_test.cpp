// NSO images: conversion to the loader's ELF, LZ4 segments, MOD0, and a table
// of malformed images that are refused with their message.
#include <gtest/gtest.h>

#include <cstdio>

#include <functional>

#include "fixtures/elf_writer.h"
#include "fixtures/nso_writer.h"
#include "kernel/loader.h"
#include "kernel/nso.h"

namespace {

using fixtures::Bytes;
namespace fe = fixtures::elf;
namespace fn = fixtures::nso;

fe::Module small_module() {
  fe::Module m;
  m.text = fixtures::pattern(0x2000, 1);
  m.ro = fixtures::pattern(0x800, 2);
  m.data = fixtures::pattern(0x300, 3);
  m.bss = 0x5000;
  m.symbols = {{"nnMain", 0x100, 8, fe::STT_FUNC, fe::STB_GLOBAL, 1},
               {"g_table", 0x20010, 16, fe::STT_OBJECT, fe::STB_GLOBAL, 3}};
  m.rela = {{0x20020, fe::R_RELATIVE, 0, 0x100}};
  return m;
}

struct Phdr {
  uint32_t type, flags;
  uint64_t offset, vaddr, filesz, memsz;
};

std::vector<Phdr> phdrs(const std::vector<uint8_t>& elf) {
  const Bytes b(elf.begin(), elf.begin() + 4096);
  std::vector<Phdr> out;
  for (size_t i = 0; i < fixtures::get_u16(b, 56); ++i) {
    const size_t o = 64 + 56 * i;
    out.push_back({fixtures::get_u32(b, o), fixtures::get_u32(b, o + 4), fixtures::get_u64(b, o + 8),
                   fixtures::get_u64(b, o + 16), fixtures::get_u64(b, o + 32), fixtures::get_u64(b, o + 40)});
  }
  return out;
}

bool convert(const Bytes& nso, zolt::nso::Converted& out, std::string& error, uint64_t limit = 0x40000000) {
  return zolt::nso::convert(nso.data(), nso.size(), limit, "test", out, &error);
}

TEST(NsoConvert, CompressedAndHashedImagesMatchTheStoredOne) {
  const fn::Segments plain = fn::from_module(small_module());
  zolt::nso::Converted ref;
  std::string error;
  ASSERT_TRUE(convert(fn::write(plain), ref, error)) << error;
  const fe::Image img = fe::build_image(small_module());
  // The memory image follows the 4096 header bytes, MOD0 aside.
  ASSERT_EQ(ref.elf.size(), 4096 + img.memory.size());
  EXPECT_TRUE(std::equal(img.memory.begin() + 16, img.memory.end(), ref.elf.begin() + 4096 + 16));
  EXPECT_EQ(ref.dynamic_offset, img.layout.dynamic_vaddr);
  for (int mask = 1; mask < 16; ++mask) {
    fn::Segments s = plain;
    s.compress = {bool(mask & 1), bool(mask & 2), bool(mask & 4)};
    s.hashes = mask & 8;
    zolt::nso::Converted got;
    ASSERT_TRUE(convert(fn::write(s), got, error)) << "mask " << mask << ": " << error;
    EXPECT_EQ(got.elf, ref.elf) << "mask " << mask;
  }
}

TEST(NsoConvert, HeadersFollowTheSegments) {
  fe::Module m = small_module();
  m.data.clear();
  m.dynamic = false;  // data stays empty: only the bss is left
  fn::Segments s = fn::from_module(m, /*mod0=*/false);
  ASSERT_TRUE(s.data.empty());
  zolt::nso::Converted got;
  std::string error;
  ASSERT_TRUE(convert(fn::write(s), got, error)) << error;
  const auto ph = phdrs(got.elf);
  ASSERT_EQ(ph.size(), 3u);  // no dynamic header without MOD0
  EXPECT_EQ(ph[0].flags, 5u);
  EXPECT_EQ(ph[0].vaddr, 0u);
  EXPECT_EQ(ph[0].offset, 4096u);
  EXPECT_EQ(ph[1].flags, 4u);
  EXPECT_EQ(ph[1].vaddr, 0x10000u);
  EXPECT_EQ(ph[2].flags, 6u);
  EXPECT_EQ(ph[2].filesz, 0u);
  EXPECT_EQ(ph[2].memsz, 0x5000u);
  EXPECT_EQ(got.dynamic_offset, 0u);
  EXPECT_EQ(got.build_id[0], 0xA0);
  EXPECT_EQ(got.build_id[31], 0xA0 + 31);
}

TEST(NsoConvert, DynamicHeaderEndsAtTheFirstNullEntry) {
  zolt::nso::Converted got;
  std::string error;
  ASSERT_TRUE(convert(fn::write(fn::from_module(small_module())), got, error)) << error;
  const auto ph = phdrs(got.elf);
  ASSERT_EQ(ph.size(), 4u);
  EXPECT_EQ(ph[3].type, 2u);
  fe::Layout layout;
  fe::write(small_module(), &layout);
  EXPECT_EQ(ph[3].vaddr, layout.dynamic_vaddr);
  EXPECT_EQ(ph[3].filesz, layout.dynamic_size);
}

TEST(NsoLz4, SegmentDecoderChecksEveryBound) {
  const Bytes lit = fixtures::pattern(20, 4);
  const Bytes tail = fixtures::pattern(12, 5);
  struct Case {
    const char* name;
    Bytes stream;
    size_t out_size;
    bool ok;
  };
  const Case cases[] = {
      {"valid_match", fn::lz4_block(lit, 8, 40, tail), 72, true},
      {"one_byte_short", fn::lz4_block(lit, 8, 40, tail), 73, false},
      {"one_byte_long", fn::lz4_block(lit, 8, 40, tail), 71, false},
      {"offset_zero", fn::lz4_block(lit, 0, 40, tail), 72, false},
      {"offset_before_start", fn::lz4_block(lit, 21, 40, tail), 72, false},
      {"offset_at_start", fn::lz4_block(lit, 20, 40, tail), 72, true},
      {"truncated", [&] { Bytes b = fn::lz4_block(lit, 8, 40, tail); b.resize(b.size() - 3); return b; }(), 72, false},
      {"literals_past_input", [&] { Bytes b = fn::lz4_block(lit, 8, 40, tail); b[1] = 250; return b; }(), 72, false},
      {"only_literals", fn::lz4_block(lit, 0, 0, {}), 20, true},
      {"empty_stream", {}, 0, false},
      {"empty_segment", {0x00}, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.out_size + 16, 0xEE);
    EXPECT_EQ(zolt::nso::lz4_decode_segment(c.stream.data(), c.stream.size(), out.data(), c.out_size), c.ok) << c.name;
    // Nothing is written past the segment.
    for (size_t i = c.out_size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.name;
  }
}

// ---- Malformed images ----------------------------------------------------

fn::Segments compressed_image() {
  fn::Segments s = fn::from_module(small_module());
  s.compress = {true, true, true};
  return s;
}

std::string format(const char* f, unsigned long long a, unsigned long long b = 0) {
  char text[256];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

// The image's span as the header gives it.
uint64_t span_of(const Bytes& b) {
  return uint64_t(fixtures::get_u32(b, fn::seg_mem_offset(2))) + fixtures::get_u32(b, fn::seg_size(2)) +
         fixtures::get_u32(b, fn::kOffBss);
}

struct Broken {
  const char* name;
  std::function<void(Bytes&, const fn::Layout&)> edit;
  std::function<std::string(const Bytes&, const fn::Layout&)> error;
  uint64_t limit = 0x40000000;
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

auto text(const char* t) {
  return [t](const Bytes&, const fn::Layout&) { return std::string(t); };
}

const Broken kBroken[] = {
    {"too_short", [](Bytes& b, const fn::Layout&) { b.resize(255); },
     text("not an NSO image (no NSO0 magic)")},
    {"shorter_than_its_magic", [](Bytes& b, const fn::Layout&) { b.resize(3); }, text("not an NSO image (no NSO0 magic)")},
    {"cut_inside_the_last_segment", [](Bytes& b, const fn::Layout&) { b.resize(b.size() - 10); },
     text("NSO segment 2 is outside the file")},
    {"wrong_magic", [](Bytes& b, const fn::Layout&) { b[3] = '1'; }, text("not an NSO image (no NSO0 magic)")},
    {"text_past_file",
     [](Bytes& b, const fn::Layout& L) {
       fixtures::put_u32(b, fn::seg_compressed_size(0), L.stored_size[0] + uint32_t(b.size()));
     },
     text("NSO segment 0 is outside the file")},
    {"ro_offset_wraps", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_file_offset(1), 0xFFFFFFF0); },
     text("NSO segment 1 is outside the file")},
    {"data_size_huge", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_compressed_size(2), 0xFFFFFFFF); },
     text("NSO segment 2 is outside the file")},
    {"ro_inside_text", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_mem_offset(1), 0x1000); },
     text("NSO segments overlap in memory")},
    {"data_inside_ro", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_mem_offset(2), 0x10004); },
     text("NSO segments overlap in memory")},
    // In 32 bits text offset + size would wrap below the read-only offset.
    {"text_end_wraps_32_bits", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_mem_offset(0), 0xFFFFF000); },
     text("NSO segments overlap in memory")},
    {"span_past_32_bits", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::kOffBss, 0xFFFFFFFF); },
     [](const Bytes& b, const fn::Layout&) { return format("NSO image span 0x%llx exceeds the limit", span_of(b)); }},
    {"text_decodes_one_byte_short", [](Bytes& b, const fn::Layout&) { fixtures::put_u32(b, fn::seg_size(0), 0x2001); },
     [](const Bytes&, const fn::Layout& L) {
       return format("NSO segment 0: LZ4 stream is corrupt (compressed 0x%llx, expected 0x%llx bytes)", L.stored_size[0],
                     0x2001);
     }},
    {"ro_stream_cut",
     [](Bytes& b, const fn::Layout& L) { fixtures::put_u32(b, fn::seg_compressed_size(1), L.stored_size[1] - 1); },
     [](const Bytes& b, const fn::Layout& L) {
       return format("NSO segment 1: LZ4 stream is corrupt (compressed 0x%llx, expected 0x%llx bytes)",
                     L.stored_size[1] - 1, fixtures::get_u32(b, fn::seg_size(1)));
     }},
};

class NsoBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(NsoBroken, IsRefusedWithItsMessage) {
  const Broken& c = GetParam();
  fn::Layout L;
  Bytes b = fn::write(compressed_image(), &L);
  c.edit(b, L);
  zolt::nso::Converted out;
  std::string error;
  EXPECT_FALSE(convert(b, out, error, c.limit));
  EXPECT_EQ(error, c.error(b, L));
}

INSTANTIATE_TEST_SUITE_P(Images, NsoBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NsoConvert, SpanEqualToTheLimitIsAccepted) {
  const Bytes b = fn::write(compressed_image());
  zolt::nso::Converted out;
  std::string error;
  EXPECT_TRUE(convert(b, out, error, span_of(b))) << error;
  EXPECT_FALSE(convert(b, out, error, span_of(b) - 1));
}

TEST(NsoConvert, UnusableMod0LeavesTheDynamicSectionOut) {
  struct Case {
    const char* name;
    std::function<void(fn::Segments&)> edit;
  };
  const Case cases[] = {
      {"offset_past_image", [](fn::Segments& s) { fixtures::put_u32(s.text, 4, 0x7FFFFFFF); }},
      {"wrong_magic", [](fn::Segments& s) { s.text[8] = 'X'; }},
      {"dynamic_past_image", [](fn::Segments& s) { fixtures::put_u32(s.text, 12, 0x7FFFFFF0); }},
      {"dynamic_before_image", [](fn::Segments& s) { fixtures::put_u32(s.text, 12, uint32_t(-100)); }},
      {"dynamic_at_zero", [](fn::Segments& s) { fixtures::put_u32(s.text, 12, uint32_t(-8)); }},
  };
  for (const Case& c : cases) {
    fn::Segments s = fn::from_module(small_module());
    c.edit(s);
    zolt::nso::Converted got;
    std::string error;
    ASSERT_TRUE(convert(fn::write(s), got, error)) << c.name << ": " << error;
    EXPECT_EQ(got.dynamic_offset, 0u) << c.name;
    EXPECT_EQ(phdrs(got.elf).size(), 3u) << c.name;
  }
}

// Random damage to header and streams: never a crash, always a verdict.
TEST(NsoConvert, RandomDamageNeverCrashes) {
  const Bytes good = fn::write(compressed_image());
  uint32_t x = 777;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 2000; ++round) {
    Bytes b = good;
    for (int i = 0, n = 1 + int(next() % 3); i < n; ++i) {
      const size_t at = round % 2 ? next() % 0x100 : next() % b.size();
      b[at] = uint8_t(next());
    }
    zolt::nso::Converted out;
    std::string error;
    if (!convert(b, out, error, 0x100000)) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// ---- Loading -------------------------------------------------------------

TEST(NsoLoad, ModuleGetsItsBuildIdAndSymbols) {
  const Bytes nso = fn::write(compressed_image());
  std::string error;
  zolt::Module* m = zolt::module_load_nso_memory(nso.data(), nso.size(), {"sdk", 0x7500000000ull, 0x40000000}, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->base, 0x7500000000ull);
  EXPECT_EQ(m->entry, 0u);
  EXPECT_EQ(m->build_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(m->find_symbol("nnMain"), 0x7500000100ull);
  EXPECT_EQ(m->size, 0x26000u);
  // The data segment's bytes are in place, the bss after them is zero.
  const Bytes data = fixtures::pattern(0x300, 3);
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(0x7500020000ull), data.data(), data.size()));
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(0x7500024fffull), 0);
}

TEST(NsoLoad, WithoutMod0TheModuleHasNoSymbols) {
  const Bytes nso = fn::write(fn::from_module(small_module(), /*mod0=*/false));
  std::string error;
  zolt::Module* m = zolt::module_load_nso_memory(nso.data(), nso.size(), {"main", 0x7100000000ull, 0x40000000}, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_TRUE(m->symbols.empty());
  EXPECT_EQ(m->dyn.rela, 0u);
}

TEST(NsoLoad, FilesAreNamedAfterTheirPathAndChecked) {
  const std::string path = fixtures::temp_path("subsdk0");
  ASSERT_TRUE(fixtures::write_file(path, fn::write(fn::from_module(small_module()))));
  std::string error;
  zolt::LoadOptions opts;
  opts.base = 0x7600000000ull;
  zolt::Module* m = zolt::module_load_nso_file(path, opts, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->name, "subsdk0");

  const std::string empty = fixtures::temp_path("empty");
  ASSERT_TRUE(fixtures::write_file(empty, {}));
  EXPECT_EQ(zolt::module_load_nso_file(empty, opts, &error), nullptr);
  EXPECT_EQ(error, empty + " has an unreasonable size (0)");
  EXPECT_EQ(zolt::module_load_nso_file(fixtures::temp_path("none"), opts, &error), nullptr);
  EXPECT_EQ(error, "cannot open " + fixtures::temp_path("none"));
}

}  // namespace
