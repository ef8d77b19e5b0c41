// The shader archive: packs written and read back, damaged packs left out,
// pack numbering, the later pack winning, and the pack format as the
// runtime's own reader and writer see it.
#include <gtest/gtest.h>
#include <zstd.h>

#include <map>
#include <string>
#include <vector>

#include "nvn/shader_cache/pack_format.h"
#include "pack_fixture.h"
#include "shaders/shader_archive.h"

namespace launcher {
namespace {

using namespace shader_fixtures;
using launcher_test::TempDir;

// The same n and seed give the same shaders. Keys step by 977 and so stay distinct, and the second
// argument of module runs from 16 to 2015: i = 55 gives 16 + 2035 % 2000 = 51.
std::vector<PackInput> fixture_shaders(std::size_t n, std::uint32_t seed = 1) {
  std::vector<PackInput> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(PackInput{key_of(0xa000000000000000ull + i * 977), module(seed + static_cast<std::uint32_t>(i), 16 + (i * 37) % 2000), ""});
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary folder
// and pack numbers begin at 1 again. The fixture only forms the paths; the game folder is not
// created here.
class ArchiveTest : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }
  fs::path archive() const { return shader_archive_dir(game()); }
  TempDir dir_;
};

TEST_F(ArchiveTest, FourThousandShadersRoundTripByteForByte) {
  const std::vector<PackInput> shaders = fixture_shaders(4000);
  const Result<std::uint64_t> size = write_shader_pack(archive(), shaders);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(fs::file_size(archive() / "000001.pack"), *size);
  // A finished write leaves nothing under the temporary name.
  EXPECT_FALSE(fs::exists(archive() / "000001.pack.tmp"));

  const ArchiveIndex index = read_shader_archive(game());
  ASSERT_EQ(index.size(), 4000u);
  EXPECT_EQ(index.archive_bytes, *size);
  std::uint64_t raw = 0;
  for (const PackInput& s : shaders) {
    raw += s.spirv.size();
    const std::optional<std::string> back = read_archive_shader(index, s.key);
    ASSERT_TRUE(back) << s.key;
    ASSERT_EQ(*back, s.spirv) << s.key;
  }
  EXPECT_EQ(index.archive_raw_bytes, raw);
  // The fixture keys start at 0xa000000000000000, so this one was never packed and the read must
  // give no value.
  EXPECT_FALSE(read_archive_shader(index, key_of(1)));
}

// Decodes the file by hand rather than with the archive reader, so a mistake shared by writer and
// reader cannot hide.
TEST_F(ArchiveTest, ThePackIsLaidOutAsTheFormatSays) {
  const std::vector<PackInput> shaders = fixture_shaders(3);
  ASSERT_TRUE(write_shader_pack(archive(), shaders));
  const std::string file = read_text(archive() / "000001.pack");
  ASSERT_GE(file.size(), 32u);
  EXPECT_EQ(file.substr(0, 8), "NXSPACK1");
  // Reads a little-endian integer of the given width in bytes. The cast to unsigned char matters:
  // a plain char may be signed, and a byte such as 0xFF would then spread ones over the upper
  // bits.
  const auto le = [&](std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(file[at + i])} << (8 * i);
    return v;
  };
  EXPECT_EQ(le(8, 4), 1u);
  EXPECT_EQ(le(12, 4), 3u);
  EXPECT_EQ(le(24, 8), 0u);
  const std::uint64_t index_offset = le(16, 8);
  // The index comes last, 40 bytes an entry: for three shaders the file ends exactly 120 bytes
  // after the index begins.
  EXPECT_EQ(file.size(), index_offset + 40 * 3);
  // The first frame follows directly on the 32-byte header.
  std::uint64_t expected_offset = 32;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = index_offset + 40 * i;
    EXPECT_EQ(file.substr(at, 16), shaders[i].key);
    EXPECT_EQ(le(at + 16, 8), 0u);
    EXPECT_EQ(le(at + 24, 8), expected_offset);  // back to back in input order
    const std::uint64_t compressed = le(at + 32, 4);
    EXPECT_EQ(le(at + 36, 4), shaders[i].spirv.size());
    // One whole zstd frame at level 12 with its content size.
    EXPECT_EQ(ZSTD_getFrameContentSize(file.data() + expected_offset, compressed), shaders[i].spirv.size());
    expected_offset += compressed;
  }
  // The last frame ends where the index starts, so no gap or padding lies between them.
  EXPECT_EQ(expected_offset, index_offset);
}

