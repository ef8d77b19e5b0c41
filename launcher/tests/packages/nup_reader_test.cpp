// The launcher's .nup reader: every defect of header, table of contents and
// folder tree ends the reading with its own sentence; good packages read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures/nup_writer.h"
#include "setup/nup.h"

namespace {

using fixtures::Bytes;
namespace nup = fixtures::nup;

// A base game with both trees and an add-on with a RomFS only. The defect table relies on the
// order: file 0 is `main`, stored plain with 300 bytes, and package 0 is the base game.
std::vector<nup::Package> small_game() {
  nup::Package base;
  base.kind = 0;
  base.exefs = std::vector<nup::File>{{"main", fixtures::pattern(300, 1)}, {"rtld", fixtures::pattern(40, 2)}};
  // The third value of a file is its compression; without it the file is stored as is. Here only
  // `Data/sub/b.bin` is compressed.
  base.romfs = std::vector<nup::File>{{"Data/a.bin", fixtures::pattern(64, 3)},
                                      {"Data/sub/b.bin", fixtures::pattern(70, 4), 1}};
  nup::Package addon;
  addon.kind = 2;
  addon.id = 0x1234;
  addon.romfs = std::vector<nup::File>{{"x.bin", fixtures::pattern(10, 5)}};
  return {base, addon};
}

std::string write_package(const Bytes& bytes, const std::string& name = "game.nup") {
  const std::string path = fixtures::temp_path(name);
  // The write is checked here, so a full or read-only temp folder shows up as such and not as a
  // reader error.
  EXPECT_TRUE(fixtures::write_file(path, bytes));
  return path;
}

launcher::Result<launcher::NupToc> read_bytes(const Bytes& bytes) {
  return launcher::read_nup(write_package(bytes));
}

// One way to break a good package, with the exact sentence the reader must give for it. `patch`
// edits the finished bytes in place and finds the records through the layout.
struct Defect {
  const char* name;
  std::function<void(Bytes&, const nup::Layout&)> patch;
  bool keep_digest;  // patch the TOC and leave its digest stale
  std::string sentence;
};

// Shared by the header defects in which sizes, offsets or the length field disagree with each
// other or with the file. They are all told to the user as a damaged download.
const std::string kMismatch =
    "The .nup file is damaged or incomplete (it does not match its header). Download it again.";
// Used where the counts and offsets in the table of contents cannot all be true together, such as
// a package count that differs from the header's.
const std::string kInconsistent = "The .nup table of contents is inconsistent.";

const Defect kDefects[] = {
    {"short file", [](Bytes& b, const nup::Layout&) { b.resize(100); }, false,
     "This file is too small to be a .nup package."},
    {"wrong magic", [](Bytes& b, const nup::Layout&) { b[0] = 'X'; }, false,
     "This is not a .nup package (wrong header)."},
    {"newer format wins over every other defect",
     [](Bytes& b, const nup::Layout&) {
       // Four header fields are wrong at once. Getting the format sentence shows that the feature
       // field is judged before the data start, the length and the package count, so a user with
       // an old launcher is told to update it and not to download again.
       fixtures::put_u32(b, nup::kOffFeatures, 1);
       fixtures::put_u64(b, nup::kOffDataStart, 7);
       fixtures::put_u64(b, nup::kOffTotal, 1);
       fixtures::put_u32(b, nup::kOffPackageCount, 0);
     },
     false, "This .nup was made with a newer format than this launcher knows. Update the launcher."},
    {"unaligned data start", [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, nup::kOffDataStart, l.data_start + 1); },
     false, kMismatch},
    {"small header size", [](Bytes& b, const nup::Layout&) { fixtures::put_u16(b, 4, 0x40); }, false, kMismatch},
    {"toc past data start",
     [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, nup::kOffTocSize, l.data_start); }, false, kMismatch},
    {"toc above 1 GiB",
     [](Bytes& b, const nup::Layout&) {
       // The size is 1 GiB plus 16 bytes. The data start is raised along with it, still to a
       // multiple of 256, so the size does not simply overrun the old data start.
       fixtures::put_u64(b, nup::kOffTocSize, 0x40000010);
       fixtures::put_u64(b, nup::kOffDataStart, 0x40000100);
     },
     false, kMismatch},
    {"length field", [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, nup::kOffTotal, l.total + 16); }, false,
     kMismatch},
    {"no packages", [](Bytes& b, const nup::Layout&) { fixtures::put_u32(b, nup::kOffPackageCount, 0); }, false,
     "The .nup package count is not valid."},
    {"4097 packages", [](Bytes& b, const nup::Layout&) { fixtures::put_u32(b, nup::kOffPackageCount, 4097); }, false,
     "The .nup package count is not valid."},
    {"flipped toc byte", [](Bytes& b, const nup::Layout& l) { b[l.strings] ^= 1; }, true,
     "The .nup table of contents is damaged (checksum mismatch). Download the file again."},
    {"toc magic", [](Bytes& b, const nup::Layout& l) { b[l.toc_offset] = 'X'; }, false,
     "The .nup table of contents is invalid."},
    {"file count above toc", [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, l.toc_offset + 16, l.toc_size); },
     false, kInconsistent},
    {"package counts differ", [](Bytes& b, const nup::Layout&) { fixtures::put_u32(b, nup::kOffPackageCount, 3); },
     false, kInconsistent},
    {"string table past toc",
     [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, l.toc_offset + 32, l.toc_size); }, false,
     "The .nup string table is out of bounds."},
    {"records past string table", [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, l.toc_offset + 24, 48); },
     false, kInconsistent},
    {"unknown package kind", [](Bytes& b, const nup::Layout& l) { b[l.package_at(0) + 24] = 5; }, false,
     "The .nup holds a package type (5) this launcher does not know."},
    {"package folder index",
     [](Bytes& b, const nup::Layout& l) {
       // Copies the table's folder count into the package's folder index. Indexes start at 0, so
       // the count is the smallest number that is out of range.
       fixtures::put_u32(b, l.package_at(0) + 12, uint32_t(fixtures::get_u64(b, l.toc_offset + 8)));
     },
     false, "The .nup package tree is invalid."},
    {"folder name bounds", [](Bytes& b, const nup::Layout& l) { fixtures::put_u32(b, l.folder_at(0), 0xFFFFFF00); },
     false, "A name in the .nup is out of bounds."},
    {"unknown compression", [](Bytes& b, const nup::Layout& l) { b[l.file_at(0) + 64] = 2; }, false,
     "main uses a compression (2) this launcher does not know."},
    {"unaligned data offset",
     [](Bytes& b, const nup::Layout& l) {
       // One byte further breaks the alignment. `main` is not empty, so its offset is checked; an
       // empty file's offset is not, as a later test shows.
       fixtures::put_u64(b, l.file_at(0) + 16, fixtures::get_u64(b, l.file_at(0) + 16) + 1);
     },
     false, "main points outside the .nup file."},
    {"data past the end",
     [](Bytes& b, const nup::Layout& l) { fixtures::put_u64(b, l.file_at(0) + 24, l.total); }, false,
     "main points outside the .nup file."},
    {"stored size of a plain file",
     [](Bytes& b, const nup::Layout& l) {
       // `main` is stored plain, so its stored size must equal its size: 299 against 300 is
       // refused even though the data lies inside the file.
       fixtures::put_u64(b, l.file_at(0) + 24, fixtures::get_u64(b, l.file_at(0) + 24) - 1);
     },
     false, "main has the wrong stored size."},
    {"listing past the toc", [](Bytes& b, const nup::Layout& l) { fixtures::put_u32(b, l.folder_at(0) + 12, 1u << 30); },
     false, "The .nup folder listing runs past the table of contents."},
    {"folder range past the listing",
     [](Bytes& b, const nup::Layout& l) { fixtures::put_u32(b, l.folder_at(0) + 8, uint32_t((l.strings - l.children) / 4)); },
     false, "The .nup folder listing is out of bounds."},
};

