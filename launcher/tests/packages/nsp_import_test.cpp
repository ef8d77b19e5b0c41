// NSP add-on import: which archives are taken, the sentence of each refusal,
// the add-on folder and brv.ini, replacement of an add-on, hostile RomFS
// trees, and the user's own dump folder staying untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/ini.h"
#include "base/paths.h"
#include "fixtures/packages/nup_game.h"
#include "packages/nsp.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = packages_fixture;
using fixtures::Bytes;

// The text form of pf::kAddonId: 16 upper-case hex digits, used both in the returned list and as
// the folder name under aoc.
const std::string kId = "0100C0DE5EED1001";
const std::string kDamaged = "The .nsp file is damaged or incomplete.";
const std::string kEncrypted = "This .nsp is still encrypted. Use decrypted NCA files, as for the game.";
const std::string kNone = "This .nsp holds no add-on content for this game.";

// A file at the root, one in a folder and one in a nested folder, so the import has to walk both
// levels of the tree.
Bytes small_romfs() {
  return pf::romfs_image({{"Data/dlc.bin", fixtures::pattern(300, 1)},
                          {"Data/more/two.bin", fixtures::pattern(40, 2)},
                          {"top.txt", fixtures::bytes_of("hello")}});
}

pf::Nca addon_nca(uint64_t id = pf::kAddonId) {
  pf::Nca nca;
  nca.program_id = id;
  nca.romfs = small_romfs();
  return nca;
}

class NspImport : public ::testing::Test {
 protected:
  // Writes the bytes out as dlc.nsp and imports that file into game. With user_dump left empty,
  // the import has only brv.ini to tell it about a dump.
  launcher::Result<std::vector<std::string>> import(const Bytes& nsp, std::string_view user_dump = {}) {
    return launcher::import_dlc_nsp(pf::write_nup(nsp, "dlc.nsp"), game, user_dump);
  }
  std::string brv_ini() const { return launcher_test::read_text(game / "brv.ini"); }
  // Gives nullopt both when brv.ini cannot be read and when the key is absent, so a test that
  // expects a value also proves that the file was written.
  std::optional<std::string> aoc_dir() const {
    auto doc = launcher::read_ini_file(game / "brv.ini");
    return doc ? launcher::ini_get(*doc, "fs", "aoc_dir") : std::nullopt;
  }

  launcher_test::TempDir dir;
  fs::path game = dir / "game";
};

TEST_F(NspImport, AddonsAreWrittenAndAocDirIsSetWhenMissing) {
  pf::Nca second = addon_nca(pf::kAddonId + 1);
  second.romfs = pf::romfs_image({{"only.bin", fixtures::bytes_of("second")}});
  // The meta archive holds the same valid add-on as a.nca and is passed over because of its
  // .cnmt.nca name; the text file is passed over as well. The ids come back in the order of the
  // archives.
  auto ids = import(pf::nsp_image({{"meta.cnmt.nca", pf::nca_image(addon_nca())},
                                   {"a.nca", pf::nca_image(addon_nca())},
                                   {"readme.txt", fixtures::bytes_of("not an archive")},
                                   {"b.nca", pf::nca_image(second)}}));
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{kId, "0100C0DE5EED1002"}));
  const auto files = pf::tree(game / "aoc");
  const std::map<std::string, std::string> want = {
      {kId + "/romfs/Data/dlc.bin", pf::text_of(fixtures::pattern(300, 1))},
      {kId + "/romfs/Data/more/two.bin", pf::text_of(fixtures::pattern(40, 2))},
      {kId + "/romfs/top.txt", "hello"},
      {"0100C0DE5EED1002/romfs/only.bin", "second"},
  };
  // The comparison covers the whole aoc tree, so a work folder left behind or a stray file would
  // fail it too.
  EXPECT_EQ(files, want);
  EXPECT_EQ(aoc_dir(), "aoc");
}

TEST_F(NspImport, AocDirInsideTheGameFolderIsUsedUnchanged) {
  launcher_test::write_text(game / "brv.ini", "; mine\r\n[fs]\r\naoc_dir = nup_dump/aoc\r\n");
  const std::string before = brv_ini();
  ASSERT_TRUE(import(pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())}})).ok());
  // The key was already usable, so the file must not be rewritten at all: its comment and CRLF
  // line ends are still there.
  EXPECT_EQ(brv_ini(), before);
  EXPECT_TRUE(fs::exists(game / "nup_dump/aoc" / kId / "romfs/top.txt"));
  EXPECT_FALSE(fs::exists(game / "aoc"));
}

