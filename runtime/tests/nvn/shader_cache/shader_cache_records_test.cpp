// Shader records: the results table's rows, the resources column and what
// it gives bindings, the compute bank meanings and the record maker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

using namespace zolt::nvn::shader_cache;
using M = BindingMeaning;

// Offsets count from the base passed as the second argument, not from the start of the text. With
// base 100, the row "b" begins at byte 6 of the string and gets offset 106.
TEST(ShaderCacheRows, LinesCarriageReturnsAndEmptyLines) {
  const std::vector<RowRef> rows = index_rows(std::string("a\tx\r\n\nb\n", 8), 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "a");
  EXPECT_EQ(rows[0].offset, 100u);
  // The length leaves out the whole line end, "\r" included: "a\tx" is 3 bytes although its line
  // takes 5.
  EXPECT_EQ(rows[0].length, 3u);
  EXPECT_EQ(rows[1].key, "b");
  EXPECT_EQ(rows[1].offset, 106u);
  EXPECT_EQ(rows[1].length, 1u);

  // A last line without its line end, a lone "\r" line, an empty key and a
  // row of one column.
  const std::vector<RowRef> more = index_rows("\r\n\tx\nk1\tr\nk2", 0);
  // The lone "\r" line and the row with an empty key are dropped, but their bytes still count: 2
  // for "\r\n" and 3 for "\tx\n" put "k1" at offset 5.
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].key, "k1");
  EXPECT_EQ(more[0].offset, 5u);
  EXPECT_EQ(more[1].key, "k2");
  EXPECT_EQ(more[1].length, 2u);
  EXPECT_TRUE(index_rows("", 7).empty());
}

TEST(ShaderCacheRows, ColumnsOfARow) {
  EXPECT_EQ(column_text("k\tfoo\tbar", 0), "k");
  // A negative column reads as column 0, while one past the last gives an empty text. A caller
  // cannot tell that from a column that is present but empty, as in the last check.
  EXPECT_EQ(column_text("k\tfoo\tbar", -1), "k");
  EXPECT_EQ(column_text("k\tfoo\tbar", 2), "bar");
  EXPECT_EQ(column_text("k\tfoo\tbar", 3), "");
  EXPECT_EQ(column_text("k\t\tbar", 1), "");
}

TEST(ShaderCacheResources, ItemsThatParseAndItemsThatDoNot) {
  using K = HarnessKind;
  const struct {
    const char* text;
    K kind;
    // An offset of -1 means the item gave none, as with cb items, and count is 1 unless "xN"
    // follows the offset. So "img_out[c-1:72x2]=s0b5" gives set 0, binding 5, bank -1, offset 72
    // and count 2, and the text between "img" and "[" becomes the label. Storage offsets are
    // hexadecimal after "+0x", handle offsets decimal after ":".
    int32_t set, binding, bank, offset, count;
    const char* label;
  } rows[] = {
      {"cb3=s0b1", K::cb, 0, 1, 3, -1, 1, ""},
      {"sb[c0+0x44]=s1b0", K::sb, 1, 0, 0, 0x44, 1, ""},
      {"tex[c2:8]=s0b3", K::tex, 0, 3, 2, 8, 1, ""},
      {"img_out[c-1:72x2]=s0b5", K::img, 0, 5, -1, 72, 2, "_out"},
      {"tex[c-1:10]=s12b34", K::tex, 12, 34, -1, 10, 1, ""},
  };
  for (const auto& row : rows) {
    std::vector<HarnessResource> items;
    EXPECT_TRUE(parse_harness_resources(row.text, items)) << row.text;
    // Must be fatal, since items[0] is read next and an empty list would make that an access out
    // of bounds.
    ASSERT_EQ(items.size(), 1u) << row.text;
    const HarnessResource& i = items[0];
    EXPECT_EQ(i.kind, row.kind) << row.text;
    EXPECT_EQ(i.set, row.set) << row.text;
    EXPECT_EQ(i.binding, row.binding) << row.text;
    EXPECT_EQ(i.bank, row.bank) << row.text;
    EXPECT_EQ(i.offset, row.offset) << row.text;
    EXPECT_EQ(i.count, row.count) << row.text;
    EXPECT_EQ(i.label, row.label) << row.text;
  }
  // These break the grammar in one place at a time: a number left out, a missing "s" or "b", an
  // unknown kind, a wrong separator, or trailing characters. The last two hold numbers past the
  // 32-bit range, which have to fail rather than wrap round to a believable bank or binding.
  for (const char* bad : {"cb=s0b1", "cb3=s0b", "cb3=0b1", "cb3=s0x1", "c=s0b1", "x=s0b1", "cb3", "sb[c0+44]=s1b0",
                          "sb[c+0x44]=s1b0", "sb[c0+0x]=s1b0", "sb[c0+0xg]=s1b0", "tex[c:8]=s0b3", "tex[c-:8]=s0b3",
                          "tex[c2:]=s0b3", "tex[c2:8x]=s0b3", "tex[c2,8]=s0b3", "tex[2:8]=s0b3",
                          "cb99999999999=s0b1", "cb3=s0b99999999999"}) {
    std::vector<HarnessResource> items;
    EXPECT_FALSE(parse_harness_resources(bad, items)) << bad;
  }
}

