// The save layout that the launcher's backups, imports and sync read: save
// keys, the meta file's exact text, the save-data ids, and the extra data and
// info records built from a meta file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "fsp_test_util.h"
#include "services/fs/save_data.h"

namespace {

using namespace zolt::services::fs;
using fsp_test::Attr;
using fsp_test::kProgramId;

// Calls the save layout functions directly, without the proxy, on a temporary save folder. An
// attribute is parsed and turned into a key, the key gives the paths of the folder and the meta
// file as well as the id, and the parsed meta is the source of the extra data and info records.
// The expected texts, offsets and the id are written out in full, because other readers of the
// layout depend on them.
class SaveRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fsp_test::make_temp_dir("saves");
    zolt::config_set("fs", "save_dir", root.c_str());
    // Keys depend on this setting: a save of this program has no prefix, while one of another
    // program goes under "app" and its 16-digit id.
    zolt::config_set("title", "program_id", "0x0100AB0000120000");
  }
  std::string root;
};

TEST_F(SaveRecords, KeysFollowTheSaveLayout) {
  struct Case {
    const char* name;
    Attr attr;
    const char* key;
  };
  // The system id is padded to 16 hex digits, so 0xABC gives 0000000000000abc, while cache and
  // temporary indexes are plain decimal. User id halves are in memory order, so 1 and 2 start with
  // 01 and 02. A type with no case of its own falls into temporary.
  const Case cases[] = {
      {"system", Attr(kProgramId, 0, 0, 0, 0, 0x8000000000000010ull), "system/8000000000000010"},
      {"system bcat", Attr(kProgramId, 0, 0, 6, 0, 0xABCull), "system/0000000000000abc"},
      {"account in memory order", Attr(kProgramId, 1, 2, 1),
       "account/0100000000000000"
       "0200000000000000"},
      {"bcat", Attr(kProgramId, 0, 0, 2), "bcat"},
      {"device", Attr(kProgramId, 0, 0, 3), "device"},
      {"cache", Attr(kProgramId, 0, 0, 5, 7), "cache/7"},
      {"temporary", Attr(kProgramId, 0, 0, 4, 3), "temporary/3"},
      {"unknown type", Attr(kProgramId, 0, 0, 9, 12), "temporary/12"},
      {"program id 0 is the running program", Attr(0, 0, 0, 3), "device"},
      {"another program", Attr(0x0100000000000999ull, 0, 0, 3), "app0100000000000999/device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_key(SaveAttr::parse(c.attr.raw, 64)), c.key) << c.name;
  }
}

TEST_F(SaveRecords, SaveDataIdIsTheRuntimesFnvOfTheKey) {
  // Pins the exact hash value, since a different hash would change the id of every existing save.
  EXPECT_EQ(save_data_id("device"), 0x2f406a1e39183b69ull);
  EXPECT_NE(save_data_id("cache/1"), save_data_id("cache/2"));
}

TEST_F(SaveRecords, MetaFileHasFourLinesBesideTheSaveFolder) {
  const Attr attr(kProgramId, 1, 2, 1);
  const SaveAttr a = SaveAttr::parse(attr.raw, 64);
  const std::string key = save_key(a);
  SaveMeta meta;
  meta.size = 1048576;
  // A negative journal shows that the field is written and read back as a signed number.
  meta.journal = -5;
  meta.owner = 0x0100AB0000120000ull;
  meta.attr = hex_of(a.raw, 64);
  ASSERT_TRUE(write_meta(key, meta));
  EXPECT_EQ(meta_of(key), root + "/" + key + ".meta");
  // The owner is hex without leading zeros, so 0x0100AB0000120000 is written as 100ab0000120000.
  EXPECT_EQ(fsp_test::read_text(meta_of(key)), "size=1048576\njournal=-5\nowner=100ab0000120000\nattr=" +
                                                   hex_of(attr.raw, 64) + "\n");
  // The text goes to a .tmp file first; after a successful write that file must be gone.
  EXPECT_FALSE(std::filesystem::exists(meta_of(key) + ".tmp"));

  const SaveMeta back = read_meta(key);
  EXPECT_TRUE(back.valid);
  EXPECT_EQ(back.size, 1048576);
  EXPECT_EQ(back.journal, -5);
  EXPECT_EQ(back.owner, 0x0100AB0000120000ull);
  EXPECT_EQ(back.attr, meta.attr);
  // The meta file alone does not make a save exist; its folder has to be there too.
  EXPECT_FALSE(save_exists(key)) << "no folder yet";
  std::filesystem::create_directories(root_of(key));
  EXPECT_TRUE(save_exists(key));
}

TEST_F(SaveRecords, MetaWithWindowsLineEndsStillParses) {
  // Covers a line without an equals sign and an unknown name, both of which are skipped without
  // making the meta invalid.
  fsp_test::write_text(meta_of("device"), "size=4096\r\njournal=16\r\nbogus line\r\nowner=ff\r\nattr=0102\r\nx=y\r\n");
  const SaveMeta m = read_meta("device");
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.size, 4096);
  EXPECT_EQ(m.journal, 16);
  EXPECT_EQ(m.owner, 0xFFu);
  // The numbers above end at the carriage return, but attr is kept as text and so still carries
  // it.
  EXPECT_EQ(m.attr, "0102\r") << "values are kept as written";
  uint8_t extra[512];
  build_extra_data(m, extra);
  EXPECT_EQ(extra[0], 1);
  EXPECT_EQ(extra[1], 2);
  EXPECT_EQ(extra[2], 0) << "the carriage return ends the decoding";

  EXPECT_FALSE(read_meta("missing").valid);
  fsp_test::write_text(meta_of("bcat"), "no equals here\n");
  // The file exists, but none of its lines has a name and value, so it counts as no meta.
  EXPECT_FALSE(read_meta("bcat").valid);
}