struct DamageCase {
  const char* name;
  RawPack pack;
  bool key_listed;  // the entry is accepted by the index (its bytes may still fail)
};

const std::string kDamaged = "00000000000000d0";

std::vector<DamageCase> damage_cases() {
  const std::string raw = module(7, 64);
  const RawEntry good = good_entry(kDamaged, raw);
  std::vector<DamageCase> cases;
  // Each case starts from one valid entry and applies a single change, so a rejection can be put
  // down to that change. The change runs before with returns, which keeps the lambdas' references
  // to raw valid.
  const auto with = [&](const char* name, auto change, bool listed = false) {
    DamageCase c{name, RawPack{}, listed};
    c.pack.entries = {good};
    change(c.pack);
    cases.push_back(std::move(c));
  };
  with("BadMagic", [](RawPack& p) { p.magic = "NXSPACK2"; });
  with("BadVersion", [](RawPack& p) { p.version = 2; });
  with("SizeMismatch", [](RawPack& p) { p.trailing = "x"; });
  with("TooManyEntries", [](RawPack& p) { p.count = 1'000'001; });
  with("EntryIntoTheIndex", [](RawPack& p) { p.entries[0].compressed_size = static_cast<std::uint32_t>(p.entries[0].frame.size() + 1); });
  // The offset is 2^64 - 8, and adding 16 wraps round to 8. A check that only compares the sum
  // with the index offset would accept it.
  with("OffsetPlusSizeWraps", [](RawPack& p) {
    p.entries[0].blob_offset = ~std::uint64_t{0} - 7;
    p.entries[0].compressed_size = 16;
  });
  with("OffsetInsideTheHeader", [](RawPack& p) { p.entries[0].blob_offset = 8; });
  with("RawSizeZero", [](RawPack& p) { p.entries[0].raw_size = 0; });
  // SPIR-V is a stream of 32-bit words, so a size that is not a multiple of four cannot be a
  // module.
  with("RawSizeSix", [](RawPack& p) { p.entries[0].raw_size = 6; });
  // The extra 4 keeps the size a multiple of four, so only the upper limit can reject it.
  with("RawSizeAbove64MiB", [](RawPack& p) { p.entries[0].raw_size = 64u * 1024 * 1024 + 4; });
  with("CompressedSizeZero", [](RawPack& p) {
    p.entries[0].frame.clear();
  });
  // From here on the entry looks plausible and is listed; only decompressing shows the damage.
  // Moving the size by 4 keeps it a multiple of four, so the index has no reason to refuse it.
  with("FrameDecompressesShort", [&](RawPack& p) { p.entries[0].raw_size = static_cast<std::uint32_t>(raw.size() + 4); }, true);
  with("FrameDecompressesLong", [&](RawPack& p) { p.entries[0].raw_size = static_cast<std::uint32_t>(raw.size() - 4); }, true);
  with("FrameIsNotZstd", [&](RawPack& p) {
    // The same length as the real frame, so the sizes and offsets still agree.
    p.entries[0].frame = std::string(p.entries[0].frame.size(), 'z');
  }, true);
  return cases;
}

TEST_F(ArchiveTest, DamagedPacksAndEntriesContributeNothing) {
  const std::string good_raw = module(3, 40);
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's packs, so that the index sees exactly the two written below.
    fs::remove_all(archive());
    write_text(archive() / "000001.pack", write_raw_pack(RawPack{"NXSPACK1", 1, {good_entry(key_of(1), good_raw)}, {}, ""}));
    write_text(archive() / "000002.pack", write_raw_pack(c.pack));
    const ArchiveIndex index = read_shader_archive(game());
    // The good pack stays whole whatever its neighbour holds.
    ASSERT_EQ(read_archive_shader(index, key_of(1)), good_raw);
    EXPECT_EQ(archive_has_shader(index, kDamaged), c.key_listed);
    EXPECT_FALSE(read_archive_shader(index, kDamaged));
    // The total goes by the raw size the index declares, so a listed entry counts even though its
    // bytes cannot be read. at() throws for an absent key, hence the condition before it.
    EXPECT_EQ(index.archive_raw_bytes, good_raw.size() + (c.key_listed ? index.entries.at(kDamaged).raw_size : 0));
  }
}

