// The GPU driver service as the system libraries use it: device files,
// ioctl size checks, nvmap handles, address-space placement, events and
// command submission.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/gauge.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "services/services.h"
#include "services/vi_nv/nvdrv.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint32_t kIn = 1u << 30, kOut = 1u << 31;
// The size sits above bit 16 and the direction in bits 30 and 31, so a size of 0x4000 or more
// would run into the direction. cmd(kIn | kOut, 16, 0x00, 99) gives 0xC0000000 | 0x100000 | 0x63 =
// 0xC0100063, the word the log prints for that command.
constexpr uint32_t cmd(uint32_t dir, uint32_t size, uint32_t type, uint32_t nr) {
  return dir | (size << 16) | (type << 8) | nr;
}

// A gauge as the soak line reads it; -1 when it is not registered.
int64_t gauge(const char* name) {
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == name) return v;
  return -1;
}

struct Driver {
  // With `init` false, command 3 (Initialize) is not sent, so a test can meet the service before
  // it or through another session.
  explicit Driver(bool init = true) {
    zolt::services::register_vi_nv();
    session = client.service("nvdrv");
    if (init) {
      EXPECT_EQ(send(IpcRequest::cmif(3)).u32(0), 0u);
    }
  }
  // Checks the transport, the parse and the IPC result only. The driver's own error code travels
  // in the reply's data, so callers compare u32(0) or u32(4) themselves.
  IpcReply send(const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    EXPECT_EQ(r.result, 0u);
    return r;
  }
  // Open: {file number, result}.
  std::pair<uint32_t, uint32_t> open(const std::string& path) {
    // The path lies at 0xC00, clear of the ioctl input at 0 and the output at 0x400 to 0x7FF. The
    // length sent includes the closing zero byte.
    const uint64_t buf = client.scratch() + 0xC00;
    std::memcpy(reinterpret_cast<void*>(buf), path.c_str(), path.size() + 1);
    const IpcReply r = send(IpcRequest::cmif(0).a(buf, path.size() + 1));
    return {r.u32(0), r.u32(4)};
  }
  // An ioctl whose block goes in and comes back through `block`.
  uint32_t ioctl(uint32_t fd, uint32_t command, std::vector<uint8_t>& block, size_t out_size = SIZE_MAX) {
    // Input and output lie 0x400 apart, so a block may hold at most 0x400 bytes before it runs
    // into the output.
    const uint64_t in = client.scratch(), out = client.scratch() + 0x400;
    std::memcpy(reinterpret_cast<void*>(in), block.data(), block.size());
    // The fill tells an output the driver left alone (0xCC) from one it answered with zeros.
    std::memset(reinterpret_cast<void*>(out), 0xCC, 0x400);
    // SIZE_MAX means "as large as the block". A test passes another size to make the buffer
    // disagree with the size in the command word.
    const size_t out_bytes = out_size == SIZE_MAX ? block.size() : out_size;
    const IpcReply r = send(IpcRequest::cmif(1).u32(fd).u32(command).a(in, block.size()).b(out, out_bytes));
    // Only the bytes both sides hold are copied back; with a short output, the rest of `block`
    // keeps what was sent.
    std::memcpy(block.data(), reinterpret_cast<void*>(out), std::min(block.size(), out_bytes));
    return r.u32(0);
  }
  IpcClient client;
  uint32_t session = 0;
};

