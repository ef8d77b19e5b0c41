// The proxy's own commands: fixed answers, the RomFS as a storage and as a
// file system, add-on storages, event notifiers and the multi-commit manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fsp_test_util.h"
#include "services/fs/fsp.h"
#include "services/fs/objects.h"
#include "services/fs/romfs.h"
#include "services/fs/volume.h"

namespace {

using namespace fsp_test;
namespace fs = zolt::services::fs;

// Repeatable file content that differs by seed: seed 1 starts with 7, 38 and seed 2 with 14, 45.
// As 31 is odd, the bytes repeat only after 256 positions, so shifted data is noticed.
std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return s;
}

class FspProxy : public FspTest {
 protected:
  // Fills the folder that SetUp named in the settings. Call it before the first command that opens
  // the RomFS, because the image is built once and then reused. It makes three files, one of them
  // empty, and two directories counting the root.
  void make_rom() {
    write_text(rom + "/Data.bin", pattern(3001, 1));
    write_text(rom + "/sub/b.txt", pattern(17, 2));
    write_text(rom + "/sub/empty", "");
  }
  // Offset and size are signed so that tests can send negative values, and the buffer's size is
  // passed apart from the size asked for so that the two can disagree.
  IpcReply read_storage(uint32_t storage, int64_t offset, int64_t size, uint64_t buf, uint64_t buf_size) {
    return send(storage, IpcRequest::cmif(0).u64(static_cast<uint64_t>(offset)).u64(static_cast<uint64_t>(size))
                             .b(buf, buf_size));
  }
};

TEST_F(FspProxy, AbsentDevicesAndToggleCommandsGiveFixedAnswers) {
  // This line is logged while SetUp registers the service, before the test body runs.
  EXPECT_EQ(log.count("fsp-srv: RomFS from '" + rom + "', save data in '" + save_root + "'"), 1u);
  struct Case {
    uint32_t cmd;
    uint32_t result;
    size_t zero_bytes;  // leading output bytes that must be 0
  };
  // Each row is the command, its result and the length of the zeroed output. Command 800, for
  // example, succeeds and answers at least 128 bytes, of which the first 128 are 0.
  const Case cases[] = {{1, 0, 0},          {8, 0x7D402, 0}, {11, 0x7D402, 0},  {18, 0xFA202, 0},
                        {19, 0xFA202, 0},   {27, 0, 1},      {33, 0x7D402, 0},  {59, 0, 0},
                        {110, 0x7D402, 0},  {201, 0x7D402, 0}, {203, 0x7D402, 0}, {631, 0, 1},
                        {800, 0, 128},      {1005, 0, 4},    {1009, 0, 128},    {1011, 0, 8},
                        {1012, 0, 4},       {1003, 0, 0}};
  for (const Case& c : cases) {
    // All commands get the same eight zero bytes of input.
    const IpcReply r = send(proxy, IpcRequest::cmif(c.cmd).u64(0));
    EXPECT_EQ(r.result, c.result) << c.cmd;
    // Stops the test on a short reply, since the loop below indexes that many bytes.
    ASSERT_GE(r.data.size(), c.zero_bytes) << c.cmd;
    for (size_t i = 0; i < c.zero_bytes; ++i) EXPECT_EQ(r.data[i], 0) << c.cmd;
  }
  const uint32_t op = open(proxy, IpcRequest::cmif(400));
  ASSERT_NE(op, 0u);
  for (uint32_t cmd : {0u, 200u}) {
    const IpcReply r = send(op, IpcRequest::cmif(cmd));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data.at(0), 0) << "no card inserted";
  }
}

