// The display services as the game uses them: displays and layers, the
// native window parcel, binder transactions on a queue that never holds a
// buffer, the indirect layer size, and the 60 Hz vsync event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/abi.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "services/services.h"
#include "services/vi_nv/vi.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

struct Display {
  // The operation mode is set before any service is asked, since the expected sizes of 1280 by 720
  // are the handheld ones.
  Display() {
    zolt::config_set("am", "operation_mode", "handheld");
    zolt::services::register_vi_nv();
    app = object(client.service("vi:u"), IpcRequest::cmif(0));
    binder = object(app, IpcRequest::cmif(100));
  }
  // Leaves the result code to the caller, because many tests here expect a refusal such as 0x272.
  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  // For requests that answer with a new session: the result must be 0 before the moved handle
  // means anything.
  uint32_t object(uint32_t session, const IpcRequest& request) {
    const IpcReply r = send(session, request);
    EXPECT_EQ(r.result, 0u);
    return r.move_handle();
  }
  // The request is a 64-byte display name, which strncpy pads with zeros, followed by the 8-byte
  // layer id at offset 64.
  IpcRequest open_layer(uint64_t id, const char* display = "Default") {
    uint8_t raw[72] = {};
    std::strncpy(reinterpret_cast<char*>(raw), display, 64);
    std::memcpy(raw + 64, &id, 8);
    return IpcRequest::cmif(2020).bytes(raw, sizeof raw);
  }
  // A request parcel with an empty interface token and one payload word.
  IpcReply transact(int32_t id, uint32_t code, int32_t payload, uint64_t reply_bytes = 0x100) {
    // A 16-byte head, then 16 bytes of data: the head gives the data's size (16) and its offset
    // (16), and the payload is the last word, at 16 + 12.
    std::vector<uint8_t> p(16 + 16, 0);
    const uint32_t head[4] = {16, 16, 0, 0};
    std::memcpy(p.data(), head, 16);
    std::memcpy(p.data() + 16 + 12, &payload, 4);
    return transact_raw(id, code, p, reply_bytes);
  }
  IpcReply transact_raw(int32_t id, uint32_t code, const std::vector<uint8_t>& parcel, uint64_t reply_bytes = 0x100) {
    const uint64_t in = client.scratch(), out = client.scratch() + 0x400;
    std::memcpy(reinterpret_cast<void*>(in), parcel.data(), parcel.size());
    // Clears the old reply, so that status() and word() don't read an earlier transaction's
    // answer.
    std::memset(reinterpret_cast<void*>(out), 0, 0x100);
    return send(binder, IpcRequest::cmif(0).u32(static_cast<uint32_t>(id)).u32(code).a(in, parcel.size()).b(out, reply_bytes));
  }
  // The reply parcel's status word (the last of its data).
  int32_t status() const {
    // The reply's first word is the size of its data, which starts after the 16-byte head. For 24
    // bytes of data the status lies at 16 + 24 - 4 = 36.
    const auto* out = reinterpret_cast<const uint8_t*>(client_scratch + 0x400);
    uint32_t size;
    std::memcpy(&size, out, 4);
    int32_t s;
    std::memcpy(&s, out + 16 + size - 4, 4);
    return s;
  }
  // Counts 32-bit words from the start of the reply's data, so word(0) is at byte 16 of the
  // parcel.
  int32_t word(size_t i) const {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(client_scratch + 0x400 + 16 + 4 * i), 4);
    return v;
  }
  // Returns 0 when the handle is signalled within `ns` nanoseconds. The scratch at 0x800 is clear
  // of both parcels.
  uint32_t wait(uint32_t handle, uint64_t ns) {
    return zolt::test::wait_one(client.ctx(), client.scratch() + 0x800, handle, ns);
  }
  // Clears the event through the guest's own system call, with the handle in x0, so that the next
  // wait needs a new beat.
  void reset(uint32_t handle) {
    Ctx& ctx = client.ctx();
    ctx.x[0] = handle;
    guest_svc(&ctx, 0x17);
  }
  IpcClient client;
  // Initialised from `client`, so it must stay declared after it.
  uint64_t client_scratch = client.scratch();
  uint32_t app = 0, binder = 0;
};

