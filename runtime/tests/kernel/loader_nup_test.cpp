// The .nup reader: choosing layers, reading files back, and refusing damaged
// or hostile packages with a clear message.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures/nup_writer.h"
#include "kernel/nup.h"

namespace {

using fixtures::Bytes;
namespace fx = fixtures::nup;

fx::File file(const std::string& path, size_t size, uint32_t seed) { return {path, fixtures::pattern(size, seed), 0}; }

fx::Package game(uint8_t kind, uint32_t version, uint32_t seed, bool exefs = true, bool romfs = true) {
  fx::Package p;
  p.kind = kind;
  p.version = version;
  if (exefs) p.exefs = std::vector<fx::File>{file("main", 300, seed), file("rtld", 40, seed + 1)};
  if (romfs)
    p.romfs = std::vector<fx::File>{file("data/a.bin", 1000, seed + 2), file("data/sub/b.bin", 17, seed + 3),
                                    file("top.txt", 5, seed + 4)};
  return p;
}

std::string save(const Bytes& bytes, const std::string& name = "pkg.nup") {
  const std::string path = fixtures::temp_path(name);
  EXPECT_TRUE(fixtures::write_file(path, bytes));
  return path;
}

const zolt::nup::File* find(const std::vector<zolt::nup::File>& files, const std::string& path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

Bytes read_back(const std::string& pkg, const zolt::nup::File& f) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(zolt::nup::read_file(pkg, f, out, &error)) << error;
  return out;
}

TEST(NupLayers, NewestUpdateGivesBothTreesAndItsVersion) {
  const std::string path = save(fx::make({game(0, 0, 10), game(1, 1, 20), game(1, 3, 30)}));
  zolt::nup::Content c;
  std::string error;
  ASSERT_TRUE(zolt::nup::open(path, c, &error)) << error;
  EXPECT_EQ(c.version, 3u);
  ASSERT_NE(find(c.exefs, "main"), nullptr);
  EXPECT_EQ(read_back(path, *find(c.exefs, "main")), fixtures::pattern(300, 30));
  ASSERT_NE(find(c.romfs, "data/a.bin"), nullptr);
  EXPECT_EQ(read_back(path, *find(c.romfs, "data/a.bin")), fixtures::pattern(1000, 32));
}

TEST(NupLayers, UpdateWithoutExefsTakesItFromTheBaseGame) {
  const std::string path = save(fx::make({game(0, 0, 10), game(1, 2, 20, /*exefs=*/false)}));
  zolt::nup::Content c;
  std::string error;
  ASSERT_TRUE(zolt::nup::open(path, c, &error)) << error;
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(read_back(path, *find(c.exefs, "main")), fixtures::pattern(300, 10));
  EXPECT_EQ(read_back(path, *find(c.romfs, "top.txt")), fixtures::pattern(5, 24));
}

TEST(NupLayers, EqualRanksKeepTheEarlierEntryAndOtherKindsAreSkipped) {
  fx::Package addon = game(2, 9, 90);
  const std::string path = save(fx::make({addon, game(1, 4, 40), game(1, 4, 50)}));
  zolt::nup::Content c;
  std::string error;
  ASSERT_TRUE(zolt::nup::open(path, c, &error)) << error;
  EXPECT_EQ(c.version, 4u);
  EXPECT_EQ(read_back(path, *find(c.exefs, "main")), fixtures::pattern(300, 40));
  // Both trees from one entry: a game never mixes two builds.
  EXPECT_EQ(read_back(path, *find(c.romfs, "data/a.bin")), fixtures::pattern(1000, 42));
}

TEST(NupLayers, EveryRomfsFileReadsBackByteForByte) {
  const std::string path = save(fx::make({game(0, 0, 7)}));
  zolt::nup::Content c;
  std::string error;
  ASSERT_TRUE(zolt::nup::open(path, c, &error)) << error;
  EXPECT_EQ(c.version, 0u);
  ASSERT_EQ(c.romfs.size(), 3u);
  EXPECT_EQ(c.romfs[0].path, "data/a.bin");
  EXPECT_EQ(c.romfs[1].path, "data/sub/b.bin");
  EXPECT_EQ(c.romfs[2].path, "top.txt");
  const uint32_t seeds[] = {9, 10, 11};
  const size_t sizes[] = {1000, 17, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.romfs[i].size, sizes[i]);
    EXPECT_EQ(read_back(path, c.romfs[i]), fixtures::pattern(sizes[i], seeds[i])) << c.romfs[i].path;
  }
}

