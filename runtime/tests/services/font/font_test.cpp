// The shared fonts as the game reads them: it asks for the block's handle,
// maps it and reads each font at its offset, after the slot header its
// loader checks. The block is built from a dump folder of scrambled font
// files, or from the DejaVu fallback. Every case runs in a process of its
// own, so each builds the block from its own folders.
#include "services/font/font.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../fs/fsp_test_util.h"
#include "core/abi.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "services/services.h"

namespace {

namespace font = zolt::services::font;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// A fixed, page-aligned guest address 16 MiB into the alias region, where block(true) maps the
// shared memory.
constexpr uint64_t kMapAt = zolt::mem::kAliasBase + 0x1000000;

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened reads as empty; SetUp turns that into a failure by checking the
// size.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies through memcpy because callers pass addresses that need not be aligned to 4.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A dump file as the console stores a font: the identification word, a
// word not read, and the payload with every whole word XORed with the key.
Bytes scrambled(const Bytes& plain, uint32_t word = font::kBfttfWord) {
  // The 8 extra bytes are the two leading words; the second one stays zero.
  Bytes file(8 + plain.size(), 0);
  std::memcpy(file.data(), &word, 4);
  std::memcpy(file.data() + 8, plain.data(), plain.size());
  // Stops at the last whole word, so 1 to 3 trailing bytes stay unscrambled. A 2-byte payload
  // makes a 10-byte file, and the loop never runs.
  for (size_t i = 8; i + 4 <= file.size(); i += 4) {
    const uint32_t w = le32(&file[i]) ^ font::kFontKey;
    std::memcpy(&file[i], &w, 4);
  }
  return file;
}

// Gives each case an empty working folder, the DejaVu bytes, a lazily opened pl:u session and a
// log capture. A case first lays out its font files and folders and then sends a command, because
// the first command that needs the block builds it for good.
class Fonts : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fsp_test::make_temp_dir("fonts");
    ASSERT_FALSE(root.empty());
    dejavu = read_bytes(BRV_DEJAVU_SANS);
    // Cases cut the first 40000 bytes out of this font, or up to 5005 bytes off its end, so a
    // missing or tiny file must stop them here.
    ASSERT_GT(dejavu.size(), 100000u) << BRV_DEJAVU_SANS;
    work = root + "/work";
    std::filesystem::create_directories(work);
    // The fallback is also looked for relative to the working folder. Moving to an empty one keeps
    // fonts lying where the tests were started out of the result.
    ASSERT_EQ(chdir(work.c_str()), 0);
    zolt::services::register_pl();
  }

  // Has to be called before a command that builds the block; afterwards the folder is no longer
  // consulted.
  void use_dump_folder(const std::string& dir) { zolt::config_set("pl", "font_dir", dir.c_str()); }
  void fallback_in(const std::string& dir) { write_bytes(dir + "/DejaVuSans.ttf", dejavu); }

  // Checks that the message went through and could be parsed. The service's own result is left to
  // the caller.
  IpcReply send(const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(pl(), request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  uint32_t pl() {
    // One session is opened on first use and kept for the rest of the case.
    if (!session) session = client.service("pl:u");
    return session;
  }
  // Command 2 answers a font's size and command 3 the offset of its data, which lies just past the
  // 8-byte slot header.
  uint32_t size_of(uint32_t type) { return send(IpcRequest::cmif(2).u32(type)).u32(0); }
  uint32_t offset_of(uint32_t type) { return send(IpcRequest::cmif(3).u32(type)).u32(0); }

  // The block through its handle: mapped as the game maps it, or (since a
  // map copies all 17 MiB) where the kernel object keeps it.
  const uint8_t* block(bool map = false) {
    const IpcReply r = send(IpcRequest::cmif(4));
    EXPECT_EQ(r.message.copy_handles.size(), 1u);
    const uint32_t handle = r.message.copy_handles.empty() ? 0 : r.message.copy_handles[0];
    // Reads the memory where the kernel object holds it, without a guest mapping. The object stays
    // alive through the service's own reference after the local pointer is gone.
    if (!map) {
      const auto memory =
          zolt::kernel::handle_get_as<zolt::kernel::KSharedMemory>(handle, zolt::kernel::kKindSharedMemory);
      EXPECT_TRUE(memory);
      return memory ? reinterpret_cast<const uint8_t*>(memory->address.load()) : nullptr;
    }
    // Supervisor call 0x13 takes the handle, address, size and permission in x0 to x3 and returns
    // its result in x0, over the handle.
    Ctx& ctx = client.ctx();
    ctx.x[0] = handle;
    ctx.x[1] = kMapAt;
    ctx.x[2] = font::kBlockBytes;
    ctx.x[3] = 1;  // read
    guest_svc(&ctx, 0x13);
    EXPECT_EQ(ctx.x[0], 0u) << "MapSharedMemory";
    return reinterpret_cast<const uint8_t*>(kMapAt);
  }

  // The header before the font data at `offset`: marker, size ^ key big-endian.
  void expect_header(const uint8_t* block, uint32_t offset, uint32_t size, const std::string& what) {
    // Checked first because the marker is read 8 bytes before the offset; a smaller offset would
    // read in front of the block.
    ASSERT_GE(offset, 8u) << what;
    // Widened to 64 bits so that a bad offset and size cannot wrap around and pass.
    ASSERT_LE(uint64_t{offset} + size, font::kBlockBytes) << what;
    EXPECT_EQ(le32(block + offset - 8), font::kSlotMarker) << what;
    const uint8_t* s = block + offset - 4;
    // The size word is stored big-endian, unlike the marker, so it is put together byte by byte
    // before the key is taken off.
    const uint32_t big_endian = uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
    EXPECT_EQ(big_endian ^ font::kFontKey, size) << what;
  }

  // Every slot follows the one before it, and holds `fonts[type]`.
  void expect_slots(const std::vector<Bytes>& fonts, bool map = false) {
    const uint8_t* block = this->block(map);
    ASSERT_NE(block, nullptr);
    // The end of the previous slot. Each slot is an 8-byte header and its data, so data begins at
    // pos + 8, and an empty font still moves pos on by 8.
    uint64_t pos = 0;
    for (uint32_t type = 0; type < font::kFontTypes; ++type) {
      const std::string what = "font " + std::to_string(type);
      const uint32_t size = size_of(type);
      const uint32_t offset = offset_of(type);
      EXPECT_EQ(size, fonts[type].size()) << what;
      EXPECT_EQ(offset, pos + 8) << what;
      expect_header(block, offset, size, what);
      // Limited to the shorter length, so a wrong size is reported by the check above and does not
      // make the comparison run past the expected bytes.
      const size_t compared = std::min<size_t>(size, fonts[type].size());
      // An empty vector may have a null data(), which memcmp must not be given even for a length
      // of 0.
      if (compared != 0) {
        EXPECT_EQ(std::memcmp(block + offset, fonts[type].data(), compared), 0) << what;
      }
      pos = uint64_t{offset} + size;
    }
  }

  std::string root, work;
  Bytes dejavu;
  IpcClient client;
  uint32_t session = 0;
  // Being a member, it captures from before SetUp, so the lines logged while the block is built
  // are all counted.
  zolt::test::LogCapture log;
};

// With s bytes per font, slot 1's data begins at 8 + s + 8 = s + 16 and slot 2's at 2s + 24. All
// six slots hold the same font.
TEST_F(Fonts, FallbackInTheWorkingFoldersAssetsFillsEverySlot) {
  fallback_in(work + "/assets/fonts");
  expect_slots(std::vector<Bytes>(6, dejavu), true);
  const uint32_t s = static_cast<uint32_t>(dejavu.size());
  EXPECT_EQ(offset_of(1), s + 16);
  EXPECT_EQ(offset_of(2), 2 * s + 24);
  EXPECT_EQ(log.count("fallback shared font: " + work + "/assets/fonts/DejaVuSans.ttf (" +
                      std::to_string(dejavu.size()) + " bytes)"),
            1u);
  char line[96];
  std::snprintf(line, sizeof line, "shared font 1: fallback, %u bytes at shared memory offset 0x%x", s, s + 16);
  EXPECT_EQ(log.count(line), 1u);
}

TEST_F(Fonts, FullDumpGivesThePlainFontsCutToWholeWords) {
  const std::string dump = root + "/dump";
  std::vector<Bytes> plain;
  for (uint32_t type = 0; type < font::kFontTypes; ++type) {
    // Each its own length, some of them not whole words.
    Bytes p(dejavu.begin(), dejavu.end() - 1000 * type - type);
    write_bytes(dump + "/" + font::kDumpNames[type], scrambled(p));
    // The loader keeps whole words only: a 1003-byte payload would give 1000 bytes. The expected
    // font is cut the same way.
    p.resize(p.size() / 4 * 4);
    plain.push_back(p);
  }
  use_dump_folder(dump);
  expect_slots(plain, true);
  EXPECT_EQ(log.count("fallback shared font"), 0u) << "none anywhere";
  // One line for each of the six slots, so no slot was filled from another source unnoticed.
  EXPECT_EQ(log.count(": dump, "), 6u);
}

// One good dump file among several that cannot be used: a payload shorter than a word, a file
// without the identification word, an empty file and two missing ones. Each of those slots falls
// back to DejaVu by itself, and slot 0 keeps its dump.
TEST_F(Fonts, DumpFilesTheFallbackReplaces) {
  const std::string dump = root + "/dump";
  fallback_in(dump);
  const Bytes standard(dejavu.begin(), dejavu.begin() + 40000);
  write_bytes(dump + "/FontStandard.bfttf", scrambled(standard));
  write_bytes(dump + "/FontChineseSimplified.bfttf", scrambled({1, 2}));  // 10 bytes: a 2-byte payload
  write_bytes(dump + "/FontChineseTraditional.bfttf", dejavu);            // plain TrueType
  write_bytes(dump + "/FontKorean.bfttf", {});                            // empty: passed over
  use_dump_folder(dump);
  expect_slots({standard, dejavu, dejavu, dejavu, dejavu, dejavu});
  EXPECT_EQ(log.count("fallback shared font: " + dump + "/DejaVuSans.ttf"), 1u);
  EXPECT_EQ(log.count(dump + "/FontChineseTraditional.bfttf is not a BFTTF file: the DejaVu fallback takes its slot"),
            1u);
  // The wrong identification word is the sole cause of this line; the short and the empty file are
  // replaced without it.
  EXPECT_EQ(log.count("is not a BFTTF file"), 1u);
  EXPECT_EQ(log.count("shared font 0: dump, 40000 bytes at shared memory offset 0x8"), 1u);
}

// The 2-byte payload is cut to zero words and there is nothing to replace it. Slot 0 still counts
// as a dump of 0 bytes, and slot 1's data offset is 8 + 0 + 8 = 0x10.
TEST_F(Fonts, ShortDumpWithoutAFallbackStaysEmpty) {
  const std::string dump = root + "/dump";
  write_bytes(dump + "/FontStandard.bfttf", scrambled({1, 2}));
  use_dump_folder(dump);
  expect_slots(std::vector<Bytes>(6));
  EXPECT_EQ(log.count("shared font 0: dump, 0 bytes"), 1u);
  EXPECT_EQ(log.count("shared font 1: none, 0 bytes at shared memory offset 0x10"), 1u);
}

TEST_F(Fonts, NoFontAnywhereLeavesEverySlotEmptyAndSaysWhere) {
  expect_slots(std::vector<Bytes>(6));
  // Six empty slots are six headers of 8 bytes, so the last one's data offset is 48.
  EXPECT_EQ(offset_of(5), 48u);
  EXPECT_EQ(log.count("no TTF font found (no fonts/ or assets/fonts/DejaVuSans.ttf, no [pl] font_dir): every shared "
                      "font is empty"),
            1u);
}

TEST_F(Fonts, FontsThatOverflowTheBlockLeaveEmptySlotsAndEveryHeaderInside) {
  const std::string dump = root + "/dump";
  fallback_in(dump);
  // 10485760 bytes, a whole number of words, so nothing is cut off. One such font fits in the 17
  // MiB block and a second does not.
  const Bytes ten_mib(10 << 20, 0x5A);
  write_bytes(dump + "/FontStandard.bfttf", scrambled(ten_mib));
  write_bytes(dump + "/FontChineseSimplified.bfttf", scrambled(ten_mib));
  use_dump_folder(dump);
  // The font that does not fit loses its data but keeps its header, so the smaller fonts after it
  // are still placed, starting right behind that header.
  expect_slots({ten_mib, {}, dejavu, dejavu, dejavu, dejavu});
  EXPECT_EQ(log.count("shared font 1 (10485760 bytes) does not fit in the shared memory: its slot is empty"), 1u);
}

TEST_F(Fonts, ASlotWhoseHeaderWouldPassTheEndIsLeftOut) {
  const std::string dump = root + "/dump";
  fallback_in(dump);
  // Slot 0 ends 4 bytes before the end of the block.
  const Bytes nearly_all(font::kBlockBytes - 12, 0x33);
  write_bytes(dump + "/FontStandard.bfttf", scrambled(nearly_all));
  use_dump_folder(dump);
  // expect_slots cannot be used here: the slots left out have no header and answer offset 0, not
  // the next position.
  const uint8_t* block = this->block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(size_of(0), nearly_all.size());
  expect_header(block, 8, static_cast<uint32_t>(nearly_all.size()), "font 0");
  // Slot 0 takes 8 + (kBlockBytes - 12) bytes, which leaves 4. A header needs 8, so these bytes
  // must remain zero.
  EXPECT_EQ(le32(block + font::kBlockBytes - 4), 0u) << "no header in the last 4 bytes";
  for (uint32_t type = 1; type < font::kFontTypes; ++type) {
    EXPECT_EQ(size_of(type), 0u) << type;
    EXPECT_EQ(offset_of(type), 0u) << type;
  }
  EXPECT_EQ(log.count("does not fit in the shared memory: its slot is empty"), 5u);
}

TEST_F(Fonts, TypesAboveFiveAnswerZeroAndNoInputMeansTypeZero) {
  fallback_in(work + "/assets/fonts");
  // Type 6 is the first value past the six fonts. It answers 0 with success and a log line rather
  // than an error.
  EXPECT_EQ(size_of(6), 0u);
  EXPECT_EQ(offset_of(6), 0u);
  EXPECT_EQ(send(IpcRequest::cmif(0).u32(7)).result, 0u);
  EXPECT_EQ(log.count("GetSize: font type 6 is not a shared font type (answers 0)"), 1u);
  EXPECT_EQ(log.count("GetSharedMemoryAddressOffset: font type 6 is not a shared font type (answers 0)"), 1u);
  EXPECT_EQ(log.count("RequestLoad: font type 7 is not a shared font type (accepted, nothing done)"), 1u);
  // A request without its input word is read as type 0, so these answer slot 0's size and offset.
  EXPECT_EQ(send(IpcRequest::cmif(2)).u32(0), dejavu.size());
  EXPECT_EQ(send(IpcRequest::cmif(3)).u32(0), 8u);
}

// The command fills three lists of 32-bit words: types, data offsets and sizes. The count is what
// the smallest buffer holds, at most 6: sizes 24/24/8 give 2, and 32/32/32 has room for 8 but
// still gives 6.
TEST_F(Fonts, PriorityOrderCountsWhatEveryBufferHolds) {
  fallback_in(work + "/assets/fonts");
  const uint32_t s = static_cast<uint32_t>(dejavu.size());
  const struct {
    const char* name;
    size_t sizes[3];
    bool receive_list;  // C buffers in place of B
    uint32_t count;
  } cases[] = {
      {"24/24/24", {24, 24, 24}, false, 6}, {"24/24/8", {24, 24, 8}, false, 2},
      {"32/32/32", {32, 32, 32}, false, 6}, {"receive lists", {24, 24, 24}, true, 6},
      {"none", {0, 0, 0}, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t at[3] = {};
    IpcRequest rq = IpcRequest::cmif(5).u64(0x53552D6E65);
    // Stops at the first zero size, so the row "none" sends no buffer at all and its addresses
    // stay 0.
    for (int k = 0; k < 3 && c.sizes[k] != 0; ++k) {
      at[k] = fsp_test::guest_zeros(64);
      // The fill marks what was not written. After the check of the entries, the byte at 4 * count
      // must still be 0xEE, which shows that the list ended there.
      std::memset(reinterpret_cast<void*>(at[k]), 0xEE, 64);
      if (c.receive_list) {
        rq.c(at[k], static_cast<uint32_t>(c.sizes[k]));
      } else {
        rq.b(at[k], c.sizes[k]);
      }
    }
    const IpcReply r = send(rq);
    ASSERT_EQ(r.result, 0u) << c.name;
    // The flag is one byte; comparing all four at once also checks that the padding behind it is
    // zero.
    EXPECT_EQ(r.u32(0), 1u) << c.name << ": loaded, three zero bytes";
    EXPECT_EQ(r.u32(4), c.count) << c.name;
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(at[0]) + 4 * i), i) << c.name;
      // Slot i's data offset: 8 for the first header, then s + 8 for each slot before it.
      EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(at[1]) + 4 * i), 8 + i * (s + 8)) << c.name;
      EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(at[2]) + 4 * i), s) << c.name;
    }
    if (at[0] != 0) {
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(at[0])[4 * c.count], 0xEE) << c.name;
    }
  }
  EXPECT_EQ(log.count("GetSharedFontInOrderOfPriority(language 0x53552d6e65)"), 5u);
  IpcReply system;
  // No buffers are sent, so the reply says loaded with a count of 0.
  ASSERT_EQ(client.send(client.service("pl:s"), IpcRequest::cmif(6), &system), 0u);
  EXPECT_EQ(system.u32(0), 1u) << "the system's order, through pl:s";
  EXPECT_EQ(system.u32(4), 0u);
}