TEST(ShaderCacheResources, ListsSkipEmptyItemsAndStopAtTheFirstBadOne) {
  // The list starts with a leftover item to show that parsing clears it first, even when the text
  // holds nothing but spaces.
  std::vector<HarnessResource> items{HarnessResource{}};
  EXPECT_TRUE(parse_harness_resources(" ", items));
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(parse_harness_resources("  cb3=s0b1  tex[c2:8]=s0b3 ", items));
  EXPECT_EQ(items.size(), 2u);
  // After a failure the items before the bad one stay in the list and the rest are not read, so
  // the well-formed tex item is absent. Callers have to go by the return value, not by the size of
  // the list.
  EXPECT_FALSE(parse_harness_resources("cb3=s0b1 bad tex[c2:8]=s0b3", items));
  EXPECT_EQ(items.size(), 1u);
}

// A reflection with the given bindings, as a stage's shader would give.
ShaderReflection reflection(ShaderStage stage, std::vector<DescriptorBinding> bindings) {
  ShaderReflection r;
  r.stage = stage;
  r.bindings = std::move(bindings);
  return r;
}

// The type is a Vulkan descriptor type number: 1 is a combined image sampler, 3 a storage image, 6
// a uniform buffer and 7 a storage buffer. A cb_offset of -1 stands for no known offset. Fields
// not set here keep their defaults, which the tables below rely on where they expect no change.
DescriptorBinding binding(uint32_t set, uint32_t number, uint32_t type, int32_t cb_offset = -1) {
  DescriptorBinding b;
  b.set = set;
  b.binding = number;
  b.type = type;
  b.cb_offset = cb_offset;
  return b;
}

