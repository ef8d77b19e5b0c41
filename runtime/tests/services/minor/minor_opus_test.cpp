// Opus decoders that decode silence: the sample count of every packet shape
// against durations taken from the Opus format's frame table, the output
// zeroed and cut to its size, and the reply of every command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/service.h"
#include "minor_test_util.h"
#include "services/minor/opus.h"
#include "services/minor/registry.h"
#include "services/services.h"

namespace {

namespace ipc = zolt::ipc;
namespace minor = zolt::services::minor;
using minortest::GuestBuffer;
using minortest::raw_reply;
using minortest::session_interface;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// A frame's length in microseconds by configuration number, as the format's
// table of contents defines it: SILK 10/20/40/60 ms, hybrid 10/20 ms,
// CELT 2.5/5/10/20 ms.
uint64_t frame_us(uint32_t config) {
  // Three groups of four share the same durations, so the remainder picks the length:
  // configuration 9 is 1 in its group, or 20 ms.
  if (config <= 11) return std::vector<uint64_t>{10000, 20000, 40000, 60000}[config % 4];
  if (config <= 15) return config % 2 == 0 ? 10000 : 20000;
  // The last group starts at 16, a multiple of four, so the remainder works here as well: 31 gives
  // 3, or 20 ms.
  return std::vector<uint64_t>{2500, 5000, 10000, 20000}[config % 4];
}

// An input packet: big-endian payload size, a word nobody reads, the payload.
std::vector<uint8_t> packet(const std::vector<uint8_t>& payload, uint32_t claimed) {
  // The filler 0xEE stays in bytes 4 to 7. A decoder that took that word for anything would give
  // wrong counts.
  std::vector<uint8_t> p(8 + payload.size(), 0xEE);
  // The claimed size is written as given and need not match the payload, which lets a test
  // announce more than is there. A claim of 3 becomes 00 00 00 03.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(claimed >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), p.begin() + 8);
  return p;
}
std::vector<uint8_t> packet(const std::vector<uint8_t>& payload) {
  return packet(payload, static_cast<uint32_t>(payload.size()));
}

// The decoder comes from a manager made on the spot and called without a session, so each call
// also starts from a new manager. The result is null if the open gave no object.
std::shared_ptr<ipc::Service> open_decoder(uint32_t rate, uint32_t channels) {
  const auto manager = minor::make_hwopus();
  ipc::Request rq;
  const std::vector<uint8_t> raw = minortest::words({rate, channels});
  rq.cmd = 0;
  rq.data = raw.data();
  rq.size = raw.size();
  ipc::Response rs;
  EXPECT_EQ(manager->handle(rq, rs), 0u);
  EXPECT_EQ(rs.objects.size(), 1u);
  return rs.objects.empty() ? nullptr : rs.objects[0];
}

struct Decoded {
  uint32_t result = 0;
  std::vector<uint8_t> data;
  uint32_t consumed() const { return word(0); }
  uint32_t samples() const { return word(4); }
  // Data too short for the word reads as 0. A zero count therefore does not prove that a reply was
  // there, and a test that cares must compare the data itself.
  uint32_t word(size_t at) const {
    uint32_t v = 0;
    if (data.size() >= at + 4) std::memcpy(&v, &data[at], 4);
    return v;
  }
};

// One decode straight through the handler; `out` may be null.
Decoded decode(ipc::Service& decoder, const std::vector<uint8_t>* input, const GuestBuffer* out, uint32_t cmd = 8) {
  ipc::Request rq;
  rq.cmd = cmd;
  // The vector's own address serves as the guest address, since the handler reads the memory of
  // this same process. The vector has to outlive the call.
  if (input) rq.a.push_back({reinterpret_cast<uint64_t>(input->data()), input->size()});
  if (out) rq.b.push_back({out->address(), out->size()});
  ipc::Response rs;
  Decoded d;
  d.result = decoder.handle(rq, rs);
  d.data = rs.data;
  return d;
}

TEST(Opus, EveryPacketShapeCountsItsSamples) {
  for (const uint32_t rate : {8000u, 16000u, 24000u, 48000u}) {
    const auto decoder = open_decoder(rate, 2);
    for (uint32_t config = 0; config < 32; ++config) {
      for (uint32_t code = 0; code < 4; ++code) {
        // Code 3's count byte carries flags above its low six bits.
        const std::vector<uint8_t> payload = {static_cast<uint8_t>(config << 3 | code), 0xC5, 0x00};
        const uint64_t frames = code == 0 ? 1 : code == 3 ? 5 : 2;
        // The product is formed in 64 bits before dividing. 48000 * 60000 * 5 exceeds 32 bits and
        // gives 14400 samples, and 2.5 ms at 8000 Hz comes out as exactly 20.
        const uint64_t want = rate * frame_us(config) * frames / 1000000;
        const std::vector<uint8_t> in = packet(payload);
        // Without an output buffer nothing cuts the count, so the full duration is seen.
        const Decoded d = decode(*decoder, &in, nullptr);
        EXPECT_EQ(d.result, 0u);
        EXPECT_EQ(d.samples(), want) << rate << " Hz, config " << config << ", code " << code;
        EXPECT_EQ(d.consumed(), 11u);
        EXPECT_EQ(minor::opus_packet_samples(payload.data(), 3, rate), want);
      }
    }
  }
}

TEST(Opus, PacketsOfTheFormat) {
  // 0xFC is configuration 31 with code 0, one 20 ms frame, or 960 samples at 48 kHz. 0xFF is the
  // same with code 3, and the next byte asks for three frames. 0x09 is configuration 1 with code
  // 1, two frames of 320 samples at 16 kHz.
  const struct {
    const char* name;
    uint32_t rate;
    std::vector<uint8_t> payload;
    uint32_t samples;
  } cases[] = {
      {"CELT 20 ms, one frame", 48000, {0xFC, 1, 2}, 960},
      {"CELT 20 ms, three frames", 48000, {0xFF, 0x03, 2}, 2880},
      {"SILK 20 ms, two frames", 16000, {0x09, 1, 2}, 640},
      {"code 3 without its count byte", 48000, {0xFF}, 0},
      {"an empty payload", 48000, {}, 0},
  };
  for (const auto& c : cases) {
    const auto decoder = open_decoder(c.rate, 2);
    const std::vector<uint8_t> in = packet(c.payload);
    const Decoded d = decode(*decoder, &in, nullptr);
    EXPECT_EQ(d.samples(), c.samples) << c.name;
    // A packet that yields no samples is still consumed whole, header included: 8 bytes for the
    // empty payload, 9 for the lone 0xFF.
    EXPECT_EQ(d.consumed(), c.payload.size() + 8) << c.name;
  }
}

TEST(Opus, OutputIsZeroedAndLimitsTheSamples) {
  const std::vector<uint8_t> in = packet({0xFC, 1, 2});
  // A sample takes two bytes per channel, and only whole ones count: 1000 bytes hold 250 for two
  // channels and 62 for eight, while 3 bytes hold none. 8000 bytes have room for 2000, but the
  // packet has just 960.
  const struct {
    uint32_t channels;
    uint64_t out_bytes;
    uint32_t samples;
  } cases[] = {{2, 1000, 250}, {2, 3840, 960}, {2, 8000, 960}, {1, 1000, 500}, {8, 1000, 62}, {2, 3, 0}};
  for (const auto& c : cases) {
    const auto decoder = open_decoder(48000, c.channels);
    GuestBuffer out(c.out_bytes);
    const Decoded d = decode(*decoder, &in, &out);
    EXPECT_EQ(d.samples(), c.samples) << c.channels << " channels, " << c.out_bytes << " bytes";
    EXPECT_EQ(d.consumed(), 11u);
    // Zeroing covers the entire buffer, including bytes past the last sample and a remainder too
    // small for one.
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>(c.out_bytes, 0)) << "all of it zeroed";
    EXPECT_TRUE(out.guards_intact());
  }
}

