// A request's buffers and raw data as handlers read them: the console's
// auto-select pairs, copies cut to the buffer, typed reads of the raw data,
// and guest writes that the write watch sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "guest/watched_buffer.h"
#include "kernel/service.h"

namespace {

using zolt::ipc::Buffer;
using zolt::ipc::BufferKind;
using zolt::ipc::Request;

bool same(const Buffer& a, const Buffer& b) { return a.address == b.address && a.size == b.size; }

TEST(IpcRequestBuffers, AutoSelectPairsTakeTheHalfWithAnAddress) {
  // Each buffer has its own address and size, so a result shows which list and which entry it came
  // from.
  const Buffer a0{0x1000, 16}, a_null{0, 0}, x0{0x2000, 8}, x1{0x3000, 4}, x_null{0, 32};
  const struct {
    const char* name;
    std::vector<Buffer> mapped, pointer;
    size_t index;
    Buffer want;
  } cases[] = {
      {"mapped half with an address", {a0}, {x0}, 0, a0},
      {"null mapped half: the pointer half", {a_null}, {x0}, 0, x0},
      {"no mapped half: the pointer half", {}, {x0}, 0, x0},
      {"pointer half without an address is still it", {a_null}, {x_null}, 0, x_null},
      {"by index, not the first with an address", {a_null, a0}, {x0, x1}, 0, x0},
      {"index 1", {a_null, a_null}, {x0, x1}, 1, x1},
      {"past both lists", {a0}, {x0}, 1, Buffer{}},
      {"none at all", {}, {}, 0, Buffer{}},
  };
  // The same table runs twice because input pairs A with X and output pairs B with C under one
  // rule: entry `index` of the first list if it has an address, otherwise the same index of the
  // second.
  for (const auto& c : cases) {
    Request in;
    in.a = c.mapped;
    in.x = c.pointer;
    EXPECT_TRUE(same(in.in_buffer(c.index), c.want)) << c.name;
    Request out;
    out.b = c.mapped;
    out.c = c.pointer;
    EXPECT_TRUE(same(out.out_buffer(c.index), c.want)) << c.name;
  }
  // Asking by kind reads one list with no fallback, and an index past its end gives an empty
  // buffer.
  Request rq;
  rq.w = {a0};
  EXPECT_TRUE(same(rq.buffer(BufferKind::exchange), a0));
  EXPECT_TRUE(same(rq.buffer(BufferKind::exchange, 1), Buffer{}));
  EXPECT_TRUE(same(rq.buffer(BufferKind::send), Buffer{}));
}

TEST(IpcRequestBuffers, CopiesAreCutToTheBufferAndSkipAMissingOne) {
  std::vector<uint8_t> guest(16, 0xAA);
  const uint64_t at = reinterpret_cast<uint64_t>(guest.data());
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    const char* name;
    Buffer out;
    uint64_t count;
    uint64_t written;
  } cases[] = {
      {"fits", {at, 16}, 8, 8},
      {"cut to the buffer", {at, 3}, 8, 3},
      {"no address", {0, 16}, 8, 0},
      {"no bytes", {at, 0}, 8, 0},
  };
  for (const auto& c : cases) {
    // Refilled for each case so that bytes from the previous copy cannot pass for this one's.
    std::fill(guest.begin(), guest.end(), 0xAA);
    Request rq;
    rq.b = {c.out};
    // The return value is the number of bytes really copied, 3 when 8 are offered to a 3-byte
    // buffer.
    EXPECT_EQ(rq.copy_out(0, data, c.count), c.written) << c.name;
    for (size_t i = 0; i < guest.size(); ++i)
      ASSERT_EQ(guest[i], i < c.written ? data[i] : 0xAA) << c.name << " byte " << i;
  }
  Request none;
  EXPECT_EQ(none.copy_out(0, data, sizeof data), 0u) << "no output buffer";