TEST(ShaderCacheResources, ItemsGiveBindingsTheirMeaning) {
  // Storage items give their offset in 32-bit words, but sb_source_offset is in bytes: 0x44 is 68
  // words, or 272 bytes, the vertex stage's range 0. The product needs more than 32 bits. For
  // 0x40000044 words a truncated result would be 0x110, again 272, and the item would pass for
  // that same range.
  const struct {
    const char* name;
    ShaderStage stage;
    DescriptorBinding target;
    const char* text;
    // The expected result of apply_harness, which tells whether the item found a fitting binding,
    // not whether the binding got a meaning. An offset that falls on no entry still returns true:
    // the offset is recorded and the meaning stays none.
    bool matches;
    M meaning;
    // Handle offsets stay in words and step by two, with textures from 8 and images from 72:
    // offset 10 is texture (10 - 8) / 2 = 1, and 74 is image 1. Bank -1 is stored as cb_index 2
    // with via_tcb set. For a handle in another buffer the index counts from bank 3, so bank 5
    // gives 2.
    int32_t index, cb_index, cb_offset, sb_source_offset;
    bool via_tcb;
  } rows[] = {
      {"vertex storage range 0", shader_cache::ShaderStage::vertex, binding(1, 0, 7), "sb[c0+0x44]=s1b0", true, M::storage_buffer, 0,
       -1, -1, 272, false},
      {"fragment storage range 15", shader_cache::ShaderStage::fragment, binding(1, 0, 7), "sb[c0+0x180]=s1b0", true,
       M::storage_buffer, 15, -1, -1, 1536, false},
      {"geometry range past the table", shader_cache::ShaderStage::geometry, binding(1, 0, 7), "sb[c0+0x144]=s1b0", true, M::none,
       -1, -1, -1, 1296, false},
      {"compute first table", shader_cache::ShaderStage::compute, binding(1, 0, 7), "sb[c0+0x88]=s1b0", true, M::compute_range, 1,
       -1, -1, 544, false},
      {"compute second table", shader_cache::ShaderStage::compute, binding(1, 0, 7), "sb[c0+0xc4]=s1b0", true, M::storage_buffer,
       0, -1, -1, 784, false},
      {"range offset not on an entry", shader_cache::ShaderStage::vertex, binding(1, 0, 7), "sb[c0+0x45]=s1b0", true, M::none, -1,
       -1, -1, 276, false},
      {"storage item on a uniform buffer", shader_cache::ShaderStage::vertex, binding(1, 0, 6), "sb[c0+0x44]=s1b0", false, M::none,
       -1, -1, -1, -1, false},
      {"storage item of bank 1", shader_cache::ShaderStage::vertex, binding(1, 0, 7), "sb[c1+0x44]=s1b0", false, M::none, -1, -1,
       -1, -1, false},
      // 0x40000044 words are 0x100000110 bytes: no range of bank 0.
      {"storage offset past 2^31 bytes", shader_cache::ShaderStage::vertex, binding(1, 0, 7), "sb[c0+0x40000044]=s1b0", false,
       M::none, -1, -1, -1, -1, false},
      {"tcb texture", shader_cache::ShaderStage::fragment, binding(0, 2, 1), "tex[c-1:10]=s0b2", true, M::texture, 1, 2, 10, -1,
       true},
      {"odd image offset", shader_cache::ShaderStage::fragment, binding(0, 4, 3), "img[c2:73]=s0b4", true, M::none, -1, 2, 73, -1,
       false},
      {"image item on a sampled binding", shader_cache::ShaderStage::fragment, binding(0, 4, 1), "img[c2:74]=s0b4", true, M::image,
       1, 2, 74, -1, false},
      {"texture handle in bank 5", shader_cache::ShaderStage::fragment, binding(0, 4, 1), "tex[c5:8]=s0b4", true,
       M::texture_in_buffer, 2, 5, 8, -1, false},
      {"the name's offset stays", shader_cache::ShaderStage::fragment, binding(0, 4, 1, 26), "tex[c-1:10]=s0b4", true, M::none, -1,
       -1, 26, -1, false},
      {"cb items change nothing", shader_cache::ShaderStage::fragment, binding(0, 4, 6), "cb3=s0b4", true, M::none, -1, -1, -1, -1,
       false},
      {"no such binding", shader_cache::ShaderStage::fragment, binding(0, 4, 1), "tex[c2:8]=s0b5", false, M::none, -1, -1, -1, -1,
       false},
  };
  for (const auto& row : rows) {
    // A fresh reflection holding just the row's binding, so bindings[0] is the one under test and
    // no row sees what an earlier one changed.
    ShaderReflection r = reflection(row.stage, {row.target});
    std::vector<HarnessResource> items;
    ASSERT_TRUE(parse_harness_resources(row.text, items)) << row.name;
    EXPECT_EQ(apply_harness(r, items), row.matches) << row.name;
    const DescriptorBinding& b = r.bindings[0];
    EXPECT_EQ(b.meaning, row.meaning) << row.name;
    EXPECT_EQ(b.meaning_index, row.index) << row.name;
    EXPECT_EQ(b.cb_index, row.cb_index) << row.name;
    EXPECT_EQ(b.cb_offset, row.cb_offset) << row.name;
    EXPECT_EQ(b.sb_source_offset, row.sb_source_offset) << row.name;
    EXPECT_EQ(b.via_tcb, row.via_tcb) << row.name;
  }
  // A cb item alters no field, yet it still has to name a binding that exists, so a reflection
  // without bindings refuses it.
  ShaderReflection empty;
  std::vector<HarnessResource> items;
  ASSERT_TRUE(parse_harness_resources("cb3=s0b1", items));
  EXPECT_FALSE(apply_harness(empty, items));
}

