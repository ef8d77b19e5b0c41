// The file-system, file and directory objects over an opened save, as the
// game drives them: paths, file reads and writes, listings, time stamps,
// space, commits, the open-file gauges and the crash report's file notes.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/diag_threads.h"
#include "core/gauge.h"
#include "fsp_test_util.h"
#include "guest/watched_buffer.h"
#include "services/fs/objects.h"
#include "services/fs/volume.h"

namespace {

using namespace fsp_test;
namespace fs = zolt::services::fs;

// Scans a snapshot of the gauges for an exact name and gives -1 when there is none, so a test that
// expects 0 also proves that the gauge exists.
int64_t gauge(const std::string& name) {
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == name) return v;
  return -1;
}

// Each test starts with one empty save already created and opened through the proxy; its session
// is kept in save.
class FspObjects : public FspTest {
 protected:
  void SetUp() override {
    // The base fixture must run first: it registers the proxy that create_save and open_save send
    // to.
    FspTest::SetUp();
    ASSERT_EQ(create_save(attr, 1048576), 0u);
    save = open_save(attr);
    ASSERT_NE(save, 0u);
  }
  // The mode is a set of bits, as the tests below show: 1 reads, 2 writes and 4 lets a write grow
  // the file, so 7 allows all three. Gives 0 on failure, with the reason in result.
  uint32_t open_file(const std::string& path, uint32_t mode, uint32_t* result = nullptr) {
    return open(save, with_path(8, path).u32(mode), result);
  }
  // The size in the request and the size of the buffer are separate values. The default ~0 makes
  // them equal; passing 10 with the five bytes of "short" declares more than the buffer holds.
  uint32_t write(uint32_t file, int64_t offset, const std::string& data, uint32_t option = 0, uint64_t size = ~0ull) {
    const uint64_t src = guest_bytes(data.data(), data.size());
    if (size == ~0ull) size = data.size();
    return send(file, IpcRequest::cmif(1).u32(option).u32(0).u64(static_cast<uint64_t>(offset)).u64(size)
                          .a(src, data.size()))
        .result;
  }
  // The bytes read and the result.
  std::string read(uint32_t file, int64_t offset, uint64_t size, uint64_t buffer_size, uint32_t* result = nullptr) {
    const uint64_t dst = guest_zeros(buffer_size);
    const IpcReply r = send(file, IpcRequest::cmif(0).u32(0).u32(0).u64(static_cast<uint64_t>(offset)).u64(size)
                                      .b(dst, buffer_size));
    if (result) *result = r.result;
    // A failed read and a read at the end of the file both give an empty string; only result tells
    // them apart.
    if (r.result != 0) return {};
    // The reply's first u64 is the number of bytes read, so a short read gives a shorter string
    // instead of trailing zeros.
    return std::string(reinterpret_cast<const char*>(dst), r.u64(0));
  }

  // Type 5 with index 3 is the save kept under cache/3 of the save root, the folder that the
  // commit and crash report tests look for.
  const Attr attr{0, 0, 0, 5, 3};
  uint32_t save = 0;
};

TEST_F(FspObjects, FilesReadAndWriteAtOddOffsetsAndSizes) {
  ASSERT_EQ(send(save, with_path(0, "/data.bin").u64(0).u64(0)).result, 0u);
  std::string content(1000, 0);
  // Because 7 is odd, the bytes repeat only after 256 positions, so a read from a nearby wrong
  // offset gives different content. Offset 37 holds 37 * 7 + 3 = 262, stored as 6.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  const uint32_t file = open_file("/data.bin", 7);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(gauge("fs.open_files"), 1);
  ASSERT_EQ(write(file, 0, content, 1), 0u) << "write with flush";
  EXPECT_EQ(send(file, IpcRequest::cmif(4)).u64(0), 1000u);

  EXPECT_EQ(read(file, 37, 333, 333), content.substr(37, 333));
  EXPECT_EQ(read(file, 999, 10, 10), content.substr(999, 1)) << "a short read at the end";
  EXPECT_EQ(read(file, 1000, 10, 10), "");
  EXPECT_EQ(read(file, 0, 100, 50), content.substr(0, 50)) << "no more than the buffer";
  // Earlier reads have already raised this gauge, so only the difference can be checked.
  const int64_t before = gauge("fs.bytes_read");
  read(file, 1, 11, 11);
  EXPECT_EQ(gauge("fs.bytes_read"), before + 11);

  EXPECT_EQ(write(file, 0, "short", 0, 10), 0x2EE202u) << "buffer smaller than the size";
  EXPECT_EQ(read(file, 0, 5, 5), content.substr(0, 5)) << "nothing was written";
  uint32_t result = 0;
  // The offset travels as a u64, so -1 arrives with all bits set. It must be refused, not answered
  // like a read at the end of the file.
  read(file, -1, 1, 1, &result);
  EXPECT_EQ(result, 0x177A02u);
  EXPECT_EQ(send(file, IpcRequest::cmif(0).u32(0).u32(0).u64(0).u64(4)).result, 0x2EE202u) << "no buffer";

  // Command 3 sets the size and command 4 reports it. The cut to 10 bytes is also what the append
  // check at the end of this test relies on.
  EXPECT_EQ(send(file, IpcRequest::cmif(3).u64(10)).result, 0u);
  EXPECT_EQ(send(file, IpcRequest::cmif(4)).u64(0), 10u);
  client.close(file);
  EXPECT_EQ(gauge("fs.open_files"), 0) << "closing the file lowers the gauge";

  const uint32_t reader = open_file("/data.bin", 1);
  EXPECT_EQ(write(reader, 0, "x"), 0x307602u) << "opened for reading only";
  const uint32_t no_append = open_file("/data.bin", 2);
  // The file has 10 bytes. Six bytes at offset 8 would end at 14, which needs the append bit that
  // mode 2 lacks.
  EXPECT_EQ(write(no_append, 8, "abcdef"), 0x307202u) << "past the end without append";
}

