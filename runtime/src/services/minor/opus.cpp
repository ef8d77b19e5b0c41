/*
 * Serves Opus decode requests by reading packet headers and returning silence of the matching
 * length. OpusManager takes the open commands, from raw arguments or from an input buffer, and
 * both paths meet in open, which settles the rate and channels and hands out an OpusDecoder. Its
 * decode commands run through decode, which checks the packet, asks opus_packet_samples for the
 * length and clears the output. A decoder carries nothing from one packet to the next, so the
 * variants that reset or set a context need no work of their own.
 */
#include "services/minor/opus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "kernel/service.h"
#include "kernel/ww.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kOpusTag = "hwopus";
constexpr uint32_t kResultNoMultiStream = 0x20B;  // 2011-0001
// Reported for every size query, whatever arguments it carries; nothing here uses the buffer.
constexpr uint32_t kWorkBufferBytes = 0x8000;
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultChannels = 2;
constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kLoggedOpens = 4;
constexpr uint64_t kPacketHeader = 8;  // big-endian payload size, then a word nobody reads

// Frame durations in units of 2.5 ms.
constexpr uint32_t kSilk[] = {4, 8, 16, 24};
constexpr uint32_t kHybrid[] = {4, 8};
constexpr uint32_t kCelt[] = {1, 2, 4, 8};

// `config` is the top five bits of the first packet byte, 0 to 31. Each mode's range starts at a
// multiple of its table's length, so masking the low bits gives the index and cannot run past the
// table: config 13 gives kHybrid[1] = 8 units, 20 ms, and config 31 gives kCelt[3], also 20 ms.
uint32_t frame_units(uint32_t config) {
  if (config < 12) return kSilk[config & 3];
  if (config < 16) return kHybrid[config & 1];
  return kCelt[config & 3];
}

// Counts opens across all managers in the process, only to limit the log lines.
std::atomic<uint32_t> g_opens{0};

struct Decoder {
  uint32_t rate;
  uint32_t channels;
};

uint32_t work_buffer_size(ipc::Request& rq, ipc::Response& rs) {
  logf(LogLevel::info, kOpusTag, "game asked for the Opus work buffer size (cmd %u); reporting %u", rq.cmd,
       kWorkBufferBytes);
  rs.push(kWorkBufferBytes);
  return 0;
}

// Builds the number byte by byte, so neither the host's byte order nor the alignment of `p`
// matters. The caller makes sure of four readable bytes; 00 00 00 A0 reads as 160.
uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Zero samples for one packet; `perf` adds the decode time the newer
// commands report.
uint32_t decode(const Decoder& d, bool perf, ipc::Request& rq, ipc::Response& rs) {
  // Both stay 0 when the packet is missing, too short or claims more payload than the buffer
  // holds, and the command still answers 0.
  uint32_t consumed = 0, samples = 0;
  const ipc::Buffer in = rq.in_buffer();
  if (in.address != 0 && in.size >= kPacketHeader) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.address);
    mem::ww::OsReadScope read(p, in.size);
    const uint32_t payload = read_be32(p);
    // The size test above keeps this subtraction from wrapping below zero. With an input of 168
    // bytes a payload of 160 fits and 161 does not.
    if (payload <= in.size - kPacketHeader) {
      consumed = payload + static_cast<uint32_t>(kPacketHeader);
      samples = opus_packet_samples(p + kPacketHeader, payload, d.rate);
    }
  }
  const ipc::Buffer out = rq.out_buffer();
  // Without an output buffer the sample count goes out unreduced.
  if (out.address != 0 && out.size != 0) {
    rq.zero_out();
    const uint64_t frame_bytes = uint64_t{d.channels} * 2;  // interleaved 16-bit samples
    // Reports no more whole frames than the output holds: 960 stereo samples need 3840 bytes, so a
    // 2000-byte buffer brings the answer down to 500. open keeps `channels` at 1 or more, so the
    // divisor is never 0.
    samples = static_cast<uint32_t>(std::min<uint64_t>(samples * frame_bytes, out.size) / frame_bytes);
  }
  // One append: the reply grows once per decode.
  struct Reply {
    uint32_t consumed;
    uint32_t samples;
    uint64_t decode_time;
  } reply{consumed, samples, 0};
  // The struct is sent as raw bytes, so padding would shift what the game reads. The offsets are
  // 0, 4 and 8; the plain commands send just the first 8 bytes, and the decode time is a constant
  // 0.
  static_assert(sizeof(Reply) == 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
  rs.data.insert(rs.data.end(), bytes, bytes + (perf ? sizeof reply : 8));
  return 0;
}

// Decodes silence; the rate and channels are the ones it was opened with.
class OpusDecoder final : public ipc::Service {
 public:
  explicit OpusDecoder(Decoder d);

 private:
  static const Row<OpusDecoder> kCommands[];
  uint32_t plain(ipc::Request& rq, ipc::Response& rs) { return decode(d_, false, rq, rs); }
  uint32_t timed(ipc::Request& rq, ipc::Response& rs) { return decode(d_, true, rq, rs); }
  // Answers 0 without reading the context, as silence does not depend on it.
  uint32_t no_decode(ipc::Request&, ipc::Response&) { return 0; }
  // Set at open and const, so decodes on several threads can read it without a lock.
  const Decoder d_;
};