TEST(ShaderCacheComputeBank, BindingsOfALayout201ComputeShader) {
  ShaderControl control;
  control.valid = control.layout_201 = true;
  control.stage = 5;
  // The parts follow one another from byte 16, with 16 bytes for a range and 8 for a handle: 16 +
  // 2 * 16 = 48, 48 + 1 * 16 = 64, 64 + 4 * 8 = 96 and 96 + 2 * 8 = 112. Changing a count moves
  // the parts after it and with them the offsets in the table below.
  control.bank_ranges_a = 2;
  control.bank_ranges_b = 1;
  control.bank_textures = 4;
  control.bank_images = 2;  // parts at 16, 48, 64, 96, end 112

  // The source is a byte offset into the bank, compared directly with the part boundaries above.
  auto storage = [](int32_t source) {
    DescriptorBinding b = binding(1, 0, 7);
    b.sb_source_offset = source;
    return b;
  };
  // Here the offset is in 32-bit words, unlike in `storage`. Word 18 is byte 72, which is 8 past
  // the start of the textures at 64, so it names texture 1; word 24 is byte 96, image 0.
  auto handle = [](uint32_t type, int32_t bank, int32_t offset) {
    DescriptorBinding b = binding(0, 0, type, offset);
    b.cb_index = bank;
    return b;
  };
  // For a sampled binding the part that the offset falls in decides between texture and image. A
  // storage image is stricter: in the texture part it gets no meaning.
  const struct {
    const char* name;
    DescriptorBinding b;
    M meaning;
    int32_t index;
  } rows[] = {
      {"first range", storage(16), M::compute_range, 0},
      {"second range of the first table", storage(32), M::compute_range, 1},
      {"second table", storage(48), M::storage_buffer, 0},
      {"past the tables", storage(64), M::none, -1},
      {"not on an entry", storage(24), M::none, -1},
      {"texture 1", handle(1, 0, 18), M::texture, 1},
      {"texture slot past the textures is an image", handle(1, 0, 24), M::image, 0},
      {"storage image", handle(3, 0, 26), M::image, 1},
      {"storage image in the texture part", handle(3, 0, 16), M::none, -1},
      {"past the end", handle(1, 0, 28), M::none, -1},
      {"odd offset", handle(1, 0, 17), M::none, -1},
      {"another bank", handle(1, 2, 18), M::none, -1},
      {"uniform buffers are left alone", handle(6, 0, 18), M::none, -1},
  };
  for (const auto& row : rows) {
    ShaderReflection r = reflection(shader_cache::ShaderStage::compute, {row.b});
    apply_nvn2_compute_table(r, control);
    EXPECT_EQ(r.bindings[0].meaning, row.meaning) << row.name;
    EXPECT_EQ(r.bindings[0].meaning_index, row.index) << row.name;
  }
  // A compute shader of the older layout keeps its meanings.
  ShaderControl older = control;
  // The handle at word 18 is texture 1 in the table above, so a result of none comes from this
  // flag alone.
  older.layout_201 = false;
  ShaderReflection r = reflection(shader_cache::ShaderStage::compute, {handle(1, 0, 18)});
  apply_nvn2_compute_table(r, older);
  EXPECT_EQ(r.bindings[0].meaning, M::none);
}