template <class T>
T get(const std::vector<uint8_t>& b, size_t at) {
  // The copy avoids reading a field through a misaligned pointer. Nothing checks the range: `at`
  // plus the size of T must stay within the vector.
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
  // Callers name T, because the type of a bare literal would otherwise decide how many bytes are
  // written.
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A texture's pages under the write watch see an ioctl's answer block and
// the second output some ioctls fill.
TEST(Nvdrv, IoctlAnswersIntoAWatchedBufferReachTheWriteWatch) {
  Driver d;
  const uint32_t ctrl_gpu = d.open("/dev/nvhost-ctrl-gpu").first;
  const uint64_t in = d.client.scratch();
  std::memset(reinterpret_cast<void*>(in), 0, 176);
  // One page for each output, so the watch can report the two writes separately.
  zolt::test::WatchedBuffer out(2 * 0x1000);
  const IpcReply r = d.send(IpcRequest::cmif(12)
                                .u32(ctrl_gpu)
                                .u32(cmd(kIn | kOut, 176, 0x47, 5))
                                .a(in, 176)
                                .b(out.address(), 176)
                                .b(out.address() + 0x1000, 160));
  EXPECT_EQ(r.u32(0), 0u);
  // The answer block is a 16-byte head and then 160 bytes of characteristics (176 in all), while
  // the second output holds the 160 bytes alone; hence the offset on one side.
  EXPECT_EQ(std::memcmp(out.data() + 16, out.data() + 0x1000, 160), 0) << "both copies of the characteristics";
  out.expect_seen("GET_CHARACTERISTICS through Ioctl3", {0, 1});
}

TEST(Nvdrv, FilesOpenOnlyAfterInitializeAndFromTheTable) {
  zolt::test::LogCapture log;
  Driver d(false);
  // The refused open must not use up a number: the first file after Initialize is still expected
  // to be 1.
  EXPECT_EQ(d.open("/dev/nvhost-ctrl"), std::make_pair(0xFFFFFFFFu, 3u));
  EXPECT_EQ(d.send(IpcRequest::cmif(6)).u32(0), 3u) << "GetStatus before Initialize";
  EXPECT_EQ(d.send(IpcRequest::cmif(3)).u32(0), 0u);
  EXPECT_EQ(d.open("/dev/nvhost-ctrl"), std::make_pair(1u, 0u));
  EXPECT_EQ(d.open("/dev/nvhost-ctrl"), std::make_pair(2u, 0u));
  // Two refusals are told apart: 2 for this path, 0x30003 for one that is not in the table.
  EXPECT_EQ(d.open("/dev/nvhost-dbg-gpu"), std::make_pair(0xFFFFFFFFu, 2u));
  EXPECT_EQ(d.open("/dev/nowhere"), std::make_pair(0xFFFFFFFFu, 0x30003u));
  EXPECT_EQ(log.count("cannot find device \"/dev/nowhere\""), 1u);
  const IpcReply status = d.send(IpcRequest::cmif(6));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(status.u32(4 * i), 0u);
  EXPECT_EQ(d.send(IpcRequest::cmif(2).u32(2)).u32(0), 0u);
  EXPECT_EQ(d.send(IpcRequest::cmif(2).u32(2)).u32(0), 1u) << "closed already";
  // The number a failed open hands out gets its own error, 4, where a file closed before gets 1.
  EXPECT_EQ(d.send(IpcRequest::cmif(2).u32(0xFFFFFFFF)).u32(0), 4u);
  std::vector<uint8_t> block(8);
  // File 2 is closed by now, so the ioctl is refused although file 1 is still open on the same
  // device.
  EXPECT_EQ(d.ioctl(2, cmd(kOut, 8, 0x00, 20), block), 1u);
}

// Any service object set up with the driver's commands reaches the one
// driver: a file opened on one port answers through another object.
TEST(Nvdrv, EveryObjectSetUpWithTheCommandsSharesOneDriver) {
  Driver d;
  const uint32_t ctrl = d.open("/dev/nvhost-ctrl").first;
  zolt::services::add("nvdrv:x", [] {
    return zolt::services::make_iface("nns::nvdrv::INvDrvServices", zolt::services::nv::setup_nvdrv);
  });
  // Built without Initialize, then pointed at the new port. Its later open succeeds only if the
  // initialised state belongs to the shared driver and not to the service object.
  Driver other(false);
  other.session = other.client.service("nvdrv:x");
  std::vector<uint8_t> block(8);
  EXPECT_EQ(other.ioctl(ctrl, cmd(kIn | kOut, 8, 0x00, 20), block), 0u) << "syncpoint read on the shared file";
  EXPECT_EQ(other.open("/dev/nvmap").second, 0u) << "already initialised";
}

TEST(Nvdrv, IoctlSizeAndUnhandledCommands) {
  zolt::test::LogCapture log;
  Driver d;
  const uint32_t ctrl = d.open("/dev/nvhost-ctrl").first;
  std::vector<uint8_t> block(0x20, 0xAB);
  // The command word says 0x20 bytes and the buffer offers 0x10. The call must fail before it
  // writes, so the 0xCC fill replaces the first half of the 0xAB block.
  EXPECT_EQ(d.ioctl(ctrl, cmd(kOut, 0x20, 0x00, 20), block, 0x10), 10u);
  EXPECT_EQ(block[0], 0xCC) << "nothing written";
  EXPECT_EQ(log.count("ioctl size inconsistency on cmd 80200014"), 1u);
  std::vector<uint8_t> odd(16, 0x55);
  // Sent twice to show that each call succeeds with zeros while the log names the command once.
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> b = odd;
    EXPECT_EQ(d.ioctl(ctrl, cmd(kIn | kOut, 16, 0x00, 99), b), 0u);
    EXPECT_EQ(b, std::vector<uint8_t>(16, 0)) << "answered with zeros";
  }
  EXPECT_EQ(log.count("UNHANDLED IOCTL on nvhost-ctrl: cmd c0100063"), 1u);
  std::vector<uint8_t> sp(8);
  // Syncpoint 192 is out of range and refused with 11; 5 is accepted.
  put<uint32_t>(sp, 0, 192);
  EXPECT_EQ(d.ioctl(ctrl, cmd(kIn | kOut, 8, 0x00, 20), sp), 11u);
  put<uint32_t>(sp, 0, 5);
  // The 77 goes in with the request, so reading 0 afterwards shows that the driver answered and
  // did not echo the input.
  put<uint32_t>(sp, 4, 77);
  EXPECT_EQ(d.ioctl(ctrl, cmd(kIn | kOut, 8, 0x00, 20), sp), 0u);
  EXPECT_EQ(get<uint32_t>(sp, 4), 0u);
}