TEST(NupFiles, MagicCheckAndUnreadableRanges) {
  const std::string path = save(fx::make({game(0, 0, 1)}));
  EXPECT_TRUE(zolt::nup::is_nup(path));
  EXPECT_FALSE(zolt::nup::is_nup(save(fixtures::bytes_of("NUP"), "short.nup")));
  EXPECT_FALSE(zolt::nup::is_nup(fixtures::temp_path("missing.nup")));

  zolt::nup::Content c;
  std::string error;
  EXPECT_FALSE(zolt::nup::open(fixtures::temp_path("missing.nup"), c, &error));
  EXPECT_EQ(error, "cannot open " + fixtures::temp_path("missing.nup"));

  std::vector<uint8_t> out;
  const zolt::nup::File beyond{"x/y", 16, ~0ull - 8};
  EXPECT_FALSE(zolt::nup::read_file(path, beyond, out, &error));
  EXPECT_EQ(error, "cannot read x/y from " + path);
}

// ---- Damaged and hostile packages ----------------------------------------

struct Broken {
  const char* name;
  std::function<void(fx::Raw&)> raw;                      // edits before writing
  std::function<void(Bytes&, const fx::Layout&)> bytes;   // edits after writing
  const char* error;  // "%s" stands for the package path
};

void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

std::string expand(const char* pattern, const std::string& path) {
  std::string s = pattern;
  const size_t at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, path);
  return s;
}

void patch64(Bytes& b, size_t off, uint64_t v) { fixtures::put_u64(b, off, v); }

const Broken kBroken[] = {
    {"short_file", nullptr, [](Bytes& b, const fx::Layout&) { b.resize(100); }, "%s is not a .nup package"},
    {"wrong_magic", nullptr, [](Bytes& b, const fx::Layout&) { b[0] = 'X'; }, "%s is not a .nup package"},
    {"feature_bits", [](fx::Raw& r) { r.features = 1; }, nullptr, "%s uses .nup features this build does not know"},
    {"file_longer_than_header", nullptr, [](Bytes& b, const fx::Layout&) { b.push_back(0); },
     "%s is damaged or incomplete (size mismatch)"},
    {"toc_too_small", nullptr, [](Bytes& b, const fx::Layout&) { patch64(b, fx::kOffTocSize, 47); },
     "%s is damaged or incomplete (size mismatch)"},
    {"toc_over_1gib", nullptr, [](Bytes& b, const fx::Layout&) { patch64(b, fx::kOffTocSize, 0x40000001); },
     "%s is damaged or incomplete (size mismatch)"},
    {"toc_offset_wraps", nullptr,
     [](Bytes& b, const fx::Layout&) { patch64(b, fx::kOffTocOffset, ~0ull - 10); },
     "%s is damaged or incomplete (size mismatch)"},
    {"toc_magic", nullptr, [](Bytes& b, const fx::Layout& L) { b[L.toc_offset] = 'X'; },
     "%s: the table of contents is invalid"},
    {"folder_count_overflows", nullptr,
     [](Bytes& b, const fx::Layout& L) { patch64(b, L.toc_offset + 8, 0x0AAAAAAAAAAAAAABull); },
     "%s: the table of contents is invalid"},
    {"file_count_huge", nullptr, [](Bytes& b, const fx::Layout& L) { patch64(b, L.toc_offset + 16, ~0ull / 80 + 1); },
     "%s: the table of contents is invalid"},
    {"package_count_huge", nullptr, [](Bytes& b, const fx::Layout& L) { fixtures::put_u32(b, L.toc_offset + 4, ~0u); },
     "%s: the table of contents is invalid"},
    {"strings_unaligned", nullptr,
     [](Bytes& b, const fx::Layout& L) { patch64(b, L.toc_offset + 24, L.strings - L.toc_offset + 2); },
     "%s: the table of contents is invalid"},
    {"strings_before_files_end", nullptr,
     [](Bytes& b, const fx::Layout& L) { patch64(b, L.toc_offset + 24, L.files - L.toc_offset); },
     "%s: the table of contents is invalid"},
    {"strings_size_wraps", nullptr, [](Bytes& b, const fx::Layout& L) { patch64(b, L.toc_offset + 32, ~0ull); },
     "%s: the table of contents is invalid"},
    {"no_game", [](fx::Raw& r) { for (auto& p : r.packages) p.kind = 2; }, nullptr,
     "%s holds no base game or update"},
    {"folder_lists_itself", [](fx::Raw& r) { r.children[r.folders[2].first] = 2; }, nullptr,
     "the .nup folder tree is invalid"},
    {"root_beyond_folders", [](fx::Raw& r) { r.packages[0].romfs = uint32_t(r.folders.size()); }, nullptr,
     "the .nup folder tree is invalid"},
    {"listing_range_wraps_32_bits",
     [](fx::Raw& r) {
       r.folders[0].first = 0xFFFFFFFF;
       r.folders[0].count = 2;
     },
     nullptr, "the .nup folder listing is out of bounds"},
    {"listing_past_array", [](fx::Raw& r) { r.folders[0].count = uint32_t(r.children.size() + 1); }, nullptr,
     "the .nup folder listing is out of bounds"},
    {"child_beyond_files", [](fx::Raw& r) { r.children[0] = uint32_t(r.folders.size() + r.files.size()); }, nullptr,
     "the .nup refers to a file that does not exist"},
    {"file_name_dotdot", [](fx::Raw& r) { r.files[0].name_off = r.add_name(".."); r.files[0].name_len = 2; },
     nullptr, "the .nup holds an invalid file name"},
    {"file_name_dot", [](fx::Raw& r) { r.files[0].name_off = r.add_name("."); r.files[0].name_len = 1; }, nullptr,
     "the .nup holds an invalid file name"},
    {"file_name_colon", [](fx::Raw& r) { r.files[0].name_off = r.add_name("a:b"); r.files[0].name_len = 3; },
     nullptr, "the .nup holds an invalid file name"},
    {"file_name_backslash", [](fx::Raw& r) { r.files[0].name_off = r.add_name("a\\b"); r.files[0].name_len = 3; },
     nullptr, "the .nup holds an invalid file name"},
    {"file_name_nul", [](fx::Raw& r) { r.files[0].name_off = r.add_name(std::string("a\0b", 3)); r.files[0].name_len = 3; },
     nullptr, "the .nup holds an invalid file name"},
    {"file_name_empty", [](fx::Raw& r) { r.files[0].name_len = 0; }, nullptr, "the .nup holds an invalid file name"},
    {"file_name_past_table", [](fx::Raw& r) { r.files[0].name_off = 0xFFFFFFF0; r.files[0].name_len = 0x20; },
     nullptr, "the .nup holds an invalid file name"},
    {"folder_name_slash", [](fx::Raw& r) { r.folders[2].name_off = r.add_name("a/b"); r.folders[2].name_len = 3; },
     nullptr, "the .nup holds an invalid folder name"},
    {"compressed_file", [](fx::Raw& r) { r.files[0].compression = 1; }, nullptr,
     "main is compressed in the .nup; the game reads packages directly and needs stored files. Repack without "
     "compression (nup pack with the zstandard module unavailable writes stored files)"},
    {"stored_size_differs", [](fx::Raw& r) { r.files[0].stored = r.files[0].size + 1; }, nullptr,
     "main points outside the .nup file"},
    {"offset_wraps", nullptr, [](Bytes& b, const fx::Layout& L) { patch64(b, L.file_at(0) + 16, ~0ull - 15); },
     "main points outside the .nup file"},
};

class NupBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(NupBroken, IsRefusedWithItsMessage) {
  const Broken& c = GetParam();
  fx::Raw raw = fx::plan({game(0, 0, 5)});
  if (c.raw) c.raw(raw);
  fx::Layout layout;
  Bytes bytes = fx::write(raw, &layout);
  if (c.bytes) {
    c.bytes(bytes, layout);
    fx::update_digest(bytes);
  }
  const std::string path = save(bytes);
  zolt::nup::Content content;
  std::string error;
  EXPECT_FALSE(zolt::nup::open(path, content, &error));
  EXPECT_EQ(error, expand(c.error, path));
  // The in-memory reader gives the same answer.
  std::string mem_error;
  EXPECT_FALSE(zolt::nup::detail::parse(bytes.data(), bytes.size(), path, content, &mem_error));
  EXPECT_EQ(mem_error, error);
}

INSTANTIATE_TEST_SUITE_P(Packages, NupBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NupEdges, CompressedEmptyFileIsAcceptedButOneByteIsNot) {
  fx::Package p = game(0, 0, 3);
  p.romfs->push_back({"empty.bin", {}, 1});
  zolt::nup::Content c;
  std::string error;
  ASSERT_TRUE(zolt::nup::open(save(fx::make({p})), c, &error)) << error;
  ASSERT_NE(find(c.romfs, "empty.bin"), nullptr);
  EXPECT_EQ(find(c.romfs, "empty.bin")->size, 0u);

  p.romfs->back().content = {42};
  EXPECT_FALSE(zolt::nup::open(save(fx::make({p})), c, &error));
  EXPECT_EQ(error.rfind("empty.bin is compressed in the .nup", 0), 0u) << error;
}