TEST_F(FspObjects, PathsAreCheckedWithTheConsolesResults) {
  // This folder is also the parent of the file created as //a///f/ further down.
  ASSERT_EQ(send(save, with_path(2, "/a")).result, 0u);
  struct Case {
    const char* name;
    std::string path;
    uint32_t result;
  };
  const Case cases[] = {
      {"dot dot", "/a/../b", 0x2EE202},
      {"relative", "a/b", 0x2EE202},
      {"empty", "", 0x2EE202},
      {"colon", "/a:b", 0x2EE202},
      {"not found", "/missing", 0x202},
      {"folder missing", "/nofolder/f", 0x202},
  };
  // Malformed paths and well-formed paths that lead nowhere must stay apart: the first answer
  // 0x2EE202, the second 0x202.
  for (const Case& c : cases) EXPECT_EQ(send(save, with_path(7, c.path)).result, c.result) << c.name;

  // The slash and 768 letters fill 769 bytes, and the terminating zero is left out on purpose.
  const std::string long_path = "/" + std::string(768, 'x');
  const uint64_t at = guest_bytes(long_path.data(), long_path.size());
  EXPECT_EQ(send(save, IpcRequest::cmif(7).x(at, 769)).result, 0x2EE602u) << "no terminator within 769 bytes";
  EXPECT_EQ(send(save, IpcRequest::cmif(7)).result, 0x2EE202u) << "no path buffer";

  ASSERT_EQ(send(save, with_path(0, "//a///f/").u64(0).u64(0)).result, 0u);
  const IpcReply r = send(save, with_path(7, "/a/f"));
  EXPECT_EQ(r.result, 0u) << "//a///f/ is /a/f";
  EXPECT_EQ(r.u32(0), 1u);
  // The plain spelling meets the file made as //a///f/, so a second create is refused; both
  // spellings name one entry.
  EXPECT_EQ(send(save, with_path(0, "/a/f").u64(0).u64(0)).result, 0x402u);
}

