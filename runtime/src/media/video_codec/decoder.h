// The host VP8/VP9 decoders behind the game's nn::codec decoder records:
// one libvpx context per decoder, decoded pictures queued as NV12 and
// placed into the output buffers the game acquired.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <vpx/vpx_decoder.h>

#include "core/ctx.h"

namespace zolt::media::vcodec {

struct Picture {
  // NV12, strides `width`; shared with the decoder's last picture, which
  // the end of stream repeats. Null for a decoder that decoded nothing.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint16_t width = 0;
  uint16_t height = 0;
  int64_t pts = 0;
  bool end_of_stream = false;
};

struct BufInfo {
  uint16_t width = 0;
  uint16_t height = 0;
  int64_t pts = 0;
  bool end_of_stream = false;
};

struct Decoder {
  uint32_t id = 0;
  int32_t codec = 9;
  std::mutex lock;  // everything below but `reached`
  vpx_codec_ctx_t vpx{};
  bool ready = false;
  std::map<uint32_t, uint64_t> registered;  // buffer index -> guest image pool
  // How often each index was registered: it stands that often among the
  // free buffers when none of it is out.
  std::map<uint32_t, uint32_t> registrations;
  std::map<uint32_t, BufInfo> props;
  std::deque<uint32_t> free_buffers;
  std::deque<std::pair<uint32_t, uint64_t>> pending;  // (index, serial)
  std::deque<Picture> decoded;
  uint64_t next_serial = 1;
  std::atomic<uint64_t> reached{0};
  alignas(16) uint8_t event_area[256] = {};  // the game's system event lives here
  bool event_created = false;
  bool want_input = false;
  bool running = false;
  bool double_release_noted = false;
  std::shared_ptr<const std::vector<uint8_t>> last_picture;
  uint16_t cur_width = 0;
  uint16_t cur_height = 0;
  uint64_t pictures = 0;

  ~Decoder();
};

// The live decoder with this id, or null. Takes the registry lock only.
std::shared_ptr<Decoder> find_decoder(uint32_t id);
// The decoder of a guest record (tag checked), or null.
std::shared_ptr<Decoder> resolve_decoder(uint64_t record);
// The reached serial of decoder `id` read under the registry lock; false
// when no such decoder is registered.
bool reached_of(uint32_t id, uint64_t* reached);

// Placed into an acquired buffer while decoded pictures wait; under the
// decoder's lock. True when anything was placed.
bool assign(Decoder& d);
// Decodes one packet (null data drains) and queues its pictures; under the
// decoder's lock.
void decode_into(Decoder& d, const uint8_t* data, size_t size, int64_t pts);

// Handlers.
void init_vp9_tm(Ctx* ctx);
void init_vp9_rm(Ctx* ctx);
void init_vp9_rm2(Ctx* ctx);
void init_vp8_tm(Ctx* ctx);
void init_vp8_rm(Ctx* ctx);
void init_vp8_rm2(Ctx* ctx);
void finalize_decoder(Ctx* ctx);
void register_buffer(Ctx* ctx);
void start_decoder(Ctx* ctx);
void stop_decoder(Ctx* ctx);
void flush_decoder(Ctx* ctx);
void submit(Ctx* ctx);
void acquire_output(Ctx* ctx);
void release_output(Ctx* ctx);
void props(Ctx* ctx);
void props_cs(Ctx* ctx);

}  // namespace zolt::media::vcodec
