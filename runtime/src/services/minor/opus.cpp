#include "services/minor/opus.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/log.h"
#include "kernel/service.h"
#include "kernel/ww.h"
#include "services/minor/reply.h"
#include "services/services.h"

namespace zolt::services::minor {
namespace {

constexpr const char* kTag = "hwopus";
constexpr uint32_t kResultNoMultiStream = 0x20B;  // 2011-0001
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

uint32_t frame_units(uint32_t config) {
  if (config < 12) return kSilk[config & 3];
  if (config < 16) return kHybrid[config & 1];
  return kCelt[config & 3];
}

std::atomic<uint32_t> g_opens{0};

struct Decoder {
  uint32_t rate;
  uint32_t channels;
};

uint32_t work_buffer_size(ipc::Request& rq, ipc::Response& rs) {
  logf(LogLevel::info, kTag, "game asked for the Opus work buffer size (cmd %u); reporting %u", rq.cmd,
       kWorkBufferBytes);
  rs.push(kWorkBufferBytes);
  return 0;
}

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Zero samples for one packet; `perf` adds the decode time the newer
// commands report.
uint32_t decode(const Decoder& d, bool perf, ipc::Request& rq, ipc::Response& rs) {
  uint32_t consumed = 0, samples = 0;
  const ipc::Buffer in = rq.in_buffer();
  if (in.address != 0 && in.size >= kPacketHeader) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.address);
    mem::ww::OsReadScope read(p, in.size);
    const uint32_t payload = read_be32(p);
    if (payload <= in.size - kPacketHeader) {
      consumed = payload + static_cast<uint32_t>(kPacketHeader);
      samples = opus_packet_samples(p + kPacketHeader, payload, d.rate);
    }
  }
  const ipc::Buffer out = rq.out_buffer();
  if (out.address != 0 && out.size != 0) {
    rq.zero_out();
    const uint64_t frame_bytes = uint64_t{d.channels} * 2;  // interleaved 16-bit samples
    samples = static_cast<uint32_t>(std::min<uint64_t>(samples * frame_bytes, out.size) / frame_bytes);
  }
  // One append: the reply grows once per decode.
  struct Reply {
    uint32_t consumed;
    uint32_t samples;
    uint64_t decode_time;
  } reply{consumed, samples, 0};
  static_assert(sizeof(Reply) == 16);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&reply);
  rs.data.insert(rs.data.end(), bytes, bytes + (perf ? sizeof reply : 8));
  return 0;
}

std::shared_ptr<ipc::Service> make_decoder(Decoder d) {
  return make_iface("IHardwareOpusDecoder", [d](ipc::Service& s) {
    const auto plain = [d](ipc::Request& rq, ipc::Response& rs) { return decode(d, false, rq, rs); };
    const auto timed = [d](ipc::Request& rq, ipc::Response& rs) { return decode(d, true, rq, rs); };
    const auto no_decode = [](ipc::Request&, ipc::Response&) { return 0u; };
    s.add_cmd(0, "DecodeInterleavedOld", plain);
    s.add_cmd(1, "SetContext", no_decode);
    s.add_cmd(2, "DecodeInterleavedForMultiStreamOld", plain);
    s.add_cmd(3, "SetContextForMultiStream", no_decode);
    s.add_cmd(4, "DecodeInterleavedWithPerfOld", timed);
    s.add_cmd(5, "DecodeInterleavedForMultiStreamWithPerfOld", timed);
    s.add_cmd(6, "DecodeInterleavedWithPerfAndResetOld", timed);
    s.add_cmd(7, "DecodeInterleavedForMultiStreamWithPerfAndResetOld", timed);
    s.add_cmd(8, "DecodeInterleaved", timed);
    s.add_cmd(9, "DecodeInterleavedForMultiStream", timed);
  });
}

uint32_t open(uint32_t rate, uint32_t channels, ipc::Request& rq, ipc::Response& rs) {
  if (g_opens.fetch_add(1, std::memory_order_relaxed) < kLoggedOpens) {
    logf(LogLevel::info, kTag, "Opus decoder opened (cmd %u, %u Hz, %u channels): no Opus decoder here, it decodes silence",
         rq.cmd, rate, channels);
  }
  Decoder d{rate == 0 ? kDefaultRate : rate, channels >= 1 && channels <= kMaxChannels ? channels : kDefaultChannels};
  rs.objects.push_back(make_decoder(d));
  return 0;
}

uint32_t open_from_raw(ipc::Request& rq, ipc::Response& rs) {
  return open(rq.arg<uint32_t>(0), rq.arg<uint32_t>(4), rq, rs);
}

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

void setup_manager(ipc::Service& s) {
  s.add_cmd(0, "OpenHardwareOpusDecoder", open_from_raw);
  s.add_cmd(1, "GetWorkBufferSize", work_buffer_size);
  s.add_cmd(2, "OpenHardwareOpusDecoderForMultiStream",
            refuse(kResultNoMultiStream, kTag, "OpenHardwareOpusDecoderForMultiStream"));
  s.add_cmd(3, "GetWorkBufferSizeForMultiStream", work_buffer_size);
  s.add_cmd(4, "OpenHardwareOpusDecoderEx", open_from_buffer);
  s.add_cmd(5, "GetWorkBufferSizeEx", work_buffer_size);
  s.add_cmd(6, "OpenHardwareOpusDecoderForMultiStreamEx",
            refuse(kResultNoMultiStream, kTag, "OpenHardwareOpusDecoderForMultiStreamEx"));
  s.add_cmd(7, "GetWorkBufferSizeForMultiStreamEx", work_buffer_size);
  s.add_cmd(8, "GetWorkBufferSizeExEx", work_buffer_size);
  s.add_cmd(9, "GetWorkBufferSizeForMultiStreamExEx", work_buffer_size);
}

}  // namespace

uint32_t opus_packet_samples(const uint8_t* packet, uint32_t size, uint32_t rate) {
  if (!packet || size == 0) return 0;
  const uint8_t toc = packet[0];
  uint32_t frames = 0;
  switch (toc & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (size < 2) return 0;
      frames = packet[1] & 0x3F;
      break;
  }
  return rate * frame_units(toc >> 3) * frames / 400;
}

std::shared_ptr<ipc::Service> make_hwopus() { return make_iface("IHardwareOpusDecoderManager", setup_manager); }

}  // namespace zolt::services::minor