TEST_F(FspObjects, RenameDeleteAndCommitReachTheSaveFolder) {
  const std::string committed = save_root + "/cache/3";
  ASSERT_EQ(send(save, with_path(2, "/d")).result, 0u);
  ASSERT_EQ(send(save, with_path(0, "/d/f").u64(0).u64(5)).result, 0u);
  ASSERT_EQ(send(save, with_path(0, "/gone").u64(0).u64(0)).result, 0u);
  const std::string to = "/d/g";
  const uint64_t second = guest_bytes(to.c_str(), to.size() + 1);
  // The new path goes in a second pointer buffer with index 1. Its size counts the terminator: 5
  // bytes for "/d/g".
  EXPECT_EQ(send(save, with_path(5, "/d/f").x(second, static_cast<uint32_t>(to.size() + 1), 1)).result, 0u);
  EXPECT_EQ(send(save, with_path(5, "/d/g")).result, 0x2EE202u) << "second path missing";
  EXPECT_EQ(send(save, with_path(1, "/gone")).result, 0u);
  EXPECT_EQ(send(save, with_path(3, "/d")).result, 0x1002u) << "not empty";
  EXPECT_FALSE(std::filesystem::exists(committed + "/d")) << "nothing before the commit";

  ASSERT_EQ(send(save, IpcRequest::cmif(10)).result, 0u);
  EXPECT_EQ(std::filesystem::file_size(committed + "/d/g"), 5u);
  EXPECT_FALSE(std::filesystem::exists(committed + "/d/f"));
  EXPECT_FALSE(std::filesystem::exists(committed + "/gone"));

  const std::string moved = "/e";
  const uint64_t dir_to = guest_bytes(moved.c_str(), moved.size() + 1);
  EXPECT_EQ(send(save, with_path(6, "/d").x(dir_to, 3, 1)).result, 0u);
  // Command 13 removes what is inside a folder but keeps the folder. /e still holds g here, so
  // without this step the delete that follows would answer 0x1002.
  EXPECT_EQ(send(save, with_path(13, "/e")).result, 0u) << "clean";
  EXPECT_EQ(send(save, with_path(3, "/e")).result, 0u) << "empty now";
  ASSERT_EQ(send(save, with_path(2, "/h")).result, 0u);
  ASSERT_EQ(send(save, with_path(2, "/h/i")).result, 0u);
  // Command 4 deletes a folder together with its contents, where command 3 refused /d while it
  // held a file.
  EXPECT_EQ(send(save, with_path(4, "/h")).result, 0u);
  ASSERT_EQ(send(save, IpcRequest::cmif(10)).result, 0u);
  // /d became /e, which was then deleted, and /h came and went between two commits, so neither may
  // remain after the second one.
  EXPECT_FALSE(std::filesystem::exists(committed + "/d"));
  EXPECT_FALSE(std::filesystem::exists(committed + "/h"));
}

TEST_F(FspObjects, DirectoriesListByModeAndReadInWholeEntries) {
  for (const char* d : {"/k1", "/k2"}) ASSERT_EQ(send(save, with_path(2, d)).result, 0u);
  ASSERT_EQ(send(save, with_path(0, "/b.bin").u64(0).u64(7)).result, 0u);
  ASSERT_EQ(send(save, with_path(0, "/a.bin").u64(0).u64(0)).result, 0u);

  struct Mode {
    uint32_t mode;
    uint64_t count;
  };
  // Mode bit 1 selects folders and bit 2 selects files. With two of each, mode 3 counts 4, and
  // mode 0 still opens but lists nothing.
  for (const Mode& m : {Mode{0, 0}, Mode{1, 2}, Mode{2, 2}, Mode{3, 4}}) {
    const uint32_t dir = open(save, with_path(9, "/").u32(m.mode));
    ASSERT_NE(dir, 0u) << m.mode;
    EXPECT_EQ(send(dir, IpcRequest::cmif(1)).u64(0), m.count) << m.mode;
  }

  // The directories opened in the loop above were not closed, so the gauge is compared with its
  // present value and not with 0.
  const int64_t dirs_before = gauge("fs.open_dirs");
  const uint32_t dir = open(save, with_path(9, "/").u32(3));
  EXPECT_EQ(gauge("fs.open_dirs"), dirs_before + 1);
  // An entry takes 784 bytes, so 1000 bytes hold one, and the 216 left over must not receive part
  // of the next.
  const uint64_t one = guest_zeros(1000);
  IpcReply r = send(dir, IpcRequest::cmif(0).b(one, 1000));
  ASSERT_EQ(r.u64(0), 1u) << "a 1000-byte buffer holds one entry";
  const auto* e = reinterpret_cast<const uint8_t*>(one);
  // Entries come in name order, a.bin, b.bin, k1, k2, although the folders and b.bin were created
  // first.
  EXPECT_STREQ(reinterpret_cast<const char*>(e), "a.bin");
  EXPECT_EQ(e[772], 1) << "file";
  // 2352 is 3 * 784, exactly the room for the entries that the first read left.
  const uint64_t three = guest_zeros(2352);
  r = send(dir, IpcRequest::cmif(0).b(three, 2352));
  ASSERT_EQ(r.u64(0), 3u);
  const auto* t = reinterpret_cast<const uint8_t*>(three);
  EXPECT_STREQ(reinterpret_cast<const char*>(t), "b.bin");
  int64_t size = 0;
  // Within an entry the name starts at 0, the type is at 772 and the size at 776.
  std::memcpy(&size, t + 776, 8);
  EXPECT_EQ(size, 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(t + 784), "k1");
  EXPECT_EQ(t[784 + 772], 0) << "folder";
  EXPECT_EQ(send(dir, IpcRequest::cmif(0).b(three, 2352)).u64(0), 0u) << "the list is read once";
  EXPECT_EQ(send(dir, IpcRequest::cmif(1)).u64(0), 4u) << "the count ignores the cursor";
  EXPECT_EQ(send(save, with_path(9, "/none").u32(3)).result, 0x202u);
  client.close(dir);
  EXPECT_EQ(gauge("fs.open_dirs"), dirs_before);
}

