// The guest log: the game's packets, sent through a logger as the game's
// library sends them, come out as whole lines of the runtime log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "minor_test_util.h"
#include "services/minor/lm.h"
#include "services/services.h"

namespace {

using minortest::GuestBuffer;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// The bits mark the first and the last packet of a message. A message in one packet carries both,
// which is 3, and a middle packet carries 0.
constexpr uint8_t kHead = 1, kTail = 2, kWhole = kHead | kTail;

// Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. The loop tests at its end so that 0 still yields one byte, which an empty chunk needs
// for its size.
void leb128(std::vector<uint8_t>& out, uint64_t v) {
  do {
    const uint8_t low = v & 0x7F;
    v >>= 7;
    out.push_back(low | (v ? 0x80 : 0));
  } while (v);
}

// One log packet as the game's library lays it out.
class Packet {
 public:
  Packet(uint8_t flags, uint8_t severity = 1) : flags_(flags), severity_(severity) {}
  // A chunk is a key, a length and the data, the first two in LEB128. Returning the packet lets
  // calls be chained, and their order is the order in the payload.
  Packet& chunk(uint64_t key, const std::string& data) {
    leb128(payload_, key);
    leb128(payload_, data.size());
    payload_.insert(payload_.end(), data.begin(), data.end());
    return *this;
  }
  Packet& text(const std::string& t) { return chunk(2, t); }
  // These bytes get no key or length of their own, which is how the tests build chunks that break
  // off or overrun the packet.
  Packet& raw(std::initializer_list<uint8_t> bytes) {
    payload_.insert(payload_.end(), bytes);
    return *this;
  }
  // The size field says this much more than the payload holds.
  Packet& size_error(int delta) {
    size_delta_ = delta;
    return *this;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(24, 0);
    out[0] = 0x51;  // process and thread ids are not used
    out[8] = 0x77;
    out[16] = flags_;
    out[18] = severity_;
    // The sum is made in signed 64 bits so that a negative delta works. The text "abc" makes a
    // 5-byte payload, and a delta of -1 writes 4: the buffer is then 0x1d bytes long while the
    // header accounts for 0x1c.
    const auto size = static_cast<uint32_t>(static_cast<int64_t>(payload_.size()) + size_delta_);
    std::memcpy(&out[20], &size, 4);
    out.insert(out.end(), payload_.begin(), payload_.end());
    return out;
  }

 private:
  uint8_t flags_, severity_;
  int size_delta_ = 0;
  std::vector<uint8_t> payload_;
};

std::vector<uint8_t> bytes_of(size_t n, uint8_t value = 0) { return std::vector<uint8_t>(n, value); }

// Packets travel through real logger sessions, and the tests judge them by the lines they leave in
// the captured log under the guestlog tag.
class GuestLog : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::services::register_logfault();
    lm = client.service("lm");
    ASSERT_NE(lm, 0u);
  }

  uint32_t open_logger() {
    IpcReply r;
    EXPECT_EQ(client.send(lm, IpcRequest::cmif(0), &r), 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(minortest::session_interface(r.move_handle()), "lm:ILogger");
    return r.move_handle();
  }

  // Sends each packet through a new logger; the guestlog lines they wrote.
  std::vector<std::string> send_all(const std::vector<std::vector<uint8_t>>& packets) {
    // Every call gets a fresh logger, so a message that one table row leaves open cannot run into
    // the next row.
    const uint32_t logger = open_logger();
    // The position is taken after the logger is opened, so only lines written from here on are
    // returned.
    const size_t from = log.lines().size();
    for (const auto& p : packets) {
      packet_buffer.fill(p.data(), p.size());
      IpcReply r;
      EXPECT_EQ(client.send(logger, IpcRequest::cmif(0).a(packet_buffer.address(), p.size()), &r), 0u);
      EXPECT_EQ(r.result, 0u);
      EXPECT_TRUE(minortest::raw_reply(r).empty());
    }
    // The logger is closed before the lines are gathered. A line written on closing would be
    // returned too, and the row that leaves 4999 bytes open shows there is none.
    client.close(logger);
    return minortest::tag_lines(log, "guestlog", from);
  }

  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t lm = 0;
  // One page more than 1 MiB, so that the packet one byte over the limit still fits.
  GuestBuffer packet_buffer{0x101000};
};