TEST_F(FspProxy, DataStorageReadsTheRomfsImageAtAnyRange) {
  make_rom();
  // A second image built from the same folder, without the proxy, serves as the reference for
  // every byte the storage returns.
  fs::RomfsImage direct;
  ASSERT_TRUE(direct.build(rom, nullptr));
  std::string image(direct.size(), 0);
  ASSERT_TRUE(direct.read(0, image.data(), image.size()));

  const uint32_t storage = open(proxy, IpcRequest::cmif(200));
  ASSERT_NE(storage, 0u);
  EXPECT_EQ(send(storage, IpcRequest::cmif(4)).u64(0), image.size());
  const uint64_t buf = guest_zeros(image.size());
  struct Range {
    int64_t offset, size;
  };
  // The ranges cover the start of the image, odd offsets and sizes, the whole image, and two bytes
  // that straddle offset 0x200: 0x1FF and 0x200.
  for (const Range& rg : {Range{0, 0x50}, Range{3, 1000}, Range{0x1FF, 2}, Range{0x201, 2999},
                          Range{0, static_cast<int64_t>(image.size())}}) {
    // Refilling the buffer before each read keeps bytes left by an earlier range from passing as
    // the answer.
    std::memset(reinterpret_cast<void*>(buf), 0xCC, image.size());
    ASSERT_EQ(read_storage(storage, rg.offset, rg.size, buf, image.size()).result, 0u) << rg.offset;
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(buf), image.data() + rg.offset, rg.size), 0) << rg.offset;
  }
  const int64_t end = static_cast<int64_t>(image.size());
  EXPECT_EQ(read_storage(storage, end - 10, 10, buf, 10).result, 0u) << "up to the end";
  // The range ends at end - 10 + 11, which is end + 1. A storage refuses such a range whole,
  // unlike a file, which answers with a short read.
  EXPECT_EQ(read_storage(storage, end - 10, 11, buf, 11).result, 0x177A02u) << "one byte beyond";
  EXPECT_EQ(read_storage(storage, -1, 1, buf, 1).result, 0x177A02u);
  EXPECT_EQ(read_storage(storage, 0, -1, buf, 1).result, 0x177A02u);
  EXPECT_EQ(read_storage(storage, 0, 100, buf, 99).result, 0x2EE202u) << "buffer below the size";
  // With a size of 0 there is nothing to copy, so a null buffer is accepted.
  EXPECT_EQ(read_storage(storage, 0, 0, 0, 0).result, 0u) << "nothing asked";
  EXPECT_EQ(send(storage, IpcRequest::cmif(0).u64(0).b(buf, 16)).result, 0x2EE202u)
      << "a request without its size reads nothing and must not look like success";
  EXPECT_EQ(send(storage, IpcRequest::cmif(0).b(buf, 16)).result, 0x2EE202u);
  // The storage is read-only: commands 1 and 3, which would write and resize, are refused, while
  // the flush, command 2, has nothing to do and succeeds.
  EXPECT_EQ(send(storage, IpcRequest::cmif(1).u64(0).u64(1)).result, 0x313802u);
  EXPECT_EQ(send(storage, IpcRequest::cmif(3).u64(0)).result, 0x313802u);
  EXPECT_EQ(send(storage, IpcRequest::cmif(2)).result, 0u);

  const uint32_t again = open(proxy, IpcRequest::cmif(205));
  EXPECT_EQ(send(again, IpcRequest::cmif(4)).u64(0), image.size()) << "the same image";
  // The storages from commands 200 and 205 share one image, so the build is logged a single time.
  // The two directories are the root and sub.
  EXPECT_EQ(log.count("RomFS image from " + rom + ": 3 files, 2 directories"), 1u) << "built once";
}

TEST_F(FspProxy, ShrunkenHostFileFailsTheReadInsteadOfAnsweringZeros) {
  make_rom();
  const uint32_t storage = open(proxy, IpcRequest::cmif(200));
  ASSERT_NE(storage, 0u);
  // The cut comes after the image was built, so the image still describes 3001 bytes while the
  // host file holds 10. The read must report an error for the gap.
  ASSERT_EQ(truncate((rom + "/Data.bin").c_str(), 10), 0);
  const uint64_t buf = guest_zeros(3001);
  EXPECT_EQ(read_storage(storage, 0x200, 3001, buf, 3001).result, 0x3E802u);
}