TEST_F(NspImport, ImportingAgainReplacesTheWholeTree) {
  ASSERT_TRUE(import(pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())}})).ok());
  pf::Nca newer = addon_nca();
  // The newer add-on has only top.txt. If the import merged the trees instead of replacing them,
  // Data/dlc.bin from the first round would still be listed.
  newer.romfs = pf::romfs_image({{"top.txt", fixtures::bytes_of("new")}});
  ASSERT_TRUE(import(pf::nsp_image({{"a.nca", pf::nca_image(newer)}})).ok());
  EXPECT_EQ(pf::tree(game / "aoc" / kId), (std::map<std::string, std::string>{{"romfs/top.txt", "new"}}));
}

TEST_F(NspImport, RefusalsHaveTheirSentences) {
  // Packs a single archive that differs from a valid add-on only by the given edit, so the refusal
  // can be put down to that edit.
  auto with = [](std::function<void(pf::Nca&)> edit) {
    pf::Nca nca = addon_nca();
    edit(nca);
    return pf::nsp_image({{"a.nca", pf::nca_image(nca)}});
  };
  const Bytes good = pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())}});
  // Two kinds of outcome: archives that are merely passed over, such as program content, one with
  // a rights id or one of 0xBFF bytes, end in the sentence that nothing was found, while the
  // others stop the import with their own reason. For "../x" the sentence quotes only the folder
  // name "..", since names are checked one path part at a time.
  const struct {
    const char* name;
    Bytes nsp;
    std::string sentence;
  } cases[] = {
      {"short file", fixtures::bytes_of("PFS0"), kDamaged},
      {"no PFS0", [] {
         Bytes b = pf::nsp_image({});
         b[0] = 'X';
         return b;
       }(),
       "This is not an .nsp file (no PFS0 header)."},
      {"too many entries", [&] {
         // The entry count is at offset 4, and the file really holds one entry.
         Bytes b = good;
         fixtures::put_u32(b, 4, 4097);
         return b;
       }(),
       kDamaged},
      {"header past the end", [&] {
         // Offset 8 is the size of the string table, here 256 MiB, so the header alone would run
         // past the end of the file.
         Bytes b = good;
         fixtures::put_u32(b, 8, 0x10000000);
         return b;
       }(),
       kDamaged},
      {"entry past the end", [&] {
         // The first entry starts at 16 and has its size 8 bytes in. The data begins after the
         // header, so a size equal to the whole file must end beyond it.
         Bytes b = good;
         fixtures::put_u64(b, 16 + 8, good.size());
         return b;
       }(),
       kDamaged},
      {"name past the string table", [&] {
         // The name offset is 16 bytes into the entry. The string table holds little more than
         // "a.nca", so 0x1000 lies far outside it.
         Bytes b = good;
         fixtures::put_u32(b, 16 + 16, 0x1000);
         return b;
       }(),
       kDamaged},
      {"no archive", pf::nsp_image({{"readme.txt", fixtures::bytes_of("x")}}), kNone},
      {"only the content meta", pf::nsp_image({{"m.cnmt.nca", pf::nca_image(addon_nca())}}), kNone},
      {"archive too small", pf::nsp_image({{"a.nca", Bytes(0xBFF, 0)}}), kNone},
      {"encrypted header", with([](pf::Nca& n) { n.magic = "\x12\x34\x56\x78"; }), kEncrypted},
      {"program content", with([](pf::Nca& n) { n.content_type = 0; }), kNone},
      {"rights id", with([](pf::Nca& n) { n.rights[3] = 1; }), kNone},
      {"other title", with([](pf::Nca& n) { n.program_id = 0x0100AAAABBBB1001; }),
       "Add-on 0100AAAABBBB1001 is not for this game."},
      {"not a RomFS", with([](pf::Nca& n) { n.fs_type = 1; }), "a.nca: the first section is not a RomFS."},
      {"other hash type", with([](pf::Nca& n) { n.hash_type = 2; }), "a.nca: the first section is not a RomFS."},
      {"encrypted section", with([](pf::Nca& n) { n.encryption = 3; }), kEncrypted},
      {"no integrity header", with([](pf::Nca& n) { n.ivfc = "XXXX"; }), kDamaged},
      {"too many levels", with([](pf::Nca& n) { n.levels = 8; }), kDamaged},
      {"RomFS too small", with([](pf::Nca& n) { n.romfs = Bytes(0x40, 0); }), kDamaged},
      {"bad name", with([](pf::Nca& n) { n.romfs = pf::romfs_image({{"a:b", fixtures::bytes_of("x")}}); }),
       "The add-on holds a file name that is not allowed: \"a:b\"."},
      {"dot dot", with([](pf::Nca& n) { n.romfs = pf::romfs_image({{"../x", fixtures::bytes_of("x")}}); }),
       "The add-on holds a file name that is not allowed: \"..\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = import(c.nsp);
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error(), c.sentence);
    // Neither the finished folder nor the work folder beside it may exist after a refusal.
    EXPECT_FALSE(fs::exists(game / "aoc" / kId / "romfs"));
    EXPECT_FALSE(fs::exists(game / "aoc" / kId / "romfs.part"));
  }
}

