// Save data through the proxy's commands: create, open (with the automatic
// creation of the device and starting user's account saves), list, extend,
// extra data and delete, and the files they leave on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "fsp_test_util.h"
#include "services/fs/save_data.h"

namespace {

using namespace fsp_test;
namespace stdfs = std::filesystem;

// Sends save data commands to the proxy and checks the result code, the folder and .meta file
// under save_root, and the values read_meta parses back. Tests create a save, or let an open
// create it, then reach it either through its attribute or through the id computed from its key.
// File system handles opened for the same save are compared before and after a commit. Offsets
// inside the returned records are read straight from the guest buffers.
constexpr uint64_t kUid0 = 1;
constexpr uint64_t kUid1 = 0x7a6f6c7475736572ull;  // the default starting user
// The two user id halves are written as bytes in memory order, so 1 becomes 0100000000000000 and
// kUid1, whose lowest byte is 0x72, starts with 72 and ends with 7a.
const char* const kStartingUserKey = "account/010000000000000072657375746c6f7a";

class SaveDataIpc : public FspTest {
 protected:
  // Writes "hello" to /a.txt of a writable save file system.
  void write_file(uint32_t fs, const std::string& path, const std::string& text) {
    // The file has to be new, because the create must return 0. A failed ASSERT leaves only this
    // helper, so the calling test carries on after it.
    ASSERT_EQ(send(fs, with_path(0, path).u64(0).u64(0)).result, 0u);
    const uint32_t file = open(fs, with_path(8, path).u32(6));
    ASSERT_NE(file, 0u);
    const uint64_t src = guest_bytes(text.data(), text.size());
    EXPECT_EQ(send(file, IpcRequest::cmif(1).u32(0).u32(0).u64(0).u64(text.size()).a(src, text.size())).result, 0u);
    // Closed before returning, so a caller that commits next has no file handle of this helper
    // still open.
    client.close(file);
  }
  // Computes the id from the key alone, without asking the proxy, so it can also check the ids
  // that the info reader returns.
  uint64_t id_of(const std::string& key) { return zolt::services::fs::save_data_id(key); }
  // The id is the second argument, after a constant 1. For command 32, a and b are the new size
  // and journal; the delete command 25 is sent with both as 0.
  uint32_t by_id(uint32_t cmd, uint64_t id, uint64_t a = 0, uint64_t b = 0) {
    return send(proxy, IpcRequest::cmif(cmd).u64(1).u64(id).u64(a).u64(b)).result;
  }
};

TEST_F(SaveDataIpc, CreateWritesFolderAndMetaAndRefusesASecondCreate) {
  // Type 3 with program id 0 gives the key "device": the running program's saves have no app
  // prefix in their path.
  const Attr attr(0, 0, 0, 3);
  ASSERT_EQ(create_save(attr, 4096, 512, 0), 0u);
  EXPECT_TRUE(stdfs::is_directory(save_root + "/device"));
  EXPECT_EQ(read_text(save_root + "/device.meta"),
            "size=4096\njournal=512\nowner=100ab0000120000\nattr=" + zolt::services::fs::hex_of(attr.raw, 64) + "\n")
      << "owner 0 becomes the title's owner; the raw attribute keeps program id 0";
  EXPECT_EQ(log.count("save data created: device (4096 bytes, journal 512)"), 1u);

  // The second create asks for 99 bytes, so a meta that had been rewritten would show 99 instead
  // of 4096.
  EXPECT_EQ(create_save(attr, 99), 0x402u);
  EXPECT_EQ(zolt::services::fs::read_meta("device").size, 4096) << "the existing meta is untouched";

  // 100 bytes are too few for either create command; both must answer with a result code rather
  // than read past the end.
  uint8_t short_raw[100] = {};
  EXPECT_EQ(send(proxy, IpcRequest::cmif(22).bytes(short_raw, sizeof short_raw)).result, 0x2EE202u);
  EXPECT_EQ(send(proxy, IpcRequest::cmif(23).bytes(short_raw, sizeof short_raw)).result, 0x2EE202u);
}

TEST_F(SaveDataIpc, OpeningTheStartingUsersAccountSaveCreatesIt) {
  uint32_t result = 0;
  // The save does not exist yet: command 51 in space 1 has to make it and then return a usable
  // handle in the same call.
  const uint32_t fs = open_save(Attr(0, kUid0, kUid1, 1), 51, 1, &result);
  ASSERT_EQ(result, 0u);
  EXPECT_NE(fs, 0u);
  EXPECT_EQ(log.count(std::string("OpenSaveDataFileSystem ") + kStartingUserKey +
                      ": creating the account save data of the starting user"),
            1u);
  // With no sizes given in the request, the new save gets 1048576 bytes and a journal of 65536,
  // owned by the running program.
  const auto meta = zolt::services::fs::read_meta(kStartingUserKey);
  EXPECT_EQ(meta.size, 1048576);
  EXPECT_EQ(meta.journal, 65536);
  EXPECT_EQ(meta.owner, kProgramId);

  open_save(Attr(0, 5, 6, 1), 51, 1, &result);
  EXPECT_EQ(result, 0x7D402u) << "another user's account save is not made";
  open_save(Attr(0, 0, 0, 3), 51, 1, &result);
  EXPECT_EQ(result, 0x7D402u) << "no device save without a device size";
  // The refused open must leave nothing behind, or the next open would find a device save that was
  // never made.
  EXPECT_FALSE(stdfs::exists(save_root + "/device.meta"));
  // This account save exists by now, so the refusal comes from space 2 and not from a missing
  // save.
  open_save(Attr(0, kUid0, kUid1, 1), 51, 2, &result);
  EXPECT_EQ(result, 0xFA202u) << "SD card space";

  // Starts as true so that the false below proves the call wrote to it: the open above had already
  // created the save.
  bool created = true;
  EXPECT_EQ(zolt::services::fsapi::ensure_account_save(kUid0, kUid1, &created), 0u);
  EXPECT_FALSE(created);
  int64_t size = 0, journal = 0;
  EXPECT_EQ(zolt::services::fsapi::account_save_size(kUid0, kUid1, &size, &journal), 0u);
  EXPECT_EQ(size, 1048576);
  EXPECT_EQ(journal, 65536);
  // An unknown user is reported as not found, and this lookup passes null for the journal.
  EXPECT_EQ(zolt::services::fsapi::account_save_size(5, 6, &size, nullptr), 0x7D402u);
}

// Sets a device save size and journal in the configuration, which is what allows an open to create
// the device save. SaveDataIpc sets neither, and there the same open returns 0x7D402.
class DeviceSaveIpc : public FspTest {
  void configure() override {
    zolt::config_set("title", "device_save_size", "8192");
    zolt::config_set("title", "device_save_journal", "1024");
  }
};

TEST_F(DeviceSaveIpc, DeviceSaveOfTheRunningProgramIsMadeOnOpen) {
  uint32_t result = 0;
  // The size is configured here, so the foreign program id is the only reason left for the
  // refusal.
  open_save(Attr(0x0100000000000999ull, 0, 0, 3), 51, 1, &result);
  EXPECT_EQ(result, 0x7D402u) << "only the running program's";
  // Program id 0 stands for the running program, so this open creates "device" with the configured
  // 8192 and 1024.
  ASSERT_NE(open_save(Attr(0, 0, 0, 3), 51, 1, &result), 0u);
  EXPECT_EQ(zolt::services::fs::read_meta("device").size, 8192);
  EXPECT_EQ(zolt::services::fs::read_meta("device").journal, 1024);
}

TEST_F(SaveDataIpc, WritableOpensShareOneVolumeReadOnlyOpensSeeTheCommit) {
  // Type 5 with index 1 gives the key "cache/1", the folder checked after the commit.
  const Attr attr(0, 0, 0, 5, 1);
  ASSERT_EQ(create_save(attr, 1 << 20), 0u);
  const uint32_t first = open_save(attr);
  // Commands 51 and 52 both give a writable view here, and the two handles work on the same
  // pending changes.
  const uint32_t second = open_save(attr, 52);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  write_file(first, "/a.txt", "hello");
  EXPECT_EQ(send(second, with_path(7, "/a.txt")).result, 0u) << "visible through the second before commit";

  // Opened while /a.txt is written but not committed, so the file must be missing from this view.
  const uint32_t reader = open_save(attr, 53);
  ASSERT_NE(reader, 0u);
  EXPECT_EQ(send(reader, with_path(7, "/a.txt")).result, 0x202u) << "a read-only open sees only the committed save";
  EXPECT_EQ(send(reader, with_path(0, "/b.txt").u64(0).u64(0)).result, 0x313802u);

  // Committing through the second handle publishes what was written through the first, since the
  // pending changes belong to the shared volume and not to a handle.
  EXPECT_EQ(send(second, IpcRequest::cmif(10)).result, 0u);
  EXPECT_EQ(read_text(save_root + "/cache/1/a.txt"), "hello");
  // A new read-only open is used for this check; the test makes no claim about what the earlier
  // reader sees after the commit.
  const uint32_t later = open_save(attr, 53);
  EXPECT_EQ(send(later, with_path(7, "/a.txt")).result, 0u);
}

TEST_F(SaveDataIpc, InfoReaderListsOnlyTheLayoutsMetaFiles) {
  // The four listed saves have sizes 100, 200, 300 and 400, so a size alone tells which record was
  // returned. They are made in an order that differs from the listing order.
  ASSERT_EQ(create_save(Attr(0, 0, 0, 3), 100), 0u);
  ASSERT_EQ(create_save(Attr(0, 0, 0, 5, 2), 200), 0u);
  ASSERT_EQ(create_save(Attr(0x0100000000000999ull, 0, 0, 2), 300), 0u);
  // Decoys: the game's own files and a work folder may hold ".meta" files.
  write_text(save_root + "/device/profile.meta", "size=1\n");
  write_text(save_root + "/device.work.4242/x.meta", "size=1\n");
  write_text(save_root + "/cache/2/sub/3.meta", "size=1\n");
  write_text(save_root + "/notes.meta", "size=1\n");
  // A meta file is listed whether or not its folder exists.
  write_text(save_root + "/temporary/0.meta", "size=400\n");

  const uint32_t reader = open(proxy, IpcRequest::cmif(60));
  ASSERT_NE(reader, 0u);
  const uint64_t buf = guest_zeros(200);
  // Each record takes 96 bytes, so 200 bytes hold two and leave 8 unused.
  IpcReply r = send(reader, IpcRequest::cmif(0).b(buf, 200));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.u64(0), 2u) << "a 200-byte buffer holds two records";
  auto record_size = [&](int i) {
    uint64_t v = 0;
    // Record i starts at i * 96, with its id at offset 0 and its size at offset 48; the size of
    // record 1 is therefore at byte 144.
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(buf) + i * 96 + 48, 8);
    return v;
  };
  auto record_id = [&](int i) {
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(buf) + i * 96, 8);
    return v;
  };
  // Byte order: "app0100000000000999/bcat", "cache/2", "device", "temporary/0".
  EXPECT_EQ(record_id(0), id_of("app0100000000000999/bcat"));
  EXPECT_EQ(record_size(0), 300u);
  EXPECT_EQ(record_size(1), 200u);

  // A buffer too small for one record must not move the reader's position, otherwise "device"
  // would be skipped in the next call.
  r = send(reader, IpcRequest::cmif(0).b(guest_zeros(50), 50));
  EXPECT_EQ(r.u64(0), 0u) << "a 50-byte buffer takes no record";
  r = send(reader, IpcRequest::cmif(0).b(buf, 200));
  EXPECT_EQ(r.u64(0), 2u);
  EXPECT_EQ(record_id(0), id_of("device"));
  // The second record is "temporary/0", known only from the meta file written by hand above.
  EXPECT_EQ(record_size(1), 400u);
  r = send(reader, IpcRequest::cmif(0).b(buf, 200));
  EXPECT_EQ(r.u64(0), 0u) << "the end of the list";

  // Listed ids are known to the id commands.
  EXPECT_EQ(by_id(32, id_of("temporary/0"), 500), 0u);
  // No create command ever made this save, so its id can only have become known through the
  // listing. The extend then raised its size from 400 to 500.
  EXPECT_EQ(zolt::services::fs::read_meta("temporary/0").size, 500);
}