TEST_F(ArchiveTest, ABadEntryLeavesTheRestOfItsPackUsable) {
  const std::string a = module(1, 32), b = module(2, 48);
  RawPack pack{"NXSPACK1", 1, {good_entry(key_of(1), a), good_entry(key_of(2), b), good_entry(key_of(3), a)}, {}, ""};
  // The middle entry is spoiled, so the third one shows that reading goes on past a rejected
  // entry.
  pack.entries[1].raw_size = 6;
  const std::string file = write_raw_pack(pack);
  write_text(archive() / "000001.pack", file);
  const ArchiveIndex index = read_shader_archive(game());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(read_archive_shader(index, key_of(3)), a);
  EXPECT_FALSE(archive_has_shader(index, key_of(2)));
  // The pack counts without the 40 bytes of its rejected entry.
  EXPECT_EQ(index.archive_bytes, file.size() - 40);
}

TEST_F(ArchiveTest, TheNextPackNumberFollowsTheLargestAndOnlyPackNamesCount) {
  // Only the first two names are six digits and ".pack"; the others have a further suffix, five
  // digits, seven digits or a letter. The content does not matter, as numbering and listing go by
  // name.
  for (const char* name : {"000001.pack", "000003.pack", "000007.pack.tmp", "00009.pack", "0000010.pack", "00000a.pack"}) {
    write_text(archive() / name, "x");
  }
  // The largest number is 3, so the next is 4; the gap at 2 is not filled.
  EXPECT_EQ(next_pack_number(archive()), 4u);
  std::vector<std::uint32_t> numbers;
  for (const PackFile& p : list_shader_packs(archive())) numbers.push_back(p.number);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 3}));
  ASSERT_TRUE(write_shader_pack(archive(), fixture_shaders(2)));
  EXPECT_TRUE(fs::exists(archive() / "000004.pack"));
  // A folder that does not exist numbers from 1 instead of failing.
  EXPECT_EQ(next_pack_number(dir_.path() / "none"), 1u);
  EXPECT_TRUE(shader_archive_exists(game()));
}

TEST_F(ArchiveTest, AKeyInTwoPacksReadsFromTheLaterOne) {
  const std::string key = key_of(0x55);
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key, module(1, 100), ""}, PackInput{key_of(0x66), module(9, 20), ""}}));
  ASSERT_TRUE(write_shader_pack(archive(), {PackInput{key, module(2, 50), ""}}));
  const ArchiveIndex index = read_shader_archive(game());
  // Three entries were written but two share a key, so the index holds two.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(read_archive_shader(index, key), module(2, 50));
  // The entry's pack is a position counted from zero, not the number in the file name: 1 means
  // 000002.pack.
  EXPECT_EQ(index.entries.at(key).pack, 1u);
  // The replaced module(1, 100) no longer counts towards the raw total.
  EXPECT_EQ(index.archive_raw_bytes, module(2, 50).size() + module(9, 20).size());
}

TEST_F(ArchiveTest, AMissingArchiveIsEmpty) {
  // Nothing has created the game folder, so this also covers a path that is absent altogether.
  const ArchiveIndex index = read_shader_archive(game());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.packs.empty());
  EXPECT_FALSE(shader_archive_exists(game()));
}