TEST(Vi, LayersOpenOnceAndTheTableHoldsEight) {
  zolt::test::LogCapture log;
  Display d;
  // Clear of the parcels at 0 and 0x400 and of the wait's area at 0x800.
  const uint64_t buf = d.client.scratch() + 0xA00;
  IpcReply r = d.send(d.app, d.open_layer(0x55).b(buf, 60));
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.u64(0), 60u);
  const auto* w = reinterpret_cast<const uint8_t*>(buf);
  uint64_t binder;
  std::memcpy(&binder, w + 0x18, 8);
  EXPECT_EQ(binder, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(w + 0x28), "dispdrv");
  // The data begins at 0x10 and is 0x28 bytes long, so it ends at 0x38, where the last word of the
  // head points. One more 4-byte word there makes the 60 bytes.
  uint32_t head[4];
  std::memcpy(head, w, 16);
  EXPECT_EQ(head[0], 0x28u);
  EXPECT_EQ(head[3], 0x38u);
  ASSERT_EQ(d.send(d.app, d.open_layer(0x55).b(buf, 60)).result, 0u);
  std::memcpy(&binder, w + 0x18, 8);
  EXPECT_EQ(binder, 1u) << "the same layer";
  // Seven more ids beside 0x55 fill the eight places; opening 0x55 twice took only one.
  for (uint64_t id = 1; id < 8; ++id) EXPECT_EQ(d.send(d.app, d.open_layer(id).b(buf, 60)).result, 0u);
  EXPECT_EQ(d.send(d.app, d.open_layer(100).b(buf, 60)).result, 0x272u) << "a ninth";
  EXPECT_EQ(d.send(d.app, d.open_layer(0x56, "Nowhere").b(buf, 60)).result, 0x272u);

  // Closing a layer that isn't open is logged but still succeeds.
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(2021).u64(0x1F)).result, 0u);
  EXPECT_EQ(log.count("closing layer 1f, which isn't open"), 1u);
  // Frees a place in the full table, which opening layer 0x99 below needs.
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(2021).u64(3)).result, 0u);
  std::memset(reinterpret_cast<void*>(buf), 0xEE, 60);
  // A buffer that is too small doesn't fail the call: the needed size, 60, is returned and the
  // buffer is left alone.
  r = d.send(d.app, d.open_layer(0x99).b(buf, 32));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.u64(0), 60u);
  EXPECT_EQ(log.count("native window buffer of 0x20 bytes, 0x3c are needed"), 1u);
  EXPECT_EQ(w[0], 0xEE) << "nothing written";
}

TEST(Vi, DisplaysModesAndSizes) {
  Display d;
  const uint8_t name[64] = {'E', 'd', 'i', 'd'};
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(1010).bytes(name, 64)).u64(0), 2u);
  const IpcReply res = d.send(d.app, IpcRequest::cmif(1102));
  EXPECT_EQ(res.u64(0), 1280u);
  EXPECT_EQ(res.u64(8), 720u);
  struct Mode {
    uint32_t in;
    uint32_t result;
    uint64_t out;
  };
  // Scaling modes in and out are numbered differently (0 becomes 3, 2 becomes 1), and 5 is
  // refused, so its output isn't read.
  for (const Mode m : {Mode{0, 0, 3}, Mode{2, 0, 1}, Mode{4, 0, 4}, Mode{5, 0x272, 0}}) {
    const IpcReply r = d.send(d.app, IpcRequest::cmif(2102).u32(m.in));
    EXPECT_EQ(r.result, m.result) << m.in;
    if (m.result == 0) {
      EXPECT_EQ(r.u64(0), m.out) << m.in;
    }
  }
  // 1280 * 720 * 4 bytes is 0x384000, and 0x3A0000 is the next multiple of 0x20000; the second
  // answer is the alignment.
  IpcReply ind = d.send(d.app, IpcRequest::cmif(2450).u64(1280).u64(720));
  EXPECT_EQ(ind.u64(0), 0x3A0000u);
  EXPECT_EQ(ind.u64(8), 4096u);
  // 2^33 * 2^33 is 2^66, which no 64-bit size can hold.
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(2450).u64(1ull << 33).u64(1ull << 33)).result, 0x272u) << "overflow";
  // The width is 2^62 - 1, so 4 bytes a pixel gives 2^64 - 4, which still fits; only rounding it
  // up would wrap.
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(2450).u64(UINT64_MAX / 4).u64(1)).result, 0x272u) << "rounding overflows";
}