TEST_F(SaveDataIpc, ExtendNeverShrinksAndExtraDataReadsTheMeta) {
  const Attr attr(0, 0, 0, 5, 4);
  ASSERT_EQ(create_save(attr, 1000, 100, 0x42), 0u);
  const uint64_t id = id_of("cache/4");
  // Both values are below the current 1000 and 100. The command still reports success, and each
  // field keeps its larger value.
  EXPECT_EQ(by_id(32, id, 500, 50), 0u);
  EXPECT_EQ(zolt::services::fs::read_meta("cache/4").size, 1000);
  EXPECT_EQ(zolt::services::fs::read_meta("cache/4").journal, 100);
  EXPECT_EQ(by_id(32, id, 5000, 600), 0u);
  EXPECT_EQ(zolt::services::fs::read_meta("cache/4").size, 5000);
  EXPECT_EQ(zolt::services::fs::read_meta("cache/4").journal, 600);
  EXPECT_EQ(by_id(32, 0x1234), 0x7D402u) << "an id never handed out";

  const uint64_t out = guest_zeros(512);
  // Command 58 takes the id alone. The 512-byte block starts with the 64 raw attribute bytes,
  // followed by the owner at offset 64 and the size at offset 88.
  ASSERT_EQ(send(proxy, IpcRequest::cmif(58).u64(id).b(out, 512)).result, 0u);
  const auto* extra = reinterpret_cast<const uint8_t*>(out);
  EXPECT_EQ(std::memcmp(extra, attr.raw, 64), 0);
  uint64_t v = 0;
  std::memcpy(&v, extra + 64, 8);
  EXPECT_EQ(v, 0x42u);
  std::memcpy(&v, extra + 88, 8);
  // The size is the extended 5000, not the 1000 given at creation, so the block follows the
  // current meta.
  EXPECT_EQ(v, 5000u);
  // Command 57 has another value ahead of the id, and an id that was never handed out is refused
  // here as well.
  EXPECT_EQ(send(proxy, IpcRequest::cmif(57).u64(1).u64(0x1234).b(out, 512)).result, 0x7D402u);

  IpcReply r = send(proxy, IpcRequest::cmif(601).u64(1000).u64(24));
  EXPECT_EQ(r.u64(0), 1024u);
}