TEST_F(NspImport, AnEncryptedArchiveEndsTheImportEvenBeforeAGoodOne) {
  pf::Nca encrypted = addon_nca(pf::kAddonId + 1);
  // Anything other than the expected magic is read as a sign of encryption. Unlike an archive of
  // another kind, this is not passed over, so c.nca is never reached and a.nca stays in place.
  encrypted.magic = "ABCD";
  auto ids = import(pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())},
                                   {"b.nca", pf::nca_image(encrypted)},
                                   {"c.nca", pf::nca_image(addon_nca(pf::kAddonId + 2))}}));
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error(), kEncrypted);
  EXPECT_TRUE(fs::exists(game / "aoc" / kId / "romfs/top.txt"));  // written before
  EXPECT_FALSE(fs::exists(game / "aoc/0100C0DE5EED1003"));
}

TEST_F(NspImport, AddonAboveOneGigabyteIsRefusedWithoutReadingIt) {
  // A sparse archive whose RomFS level claims 1 GiB + 1 byte.
  const std::uint64_t romfs = (1ull << 30) + 1;
  pf::Nca nca = addon_nca();
  nca.romfs.clear();
  // Only the first 0xC00 bytes, the headers, are real. The sizes are patched in afterwards, so no
  // gigabyte has to be built in memory.
  Bytes header = pf::nca_image(nca);
  header.resize(0xC00);
  fixtures::put_u64(header, 0x418 + 8, romfs);
  // The section's end is counted in units of 0x200 bytes and rounded up: 0xC00 + 0x40000001 +
  // 0x1FF = 0x40000E00, divided by 0x200 gives 0x200007.
  fixtures::put_u32(header, 0x244, std::uint32_t((0xC00 + romfs + 0x1FF) / 0x200));
  // The extra 0x200 makes room for that rounding: the archive is 0x40000E01 bytes long, one more
  // than the section's rounded end.
  const std::uint64_t nca_size = 0xC00 + romfs + 0x200;
  Bytes nsp = pf::nsp_image({{"big.nca", header}});
  fixtures::put_u64(nsp, 16 + 8, nca_size);
  const std::string path = pf::write_nup(nsp, "big.nsp");
  // Extends the file with a hole until the archive has its claimed length. Without it the entry
  // would run past the end of the file and be refused as damaged before its size mattered.
  ASSERT_EQ(::truncate(path.c_str(), off_t(nsp.size() - header.size() + nca_size)), 0);
  auto ids = launcher::import_dlc_nsp(path, game);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error(), "Add-on " + kId + " is larger than this launcher unpacks (1 GB).");
}