// Each root port opens the display service under its own two command ids;
// the system and manager services answer the handheld modes, and managed
// and stray layers draw their ids from one counter.
TEST(Vi, RootPortsAndTheSystemAndManagerServices) {
  Display d;
  struct Root {
    const char* port;
    uint32_t id;
  };
  for (const Root root : {Root{"vi:u", 0}, Root{"vi:u", 1}, Root{"vi:s", 1}, Root{"vi:s", 3}, Root{"vi:m", 2},
                          Root{"vi:m", 3}}) {
    const IpcReply r = d.send(d.client.service(root.port), IpcRequest::cmif(root.id));
    ASSERT_EQ(r.result, 0u) << root.port << " " << root.id;
    // Asking for the resolution shows that the returned handle is a working display service, not
    // just a success code.
    const IpcReply res = d.send(r.move_handle(), IpcRequest::cmif(1102));
    EXPECT_EQ(res.u64(0), 1280u) << root.port << " " << root.id;
  }

  const uint32_t system = d.object(d.app, IpcRequest::cmif(101));
  EXPECT_EQ(d.send(system, IpcRequest::cmif(1200)).u64(0), 1u);
  EXPECT_EQ(d.send(system, IpcRequest::cmif(1202)).u64(0), 255u);
  const IpcReply logical = d.send(system, IpcRequest::cmif(1203));
  EXPECT_EQ(logical.u32(0), 1280u);
  EXPECT_EQ(logical.u32(4), 720u);
  const IpcReply mode = d.send(system, IpcRequest::cmif(3200));
  EXPECT_EQ(mode.u32(0), 1280u);
  EXPECT_EQ(mode.u32(4), 720u);
  // The refresh rate arrives as the bits of a float, so it is copied into one and not converted.
  const uint32_t rate = mode.u32(8);
  float hz;
  std::memcpy(&hz, &rate, 4);
  EXPECT_EQ(hz, 60.0f);
  EXPECT_EQ(mode.u32(12), 0u);

  const uint32_t manager = d.object(d.app, IpcRequest::cmif(102));
  // The first id drawn is 0x10000. The stray layer then gets 0x10001 and the next managed one
  // 0x10002, so the order of these three calls matters.
  EXPECT_EQ(d.send(manager, IpcRequest::cmif(2010)).u64(0), 0x10000u);
  const uint64_t buf = d.client.scratch() + 0xA00;
  const IpcReply stray = d.send(d.app, IpcRequest::cmif(2030).b(buf, 60));
  ASSERT_EQ(stray.result, 0u);
  EXPECT_EQ(stray.u64(0), 0x10001u) << "one counter for managed and stray layers";
  EXPECT_EQ(stray.u64(8), 60u);
  EXPECT_EQ(d.send(manager, IpcRequest::cmif(2010)).u64(0), 0x10002u);
  for (const uint32_t id : {2300u, 2302u, 2303u}) {
    const IpcReply r = d.send(manager, IpcRequest::cmif(id));
    EXPECT_EQ(r.result, 0u) << id;
    EXPECT_EQ(r.message.copy_handles.size(), 1u) << id;
  }
}

// A texture's pages under the write watch see each reply the display
// service writes: the display list, the native window, a binder parcel.
TEST(Vi, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  Display d;
  // A page for each of the three replies, so that each write is seen by itself.
  zolt::test::WatchedBuffer out(3 * 0x1000);
  EXPECT_EQ(d.send(d.app, IpcRequest::cmif(1000).b(out.address(), 0x60)).u64(0), 1u);
  ASSERT_EQ(d.send(d.app, d.open_layer(7).b(out.address() + 0x1000, 0x100)).result, 0u);
  const uint64_t in = d.client.scratch();
  // Built by hand because transact() takes its reply in the scratch area, which is not the watched
  // buffer.
  std::vector<uint8_t> parcel(32, 0);
  const uint32_t head[4] = {16, 16, 0, 0};
  std::memcpy(parcel.data(), head, 16);
  std::memcpy(reinterpret_cast<void*>(in), parcel.data(), parcel.size());
  EXPECT_EQ(d.send(d.binder, IpcRequest::cmif(0).u32(1).u32(9).a(in, parcel.size()).b(out.address() + 0x2000, 0x100))
                .result,
            0u);
  out.expect_seen("ListDisplays, OpenLayer and TransactParcel", {0, 1, 2});
}

