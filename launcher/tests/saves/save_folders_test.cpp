/*
 * Checks how the launcher finds the save folder and how it reads, hashes and copies what is in it.
 * The first tests go from the game folder to the save root and then to the user's folder name,
 * through the environment, brv.ini, the profiles and the meta files. The later ones cover the
 * fingerprint that tells whether two saves are equal, the signs of a commit in progress and the
 * folder helpers. Each test builds its own temporary game folder, and the table for user folders
 * builds one per row.
 */
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "saves/save_folders.h"
#include "save_fixture.h"

namespace launcher {
namespace {

using launcher_test::SaveFixture;
using launcher_test::ScopedEnv;
using launcher_test::write_text;

// Builds a meta file whose attr value has 128 hex digits: 16 for the program, 48 zeros, 2 for the
// type and 62 zeros. The type therefore starts at digit 64, counted from 0.
std::string meta_text(std::string_view program_le, std::string_view type) {
  return "size=1\njournal=1\nowner=1\nattr=" + std::string(program_le) + std::string(48, '0') +
         std::string(type) + std::string(62, '0') + "\n";
}

TEST(SaveRoot, ComesFromTheVariableThenBrvIniThenTheDefault) {
  SaveFixture f;
  // A variable of blanks counts as not set, and the blanks around " /from/env " are dropped. A
  // relative save_dir is joined to the game folder, so rel/dir ends up below it, while an absolute
  // one is taken unchanged.
  struct Case {
    const char* name;
    const char* env;
    const char* ini;
    std::string expected;
  } cases[] = {
      {"blank variable falls to brv.ini", "  ", "[fs]\nsave_dir = mine\n", (f.game / "mine").string()},
      {"nothing set", nullptr, "", (f.game / "save").string()},
      {"relative under the game folder", nullptr, "[fs]\nsave_dir=rel/dir\n", (f.game / "rel/dir").string()},
      {"absolute as given", nullptr, "[fs]\nsave_dir=/abs/saves\n", "/abs/saves"},
      {"the variable wins", " /from/env ", "[fs]\nsave_dir=mine\n", "/from/env"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so a value from one row does not reach the next.
    ScopedEnv env("ZOLT_FS_SAVE_DIR", c.env);
    f.brv_ini(c.ini);
    EXPECT_EQ(save_dirs(f.game).root.string(), c.expected) << c.name;
  }
}

// The runtime plays only its configured uid's folder, so that folder wins
// over another user's meta file of this game whenever it exists.
TEST(UserFolder, PlayedUidFolderWinsThenMetaFilesThenTheUid) {
  const std::string configured = "0123456789abcdef0011223344556677";
  // The folder name is the uid with the bytes of each half in reverse order: 0123456789abcdef
  // gives efcdab8967452301, and 0011223344556677 gives 7766554433221100.
  const std::string configured_dir = "efcdab89674523017766554433221100";
  const std::string other_a = "aaaa0000000000000000000000000001";
  const std::string other_b = "bbbb0000000000000000000000000001";
  const std::string game_le = program_id_le_hex();
  // In the row with two meta files, other_b is written first and other_a is expected, so the order
  // of creation plays no part. The short attr line has 18 digits and ends long before the place of
  // the type, so it is passed over and the configured uid decides.
  struct Case {
    const char* name;
    bool configured_folder;
    std::vector<std::pair<std::string, std::string>> metas;  // user, text
    std::string expected;
  } cases[] = {
      {"configured uid, no folder, no meta", false, {}, configured_dir},
      {"configured folder exists beside another meta", true, {{other_a, meta_text(game_le, "01")}}, configured_dir},
      {"two meta files: the first in path order", false,
       {{other_b, meta_text(game_le, "01")}, {other_a, meta_text(game_le, "01")}}, other_a},
      {"type 02 is another save kind", false, {{other_a, meta_text(game_le, "02")}}, configured_dir},
      {"another program", false, {{other_a, meta_text("1111111111111111", "01")}}, configured_dir},
      {"short attr line", false, {{other_a, "attr=" + game_le + "01\n"}}, configured_dir},
  };
  for (const Case& c : cases) {
    SaveFixture f;
    f.brv_ini("[account]\nuid = " + configured + "\n");
    if (c.configured_folder) fs::create_directories(f.account() / configured_dir);
    for (const auto& [user, text] : c.metas) write_text(f.account() / (user + ".meta"), text);
    EXPECT_EQ(save_dirs(f.game).user, c.expected) << c.name;
  }
}

TEST(UserFolder, ActiveProfileAndDefaultUid) {
  SaveFixture f;
  EXPECT_EQ(save_dirs(f.game).user, launcher_test::default_user());
  f.brv_ini("[account]\nuid = 0123456789abcdef001122334455667\n");  // 31 digits
  EXPECT_EQ(save_dirs(f.game).user, launcher_test::default_user());
  // The unusable uid is still in brv.ini; the active profile p2 supplies the uid now, and not the
  // first profile in the list.
  write_text(f.game / "profiles.json",
             R"({"active":"p2","profiles":[{"id":"default","name":"A","uid":"00000000000000017e3a91c45b20d6f8",)"
             R"("nickname":"","net_uid":""},{"id":"p2","name":"B","uid":"0123456789abcdef0011223344556677",)"
             R"("nickname":"","net_uid":""}]})");
  EXPECT_EQ(save_dirs(f.game).user, "efcdab89674523017766554433221100");
}

// The runtime reads a uid from its hex digits alone; the folder it saves in
// is the one these names give.
TEST(UidNames, ThirtyTwoHexDigitsOnceTheRestIsDropped) {
  const char* const folder = "efcdab89674523017766554433221100";
  EXPECT_EQ(uid_user_dir_name("0123456789abcdef0011223344556677"), folder);
  EXPECT_EQ(uid_user_dir_name(" 0123456789ABCDEF0011223344556677 "), folder);
  // Dashes are dropped wherever they stand, so the grouping need not be that of a usual UUID.
  EXPECT_EQ(uid_user_dir_name("0123456789abcdef-0011223344556677"), folder);
  EXPECT_EQ(uid_user_dir_name("01234567-89ab-cdef-0011-223344556677"), folder);
  EXPECT_EQ(uid_user_dir_name("0123456789abcdef001122334455667"), std::nullopt);
  EXPECT_EQ(uid_user_dir_name("0123456789abcdef00112233445566778"), std::nullopt);
  // The g is dropped like a dash, which leaves 31 digits, one too few.
  EXPECT_EQ(uid_user_dir_name("0123456789abcdef001122334455667g"), std::nullopt);
  EXPECT_EQ(uid_user_dir_name("0x0123456789abcdef0011223344556677"), std::nullopt);  // 33 digits
  EXPECT_EQ(program_id_le_hex(), "0000ed5edec00001");
}

TEST(SaveFingerprint, NamesSizesAndContentsCountTimesDoNot) {
  SaveFixture f;
  f.lay_save();
  const auto base = save_hash(f.save(), f.meta());
  ASSERT_TRUE(base.ok()) << base.error();
  // The meta file is not among the files counted, though it enters the hash.
  EXPECT_EQ(base->files, 3u);

  // A copy elsewhere, with every time changed, has the same fingerprint.
  const fs::path copy = f.dir / "copy";
  ASSERT_TRUE(copy_tree(f.save(), copy).ok());
  launcher_test::age_path(copy / "G00" / "HOLVEN.BIN", 5000);
  EXPECT_EQ(save_hash(copy, f.meta())->hash, base->hash);

  fs::rename(copy / "S00" / "WRAEK.BIN", copy / "S00" / "WRAEK.BIM");
  EXPECT_NE(save_hash(copy, f.meta())->hash, base->hash);
  fs::rename(copy / "S00" / "WRAEK.BIM", copy / "S00" / "WRAEK.BIN");
  // "wraek onf" is as long as "wraek one", and the file has its old name back, so the content
  // alone has to change the hash.
  write_text(copy / "S00" / "WRAEK.BIN", "wraek onf");
  EXPECT_NE(save_hash(copy, f.meta())->hash, base->hash);
  // The meta file enters the hash and the byte count.
  EXPECT_NE(save_hash(f.save(), f.dir / "no.meta")->hash, base->hash);

  const fs::path empty = f.dir / "empty";
  fs::create_directories(empty);
  // An empty folder without a meta file is no error: it hashes with no files and no bytes.
  const auto none = save_hash(empty, empty / "meta");
  EXPECT_EQ(none->hash, sha256_hex(""));
  EXPECT_EQ(none->files, 0u);
  EXPECT_EQ(none->bytes, 0u);
}

TEST(SaveFingerprint, FollowsTheWalkOrderAndTheByteLayout) {
  SaveFixture f;
  const fs::path d = f.dir / "d";
  write_text(d / "b", "B");
  write_text(d / "a" / "x", "XX");
  // This file plays two parts, as one of the folder's files and as the meta file passed to
  // save_hash, so it is fed twice below.
  write_text(d / "meta", "m");
  const auto files = list_save_files(d);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  // b was written first, yet a/x is listed first: the order comes from the paths. The hash depends
  // on it, since the files are fed one after another.
  EXPECT_EQ((*files)[0].rel, "a/x");
  EXPECT_EQ((*files)[1].rel, "b");
  // Computed here the way the fingerprint is specified, then compared.
  std::string fed;
  // Lowest byte first, always eight bytes: 2 becomes 02 followed by seven zero bytes.
  const auto le64 = [](std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  fed += std::string("a/x") + '\0' + le64(2) + "XX";
  fed += std::string("b") + '\0' + le64(1) + "B";
  fed += std::string("meta") + '\0' + le64(1) + "m";
  // The meta file comes last, as its name, a zero byte and its content, without the length that
  // the other files carry.
  fed += std::string("meta") + '\0' + "m";
  const auto print = save_hash(d, d / "meta");
  EXPECT_EQ(print->hash, sha256_hex(fed));
  // 2 for a/x, 1 for b and 1 for meta as a file, plus 1 for meta in its second part.
  EXPECT_EQ(print->bytes, 5u);
  EXPECT_FALSE(save_hash(f.dir / "missing", d / "meta").ok());
}

TEST(CommitInProgress, CommitMarkerOrJournalButNotWorkFolders) {
  SaveFixture f;
  f.lay_save();
  EXPECT_FALSE(save_write_in_progress(f.game / "save", f.user));
  fs::create_directories(f.account() / (f.user + ".work.1"));
  EXPECT_FALSE(save_write_in_progress(f.game / "save", f.user));
  // The name only begins like a journal entry; without the dot after "journal" it does not count.
  write_text(f.account() / (f.user + ".journalx"), "");
  EXPECT_FALSE(save_write_in_progress(f.game / "save", f.user));
  write_text(f.account() / (f.user + ".journal.7"), "");
  EXPECT_TRUE(save_write_in_progress(f.game / "save", f.user));
  // Removed first, so that the .commit marker is tested on its own.
  fs::remove(f.account() / (f.user + ".journal.7"));
  write_text(f.account() / (f.user + ".commit"), "");
  EXPECT_TRUE(save_write_in_progress(f.game / "save", f.user));
}

TEST(FolderIterators, ListSubfoldersSortsThem) {
  SaveFixture f;
  const fs::path d = f.dir / "it";
  write_text(d / "r2" / "manifest.json", "{}");
  // A plain file among the folders, which the list must leave out.
  write_text(d / "file", "");
  fs::create_directories(d / "r1");
  EXPECT_EQ(list_subfolders(d), (std::vector<fs::path>{d / "r1", d / "r2"}));
  EXPECT_TRUE(list_subfolders(f.dir / "missing").empty());
}

TEST(CopyTree, CountedCopySkipsLinksAndNewestTimeSeesFiles) {
  SaveFixture f;
  f.lay_save();
  // The two copy functions treat this link differently: the counted copy leaves it out and reports
  // 3 files, the plain copy follows it and writes a file with its content.
  fs::create_symlink(f.save() / "G00" / "HOLVEN.BIN", f.save() / "link");
  std::uint64_t counted = 0;
  ASSERT_TRUE(copy_tree_counted(f.save(), f.dir / "counted", counted).ok());
  EXPECT_EQ(counted, 3u);
  EXPECT_FALSE(fs::exists(f.dir / "counted" / "link"));
  ASSERT_TRUE(copy_tree(f.save(), f.dir / "plain").ok());
  // symlink_status does not follow links, so this proves that the copy is a real file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.dir / "plain" / "link")));
  EXPECT_FALSE(copy_tree(f.dir / "missing", f.dir / "x").ok());

  EXPECT_EQ(newest_mtime(f.dir / "missing"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // All four files are made 100 seconds old, then one is set to 10 and must be the newest. The
  // folders were created just now and are newer still, so the result also shows that their own
  // times do not count.
  for (const char* rel : {"G00/HOLVEN.BIN", "S00/WRAEK.BIN", "B00/HOLVEN.BIN", "link"}) {
    launcher_test::age_path(f.dir / "plain" / rel, 100);
  }
  launcher_test::age_path(f.dir / "plain" / "S00" / "WRAEK.BIN", 10);
  struct stat st;
  ::stat((f.dir / "plain" / "S00" / "WRAEK.BIN").c_str(), &st);
  EXPECT_EQ(newest_mtime(f.dir / "plain").first, st.st_mtim.tv_sec);
}

}  // namespace
}  // namespace launcher
