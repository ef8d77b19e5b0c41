// The RomFS image's layout over folder and package layers, read back whole
// through the test's own RomFS reader.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/nup_writer.h"
#include "kernel/nup.h"
#include "romfs_test_util.h"

namespace {

using fixtures::bytes_of;
using fixtures::pattern;
using romfs_test::Entry;
using romfs_test::Parsed;
using romfs_test::Tree;
using zolt::services::fs::RomfsImage;

// Reads the whole image and checks it holds exactly `expected`.
void expect_image(RomfsImage& image, const Tree& expected, Parsed* parsed_out = nullptr) {
  const fixtures::Bytes img = romfs_test::read_all(image);
  Parsed parsed;
  // A failed ASSERT returns from this helper only, so the calling test goes on with parsed_out
  // untouched.
  ASSERT_TRUE(romfs_test::parse(img, parsed));
  // std::string compares byte by byte, so this checks byte order over whole paths, not a
  // folder-by-folder order.
  EXPECT_TRUE(std::is_sorted(parsed.dir_order.begin(), parsed.dir_order.end()));
  EXPECT_TRUE(std::is_sorted(parsed.file_order.begin(), parsed.file_order.end()));
  // The counts show that something differs; the two loops below name the paths that are missing or
  // too many.
  EXPECT_EQ(parsed.tree.size(), expected.size());
  for (const auto& [path, entry] : expected) {
    auto it = parsed.tree.find(path);
    if (it == parsed.tree.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second.folder, entry.folder) << path;
    EXPECT_TRUE(it->second.data == entry.data) << "content of " << path;
  }
  for (const auto& [path, entry] : parsed.tree) EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
  // Moved out last, because the loops above still read the tree.
  if (parsed_out) *parsed_out = std::move(parsed);
}

TEST(RomfsLayout, EmptyFolderGivesTheSmallestImage) {
  const std::string root = romfs_test::temp_dir("empty");
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(root, &error)) << error;
  // The file data would start at 0x200 but is empty, so the tables follow at once: 12 bytes of
  // folder buckets, 24 of the root's record and 12 of file buckets make 0x30, and 0x200 + 0x30 =
  // 0x230.
  ASSERT_EQ(image.size(), 0x230u);
  const fixtures::Bytes img = romfs_test::read_all(image);
  // The first field is the header's own size, ten fields of 8 bytes. Then come offset and size
  // pairs, each table starting where the previous one ends: 0x200 + 12 = 0x20C, + 24 = 0x224, + 12
  // = 0x230 for the empty file table. The last field is the data offset.
  const uint64_t header[10] = {0x50, 0x200, 12, 0x20C, 24, 0x224, 12, 0x230, 0, 0x200};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fixtures::get_u64(img, 8 * i), header[i]) << "header field " << i;
  // The digits add up to 45, so the remainder is 0: bucket 0 holds offset 0, the root's record,
  // and the other two hold the empty value 0xFFFFFFFF.
  const uint32_t root_bucket = 123456789u % 3;
  for (uint32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(fixtures::get_u32(img, 0x200 + 4 * b), b == root_bucket ? 0u : 0xFFFFFFFFu);
    EXPECT_EQ(fixtures::get_u32(img, 0x224 + 4 * b), 0xFFFFFFFFu);
  }
  // The root is its own parent at offset 0, its four links are empty, and its name has length 0.
  const uint32_t root_rec[6] = {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(fixtures::get_u32(img, 0x20C + 4 * i), root_rec[i]);
  const auto s = image.stats();
  EXPECT_EQ(s.files, 0u);
  EXPECT_EQ(s.folders, 1u);
  EXPECT_EQ(s.data_offset, 0x200u);
}