// A texture's pages under the write watch see what a listing or a file read
// puts there.
TEST_F(FspObjects, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  ASSERT_EQ(send(save, with_path(0, "/a.bin").u64(0).u64(0)).result, 0u);
  const uint32_t dir = open(save, with_path(9, "/").u32(3));
  ASSERT_NE(dir, 0u);
  zolt::test::WatchedBuffer listing(0x1000);
  ASSERT_EQ(send(dir, IpcRequest::cmif(0).b(listing.address(), listing.size())).u64(0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(listing.data()), "a.bin");
  listing.expect_seen("IDirectory Read");

  const uint32_t file = open_file("/a.bin", 7);
  ASSERT_NE(file, 0u);
  ASSERT_EQ(write(file, 0, "texels"), 0u);
  zolt::test::WatchedBuffer texels(0x1000, 0x400000);
  const IpcReply r = send(file, IpcRequest::cmif(0).u32(0).u32(0).u64(0).u64(6).b(texels.address(), texels.size()));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(texels.data()), 6), "texels");
  texels.expect_seen("IFile Read");
}

TEST_F(FspObjects, LongEntryNamesAreCutAt768Bytes) {
  std::vector<fs::DirItem> items(2);
  // The items go straight to make_dir because a path must end within 769 bytes, so an 800-byte
  // name could not be created through the save. One name exceeds the field and the other fills it
  // exactly.
  items[0].name = std::string(800, 'L');
  items[1].name = std::string(768, 'E');
  auto dir = fs::make_dir(items);
  const uint64_t buf = guest_zeros(784 * 2);
  // The 0xAA filler tells a byte that the reply cleared from one it never touched.
  std::memset(reinterpret_cast<void*>(buf), 0xAA, 784 * 2);
  zolt::ipc::Request rq;
  rq.cmd = 0;
  rq.b.push_back({buf, 784 * 2});
  zolt::ipc::Response rs;
  ASSERT_EQ(dir->handle(rq, rs), 0u);
  const auto* e = reinterpret_cast<const uint8_t*>(buf);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e), 768), std::string(768, 'L'));
  EXPECT_EQ(e[768], 0);
  // The second entry starts at 784, so its last letter is at 784 + 767 and the terminator comes
  // right behind it.
  EXPECT_EQ(e[784 + 767], 'E');
  EXPECT_EQ(e[784 + 768], 0);
  EXPECT_EQ(e[784 + 783], 0) << "all other bytes are cleared";
}

TEST_F(FspObjects, SpaceAndTimeStamps) {
  ASSERT_EQ(send(save, with_path(0, "/f").u64(0).u64(1000)).result, 0u);
  // 1048576 - 1000 = 1047576: free space counts the exact file size, not whole blocks.
  EXPECT_EQ(send(save, with_path(11, "/")).u64(0), 1047576u);
  EXPECT_EQ(send(save, with_path(12, "/")).u64(0), 1048576u);
  EXPECT_EQ(send(save, IpcRequest::cmif(11)).result, 0x2EE202u) << "the path is still checked";

  const IpcReply r = send(save, with_path(14, "/f"));
  ASSERT_EQ(r.result, 0u);
  const int64_t now = std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(r.u64(8)), static_cast<double>(now), 60.0) << "modified";
  EXPECT_EQ(r.u64(24), 1u) << "filled";
  EXPECT_EQ(send(save, with_path(14, "/nope")).result, 0x202u);
  EXPECT_EQ(send(save, with_path(16, "/")).result, 0u);
}

TEST_F(FspObjects, OpensAreNotedForCrashReportsEvenWhenTheyFail) {
  uint32_t result = 0;
  open_file("/absent.bin", 1, &result);
  EXPECT_EQ(result, 0x202u);
  bool noted = false;
  // The note holds the save's folder below the save root, followed by the path inside the save.
  for (const std::string& line : zolt::diag_recent_files())
    noted |= line.find("save:cache/3/absent.bin") != std::string::npos;
  EXPECT_TRUE(noted);
}

}  // namespace