TEST_F(SaveRecords, FailedMetaWriteKeepsTheOldFile) {
  SaveMeta meta;
  meta.size = 10;
  ASSERT_TRUE(write_meta("device", meta));
  // A folder where the temporary file goes makes the write fail.
  std::filesystem::create_directories(meta_of("device") + ".tmp");
  meta.size = 20;
  // The write fails at the temporary file, before the real one is touched, so the size stays 10
  // and not 20.
  EXPECT_FALSE(write_meta("device", meta));
  EXPECT_EQ(read_meta("device").size, 10);
}

TEST_F(SaveRecords, ExtraDataAndInfoRecordCarryTheMetaFields) {
  const Attr attr(kProgramId, 0x1111, 0x2222, 5, 0x0304, 0x5555);
  Attr with_rank = attr;
  // Sets byte 33 of the raw attribute by hand; it must come back as the rank at offset 58 of the
  // info record.
  with_rank.raw[33] = 9;
  SaveMeta m;
  m.size = 0x10000;
  m.journal = 0x2000;
  m.owner = 0xABCDEF;
  m.attr = hex_of(with_rank.raw, 64);

  uint8_t extra[512];
  build_extra_data(m, extra);
  // The hex text in the meta is decoded back into the same 64 bytes, including the changed byte.
  EXPECT_EQ(std::memcmp(extra, with_rank.raw, 64), 0);
  uint64_t v = 0;
  std::memcpy(&v, extra + 64, 8);
  EXPECT_EQ(v, 0xABCDEFu);
  std::memcpy(&v, extra + 88, 8);
  EXPECT_EQ(v, 0x10000u);
  std::memcpy(&v, extra + 96, 8);
  EXPECT_EQ(v, 0x2000u);

  uint8_t info[96];
  build_info_record(0x77, m, info);
  std::memcpy(&v, info, 8);
  EXPECT_EQ(v, 0x77u);
  EXPECT_EQ(info[8], 1) << "space";
  EXPECT_EQ(info[9], 5) << "type";
  // The user id is copied from offset 8 of the attribute, just after the program id, to offset 16
  // of the record.
  EXPECT_EQ(std::memcmp(info + 16, with_rank.raw + 8, 16), 0) << "user id";
  std::memcpy(&v, info + 32, 8);
  EXPECT_EQ(v, 0x5555u);
  std::memcpy(&v, info + 40, 8);
  EXPECT_EQ(v, kProgramId);
  std::memcpy(&v, info + 48, 8);
  EXPECT_EQ(v, 0x10000u);
  // The index is little-endian: byte 56 holds 0x04 and byte 57 holds 0x03, and 0x04 | 0x03 << 8 is
  // 0x0304.
  EXPECT_EQ(info[56] | info[57] << 8, 0x0304);
  EXPECT_EQ(info[58], 9) << "rank";
}

}  // namespace