TEST_F(GuestLog, PacketSequencesBecomeLogLines) {
  // One byte short of the 5000 at which a message is written out early. Adding "bc" passes that
  // mark, so the message ends there and the "d" that follows has no head.
  const std::string big(4999, 'a');
  const std::string cut = std::string(2000, 'a') + "...";  // the runtime log's own cut of a long line
  // Two rows differ by one key byte. Ten bytes are the most a LEB128 key may take: 0x82, eight
  // 0x80 and 0x00 decode to 2, a text chunk. With eleven, reading stops after the tenth and leaves
  // 0x00, 1 and 'z', the 3 bytes in the warning. Line numbers are little-endian, so 0x39 0x30 is
  // 0x3039, or 12345. The literal with 0x01 is split in two because the 'e' after it would
  // otherwise be read as a hex digit.
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<std::string> lines;
  } cases[] = {
      {"the example line",
       {Packet(kWhole)
            .chunk(6, "Sys")
            .chunk(4, "main.cpp")
            .chunk(3, "\x2a")
            .chunk(5, "Update")
            .text("ready")
            .chunk(7, "Main")
            .chunk(8, "\x03")
            .bytes()},
       {"I|[Sys] main.cpp:42 Update: ready (thread Main, 3 packets dropped)"}},
      {"empty head and tail", {Packet(kWhole).bytes()}, {"D|empty message from the guest, nothing written"}},
      {"23 bytes", {bytes_of(23)}, {"W|log packet of 23 bytes is shorter than its 0x18-byte header, dropped"}},
      {"size field one short",
       {Packet(kWhole).text("abc").size_error(-1).bytes()},
       {"W|log packet size mismatch (buffer 0x1d, header says 0x1c), dropped"}},
      {"abc then def", {Packet(kHead).text("abc").bytes(), Packet(kTail).text("def").bytes()}, {"I|abcdef"}},
      {"middle packets continue the message",
       {Packet(kHead).text("a").bytes(), Packet(0).text("b").bytes(), Packet(kTail).text("c").bytes()},
       {"I|abc"}},
      {"two heads",
       {Packet(kHead).text("abc").bytes(), Packet(kWhole).text("xyz").bytes()},
       {"W|a new message started before the previous one was completed; 3 bytes dropped", "I|xyz"}},
      {"orphan continuation",
       {Packet(kTail).text("late").bytes()},
       {"W|continuation packet without a head packet; it starts a message", "I|late"}},
      {"the 5000-byte cut",
       {Packet(kHead).text(big).bytes(), Packet(0).text("bc").bytes(), Packet(kTail).text("d").bytes()},
       {"I|" + cut, "W|continuation packet without a head packet; it starts a message", "I|d"}},
      {"4999 bytes stay open", {Packet(kHead).text(big).bytes()}, {}},
      {"a chunk overrunning after applied ones",
       {Packet(kWhole).chunk(4, "a.cpp").text("kept").raw({2, 50, 'x', 'x'}).bytes()},
       {"W|malformed log chunk (2 bytes left in the packet), rest of the packet ignored", "I|a.cpp: kept"}},
      {"an 11-byte LEB128 key",
       {Packet(kWhole).text("t").raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 'z'}).bytes()},
       {"W|malformed log chunk (3 bytes left in the packet), rest of the packet ignored", "I|t"}},
      {"a 10-byte LEB128 key",
       {Packet(kWhole).text("t").raw({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 'z'}).bytes()},
       {"I|tz"}},
      {"no byte left for the size",
       {Packet(kWhole).text("q").raw({2}).bytes()},
       {"W|malformed log chunk (0 bytes left in the packet), rest of the packet ignored", "I|q"}},
      {"unknown keys are stepped over", {Packet(kWhole).chunk(9, "zz").chunk(1, "").text("t").bytes()}, {"I|t"}},
      {"tab, CR, LF, 0x01 and high bytes",
       {Packet(kWhole).text("a\tb\rc\nd\x01" "e\xc3\xa9").bytes()},
       {"I|a\tb\\rc\\nd.e\xc3\xa9"}},
      {"a final line feed", {Packet(kWhole).text("done\n").bytes()}, {"I|done\\n"}},
      {"trailing spaces go, leading stay", {Packet(kWhole).text("  lead \t  ").bytes()}, {"I|  lead"}},
      {"line 0x3039 without a file", {Packet(kWhole).chunk(3, "\x39\x30").text("x").bytes()}, {"I|line 12345: x"}},
      {"a long line chunk keeps 8 bytes",
       {Packet(kWhole).chunk(4, "f").chunk(3, std::string("\x01\0\0\0\0\0\0\0\x05", 9)).text("x").bytes()},
       {"I|f:1: x"}},
      {"function without a location", {Packet(kWhole).chunk(5, "Fn").text("t").bytes()}, {"I|Fn: t"}},
      {"dropped count only", {Packet(kWhole).text("t").chunk(8, "\x02").bytes()}, {"I|t (2 packets dropped)"}},
      {"later names replace earlier ones",
       {Packet(kHead).chunk(7, "A").text("1").bytes(), Packet(kTail).chunk(7, "B").text("2").bytes()},
       {"I|12 (thread B)"}},
      {"severity 2", {Packet(kWhole, 2).text("s").bytes()}, {"W|s"}},
      {"severity 3", {Packet(kWhole, 3).text("s").bytes()}, {"E|s"}},
      {"severity 4", {Packet(kWhole, 4).text("s").bytes()}, {"E|s"}},
      {"severity 255", {Packet(kWhole, 255).text("s").bytes()}, {"E|s"}},
      {"severity 0 is trace, below the debug level", {Packet(kWhole, 0).text("s").bytes()}, {}},
      {"the head's severity holds", {Packet(kHead, 3).text("a").bytes(), Packet(kTail, 1).text("b").bytes()},
       {"E|ab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(send_all(c.packets), c.lines) << c.name;

  // The same packet wrote nothing in the table above. With the threshold lowered it must appear,
  // which shows that severity 0 was filtered by level and not lost.
  zolt::detail::g_log_threshold.store(static_cast<uint32_t>(zolt::LogLevel::trace));
  EXPECT_EQ(send_all({Packet(kWhole, 0).text("s").bytes()}), std::vector<std::string>{"T|s"});
}

TEST_F(GuestLog, BuffersAreCheckedBeforeAnythingIsRead) {
  const uint32_t logger = open_logger();
  // All requests here share one logger, so each also shows that a refused buffer leaves the logger
  // able to take the next.
  auto lines_of = [&](const IpcRequest& rq) {
    const size_t from = log.lines().size();
    IpcReply r;
    EXPECT_EQ(client.send(logger, rq, &r), 0u);
    EXPECT_EQ(r.result, 0u);
    return minortest::tag_lines(log, "guestlog", from);
  };
  using Lines = std::vector<std::string>;
  // No buffer at all and a buffer of size 0 must end in the same warning and still answer with
  // success.
  EXPECT_EQ(lines_of(IpcRequest::cmif(0)), Lines{"W|Log: no message buffer"});
  EXPECT_EQ(lines_of(IpcRequest::cmif(0).a(packet_buffer.address(), 0)), Lines{"W|Log: no message buffer"});

  // A packet in a pointer buffer, after a send buffer without an address.
  const std::vector<uint8_t> small = Packet(kWhole).text("via X").bytes();
  packet_buffer.fill(small.data(), small.size());
  // The empty send buffer must not hide the pointer buffer that follows it.
  EXPECT_EQ(lines_of(IpcRequest::cmif(0).a(0, 0).x(packet_buffer.address(), static_cast<uint32_t>(small.size()))),
            Lines{"I|via X"});

  // A whole, well-formed 1 MiB packet is taken; one byte more is refused unread.
  for (const uint64_t size : {uint64_t{0x100000}, uint64_t{0x100001}}) {
    // Around the text lie the 24-byte header, one key byte and three length bytes: 0x100000 - 28
    // is 1048548, which needs 20 bits and so three groups of seven. The assertion below holds this
    // sum to the real packet.
    const size_t text_bytes = size - 24 - 1 - 3;
    const std::vector<uint8_t> p = Packet(kWhole).text(std::string(text_bytes, 'x')).bytes();
    ASSERT_EQ(p.size(), size);
    packet_buffer.fill(p.data(), p.size());
    const Lines got = lines_of(IpcRequest::cmif(0).a(packet_buffer.address(), size));
    if (size == 0x100000) {
      EXPECT_EQ(got, Lines{"I|" + std::string(2000, 'x') + "..."});
    } else {
      // This packet is well formed too, so its size is the only reason left for refusing it.
      EXPECT_EQ(got, Lines{"W|Log: message buffer of 0x100001 bytes refused"});
    }
  }
}

TEST_F(GuestLog, OpenLoggerNamesTheProcessAndEachLoggerKeepsItsOwnMessage) {
  IpcReply r;
  // The process id comes from the request data in this call. In the next one the data holds 0 and
  // the id sent with the request itself is the one named.
  client.send(lm, IpcRequest::cmif(0).u64(77), &r);
  const uint32_t first = r.move_handle();
  client.send(lm, IpcRequest::cmif(0).u64(0).pid(55), &r);
  const uint32_t second = r.move_handle();
  EXPECT_EQ(log.count("lm: OpenLogger for pid 77"), 1u);
  EXPECT_EQ(log.count("lm: OpenLogger for pid 55"), 1u);

  // Messages of two loggers interleave without meeting.
  const size_t from = log.lines().size();
  // Every send overwrites the one shared buffer. When the first logger gets its tail, its "one-"
  // is long gone from there, so a logger must hold its own copy of an open message.
  auto send = [&](uint32_t logger, const Packet& p) {
    const std::vector<uint8_t> bytes = p.bytes();
    packet_buffer.fill(bytes.data(), bytes.size());
    client.send(logger, IpcRequest::cmif(0).a(packet_buffer.address(), bytes.size()));
  };
  send(first, Packet(kHead).text("one-"));
  send(second, Packet(kHead).text("two-"));
  send(first, Packet(kTail).text("end"));
  send(second, Packet(kTail).text("end"));
  // The lines come in the order in which the tails arrived, since nothing is written before a
  // message is complete.
  EXPECT_EQ(minortest::tag_lines(log, "guestlog", from), (std::vector<std::string>{"I|one-end", "I|two-end"}));

  client.send(first, IpcRequest::cmif(1).u32(2), &r);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(log.count("lm: SetDestination 0x2"), 1u);
}

TEST(GuestLogClean, PrintableCopy) {
  using zolt::services::minor::clean;
  // The length is passed because the string would otherwise end at the zero byte.
  EXPECT_EQ(clean(std::string("a\0b", 3)), "a.b");
  // Only bytes below 0x20 become dots; 0x7f and 0x80 stay, and the blanks at the end go.
  EXPECT_EQ(clean("\x1f\x7f\x80 \t"), ".\x7f\x80");
  EXPECT_EQ(clean(" \t "), "");
  // Line ends turn into visible escapes and are not trimmed as trailing blanks.
  EXPECT_EQ(clean("\r\n"), "\\r\\n");
}

}  // namespace