TEST_F(SaveDataIpc, DeleteRemovesFolderAndMetaButTheIdStaysKnown) {
  const Attr attr(0, 0, 0, 5, 9);
  ASSERT_EQ(create_save(attr, 1000), 0u);
  // This handle is still open when the delete runs below.
  const uint32_t fs = open_save(attr);
  ASSERT_NE(fs, 0u);
  write_file(fs, "/f", "data");
  // The commit puts the file into the save folder itself, so the delete has a folder with content
  // to remove.
  ASSERT_EQ(send(fs, IpcRequest::cmif(10)).result, 0u);
  // A marker left by a commit that could not be applied goes with the save.
  std::ofstream(save_root + "/cache/9.commit") << "W " << save_root << "/cache/9.work.1\nR " << save_root << "/cache/9\nD f\n";

  EXPECT_EQ(by_id(25, id_of("cache/9")), 0u);
  EXPECT_FALSE(stdfs::exists(save_root + "/cache/9.commit"));
  EXPECT_FALSE(stdfs::exists(save_root + "/cache/9"));
  EXPECT_FALSE(stdfs::exists(save_root + "/cache/9.meta"));
  const uint64_t out = guest_zeros(512);
  // Filled with 0xEE first, so the zero found at offset 88 must have been written by the command.
  std::memset(reinterpret_cast<void*>(out), 0xEE, 512);
  ASSERT_EQ(send(proxy, IpcRequest::cmif(58).u64(id_of("cache/9")).b(out, 512)).result, 0u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(out)[88], 0) << "an empty meta reads as zeros";
  uint32_t result = 0;
  // A cache save is not created on open, so the deleted save stays missing.
  open_save(attr, 51, 1, &result);
  EXPECT_EQ(result, 0x7D402u);

  ASSERT_EQ(create_save(Attr(0, 0, 0, 2), 10), 0u);
  // Command 28 finds the save by attribute instead of id: 8 leading bytes, then the 64 attribute
  // bytes, 72 in all.
  uint8_t raw[72] = {};
  std::memcpy(raw + 8, Attr(0, 0, 0, 2).raw, 64);
  EXPECT_EQ(send(proxy, IpcRequest::cmif(28).bytes(raw, sizeof raw)).result, 0u);
  EXPECT_FALSE(stdfs::exists(save_root + "/bcat.meta"));
  // Same request again: with the save gone the answer is not found, while 40 bytes fail earlier as
  // too short.
  EXPECT_EQ(send(proxy, IpcRequest::cmif(28).bytes(raw, sizeof raw)).result, 0x7D402u);
  EXPECT_EQ(send(proxy, IpcRequest::cmif(28).bytes(raw, 40)).result, 0x2EE202u);
}

}  // namespace