const ipc::Service::Row<OpusDecoder> OpusDecoder::kCommands[] = {
    {0, "DecodeInterleavedOld", &OpusDecoder::plain},
    {1, "SetContext", &OpusDecoder::no_decode},
    {2, "DecodeInterleavedForMultiStreamOld", &OpusDecoder::plain},
    {3, "SetContextForMultiStream", &OpusDecoder::no_decode},
    {4, "DecodeInterleavedWithPerfOld", &OpusDecoder::timed},
    {5, "DecodeInterleavedForMultiStreamWithPerfOld", &OpusDecoder::timed},
    {6, "DecodeInterleavedWithPerfAndResetOld", &OpusDecoder::timed},
    {7, "DecodeInterleavedForMultiStreamWithPerfAndResetOld", &OpusDecoder::timed},
    {8, "DecodeInterleaved", &OpusDecoder::timed},
    {9, "DecodeInterleavedForMultiStream", &OpusDecoder::timed},
};

OpusDecoder::OpusDecoder(Decoder d) : Service("IHardwareOpusDecoder"), d_(d) { add_cmds(this, kCommands); }

// A rate of 0 becomes 48000 and a channel count outside 1 to 8 becomes 2, so odd arguments still
// give a decoder. The log line shows the values as asked, before these defaults.
uint32_t open(uint32_t rate, uint32_t channels, ipc::Request& rq, ipc::Response& rs) {
  // fetch_add returns the count before this open, so counts 0 to 3 are logged. Relaxed order is
  // enough because no other data depends on the counter.
  if (g_opens.fetch_add(1, std::memory_order_relaxed) < kLoggedOpens) {
    logf(LogLevel::info, kOpusTag,
         "Opus decoder opened (cmd %u, %u Hz, %u channels): no Opus decoder here, it decodes silence", rq.cmd, rate,
         channels);
  }
  Decoder d{rate == 0 ? kDefaultRate : rate, channels >= 1 && channels <= kMaxChannels ? channels : kDefaultChannels};
  rs.objects.push_back(std::make_shared<OpusDecoder>(d));
  return 0;
}

// The rate is at byte offset 0 of the raw arguments and the channel count at offset 4.
uint32_t open_from_raw(ipc::Request& rq, ipc::Response& rs) {
  return open(rq.arg<uint32_t>(0), rq.arg<uint32_t>(4), rq, rs);
}

// Takes the same two words from the input buffer. If it is absent or shorter than 8 bytes both
// stay 0, and open then picks 48000 Hz and 2 channels.
uint32_t open_from_buffer(ipc::Request& rq, ipc::Response& rs) {
  uint32_t words[2] = {0, 0};
  const ipc::Buffer in = rq.in_buffer();
  if (in.address != 0 && in.size >= sizeof words) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.address);
    mem::ww::OsReadScope read(p, sizeof words);
    std::memcpy(words, p, sizeof words);
  }
  return open(words[0], words[1], rq, rs);
}

// Only opening is refused; the multi-stream size queries in OpusManager::kCommands still answer.
constexpr FixedRow kManagerRows[] = {
    {2, "OpenHardwareOpusDecoderForMultiStream", Fixed::refuse, kResultNoMultiStream},
    {6, "OpenHardwareOpusDecoderForMultiStreamEx", Fixed::refuse, kResultNoMultiStream},
};

// Its members forward to the free functions above because the command table holds pointers to
// members.
class OpusManager final : public ipc::Service {
 public:
  OpusManager();

 private:
  static const Row<OpusManager> kCommands[];
  uint32_t open_raw(ipc::Request& rq, ipc::Response& rs) { return open_from_raw(rq, rs); }
  uint32_t open_buffer(ipc::Request& rq, ipc::Response& rs) { return open_from_buffer(rq, rs); }
  uint32_t buffer_size(ipc::Request& rq, ipc::Response& rs) { return work_buffer_size(rq, rs); }
};

const ipc::Service::Row<OpusManager> OpusManager::kCommands[] = {
    {0, "OpenHardwareOpusDecoder", &OpusManager::open_raw},
    {1, "GetWorkBufferSize", &OpusManager::buffer_size},
    {3, "GetWorkBufferSizeForMultiStream", &OpusManager::buffer_size},
    {4, "OpenHardwareOpusDecoderEx", &OpusManager::open_buffer},
    {5, "GetWorkBufferSizeEx", &OpusManager::buffer_size},
    {7, "GetWorkBufferSizeForMultiStreamEx", &OpusManager::buffer_size},
    {8, "GetWorkBufferSizeExEx", &OpusManager::buffer_size},
    {9, "GetWorkBufferSizeForMultiStreamExEx", &OpusManager::buffer_size},
};

OpusManager::OpusManager() : Service("IHardwareOpusDecoderManager") {
  add_cmds(this, kCommands);
  fixed_rows(*this, kOpusTag, kManagerRows);
}

}  // namespace

// The first byte holds the config in its top five bits and the frame-count code in its low two.
// For 0xFC at 48000 Hz that is config 31 and code 0, one 20 ms frame: 48000 * 8 * 1 / 400 = 960
// samples.
uint32_t opus_packet_samples(const uint8_t* packet, uint32_t size, uint32_t rate) {
  if (!packet || size == 0) return 0;
  const uint8_t toc = packet[0];
  uint32_t frames = 0;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      if (size < 2) return 0;
      // Drops the two flag bits and keeps the count, 0 to 63; a count of 0 gives 0 samples.
      frames = packet[1] & 0x3F;
      break;
  }
  // 400 units of 2.5 ms make a second. Multiplying first keeps the fraction that rate / 400 would
  // lose for a rate that is no multiple of 400.
  return rate * frame_units(toc >> 3) * frames / 400;
}

std::shared_ptr<ipc::Service> make_hwopus() { return std::make_shared<OpusManager>(); }

}  // namespace zolt::services::minor