  // Reads come from input buffer `index`, cut the same way.
  const uint8_t text[6] = {'a', 'b', 'c', 'd', 'e', 0};
  Request in;
  // The null A entry makes copy_in take the X entry, by the same choice in_buffer makes.
  in.a = {{0, 0}};
  in.x = {{reinterpret_cast<uint64_t>(text), sizeof text}};
  EXPECT_EQ(in.copy_in(0, 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Without a count the whole buffer is read.
  EXPECT_EQ(in.copy_in(0).size(), sizeof text);
  EXPECT_TRUE(in.copy_in(1).empty());
  const Buffer window{reinterpret_cast<uint64_t>(text), sizeof text};
  uint8_t got[4] = {};
  // Four bytes are asked for at offset 4 of 6, so only 'e' and the terminator are left to read.
  EXPECT_EQ(window.read(4, got, sizeof got), 2u) << "from an offset to the end";
  EXPECT_EQ(got[0], 'e');
  EXPECT_EQ(window.read(6, got, 1), 0u) << "at the end";
}

TEST(IpcRequestArgs, TypedReadsOfTheRawDataStopAtItsEnd) {
  // Two little-endian words, 1 and 2, then two bytes that are too few for a third.
  const uint8_t raw[10] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 4};
  Request rq;
  rq.data = raw;
  rq.size = sizeof raw;
  EXPECT_EQ(rq.arg<uint32_t>(4), 2u);
  EXPECT_EQ(rq.arg<uint32_t>(8), 0u) << "two bytes short";
  uint32_t v = 77;
  // arg gives 0 for a missing value, which looks the same as a real 0; read_arg tells them apart
  // by its return value.
  EXPECT_FALSE(rq.read_arg(8, &v));
  EXPECT_EQ(v, 77u) << "left untouched";
  EXPECT_TRUE(rq.read_arg(0, &v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(rq.has_arg(8, 2));
  EXPECT_FALSE(rq.has_arg(8, 3));
  // An offset beyond the end fails even when no bytes are asked for.
  EXPECT_FALSE(rq.has_arg(11, 0));
  uint8_t tail[4] = {9, 9, 9, 9};
  // Unlike a typed read, a byte read hands over the part that exists.
  EXPECT_EQ(rq.arg_bytes(8, tail, sizeof tail), 2u);
  EXPECT_EQ(tail[0], 3);
  EXPECT_EQ(tail[2], 9) << "past the end is not written";
  Request empty;
  EXPECT_EQ(empty.arg<uint64_t>(0), 0u);
  EXPECT_EQ(empty.arg_bytes(0, tail, sizeof tail), 0u);
}

// Every way a handler writes guest memory goes through the write watch's
// scope: the watch reports the page and no store traps on it.
TEST(IpcRequestBuffers, WritesToAWatchedBufferReachTheWriteWatch) {
  // One page for each way of writing, so the page numbers reported at the end show which of them
  // the watch saw.
  zolt::test::WatchedBuffer guest(4 * 0x1000);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Request rq;
  // Output 0 uses the B entry on page 0. Output 1 has a null B entry and falls back to the C entry
  // on page 1, so both halves of a pair are covered.
  rq.b = {{guest.address(), 64}, {0, 0}};
  rq.c = {{0, 0}, {guest.address() + 0x1000, 64}};
  EXPECT_EQ(rq.copy_out(0, data, sizeof data), 8u);
  EXPECT_EQ(rq.zero_out(1, 16), 16u);
  const Buffer third{guest.address() + 0x2000, 64};
  // The offset is within the buffer, so the fill begins at 0x2000 + 4 of the whole region.
  EXPECT_EQ(third.fill(4, 0x5A, 4), 4u);
  const Buffer fourth{guest.address() + 0x3000, 64};
  EXPECT_EQ(fourth.write(8, data, sizeof data), 8u);
  EXPECT_EQ(std::memcmp(guest.data(), data, sizeof data), 0);
  EXPECT_EQ(guest.data()[0x2004], 0x5A);
  guest.expect_seen("copy_out, zero_out, fill and write", {0, 1, 2, 3});
}

}  // namespace