TEST(Opus, InputThatHoldsNoWholePacketDecodesNothing) {
  const auto decoder = open_decoder(48000, 2);
  // A claim of 4 needs 12 bytes where 11 exist. 0x80000003 would be negative as a signed number
  // and could slip under a limit check.
  const struct {
    const char* name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"7 bytes", {0, 0, 0, 0, 0, 0, 0}},
      {"a payload larger than the input", packet({0xFC, 1, 2}, 4)},
      {"a payload size with its top bit set", packet({0xFC, 1, 2}, 0x80000003)},
  };
  GuestBuffer out(64);
  for (const auto& c : cases) {
    // Without the reset, zeros left by the row before would satisfy the output check.
    out.reset();
    const Decoded d = decode(*decoder, &c.input, &out);
    EXPECT_EQ(d.result, 0u) << c.name;
    EXPECT_EQ(d.consumed(), 0u) << c.name;
    EXPECT_EQ(d.samples(), 0u) << c.name;
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>(64, 0)) << c.name;
  }
  const Decoded none = decode(*decoder, nullptr, nullptr);
  // The whole reply is compared, since the accessors would also return 0 for a missing one.
  EXPECT_EQ(none.data, std::vector<uint8_t>(16, 0));
}

TEST(Opus, OpensTakeDefaultsAndOnlyTheFirstFourAreLogged) {
  zolt::test::LogCapture log;
  const std::vector<uint8_t> in = packet({0xFC, 1, 2});
  // The cut sample count reveals the settings really used: 250 for a request of 0 Hz and 0
  // channels means 48000 Hz and two channels. Nine channels give 250 as well, so they fall back to
  // two, while eight are taken as asked. The last row has room for 500 and shows 320, the packet's
  // length at 16 kHz.
  const struct {
    uint32_t rate, channels;
    uint32_t samples_in_1000_bytes;  // 48000 Hz, 960 samples, cut by the channels
  } cases[] = {{0, 0, 250}, {48000, 9, 250}, {48000, 8, 62}, {0, 1, 500}, {16000, 1, 320}};
  for (const auto& c : cases) {
    const auto decoder = open_decoder(c.rate, c.channels);
    GuestBuffer out(1000);
    EXPECT_EQ(decode(*decoder, &in, &out).samples(), c.samples_in_1000_bytes) << c.rate << " " << c.channels;
  }
  const std::vector<std::string> lines = minortest::tag_lines(log, "hwopus");
  // Five decoders were opened and four lines appear, although each open used a new manager, so the
  // limit is not kept per manager. The lines show the values as sent, not the defaults that
  // replaced them.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "I|Opus decoder opened (cmd 0, 0 Hz, 0 channels): no Opus decoder here, it decodes silence",
                       "I|Opus decoder opened (cmd 0, 48000 Hz, 9 channels): no Opus decoder here, it decodes silence",
                       "I|Opus decoder opened (cmd 0, 48000 Hz, 8 channels): no Opus decoder here, it decodes silence",
                       "I|Opus decoder opened (cmd 0, 0 Hz, 1 channels): no Opus decoder here, it decodes silence",
                   }));
}