TEST(Nvdrv, NvmapHandles) {
  Driver d;
  EXPECT_EQ(gauge("nv.files"), 0);
  EXPECT_EQ(gauge("nv.nvmap_objects"), 0);
  const uint32_t map = d.open("/dev/nvmap").first;
  EXPECT_EQ(gauge("nv.files"), 1);
  const uint32_t create = cmd(kIn | kOut, 8, 0x01, 1), param = cmd(kIn | kOut, 12, 0x01, 9);
  const uint32_t alloc = cmd(kIn | kOut, 32, 0x01, 4), free_ = cmd(kIn | kOut, 24, 0x01, 5);
  const uint32_t from_id = cmd(kIn | kOut, 8, 0x01, 3);
  std::vector<uint8_t> c(8);
  // A size of 1 byte is rounded up to a page: parameter 1 reads back 4096 below, and so does the
  // final free.
  put<uint32_t>(c, 0, 1);
  ASSERT_EQ(d.ioctl(map, create, c), 0u);
  const uint32_t handle = get<uint32_t>(c, 4);
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(gauge("nv.nvmap_objects"), 1);
  std::vector<uint8_t> p(12);
  put<uint32_t>(p, 0, handle);
  put<uint32_t>(p, 4, 1);
  ASSERT_EQ(d.ioctl(map, param, p), 0u);
  EXPECT_EQ(get<uint32_t>(p, 8), 4096u);
  std::vector<uint8_t> a(32);
  put<uint32_t>(a, 0, handle);
  // 0x300 is not a power of two and is refused as an alignment; 0 is accepted next and comes back
  // as 4096.
  put<uint32_t>(a, 12, 0x300);
  EXPECT_EQ(d.ioctl(map, alloc, a), 11u);
  put<uint32_t>(a, 12, 0);
  // The guest's address for the memory, which the driver hands back only when the last reference
  // goes.
  put<uint64_t>(a, 24, 0x12340000);
  ASSERT_EQ(d.ioctl(map, alloc, a), 0u);
  EXPECT_EQ(get<uint32_t>(a, 12), 4096u);
  // Looking the handle up by id takes a second reference. That is why the first free below reports
  // 1 and address 0, and the second one releases the object.
  std::vector<uint8_t> f(8);
  put<uint32_t>(f, 0, handle);
  ASSERT_EQ(d.ioctl(map, from_id, f), 0u);
  EXPECT_EQ(get<uint32_t>(f, 4), handle);
  std::vector<uint8_t> fr(24);
  put<uint32_t>(fr, 0, handle);
  ASSERT_EQ(d.ioctl(map, free_, fr), 0u);
  EXPECT_EQ(get<uint32_t>(fr, 20), 1u) << "still referenced";
  EXPECT_EQ(get<uint64_t>(fr, 8), 0u);
  // Cleared so that the flag and address of the first free can't pass for the answer of the
  // second.
  fr.assign(24, 0);
  put<uint32_t>(fr, 0, handle);
  ASSERT_EQ(d.ioctl(map, free_, fr), 0u);
  EXPECT_EQ(get<uint32_t>(fr, 20), 0u);
  EXPECT_EQ(get<uint64_t>(fr, 8), 0x12340000u);
  EXPECT_EQ(get<uint32_t>(fr, 16), 4096u);
  EXPECT_EQ(d.ioctl(map, free_, fr), 11u) << "gone";
  EXPECT_EQ(gauge("nv.nvmap_objects"), 0);
  put<uint32_t>(c, 0, 0);
  EXPECT_EQ(d.ioctl(map, create, c), 11u);
}