// A game layer under a mod layer: the mod's file replaces the game's, folders
// merge, and empty folders, a 255-byte name and a 0-byte file survive.
TEST(RomfsLayout, ModLayerOverGameLayerReadsBackByteForByte) {
  const std::string game = romfs_test::temp_dir("game"), mod = romfs_test::temp_dir("mod");
  const std::string long_name(255, 'n');
  // Filled from the lowest layer to the highest, so that a later layer's entry stands in place of
  // an earlier one. The make_layer calls must keep that order.
  Tree expected;
  romfs_test::make_layer(game,
                         {{"/data/a.bin", pattern(1000, 1)},
                          {"/data/b.bin", pattern(33, 2)},
                          {"/data/empty.dat", {}},
                          {"/data/sub/" + long_name, pattern(17, 3)},
                          {"/top.txt", bytes_of("top")},
                          {"/.hidden", bytes_of("dot")}},
                         {"/empty", "/data/void"}, &expected);
  // The mod's a.bin shrinks from 1000 bytes to 5, so a length or content left over from the game's
  // file would show.
  romfs_test::make_layer(mod,
                         {{"/data/a.bin", pattern(5, 9)},
                          {"/data/Data.bin", pattern(3, 4)},
                          {"/data/sub/new.bin", pattern(4096, 5)},
                          {"/extra/x", pattern(1, 6)}},
                         {"/data/void"}, &expected);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(game, &error, "", mod)) << error;
  expect_image(image, expected);
  const auto s = image.stats();
  // Six files from the game and four from the mod, less the shared data/a.bin, make nine.
  EXPECT_EQ(s.files, 9u);
  EXPECT_EQ(s.folders, 6u);  // root, data, data/sub, data/void, empty, extra
  EXPECT_EQ(s.mod_files, 4u);
  EXPECT_EQ(s.mod_replaced, 1u);
  EXPECT_EQ(s.base_files, 0u);
  // The statistic adds up plain file sizes without any padding between files: 4161 bytes here,
  // with the replaced a.bin counted at its new 5 bytes.
  uint64_t bytes = 0;
  for (const auto& [path, e] : expected) bytes += e.data.size();
  EXPECT_EQ(s.data_bytes, bytes);
}

TEST(RomfsLayout, GameLayerWinsOverBaseAndStatisticsCountOnlyBaseFiles) {
  const std::string base = romfs_test::temp_dir("base"), game = romfs_test::temp_dir("game"),
                    mod = romfs_test::temp_dir("mod");
  Tree expected;
  romfs_test::make_layer(base, {{"/a", pattern(10, 1)}, {"/b", pattern(10, 2)}, {"/d/old", pattern(3, 3)}}, {},
                         &expected);
  romfs_test::make_layer(game, {{"/a", pattern(20, 4)}, {"/d/patched", pattern(3, 5)}}, {}, &expected);
  romfs_test::make_layer(mod, {{"/b", pattern(7, 6)}, {"/m", pattern(2, 7)}}, {}, &expected);
  RomfsImage image;
  std::string error;
  // The base comes after the error pointer and the mod last, although the game, the first
  // argument, ranks between them.
  ASSERT_TRUE(image.build(game, &error, base, mod)) << error;
  // Of the base's three files the game hides a and the mod hides b, which leaves d/old. Folder d
  // merges, holding old from the base and patched from the game.
  expect_image(image, expected);
  const auto s = image.stats();
  EXPECT_EQ(s.base_files, 1u);   // d/old; b is the mod's now
  EXPECT_EQ(s.mod_files, 2u);    // b, m
  EXPECT_EQ(s.mod_replaced, 0u); // the mod's b replaces a base file, not a game file
}

TEST(RomfsLayout, PathsSortByBytesSoADashComesBeforeASlash) {
  const std::string game = romfs_test::temp_dir("game");
  Tree expected;
  romfs_test::make_layer(game, {{"/a/c/f", pattern(3, 1)}, {"/a-b/f", pattern(3, 2)}, {"/a/c/g", pattern(3, 3)}}, {},
                         &expected);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(game, &error)) << error;
  Parsed parsed;
  expect_image(image, expected, &parsed);
  // The dash is 0x2D and the slash 0x2F, so "/a-b" sorts before "/a/c". A walk that finished each
  // folder before its neighbour would put "/a/c" right after "/a" and fail here.
  EXPECT_EQ(parsed.dir_order, (std::vector<std::string>{"", "/a", "/a-b", "/a/c"}));
  EXPECT_EQ(parsed.file_order, (std::vector<std::string>{"/a-b/f", "/a/c/f", "/a/c/g"}));
}