// Through the transport: the manager's commands and the decoder's replies.
TEST(Opus, ManagerAndDecoderThroughIpc) {
  zolt::test::LogCapture log;
  zolt::services::register_misc();
  IpcClient client;
  const uint32_t manager = client.service("hwopus");
  ASSERT_EQ(session_interface(manager), "IHardwareOpusDecoderManager");

  for (const uint32_t cmd : {1u, 3u, 5u, 7u, 8u, 9u}) {
    // The size must not depend on the parameters, so each command is sent once with no data and
    // once with 16 bytes.
    for (const std::vector<uint8_t>& raw : {std::vector<uint8_t>{}, minortest::words({48000, 2, 0x1234, 7})}) {
      IpcReply r;
      IpcRequest rq = IpcRequest::cmif(cmd);
      if (!raw.empty()) rq.bytes(raw.data(), raw.size());
      ASSERT_EQ(client.send(manager, rq, &r), 0u);
      EXPECT_EQ(r.result, 0u) << cmd;
      EXPECT_EQ(raw_reply(r), minortest::words({0x8000})) << cmd;
    }
  }
  // Two requests were sent with command 9, and both are logged.
  EXPECT_EQ(log.count("hwopus: game asked for the Opus work buffer size (cmd 9); reporting 32768"), 2u);
  for (const uint32_t cmd : {2u, 6u}) {
    IpcReply r;
    ASSERT_EQ(client.send(manager, IpcRequest::cmif(cmd), &r), 0u);
    EXPECT_EQ(r.result, 0x20Bu) << cmd;
    EXPECT_TRUE(raw_reply(r).empty()) << cmd;
  }
  EXPECT_EQ(log.count("hwopus: OpenHardwareOpusDecoderForMultiStreamEx (cmd 6) answered with 0x20B"), 1u);

  // Open from the input buffer: 16 kHz, 1 channel.
  GuestBuffer params(8);
  const std::vector<uint8_t> p = minortest::words({16000, 1});
  params.fill(p.data(), p.size());
  IpcReply opened;
  // This command takes the rate and channel count from a buffer and not from the request data.
  ASSERT_EQ(client.send(manager, IpcRequest::cmif(4).a(params.address(), 8), &opened), 0u);
  ASSERT_EQ(opened.result, 0u);
  const uint32_t decoder = opened.move_handle();
  ASSERT_EQ(session_interface(decoder), "IHardwareOpusDecoder");
  EXPECT_EQ(log.count("Opus decoder opened (cmd 4, 16000 Hz, 1 channels)"), 1u);

  const std::vector<uint8_t> bytes = packet({0x09, 1, 2});  // 640 samples at 16 kHz
  GuestBuffer in(bytes.size());
  in.fill(bytes.data(), bytes.size());
  // Commands 0 and 2 answer two words, consumed bytes and samples; 4 to 9 add two more words,
  // which are 0. Commands 1 and 3 answer nothing.
  const struct {
    uint32_t cmd;
    std::vector<uint8_t> reply;
  } rows[] = {
      {0, minortest::words({11, 640})},          {1, {}},
      {2, minortest::words({11, 640})},          {3, {}},
      {4, minortest::words({11, 640, 0, 0})},    {5, minortest::words({11, 640, 0, 0})},
      {6, minortest::words({11, 640, 0, 0})},    {7, minortest::words({11, 640, 0, 0})},
      {8, minortest::words({11, 640, 0, 0})},    {9, minortest::words({11, 640, 0, 0})},
  };
  for (const auto& row : rows) {
    // 4096 bytes hold 2048 mono samples, so the 640 of this packet are never cut here.
    GuestBuffer out(4096);
    IpcReply r;
    ASSERT_EQ(client.send(decoder, IpcRequest::cmif(row.cmd).a(in.address(), in.size()).b(out.address(), out.size()), &r),
              0u);
    EXPECT_EQ(r.result, 0u) << row.cmd;
    EXPECT_EQ(raw_reply(r), row.reply) << row.cmd;
    // The set-context commands decode nothing and leave the output alone.
    const uint8_t want = row.reply.empty() ? minortest::kFill : 0;
    EXPECT_EQ(out.bytes(), std::vector<uint8_t>(4096, want)) << row.cmd;
  }
  // A pointer buffer serves as the input when there is no send buffer.
  IpcReply r;
  // There is no output buffer either, and the sample count is still the full 640.
  ASSERT_EQ(client.send(decoder, IpcRequest::cmif(0).x(in.address(), static_cast<uint32_t>(in.size())), &r), 0u);
  EXPECT_EQ(raw_reply(r), minortest::words({11, 640}));
}

}  // namespace