TEST(NupReader, EachDefectEndsTheReadingWithItsSentence) {
  for (const Defect& d : kDefects) {
    SCOPED_TRACE(d.name);
    nup::Layout layout;
    // Built anew for every defect, because `patch` changes the bytes in place and may even shorten
    // them.
    Bytes bytes = nup::make(small_game(), &layout);
    d.patch(bytes, layout);
    // With a fresh digest the reader gets past the checksum and reaches the check under test. A
    // stale digest would turn each change to the table into the checksum sentence, which is what
    // the flipped byte case wants.
    if (!d.keep_digest) nup::update_digest(bytes);
    auto toc = read_bytes(bytes);
    ASSERT_FALSE(toc.ok());
    EXPECT_EQ(toc.error(), d.sentence);
  }
}

TEST(NupReader, MissingFileNamesThePath) {
  auto toc = launcher::read_nup(fixtures::temp_path("absent.nup"));
  ASSERT_FALSE(toc.ok());
  // `rfind` with position 0 only looks at the start, so this asks whether the sentence begins with
  // these words. The path between the two checked parts depends on the temp folder.
  EXPECT_EQ(toc.error().rfind("Cannot open ", 0), 0u) << toc.error();
  EXPECT_NE(toc.error().find("absent.nup: No such file or directory"), std::string::npos) << toc.error();
}