// Hostile trees end with the damaged sentence quickly and leave no work folder.
TEST_F(NspImport, HostileTreesAreBoundedAndCleanedUp) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, const pf::RomfsLayout&)> patch;
  };
  // The patches overwrite links or sizes in a valid image. In the last one the offset has no dirs
  // part, so it changes the root folder: its first file now points at the table's own length, the
  // first position outside the table.
  const Case cases[] = {
      {"directory cycle",
       [](Bytes& r, const pf::RomfsLayout& l) {
         fixtures::put_u32(r, l.dir_table + l.dirs[1] + pf::kDirChild, l.dirs[1]);  // Data contains Data
       }},
      {"sibling cycle of directories",
       [](Bytes& r, const pf::RomfsLayout& l) { fixtures::put_u32(r, l.dir_table + l.dirs[1] + pf::kDirSibling, l.dirs[1]); }},
      {"one file listed endlessly",
       [](Bytes& r, const pf::RomfsLayout& l) {
         fixtures::put_u32(r, l.file_table + l.files[0] + pf::kFileSibling, l.files[0]);
       }},
      {"file data past the image",
       [](Bytes& r, const pf::RomfsLayout& l) { fixtures::put_u64(r, l.file_table + l.files[0] + pf::kFileSize, r.size()); }},
      {"entry past its table",
       [](Bytes& r, const pf::RomfsLayout& l) { fixtures::put_u32(r, l.dir_table + pf::kDirFile, std::uint32_t(l.file_size)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf::RomfsLayout layout;
    pf::Nca nca = addon_nca();
    // The first file is large, so writing it again and again would be costly.
    nca.romfs = pf::romfs_image({{"Data/big.bin", fixtures::pattern(1 << 20, 3)}, {"Data/more/two.bin", {}}}, &layout);
    // Has to come after romfs_image, which fills in the layout, and before nca_image packs the
    // patched tree into the archive.
    c.patch(nca.romfs, layout);
    const auto start = std::chrono::steady_clock::now();
    auto ids = import(pf::nsp_image({{"a.nca", pf::nca_image(nca)}}));
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error(), kDamaged);
    // Following a cycle until some large limit would write the 1 MiB file over and over, so the
    // time is checked as well as the sentence. The steady clock does not jump when the system time
    // is set.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(fs::exists(game / "aoc" / kId / "romfs.part"));
    EXPECT_FALSE(fs::exists(game / "aoc" / kId / "romfs"));
  }
}

// The dump folder the user picked is only read: add-ons go to the launcher's
// own folder, and the dump's add-ons stay served from there.
TEST_F(NspImport, UserDumpStaysByteForByteUnchanged) {
  const fs::path dump = dir / "my dump";
  launcher_test::write_text(dump / "exefs/main", "code");
  launcher_test::write_text(dump / "aoc" / kId / "romfs/old.bin", "the user's copy");
  launcher_test::write_text(dump / "aoc/0100C0DE5EED1005/romfs/keep.bin", "other add-on");
  // Has the same name as the import's own work folder for this add-on, so clearing up in the wrong
  // place would show as a change in the dump.
  launcher_test::write_text(dump / "aoc" / kId / "romfs.part/stale", "not ours to remove");
  const auto before = pf::tree(dump);
  launcher_test::write_text(game / "brv.ini", "[fs]\r\naoc_dir = " + (dump / "aoc").string() + "\r\n");

  // The first round names no dump, so the launcher has to tell from aoc_dir alone that the folder
  // is not its own; the second names it outright. Both must end the same way, the second on top of
  // what the first left behind.
  for (const std::string_view user_dump : {std::string_view(), std::string_view(dump.native())}) {
    SCOPED_TRACE(user_dump);
    auto ids = import(pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())}}), user_dump);
    ASSERT_TRUE(ids.ok()) << ids.error();
    EXPECT_EQ(pf::tree(dump), before);
    EXPECT_EQ(aoc_dir(), "aoc");
    // This has to be a real folder: writing through a link would put the new files into the dump.
    EXPECT_FALSE(fs::is_symlink(game / "aoc" / kId));
    EXPECT_EQ(launcher_test::read_text(game / "aoc" / kId / "romfs/top.txt"), "hello");
    // The dump's other add-on is linked, not copied.
    ASSERT_TRUE(fs::is_symlink(game / "aoc/0100C0DE5EED1005"));
    EXPECT_EQ(launcher_test::read_text(game / "aoc/0100C0DE5EED1005/romfs/keep.bin"), "other add-on");
    // Next round: aoc_dir points into the dump again.
    launcher_test::write_text(game / "brv.ini", "[fs]\r\naoc_dir = " + (dump / "aoc").string() + "\r\n");
  }
}

TEST_F(NspImport, DumpInsideTheGameFolderIsStillTheUsers) {
  const fs::path dump = game / "dump";
  launcher_test::write_text(dump / "aoc/0100C0DE5EED1005/romfs/keep.bin", "other add-on");
  launcher_test::write_text(game / "brv.ini", "[fs]\r\naoc_dir = dump/aoc\r\n");
  const auto before = pf::tree(dump);
  // Here the position of the folder says nothing, since an aoc_dir inside the game folder is
  // otherwise written to directly. Only the dump argument marks it as the user's, and the import
  // then switches aoc_dir to its own folder.
  ASSERT_TRUE(import(pf::nsp_image({{"a.nca", pf::nca_image(addon_nca())}}), dump.string()).ok());
  EXPECT_EQ(pf::tree(dump), before);
  EXPECT_EQ(aoc_dir(), "aoc");
  EXPECT_TRUE(fs::exists(game / "aoc" / kId / "romfs/top.txt"));
}

TEST_F(NspImport, MissingPackageNamesThePath) {
  auto ids = launcher::import_dlc_nsp(dir / "none.nsp", game);
  ASSERT_FALSE(ids.ok());
  // The path appears in the launcher's own text form, followed by the system's message for a file
  // that does not exist.
  EXPECT_EQ(ids.error(), "Cannot open " + launcher::slash_path_text(dir / "none.nsp") + ": No such file or directory");
}

}  // namespace