TEST_F(ArchiveTest, AFailedWriteLeavesNoFinalPack) {
  fs::create_directories(archive());
  // The temporary name is taken by a folder: the open fails.
  fs::create_directories(archive() / "000001.pack.tmp");
  const Result<std::uint64_t> size = write_shader_pack(archive(), fixture_shaders(2));
  ASSERT_FALSE(size);
  // rfind with position 0 tests for a prefix; the text after the colon is left open.
  EXPECT_EQ(size.error().rfind("cannot write " + (archive() / "000001.pack.tmp").string() + ": ", 0), 0u) << size.error();
  EXPECT_FALSE(fs::exists(archive() / "000001.pack"));
}

// ---- the pack format as the runtime reads and writes it ----

namespace rt = zolt::nvn::shader_cache::pack;

TEST_F(ArchiveTest, ThePacksWrittenHereLoadThroughTheRuntimesReader) {
  const std::vector<PackInput> shaders = fixture_shaders(50, 11);
  ASSERT_TRUE(write_shader_pack(archive(), shaders));
  const std::string file = read_text(archive() / "000001.pack");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  const std::optional<rt::Header> header = rt::parse_header(bytes, file.size());
  ASSERT_TRUE(header);
  ASSERT_EQ(header->entry_count, shaders.size());
  for (std::uint32_t i = 0; i < header->entry_count; ++i) {
    // Entries are found by stride from the table offset in the header, in the order the shaders
    // were given.
    const rt::Entry e = rt::parse_entry(bytes + header->table_offset + rt::kEntryBytes * i);
    // An ASSERT, because the decompression below reads at this offset and must not run on an entry
    // that does not fit.
    ASSERT_TRUE(rt::entry_fits(e, header->table_offset)) << i;
    EXPECT_EQ(e.key, shaders[i].key);
    EXPECT_EQ(e.row_hash, 0u);  // archive segments carry none
    std::string raw(e.spirv_size, '\0');
    // ZSTD_decompress returns the bytes written or an error code, so this one comparison catches
    // both a short result and a failure.
    ASSERT_EQ(ZSTD_decompress(raw.data(), raw.size(), file.data() + e.offset, e.packed_size), raw.size());
    EXPECT_EQ(raw, shaders[i].spirv);
  }
}

// Builds a pack in memory with the runtime's own functions. It differs from the launcher's packs
// in using compression level 19 and filling in a row hash, and the archive must read it all the
// same.
TEST_F(ArchiveTest, APackTheRuntimeSideWritesIsReadHere) {
  const std::vector<PackInput> shaders = fixture_shaders(20, 21);
  std::vector<std::string> frames;
  std::uint64_t blobs = 0;
  for (const PackInput& s : shaders) {
    frames.push_back(zstd_frame(s.spirv, 19));
    blobs += frames.back().size();
  }
  // The table follows the frames, so every frame has to be compressed before its offset and the
  // file size are known.
  const std::uint64_t table = rt::kHeaderBytes + blobs;
  std::string file(table + rt::kEntryBytes * shaders.size(), '\0');
  // The string already has its full size and is not resized afterwards, so this pointer stays
  // valid for all the writes below.
  auto* out = reinterpret_cast<std::uint8_t*>(file.data());
  rt::put_header(out, rt::Header{static_cast<std::uint32_t>(shaders.size()), table});
  std::uint64_t offset = rt::kHeaderBytes;
  for (std::size_t i = 0; i < shaders.size(); ++i) {
    std::memcpy(out + offset, frames[i].data(), frames[i].size());
    rt::Entry e;
    e.key = shaders[i].key;
    e.row_hash = rt::row_hash(shaders[i].key + "\tok");
    e.offset = offset;
    e.packed_size = static_cast<std::uint32_t>(frames[i].size());
    e.spirv_size = static_cast<std::uint32_t>(shaders[i].spirv.size());
    rt::put_entry(out + table + rt::kEntryBytes * i, e);
    offset += frames[i].size();
  }
  write_text(archive() / "000001.pack", file);
  const ArchiveIndex index = read_shader_archive(game());
  ASSERT_EQ(index.size(), shaders.size());
  EXPECT_EQ(index.archive_bytes, file.size());
  for (const PackInput& s : shaders) EXPECT_EQ(read_archive_shader(index, s.key), s.spirv) << s.key;
}

}  // namespace
}  // namespace launcher