// With enough files some share a bucket; the reader checks each chain.
TEST(RomfsLayout, BucketCountsFollowTheEntryCounts) {
  struct Case {
    int files;
    uint32_t buckets;
  };
  // The count starts at 3 and otherwise rises to the next number without small factors: 20 files
  // pass over 21 = 3 * 7 and 22 to reach 23, 50 pass over 51 = 3 * 17 and 52 to reach 53, and 120
  // pass over 121 = 11 * 11 and 125 among others to reach 127.
  const Case cases[] = {{0, 3}, {2, 3}, {3, 3}, {4, 5}, {18, 19}, {19, 19}, {20, 23}, {50, 53}, {120, 127}};
  for (const Case& c : cases) {
    const std::string game = romfs_test::temp_dir("buckets" + std::to_string(c.files));
    std::map<std::string, fixtures::Bytes> files;
    // Sizes run from 0 to 6 bytes, so every seventh file is empty, starting with f0.
    for (int i = 0; i < c.files; ++i) files["/f" + std::to_string(i)] = pattern(i % 7, uint32_t(i));
    Tree expected;
    romfs_test::make_layer(game, files, {}, &expected);
    // The parsed tree lists the root under the empty path, so it has to be expected even with no
    // files at all.
    expected[""] = Entry{true, {}};
    RomfsImage image;
    std::string error;
    ASSERT_TRUE(image.build(game, &error)) << error;
    Parsed parsed;
    expect_image(image, expected, &parsed);
    EXPECT_EQ(parsed.file_buckets, c.buckets) << c.files << " files";
    // The root is the only folder in each case, so the folder table stays at its minimum while the
    // file table grows.
    EXPECT_EQ(parsed.dir_buckets, 3u);
  }
}

TEST(RomfsLayout, ModFileWithDifferentCaseDoesNotReplace) {
  const std::string game = romfs_test::temp_dir("game"), mod = romfs_test::temp_dir("mod");
  Tree expected;
  romfs_test::make_layer(game, {{"/data.bin", pattern(4, 1)}}, {}, &expected);
  // The names differ only in case, and both files must appear in the image with their own content.
  romfs_test::make_layer(mod, {{"/Data.bin", pattern(4, 2)}}, {}, &expected);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(game, &error, "", mod)) << error;
  expect_image(image, expected);
  EXPECT_EQ(image.stats().mod_replaced, 0u);
}

TEST(RomfsLayout, PackageIsReadInPlace) {
  const std::vector<fixtures::nup::File> files = {
      {"data/a.bin", pattern(3000, 1)}, {"data/z/empty", {}}, {"top", pattern(7, 2)}, {"data/b", pattern(64, 3)}};
  fixtures::nup::Package game;
  game.romfs = files;
  // The package's other section must stay out of the image; expect_image would report its "main"
  // as unexpected.
  game.exefs = std::vector<fixtures::nup::File>{{"main", pattern(100, 4)}};
  const std::string path = fixtures::temp_path("game.nup");
  ASSERT_TRUE(fixtures::write_file(path, fixtures::nup::make({game})));
  // No layer folder is made here, so the folders are listed by hand. The package names only files,
  // and the image has to derive /data and /data/z from their paths.
  Tree expected{{"", Entry{true, {}}}, {"/data", Entry{true, {}}}, {"/data/z", Entry{true, {}}}};
  for (const auto& f : files) expected["/" + f.path] = Entry{false, f.content};
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(path, &error)) << error;
  expect_image(image, expected);
  EXPECT_EQ(image.stats().files, 4u);
}

TEST(RomfsLayout, FolderModOverPackageGame) {
  fixtures::nup::Package game;
  game.romfs = std::vector<fixtures::nup::File>{{"a", pattern(50, 1)}, {"d/b", pattern(60, 2)}};
  const std::string path = fixtures::temp_path("game.nup");
  ASSERT_TRUE(fixtures::write_file(path, fixtures::nup::make({game})));
  const std::string mod = romfs_test::temp_dir("mod");
  // The package's d/b is left out on purpose: the mod replaces its 60 bytes with 5, and make_layer
  // enters that version.
  Tree expected{{"", Entry{true, {}}}, {"/a", Entry{false, pattern(50, 1)}}};
  romfs_test::make_layer(mod, {{"/d/b", pattern(5, 3)}, {"/d/c", pattern(6, 4)}}, {}, &expected);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(path, &error, "", mod)) << error;
  expect_image(image, expected);
  // Only d/b counts as replaced, since d/c has no counterpart in the package.
  EXPECT_EQ(image.stats().mod_replaced, 1u);
}

TEST(RomfsLayout, RebuildReplacesTheLayout) {
  const std::string one = romfs_test::temp_dir("one"), two = romfs_test::temp_dir("two");
  Tree first, second;
  romfs_test::make_layer(one, {{"/x", pattern(100, 1)}}, {}, &first);
  romfs_test::make_layer(two, {{"/y", pattern(9, 2)}, {"/z", pattern(9, 3)}}, {}, &second);
  RomfsImage image;
  std::string error;
  ASSERT_TRUE(image.build(one, &error)) << error;
  expect_image(image, first);
  // The same object is built again after being read in full. Anything kept from the first layout,
  // such as /x or the old size, would make the second comparison fail.
  ASSERT_TRUE(image.build(two, &error)) << error;
  expect_image(image, second);
}

}  // namespace