TEST(NupEdges, ZeroSizeEntriesReadAsEmptyWhereverTheyPoint) {
  fx::Package p = game(0, 0, 3);
  p.romfs->push_back({"empty.bin", {}, 0});
  fx::Layout L;
  const Bytes made = fx::make({p}, &L);
  const uint64_t record = L.file_at(5);  // main, rtld, a.bin, b.bin, top.txt, empty.bin
  ASSERT_EQ(fixtures::get_u64(made, record + 8), 0u);
  for (const uint64_t offset : {uint64_t{0}, L.total, ~uint64_t{0} - 15}) {
    SCOPED_TRACE(offset);
    Bytes b = made;
    patch64(b, record + 16, offset);
    fx::update_digest(b);
    const std::string path = save(b);
    zolt::nup::Content c;
    std::string error;
    ASSERT_TRUE(zolt::nup::open(path, c, &error)) << error;
    const zolt::nup::File* empty = find(c.romfs, "empty.bin");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->offset, offset);
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_TRUE(zolt::nup::read_file(path, *empty, out, &error)) << error;
    EXPECT_TRUE(out.empty());
  }
}

TEST(NupEdges, FileEndingOneBytePastThePackageIsRefused) {
  fx::Layout L;
  Bytes b = fx::make({game(0, 0, 3)}, &L);
  const uint64_t last = L.file_at(4);  // top.txt, the last file's record
  ASSERT_EQ(fixtures::get_u64(b, last + 8), 5u);
  patch64(b, last + 16, L.total - 4);  // 5 bytes from 4 before the end
  fx::update_digest(b);
  zolt::nup::Content c;
  std::string error;
  EXPECT_FALSE(zolt::nup::open(save(b), c, &error));
  EXPECT_EQ(error, "top.txt points outside the .nup file");
  patch64(b, last + 16, L.total - 5);
  fx::update_digest(b);
  EXPECT_TRUE(zolt::nup::open(save(b), c, &error)) << error;
}

// Folders that list each other (or one file many times) would make an
// unguarded walk loop or grow without end; each folder is entered once and
// the walk never yields more files than the records hold.
TEST(NupHostile, CyclesAndRepeatedChildrenEndQuickly) {
  struct Case {
    const char* name;
    std::function<void(fx::Raw&)> edit;
  };
  const Case cases[] = {
      {"two_folders_list_each_other",
       [](fx::Raw& r) {
         // data (folder 1) -> sub (2) -> back to data.
         r.children[r.folders[2].first] = 1;
       }},
      {"one_file_listed_many_times",
       [](fx::Raw& r) {
         const uint32_t file = uint32_t(r.folders.size());
         r.children.assign(200000, file);
         for (auto& f : r.folders) f.first = 0, f.count = 0;
         r.folders[0].count = uint32_t(r.children.size());
       }},
      {"every_folder_lists_every_folder",
       [](fx::Raw& r) {
         // A DAG of 60 folders, each listing all later ones: 2^60 paths.
         const uint32_t n = 60;
         r.folders.clear();
         r.children.clear();
         const uint32_t name = r.add_name("d");
         for (uint32_t i = 0; i < n; ++i) {
           fx::Raw::FolderRec f{name, 1, uint32_t(r.children.size()), n - 1 - i};
           for (uint32_t j = i + 1; j < n; ++j) r.children.push_back(j);
           r.folders.push_back(f);
         }
         r.files.clear();
         for (auto& p : r.packages) p.exefs = 0, p.romfs = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::Raw raw = fx::plan({game(0, 0, 5, /*exefs=*/false)});
    c.edit(raw);
    const Bytes bytes = fx::write(raw);
    zolt::nup::Content content;
    std::string error;
    EXPECT_FALSE(zolt::nup::detail::parse(bytes.data(), bytes.size(), "pkg", content, &error));
    EXPECT_EQ(error, "the .nup folder tree is invalid");
    EXPECT_LE(content.romfs.size(), raw.files.size());
  }
}

// Random damage anywhere in a package: never a crash, always a verdict.
TEST(NupHostile, RandomByteDamageNeverCrashes) {
  const Bytes good = fx::make({game(0, 0, 5), game(1, 2, 6)});
  uint32_t x = 12345;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes b = good;
    const int flips = 1 + int(next() % 4);
    for (int i = 0; i < flips; ++i) b[next() % std::min<size_t>(b.size(), 2048)] = uint8_t(next());
    if (round % 2) fx::update_digest(b);
    zolt::nup::Content c;
    std::string error;
    if (!zolt::nup::detail::parse(b.data(), b.size(), "pkg", c, &error)) {
      EXPECT_FALSE(error.empty());
    }
    EXPECT_LE(c.exefs.size() + c.romfs.size(), good.size());
  }
}

}  // namespace