struct Made {
  bool ok;
  std::string error;
  ShaderInfo info;
};

// No length goes in with the code; make_shader_info takes it from the control section. A control
// section that claims more bytes than `code` holds is therefore usable only where the call is
// expected to refuse it.
Made make(const shadertest::Bytes& code, const shadertest::Bytes& control, const std::string& fixture,
          std::optional<std::string_view> resources = std::nullopt) {
  Made m;
  m.ok = make_shader_info(code.data(), control.data(), shadertest::fixture(fixture), resources, m.info, &m.error);
  return m;
}

TEST(ShaderCacheRecord, FailuresNameTheirCause) {
  const shadertest::Bytes code = shadertest::code_block(1, 64);
  shadertest::ControlSpec spec;
  spec.code_size = 64;
  spec.magic = 0;
  const shadertest::Bytes no_magic = shadertest::control_section(spec);
  // The size of 16777217 is 16 MiB plus one byte, while the block behind it has 64 bytes. The size
  // has to be refused before anything hashes or copies the code, or the call would read far past
  // the block.
  const struct {
    const char* name;
    shadertest::Bytes control;
    std::string fixture;
    // The last two cases keep two failures apart: "cb3=s0b" does not parse, while "tex[c2:8]=s0b1"
    // parses but finds no binding, as the fixture's single one has number 9.
    std::optional<std::string_view> resources;
    const char* error;
  } cases[] = {
      {"no magic", no_magic, "fp_c3.frag", std::nullopt, "control section without magic 0x98761234"},
      {"empty code", shadertest::control_201(0), "fp_c3.frag", std::nullopt, "implausible code block size"},
      {"code over 16 MiB", shadertest::control_201(16777217), "fp_c3.frag", std::nullopt,
       "implausible code block size"},
      {"no SPIR-V", shadertest::control_201(64), "missing.frag", std::nullopt, "not a SPIR-V module"},
      {"unreadable resources", shadertest::control_201(64), "fp_c3.frag", "cb3=s0b", "unreadable resources record"},
      {"resources for another binding", shadertest::control_201(64), "fp_c3.frag", "tex[c2:8]=s0b1",
       "resources record does not match the SPIR-V"},
  };
  for (const auto& c : cases) {
    const Made m = make(code, c.control, c.fixture, c.resources);
    EXPECT_FALSE(m.ok) << c.name;
    EXPECT_EQ(m.error, c.error) << c.name;
  }
}

TEST(ShaderCacheRecord, ConstantDataMustLieInsideTheCodeBlock) {
  const shadertest::Bytes code = shadertest::code_block(2, 64);
  const struct {
    const char* name;
    // The limit is the code size, not the 64 bytes of the buffer: 16 + 32 = 48 fits a size of 48
    // but not one of 40. In 32 bits, 0xFFFFFFF0 + 0x20 wraps to 0x10 and would look as if it were
    // inside. With a size of 0 the offset is not checked at all.
    uint32_t code_size, const_off, const_size;
    bool ok;
  } cases[] = {
      {"ends one byte past", 40, 16, 25, false},
      {"ends at the code size", 48, 16, 32, true},
      {"ends past the code size", 40, 16, 32, false},
      {"offset near 2^32 wraps", 48, 0xFFFFFFF0u, 0x20, false},
      {"size near 2^32 wraps", 48, 0x20, 0xFFFFFFF0u, false},
      {"none", 48, 0xFFFFFFFFu, 0, true},
  };
  for (const auto& c : cases) {
    shadertest::ControlSpec spec;
    spec.code_size = c.code_size;
    spec.const_off = c.const_off;
    spec.const_size = c.const_size;
    const Made m = make(code, shadertest::control_section(spec), "fp_c3.frag");
    EXPECT_EQ(m.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(m.error, "constant data outside the code block") << c.name;
    } else {
      // With no constant data both iterators stay at the beginning, because moving one by the
      // offset 0xFFFFFFFF would be undefined.
      EXPECT_EQ(m.info.constant_data, shadertest::Bytes(code.begin() + (c.const_size ? c.const_off : 0),
                                                        code.begin() + (c.const_size ? c.const_off + c.const_size : 0)))
          << c.name;
    }
  }
}