TEST(NupReader, GoodPackageGivesItsRecordsAndMarker) {
  nup::Layout layout;
  auto toc = read_bytes(nup::make(small_game(), &layout));
  ASSERT_TRUE(toc.ok()) << toc.error();
  ASSERT_EQ(toc->packages.size(), 2u);
  EXPECT_EQ(toc->packages[1].kind, 2);
  EXPECT_EQ(toc->packages[1].id, 0x1234u);
  EXPECT_EQ(toc->data_start, layout.data_start);
  // The marker is 32 hex digits, a colon and the package's total length. The unpacker stores this
  // text in the folder it finished and compares it later, so a change of its form would make
  // finished folders look foreign to their package.
  EXPECT_EQ(launcher::nup_marker_text(*toc),
            "101112131415161718191a1b1c1d1e1f:" + std::to_string(layout.total));
  // The result holds indexes into `packages`, not ids. The add-on at index 1 has no program and is
  // left out.
  EXPECT_EQ(launcher::nup_program_packages(*toc), std::vector<std::size_t>{0});

  // A walk returns the files below one folder with paths relative to it, joined with "/", so the
  // names of the tree's roots do not appear in them.
  auto exefs = launcher::walk_nup_folder(*toc, toc->packages[0].exefs);
  ASSERT_TRUE(exefs.ok()) << exefs.error();
  ASSERT_EQ(exefs->size(), 2u);
  EXPECT_EQ((*exefs)[0].path, "main");
  EXPECT_EQ((*exefs)[1].path, "rtld");
  auto romfs = launcher::walk_nup_folder(*toc, toc->packages[0].romfs);
  ASSERT_TRUE(romfs.ok()) << romfs.error();
  ASSERT_EQ(romfs->size(), 2u);
  EXPECT_EQ((*romfs)[0].path, "Data/a.bin");
  EXPECT_EQ((*romfs)[1].path, "Data/sub/b.bin");
  // A walked entry does not copy the file's record; its `file` is an index into `toc->files`,
  // valid for this table alone.
  EXPECT_EQ(toc->files[(*romfs)[1].file].compression, 1);

  // `kNupNone` stands for a tree the package does not have. Walking it gives an empty list and not
  // an error, so callers need no check of their own.
  auto none = launcher::walk_nup_folder(*toc, launcher::kNupNone);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto plan = launcher::nup_addon_plan(*toc);
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  // The id is written as 16 hex digits padded with zeros, so 0x1234 becomes 0000000000001234.
  EXPECT_EQ((*plan)[0].path, "aoc/0000000000001234/romfs/x.bin");
}