// A texture's pages under the write watch see the three lists the priority
// order writes, one per page.
TEST_F(Fonts, PriorityOrderIntoWatchedBuffersReachesTheWriteWatch) {
  fallback_in(work + "/assets/fonts");
  zolt::test::WatchedBuffer lists(3 * 0x1000);
  IpcRequest rq = IpcRequest::cmif(5).u64(0x53552D6E65);
  // Each 24-byte list starts on its own page, so a write that bypasses the watch on one list is
  // not hidden by its neighbours.
  for (uint64_t k = 0; k < 3; ++k) rq.b(lists.address() + k * 0x1000, 24);
  const IpcReply r = send(rq);
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.u32(4), 6u);
  lists.expect_seen("GetSharedFontInOrderOfPriority", {0, 1, 2});
}

TEST_F(Fonts, LoadStateIsLoadedBeforeTheBlockIsBuilt) {
  fallback_in(work + "/assets/fonts");
  // The state is 1 with or without a type, even though nothing has been built yet; a caller that
  // waits for it never waits.
  EXPECT_EQ(send(IpcRequest::cmif(1).u32(3)).u32(0), 1u);
  EXPECT_EQ(send(IpcRequest::cmif(1)).u32(0), 1u);
  EXPECT_EQ(log.count("shared font 0:"), 0u) << "GetLoadState builds nothing";
  EXPECT_EQ(send(IpcRequest::cmif(0).u32(0)).result, 0u);
  EXPECT_EQ(log.count("shared font 0: fallback"), 1u) << "RequestLoad builds the block";
  // The block already holds all six fonts, so a request for another type must not build it again.
  EXPECT_EQ(send(IpcRequest::cmif(0).u32(1)).result, 0u);
  EXPECT_EQ(log.count("shared font 0:"), 1u) << "once per process";
}

TEST(FontUnscramble, XorsEveryWordAtAnyAlignment) {
  // The spare bytes put the source 1 byte and the destination 3 bytes off their starts, so neither
  // follows the other's alignment. 37 words are no multiple of 2, 4 or 8, so a loop over wider
  // chunks would also have a remainder to finish.
  Bytes in(4 * 37 + 1), out(4 * 37 + 3, 0xEE);
  // Neighbouring bytes differ, so a word read from a shifted position would not match.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
  font::unscramble(out.data() + 3, in.data() + 1, 37);
  for (size_t w = 0; w < 37; ++w)
    EXPECT_EQ(le32(out.data() + 3 + 4 * w), le32(in.data() + 1 + 4 * w) ^ font::kFontKey) << w;
  // The first byte lies before the destination, so it must keep its fill value.
  EXPECT_EQ(out[0], 0xEE);
}

}  // namespace