TEST(Vi, BinderAnswersAsAnEmptyQueue) {
  zolt::test::LogCapture log;
  Display d;
  const uint64_t buf = d.client.scratch() + 0xA00;
  // Binder 1 answers only once a layer is open, so this comes before the transactions.
  ASSERT_EQ(d.send(d.app, d.open_layer(7).b(buf, 60)).result, 0u);
  // Code 2 sets the buffer count to 3, which the query with code 9 and payload 12 then reads back.
  ASSERT_EQ(d.transact(1, 2, 3).result, 0u);
  EXPECT_EQ(d.status(), 0);
  ASSERT_EQ(d.transact(1, 9, 12).result, 0u);
  EXPECT_EQ(d.word(0), 3) << "buffer count";
  EXPECT_EQ(d.status(), 0);
  d.transact(1, 9, 1);
  EXPECT_EQ(d.word(0), 720);
  // An unknown query and, below, a buffer count of 0 are both refused with -22 in the parcel's
  // status.
  d.transact(1, 9, 99);
  EXPECT_EQ(d.status(), -22);
  d.transact(1, 2, 0);
  EXPECT_EQ(d.status(), -22);
  d.transact(1, 11, 0);
  EXPECT_EQ(d.status(), -19) << "never connected";
  // Code 10 connects, and its reply starts with the width, 1280. Code 11 failed with -19 before
  // this and succeeds after it.
  d.transact(1, 10, 0);
  EXPECT_EQ(d.word(0), 1280);
  EXPECT_EQ(d.status(), 0);
  d.transact(1, 11, 0);
  EXPECT_EQ(d.status(), 0);
  // Asked twice: the request is refused each time it has no buffer, but the log says so once.
  d.transact(1, 1, 0);
  d.transact(1, 1, 0);
  EXPECT_EQ(d.status(), -19);
  EXPECT_EQ(log.count("RequestBuffer: no buffer in the queue, NO_INIT"), 1u);
  // 44 - 32 = 12, so both codes fall on the same bit of the record of what was logged, and the
  // second one adds no line.
  d.transact(1, 12, 0);
  d.transact(1, 44, 0);
  EXPECT_EQ(log.count("is not implemented: answered with success"), 1u) << "12 and 44 share a bit";
  // 10 bytes can't hold the 16-byte head, so the service itself refuses with 0x272.
  EXPECT_EQ(d.transact_raw(1, 9, std::vector<uint8_t>(10)).result, 0x272u);
  EXPECT_EQ(d.transact(9, 9, 0).result, 0xE72u);
  EXPECT_EQ(d.transact(2, 9, 0).result, 0xE72u) << "not open";
  // A reply that doesn't fit is logged and the call still returns 0.
  EXPECT_EQ(d.transact(1, 9, 0, 8).result, 0u);
  EXPECT_EQ(log.count("binder reply of 24 bytes doesn't fit the game's 8"), 1u);
  EXPECT_EQ(d.send(d.binder, IpcRequest::cmif(2).u32(1)).message.copy_handles.size(), 1u);
  EXPECT_EQ(d.send(d.binder, IpcRequest::cmif(2).u32(5)).result, 0xE72u);
}

constexpr std::chrono::nanoseconds kVsyncStep{16667000};

TEST(Vi, VsyncBeatsAt60HzAndStopsAtTeardown) {
  zolt::test::LogCapture log;
  Display d;
  // The first request for the event starts the beat, so it comes before the check on the display
  // state's own handle.
  const IpcReply r = d.send(d.app, IpcRequest::cmif(5202));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.message.copy_handles.size(), 1u);
  const uint32_t handle = r.message.copy_handles[0];
  EXPECT_NE(zolt::services::viapi::display_vsync_handle(), 0u);
  // Takes the first beat outside the measurement, so that the timed loop starts close to one.
  ASSERT_EQ(d.wait(handle, 1000000000), 0u);
  d.reset(handle);
  // The beat's period is 16.667 ms plus each wake-up's delay, so a bare timed sleep running beside it
  // shows what the host adds in this run.
  double bare_ms = 0;
  std::thread bare([&] {
    const auto begin = std::chrono::steady_clock::now();
    // Each sleep is counted from the current time, not from the last deadline, so the delays of
    // all 60 wake-ups add up as they do for the beat.
    for (int i = 0; i < 60; ++i) std::this_thread::sleep_until(std::chrono::steady_clock::now() + kVsyncStep);
    bare_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count() / 60;
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(d.wait(handle, 1000000000), 0u) << i;
    d.reset(handle);
  }
  const double mean_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 60;
  // `bare_ms` is written by the other thread and may be read only after the join.
  bare.join();
  const double host_delay_ms = std::max(0.0, bare_ms - 16.667);
  // Load only lengthens periods, so the lower bound holds anywhere; 30 Hz fails on a host whose own
  // sleeps ran on time.
  EXPECT_GE(mean_ms, 14.667);
  // With punctual sleeps the limit is 25 ms, which a 30 Hz beat (33.3 ms) exceeds. If a bare sleep
  // took 20 ms, the delay is 3.333 ms and the limit 31.67 ms.
  EXPECT_LE(mean_ms, 25.0 + 2 * host_delay_ms) << "a bare sleep of 16.667 ms took " << bare_ms << " ms";
  EXPECT_EQ(log.count("display vsync: 60 Hz event started"), 1u);
  EXPECT_TRUE(zolt::services::viapi::stop_vsync());
  // Clears a beat that may have come before the stop; otherwise the wait could succeed on it. The
  // 50 ms allowed are about three periods.
  d.reset(handle);
  EXPECT_NE(d.wait(handle, 50000000), 0u) << "no beat after teardown";
}

}  // namespace