TEST(Nvdrv, AddressSpacePlacement) {
  Driver d;
  const uint32_t as = d.open("/dev/nvhost-as-gpu").first;
  const uint32_t map = d.open("/dev/nvmap").first;
  const uint32_t reserve = cmd(kIn | kOut, 24, 0x41, 2), map_buffer = cmd(kIn | kOut, 40, 0x41, 6);
  // Offset 16 carries the wanted address in and the chosen one out. The return value is 0 on
  // refusal, and the driver's code goes to `result`.
  auto reserve_at = [&](uint32_t pages, uint32_t page, bool fixed, uint64_t offset, uint32_t* result) {
    std::vector<uint8_t> b(24);
    put<uint32_t>(b, 0, pages);
    put<uint32_t>(b, 4, page);
    put<uint32_t>(b, 8, fixed ? 1 : 0);
    put<uint64_t>(b, 16, offset);
    *result = d.ioctl(as, reserve, b);
    return get<uint64_t>(b, 16);
  };
  uint32_t r;
  // 4 pages of 0x10000 take 0x40000 bytes, so the next free placement begins at 0x400040000.
  EXPECT_EQ(reserve_at(4, 0x10000, false, 0, &r), 0x400000000u);
  EXPECT_EQ(reserve_at(4, 0x10000, false, 0, &r), 0x400040000u);
  // 16 pages of 0x1000 reserve 0x200000000 up to, but not including, 0x200010000; the mappings
  // below are placed against these bounds.
  EXPECT_EQ(reserve_at(16, 0x1000, true, 0x200000000, &r), 0x200000000u);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(reserve_at(1, 0x1000, true, 0x200001000, &r), 0u) << "over a reservation";
  EXPECT_EQ(r, 6u);
  EXPECT_EQ(reserve_at(0, 0x1000, false, 0, &r), 0u);
  EXPECT_EQ(r, 11u);

  std::vector<uint8_t> c(8);
  put<uint32_t>(c, 0, 0x2000);
  ASSERT_EQ(d.ioctl(map, cmd(kIn | kOut, 8, 0x01, 1), c), 0u);
  const uint32_t handle = get<uint32_t>(c, 4);
  // Maps the whole 0x2000-byte object at a fixed address, which comes back at offset 32, or 0 on
  // refusal.
  auto map_at = [&](uint64_t offset, uint32_t* result) {
    std::vector<uint8_t> b(40);
    put<uint32_t>(b, 0, 1);
    put<uint32_t>(b, 8, handle);
    put<uint32_t>(b, 12, 0x1000);
    put<uint64_t>(b, 32, offset);
    *result = d.ioctl(as, map_buffer, b);
    return get<uint64_t>(b, 32);
  };
  // Mapping at fixed addresses inside one's own reservation is how it is
  // used (the driver keeps reservations and mappings apart on purpose).
  EXPECT_EQ(map_at(0x200004000, &r), 0x200004000u);
  EXPECT_EQ(r, 0u);
  // The first mapping covers 0x200004000 to 0x200005FFF, so this one would overlap its second
  // page.
  EXPECT_EQ(map_at(0x200005000, &r), 0u) << "over a mapping";
  EXPECT_EQ(r, 11u);
  // 0x20000F000 + 0x2000 = 0x200011000, one page past the reservation's end at 0x200010000.
  EXPECT_EQ(map_at(0x20000F000, &r), 0u) << "partly outside its reservation";
  EXPECT_EQ(r, 11u);
  EXPECT_EQ(map_at(0x300000000, &r), 0x300000000u) << "outside every reservation";
  // UNMAP takes mappings only: the reservation outlives an unmap at its start.
  const uint32_t unmap = cmd(kIn | kOut, 8, 0x41, 5), free_space = cmd(kIn | kOut, 24, 0x41, 3);
  std::vector<uint8_t> u(8);
  put<uint64_t>(u, 0, 0x200004000);
  EXPECT_EQ(d.ioctl(as, unmap, u), 0u);
  EXPECT_EQ(map_at(0x200004000, &r), 0x200004000u) << "the unmapped place is free again";
  // No mapping starts here, yet the unmap reports success; the reservation attempt that follows
  // shows that nothing was released.
  put<uint64_t>(u, 0, 0x200000000);
  EXPECT_EQ(d.ioctl(as, unmap, u), 0u);
  EXPECT_EQ(reserve_at(1, 0x1000, true, 0x200000000, &r), 0u) << "still reserved";
  EXPECT_EQ(r, 6u);
  // Only the offset is filled in: the reservation is found by its start, with page count and page
  // size left at 0.
  std::vector<uint8_t> f(24);
  put<uint64_t>(f, 0, 0x200000000);
  EXPECT_EQ(d.ioctl(as, free_space, f), 0u);
  EXPECT_EQ(map_at(0x20000F000, &r), 0x20000F000u) << "freed: nothing holds that place";

  std::vector<uint8_t> regions(64);
  // Room for one 24-byte region. Entries start at offset 16, so region 1 would begin at 40 and
  // must stay zero, while the size field comes back as 48, what both regions need.
  put<uint32_t>(regions, 8, 24);
  ASSERT_EQ(d.ioctl(as, cmd(kIn | kOut, 64, 0x41, 8), regions), 0u);
  EXPECT_EQ(get<uint64_t>(regions, 16), 0x100000000u);
  EXPECT_EQ(get<uint32_t>(regions, 24), 0x1000u);
  EXPECT_EQ(get<uint64_t>(regions, 40), 0u) << "only region 0";
  EXPECT_EQ(get<uint32_t>(regions, 8), 48u);
}