TEST(ShaderCacheRecord, AWholeRecord) {
  const shadertest::Bytes code = shadertest::code_block(3, 96);
  shadertest::ControlSpec spec;
  // Smaller than the 96-byte block on purpose: the key has to be the hash of the first 80 bytes,
  // so the bytes after the code size do not affect it.
  spec.code_size = 80;
  spec.nvn_stage = 1;
  const Made m = make(code, shadertest::control_section(spec), "fp_c3.frag", "cb3=s0b9");
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.info.key, shader_hash(code.data(), 80));
  EXPECT_EQ(m.info.stage, shader_cache::ShaderStage::fragment);
  EXPECT_EQ(m.info.spirv, shadertest::fixture("fp_c3.frag"));
  EXPECT_EQ(m.info.reflection.bindings.size(), 1u);
  // A fragment shader has no workgroup, and its record holds 1, 1, 1 rather than zeros.
  EXPECT_EQ(m.info.local_size, (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(m.info.push_constant_bytes, 0u);
  EXPECT_TRUE(m.info.constant_data.empty());
  EXPECT_EQ(m.info.control.stage, 1);
}

TEST(ShaderCacheRecord, ComputeRecordsTakeTheControlSectionsWorkgroup) {
  const shadertest::Bytes code = shadertest::code_block(4, 64);
  shadertest::ControlSpec spec;
  spec.code_size = 64;
  spec.nvn_stage = 5;
  spec.local_size = {64, 0, 0};
  spec.banks = {2, 1, 4, 2};
  // The fixture's own LocalSize is 8, 4, 2; its storage buffer s3 is
  // described as range 1 of the first compute table.
  const Made m = make(code, shadertest::control_section(spec), "local_size.comp", "sb[c0+0x8]=s0b1");
  ASSERT_TRUE(m.ok) << m.error;
  // Sizes of 0 in the control section become 1, so 64, 0, 0 is stored as 64, 1, 1. The module's
  // own size remains readable in the reflection, and the two may differ.
  EXPECT_EQ(m.info.local_size, (std::array<uint32_t, 3>{64, 1, 1}));
  EXPECT_EQ(m.info.reflection.local_size, (std::array<uint32_t, 3>{8, 4, 2}));
  const DescriptorBinding& b = m.info.reflection.bindings.at(0);
  // The item's 8 words are 32 bytes. The first table starts at byte 16 with 16 bytes an entry,
  // which gives (32 - 16) / 16 = 1.
  EXPECT_EQ(b.sb_source_offset, 32);
  EXPECT_EQ(b.meaning, M::compute_range);
  EXPECT_EQ(b.meaning_index, 1);
}

TEST(ShaderCacheRecord, AGivenReflectionIsTakenAsItIs) {
  const shadertest::Bytes code = shadertest::code_block(5, 64);
  // A caller that already has a reflection passes it as the last argument. Without it, both the
  // three words and the text "garbage" would make the call fail.
  ShaderReflection given;
  given.stage = shader_cache::ShaderStage::geometry;
  given.entry = "given";
  ShaderInfo info;
  std::string error;
  // Neither reflected (the words are not SPIR-V) nor given its resources.
  ASSERT_TRUE(make_shader_info(code.data(), shadertest::control_201(64).data(), {1, 2, 3}, "garbage", info, &error,
                               &given))
      << error;
  EXPECT_EQ(info.reflection.entry, "given");
  EXPECT_EQ(info.stage, shader_cache::ShaderStage::geometry);
  // The words are stored as they came, although nothing has checked them.
  EXPECT_EQ(info.spirv, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