TEST_F(FspProxy, DataFileSystemServesThePlainFolderReadOnly) {
  make_rom();
  const uint32_t rfs = open(proxy, IpcRequest::cmif(2));
  ASSERT_NE(rfs, 0u);
  IpcReply r = send(rfs, with_path(7, "/sub/b.txt"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u32(0), 1u);
  EXPECT_EQ(send(rfs, with_path(0, "/new").u64(0).u64(0)).result, 0x313802u);
  // Free and total space both answer 0x10000000000, which is 2 to the power of 40, whatever the
  // folder holds.
  EXPECT_EQ(send(rfs, with_path(11, "/")).u64(0), 0x10000000000ull);
  EXPECT_EQ(send(rfs, with_path(12, "/")).u64(0), 0x10000000000ull);
}

TEST_F(FspProxy, UnservableRomfsIsLoggedOnceThenNotFound) {
  // SetUp created the folder and the setting still names it, so only the folder itself is missing
  // when the image is to be built.
  std::filesystem::remove_all(rom);
  // The third round repeats command 200: it must fail again with the same result, yet add no
  // second line to the log.
  for (uint32_t cmd : {200u, 205u, 200u}) {
    uint32_t result = 0;
    open(proxy, IpcRequest::cmif(cmd), &result);
    EXPECT_EQ(result, 0x7D402u) << cmd;
  }
  EXPECT_EQ(log.count("RomFS folder '" + rom + "' cannot be served: "), 1u);
  const auto summary = fs::rom_summary();
  EXPECT_FALSE(summary.readable);
  EXPECT_FALSE(summary.error.empty());
}

// Puts a mod folder over the game's RomFS. The base class calls configure after base is set and
// before the service is registered, so the setting is in place in time.
class LayeredRom : public FspProxy {
  void configure() override {
    mod = base + "/mod";
    write_text(mod + "/Unrelated.bin", "x");
    zolt::config_set("fs", "romfs_mod", mod.c_str());
  }

 protected:
  std::string mod;
};

TEST_F(LayeredRom, LayersAreServedOnlyAsAStorage) {
  make_rom();
  uint32_t result = 0;
  open(proxy, IpcRequest::cmif(2), &result);
  // With a mod folder set, the plain file system of command 2 is refused; the layers exist only in
  // the built image.
  EXPECT_EQ(result, 0x7D402u);
  const uint32_t storage = open(proxy, IpcRequest::cmif(200));
  EXPECT_NE(storage, 0u);
  // The three game files and Unrelated.bin make 4. The mod file is added under its own name and
  // replaces nothing, which is why the second message appears as well.
  EXPECT_EQ(log.count("RomFS: 1 of the 4 files come from the mod folder " + mod), 1u);
  EXPECT_EQ(log.count("none of the 1 files in the mod folder replaces a game file. The mod folder must hold the same "
                      "files and folders as the game's RomFS (for example Data.bin at its top level)"),
            1u);
}

// Each add-on is a folder named by its id in 16 hex digits, with a romfs folder inside. The first
// one is complete; the second is made so that its image cannot be built.
class AddOns : public FspProxy {
  void configure() override {
    const std::string aoc = base + "/aoc";
    write_text(aoc + "/0100ab0000121001/romfs/dlc.bin", "dlc data");
    std::filesystem::create_directories(aoc + "/0100ab0000121002/romfs");
    // The link points to a path that does not exist, which makes the build of this image fail.
    symlink("/nonexistent", (aoc + "/0100ab0000121002/romfs/link").c_str());
    zolt::config_set("fs", "aoc_dir", aoc.c_str());
  }
};

TEST_F(AddOns, InstalledAddOnsAreServedAndOthersAreNotFound) {
  auto by_data_id = [&](uint64_t id, uint32_t* result) {
    // The input is one byte of storage id, seven bytes of padding and the 64-bit data id, which
    // has to start at offset 8.
    return open(proxy, IpcRequest::cmif(202).u8(0).bytes("\0\0\0\0\0\0\0", 7).u64(id), result);
  };
  uint32_t result = 0;
  const uint32_t storage = by_data_id(0x0100AB0000121001ull, &result);
  ASSERT_EQ(result, 0u);
  EXPECT_GT(send(storage, IpcRequest::cmif(4)).u64(0), 0x200u);
  EXPECT_EQ(log.count("OpenDataStorageByDataId(storage 0, 0x0100AB0000121001): served from [fs] aoc_dir"), 1u);

  by_data_id(0x0100AB0000129999ull, &result);
  EXPECT_EQ(result, 0x7D402u);
  EXPECT_EQ(log.count("OpenDataStorageByDataId(storage 0, 0x0100AB0000129999): not installed"), 1u);

  // Both opens must fail alike, while the log line about the folder appears once: the failure is
  // remembered.
  for (int i = 0; i < 2; ++i) {
    by_data_id(0x0100AB0000121002ull, &result);
    EXPECT_EQ(result, 0x7D402u);
  }
  EXPECT_EQ(log.count("add-on 0x0100AB0000121002: RomFS folder"), 1u) << "a failed build is not retried";
}

TEST_F(FspProxy, EventNotifiersHandOutNewHandles) {
  const uint32_t notifier = open(proxy, IpcRequest::cmif(500));
  ASSERT_NE(notifier, 0u);
  const IpcReply a = send(notifier, IpcRequest::cmif(0));
  const IpcReply b = send(notifier, IpcRequest::cmif(0));
  ASSERT_EQ(a.message.copy_handles.size(), 1u);
  ASSERT_EQ(b.message.copy_handles.size(), 1u);
  EXPECT_NE(a.message.copy_handles[0], 0u);
  EXPECT_NE(a.message.copy_handles[0], b.message.copy_handles[0]);
}

// A file system whose commit answers `result` and counts its calls.
std::shared_ptr<zolt::ipc::Service> fake_fs(uint32_t result, int* commits) {
  // The interface name matters: the manager accepts objects by it and refuses others, as the
  // device operator test shows. The handler keeps the commits pointer, so the counter must outlive
  // the object.
  return zolt::services::make_iface(fs::kFileSystemInterface, [=](zolt::ipc::Service& s) {
    s.add_cmd(10, "Commit", [=](zolt::ipc::Request&, zolt::ipc::Response&) {
      ++*commits;
      return result;
    });
  });
}

// Calls the manager directly, without a session. Without an object the request carries none, which
// the test of an empty Add uses.
uint32_t manager_call(zolt::ipc::Service& manager, uint32_t cmd, std::shared_ptr<zolt::ipc::Service> object = {}) {
  zolt::ipc::Request rq;
  rq.cmd = cmd;
  if (object) rq.objects.push_back(std::move(object));
  zolt::ipc::Response rs;
  return manager.handle(rq, rs);
}

TEST_F(FspProxy, MultiCommitStopsAtTheFirstFailure) {
  int commits[3] = {};
  auto manager = fs::make_multi_commit();
  manager_call(*manager, 1, fake_fs(0, &commits[0]));
  manager_call(*manager, 1, fake_fs(0x3C02, &commits[1]));
  manager_call(*manager, 1, fake_fs(0, &commits[2]));
  EXPECT_EQ(manager_call(*manager, 1), 0u) << "Add without an object";
  // The commit returns the result of the object that failed. The empty Add left no entry behind,
  // and the third object is never reached.
  EXPECT_EQ(manager_call(*manager, 2), 0x3C02u);
  EXPECT_EQ(commits[0], 1);
  EXPECT_EQ(commits[1], 1);
  EXPECT_EQ(commits[2], 0);
}

TEST_F(FspProxy, MultiCommitRefusesAnObjectThatIsNotAFileSystemBeforeCommittingAny) {
  int commits[2] = {};
  auto manager = fs::make_multi_commit();
  manager_call(*manager, 1, fake_fs(0, &commits[0]));
  // The wrong object stands between two good ones, so a manager that checked each object just
  // before committing it would already have committed the first.
  manager_call(*manager, 1, fs::make_device_operator());
  manager_call(*manager, 1, fake_fs(0, &commits[1]));
  EXPECT_EQ(manager_call(*manager, 2), 0x7D402u);
  EXPECT_EQ(commits[0], 0) << "nothing is committed when one object is wrong";
  EXPECT_EQ(commits[1], 0);
}

TEST_F(FspProxy, MultiCommitCommitsTheGamesSaveFileSystems) {
  const Attr one(0, 0, 0, 5, 1), two(0, 0, 0, 5, 2);
  ASSERT_EQ(create_save(one, 1 << 20), 0u);
  ASSERT_EQ(create_save(two, 1 << 20), 0u);
  const uint32_t fs1 = open_save(one), fs2 = open_save(two);
  ASSERT_EQ(send(fs1, with_path(2, "/d1")).result, 0u);
  ASSERT_EQ(send(fs2, with_path(2, "/d2")).result, 0u);
  const uint32_t manager = open(proxy, IpcRequest::cmif(1200));
  ASSERT_NE(manager, 0u);
  // The handle is moved, so the session now belongs to the manager and the test sends nothing more
  // to fs1.
  EXPECT_EQ(send(manager, IpcRequest::cmif(1).move_handle(fs1)).result, 0u);
  EXPECT_EQ(send(manager, IpcRequest::cmif(1).move_handle(fs2)).result, 0u);
  EXPECT_EQ(send(manager, IpcRequest::cmif(2)).result, 0u);
  // Neither save was sent a commit of its own, so the folders can only have arrived here through
  // the manager.
  EXPECT_TRUE(std::filesystem::is_directory(save_root + "/cache/1/d1"));
  EXPECT_TRUE(std::filesystem::is_directory(save_root + "/cache/2/d2"));
}

}  // namespace