TEST(Nvdrv, EventsCharacteristicsAndSubmission) {
  zolt::test::LogCapture log;
  Driver d;
  const uint32_t gpu = d.open("/dev/nvhost-gpu").first;
  const uint32_t ctrl = d.open("/dev/nvhost-ctrl").first;
  const uint32_t ctrl_gpu = d.open("/dev/nvhost-ctrl-gpu").first;
  EXPECT_EQ(d.send(IpcRequest::cmif(4).u32(gpu).u32(4)).u32(0), 11u);
  const IpcReply ev = d.send(IpcRequest::cmif(4).u32(gpu).u32(2));
  EXPECT_EQ(ev.u32(0), 0u);
  EXPECT_EQ(ev.message.copy_handles.size(), 1u);
  EXPECT_EQ(d.send(IpcRequest::cmif(4).u32(ctrl).u32(0x10000005)).u32(0), 0u);
  EXPECT_EQ(d.send(IpcRequest::cmif(4).u32(ctrl).u32(0x140)).u32(0), 11u) << "masked to 0x40: refused";
  EXPECT_EQ(d.send(IpcRequest::cmif(4).u32(ctrl_gpu).u32(3)).u32(0), 11u);

  std::vector<uint8_t> ch(176);
  ASSERT_EQ(d.ioctl(ctrl_gpu, cmd(kIn | kOut, 176, 0x47, 5), ch), 0u);
  // The length of the characteristics, 176 - 16 = 160. The fields checked below are offsets within
  // them, hence the added 16.
  EXPECT_EQ(get<uint64_t>(ch, 0), 160u);
  EXPECT_EQ(get<uint32_t>(ch, 16), 0x120u);
  EXPECT_EQ(get<uint32_t>(ch, 16 + 92), 0xB197u);
  EXPECT_STREQ(reinterpret_cast<const char*>(ch.data() + 16 + 144), "gm20b");

  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> sub(24);
    // Each byte gets its own value from 1 to 24, so a cleared or moved field would break the
    // comparison.
    for (size_t j = 0; j < sub.size(); ++j) sub[j] = static_cast<uint8_t>(j + 1);
    const std::vector<uint8_t> sent = sub;
    EXPECT_EQ(d.ioctl(gpu, cmd(kIn | kOut, 24, 0x48, 8), sub), 0u);
    EXPECT_EQ(sub, sent) << "echoed";
  }
  EXPECT_EQ(log.count("SUBMIT_GPFIFO accepted and not run"), 1u);
  std::vector<uint8_t> setup(32);
  ASSERT_EQ(d.ioctl(gpu, cmd(kIn | kOut, 32, 0x48, 26), setup), 0u);
  EXPECT_EQ(get<uint32_t>(setup, 12), 1u) << "first syncpoint";
}

}  // namespace