// The limits are inclusive: 1 and 4096 are read, 0 and 4097 are refused.
TEST(NupReader, PackageCountLimits) {
  const struct {
    size_t count;
    bool ok;
  } cases[] = {{1, true}, {4096, true}, {4097, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<nup::Package> packages(c.count);
    // Packages without any tree keep the table small and free of other defects, so the count alone
    // decides the result.
    for (auto& p : packages) p.kind = 3;
    auto toc = read_bytes(nup::make(packages));
    EXPECT_EQ(toc.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(toc.error(), "The .nup package count is not valid.");
    }
  }
}

TEST(NupReader, EmptyFileIsAcceptedWhereverItPoints) {
  nup::Package base;
  base.exefs = std::vector<nup::File>{{"main", fixtures::pattern(32, 1)}, {"empty", {}}};
  nup::Layout layout;
  Bytes bytes = nup::make({base}, &layout);
  // Offset 3 is unaligned and lies inside the header, which would be refused for a file with
  // content. With size 0 there is nothing to read, so the offset is not judged, and the entry must
  // still be listed by the walk.
  fixtures::put_u64(bytes, layout.file_at(1) + 16, 3);
  nup::update_digest(bytes);
  auto toc = read_bytes(bytes);
  ASSERT_TRUE(toc.ok()) << toc.error();
  auto walked = launcher::walk_nup_folder(*toc, toc->packages[0].exefs);
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(walked->size(), 2u);
}

TEST(NupReader, NameRule) {
  const std::string prefix = "The .nup contains a file name that cannot be used here: ";
  const struct {
    // A `std::string` and not a C string, so that one case can hold a zero byte in the middle; a C
    // string would end there and test the name "a".
    std::string name;
    std::string shown;  // empty: accepted
  } cases[] = {
      {"main", ""},
      {"a b.bin", ""},
      {"...", ""},
      {"\xC3\xBC.bin", ""},
      {"", "\"\""},
      {".", "\".\""},
      {"..", "\"..\""},
      {"a/b", "\"a/b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a:b", "\"a:b\""},
      {"a<b", "\"a<b\""},
      {"a>b", "\"a>b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a|b", "\"a|b\""},
      {"a?b", "\"a?b\""},
      {"a*b", "\"a*b\""},
      {"a\nb", "\"a\\nb\""},
      {"a\x01" "b", "\"a\\u{1}b\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = launcher::check_nup_name(c.name);
    // The message after `<<` is built only when the check fails, and then `refused` does hold a
    // sentence to print.
    if (c.shown.empty()) {
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(*refused, prefix + c.shown);
    }
  }
}

// Builds a package, lets the test edit the raw records, and reads it.
launcher::Result<launcher::NupToc> read_raw(const std::vector<nup::Package>& packages,
                                            const std::function<void(nup::Raw&)>& edit) {
  // The edit happens between planning and writing, so the bytes come out with a matching digest.
  // The table check therefore passes and the damage is left for the walk to find.
  nup::Raw raw = nup::plan(packages);
  edit(raw);
  return read_bytes(nup::write(raw));
}

// `read_nup` accepts all of these tables; the tree is judged only when it is walked. That is why
// callers must walk, and handle the walk's error, before they rely on any path.
TEST(NupReader, WalkRefusesBrokenTrees) {
  const std::string repeated = "The .nup folder tree lists the same folder or file more than once.";
  nup::Package base;
  base.exefs = std::vector<nup::File>{{"main", fixtures::pattern(32, 1)}};
  // Numbers in the listing below the folder count mean folders and the rest mean files. With 3
  // folders, 3 is file 0 and 4 is file 1, while 9 would be file 6, which does not exist.
  base.romfs = std::vector<nup::File>{{"d/x.bin", fixtures::pattern(8, 2)}};
  // Folders: 0 exefs root, 1 romfs root, 2 "d"; files: 0 main, 1 x.bin. The
  // listing is [main = 3, d = 2, x.bin = 4].
  const struct {
    const char* name;
    std::function<void(nup::Raw&)> edit;
    std::string sentence;
  } cases[] = {
      // A loop is a chain without end, named as the deep chain is.
      {"folder listing itself", [](nup::Raw& r) { r.children[r.folders[2].first] = 2; },
       "The .nup folder tree is too deep."},
      {"sub-folder listed over and over",
       [](nup::Raw& r) {
         // The new listing has `main` at index 0, folder 2 at indexes 1 to 100000 and x.bin at
         // index 100001. Each folder record is name offset, name length, first index and count, so
         // the root covers the repeats and "d" covers the last entry. A walk that followed each
         // repeat would return 100000 files from a table describing two.
         r.children = {3};
         r.children.insert(r.children.end(), 100000, 2);
         r.children.push_back(4);
         r.folders[1] = {r.folders[1].name_off, 0, 1, 100000};
         r.folders[2] = {r.folders[2].name_off, r.folders[2].name_len, 100001, 1};
       },
       repeated},
      {"file listed twice",
       [](nup::Raw& r) {
         // Folder "d" starts at index 2, so with a count of 2 it covers both entries that name
         // x.bin.
         r.children = {3, 2, 4, 4};
         r.folders[2].count = 2;
       },
       repeated},
      {"child beyond the files", [](nup::Raw& r) { r.children[r.folders[2].first] = 9; },
       "The .nup refers to a file that does not exist."},
      {"bad file name",
       [](nup::Raw& r) {
         // `add_name` puts the text in the string table and returns where it starts; the length is
         // a separate field and has to be set to match, here 3 for "x:y".
         r.files[1].name_off = r.add_name("x:y");
         r.files[1].name_len = 3;
       },
       "The .nup contains a file name that cannot be used here: \"x:y\""},
      {"bad folder name",
       [](nup::Raw& r) {
         // A folder called ".." would lead the paths below it out of the target folder, so folder
         // names go through the same rule as file names.
         r.folders[2].name_off = r.add_name("..");
         r.folders[2].name_len = 2;
       },
       "The .nup contains a file name that cannot be used here: \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto toc = read_raw({base}, c.edit);
    ASSERT_TRUE(toc.ok()) << toc.error();
    // The exefs tree is untouched, so only the broken tree fails.
    EXPECT_TRUE(launcher::walk_nup_folder(*toc, toc->packages[0].exefs).ok());
    auto walked = launcher::walk_nup_folder(*toc, toc->packages[0].romfs);
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error(), c.sentence);
  }
}

// Sixty-four folders above a file are accepted and 65 are refused. The limit belongs to the walk:
// the table itself reads without error at both depths.
TEST(NupReader, FolderDepthLimit) {
  for (const int levels : {64, 65}) {
    SCOPED_TRACE(levels);
    std::string path;
    // Gives "d/d/.../" with one folder for each level; the file "f" then sits in the innermost
    // one.
    for (int i = 0; i < levels; ++i) path += "d/";
    nup::Package base;
    base.exefs = std::vector<nup::File>{{path + "f", fixtures::pattern(4, 1)}};
    auto toc = read_bytes(nup::make({base}));
    ASSERT_TRUE(toc.ok()) << toc.error();
    auto walked = launcher::walk_nup_folder(*toc, toc->packages[0].exefs);
    if (levels == 64) {
      ASSERT_TRUE(walked.ok()) << walked.error();
      EXPECT_EQ((*walked)[0].path, path + "f");
    } else {
      ASSERT_FALSE(walked.ok());
      EXPECT_EQ(walked.error(), "The .nup folder tree is too deep.");
    }
  }
}

TEST(NupReader, AddonPlanEndsOnAWalkError) {
  auto packages = small_game();
  // Reading does not check names, so the package opens and the bad name surfaces in the plan. The
  // plan must pass the walk's sentence on unchanged and return no partial list.
  packages[1].romfs = std::vector<nup::File>{{"bad|name", fixtures::pattern(3, 9)}};
  auto toc = read_bytes(nup::make(packages));
  ASSERT_TRUE(toc.ok()) << toc.error();
  auto plan = launcher::nup_addon_plan(*toc);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error(), "The .nup contains a file name that cannot be used here: \"bad|name\"");
}

}  // namespace
