// The host VP8/VP9 decoders: the registry, libvpx decoding into NV12, the
// three queues (free buffers, acquired buffers waiting, decoded pictures
// waiting) and the decoder handlers.
#include "media/video_codec/decoder.h"

#include <algorithm>
#include <cstring>

#include <vpx/vp8dx.h>

#include "core/log.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/sync.h"

namespace zolt::media::vcodec {
namespace {

using ull = unsigned long long;

// Holds the live decoders by id. Its lock guards the map and `next_id`; what is inside a decoder
// is guarded by that decoder's own lock, and the code here takes the two one after the other, not
// nested. The map's shared pointer is one owner among several: a handler that has looked a decoder
// up keeps it alive even if it is erased meanwhile.
struct Registry {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<Decoder>> decoders;
  uint32_t next_id = 1;
};

// Allocated once and not freed, so no static destructor can take the map away from a handler still
// running at exit.
Registry& registry() {
  static Registry* r = new Registry;  // handlers may run during exit
  return *r;
}

// Counts submits across the whole process, not per decoder, so that the first three are logged
// even with the log switch off.
std::atomic<uint64_t> g_submits{0};

// Codec 8 selects VP8 and any other value VP9. A failure is noted and leaves `ready` false, which
// makes the next `decode_into` try again. Called under the decoder's lock.
bool open_vpx(Decoder& d) {
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = thread_count();
  vpx_codec_iface_t* iface = d.codec == 8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  const vpx_codec_err_t err = vpx_codec_dec_init(&d.vpx, iface, &cfg, 0);
  d.ready = err == VPX_CODEC_OK;
  if (!d.ready) note_error("decoder %u: vpx_codec_dec_init failed: %s", d.id, vpx_codec_err_to_string(err));
  return d.ready;
}

// Can be called repeatedly: `ready` tells whether a context exists, so finalising and the
// destructor may both come here without destroying it twice.
void close_vpx(Decoder& d) {
  if (d.ready) vpx_codec_destroy(&d.vpx);
  d.ready = false;
}

// Shared by the six initialisers, which differ only in the codec and in the registers that carry
// width and height. The size is only logged; buffers are sized later from the pool or the picture.
// The guest record becomes two words, the id and then the tag, which `resolve_decoder` checks. The
// answer is 0 even when libvpx failed to open, since `decode_into` opens it again on demand.
void create_decoder(Ctx* ctx, int32_t codec, uint64_t width, uint64_t height) {
  const uint64_t record = ctx->x[0];
  auto d = std::make_shared<Decoder>();
  d->codec = codec;
  {
    // The registry lock covers just the numbering and the insertion, so opening libvpx below does
    // not hold up lookups of other decoders.
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    d->id = r.next_id++;
    r.decoders[d->id] = d;
  }
  {
    std::lock_guard hold(d->lock);
    open_vpx(*d);
  }
  put<uint64_t>(record, d->id);
  put<uint64_t>(record + 8, kDecoderTag);
  counters().created.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::info, kVideoCodecTag, "VP%d decoder %u created (%ux%u max) on libvpx %s", codec, d->id,
       unsigned(uint16_t(width)), unsigned(uint16_t(height)), vpx_codec_version_str());
  ctx->x[0] = 0;
}

// Into a tagged pool: resize to the pool's size (the picture's for a 0 x 0
// pool), black, then the picture's top-left part.
void place(Decoder& d, uint32_t index, const Picture& p) {
  // An index without a tagged pool is noted and gets no pixels. `assign` still advances the serial
  // afterwards, so a wait on that buffer can finish.
  const auto it = d.registered.find(index);
  PoolRecord* record = it == d.registered.end() ? nullptr : pool_record(it->second);
  if (!record) {
    note_error("decoder %u: buffer %u has no image pool", d.id, index);
    return;
  }
  const uint32_t pw = record->width ? record->width : p.width;
  const uint32_t ph = record->height ? record->height : p.height;
  std::lock_guard hold(record->lock);
  // NV12 takes one byte of luma per pixel and half as much again for interleaved chroma: 1280 x
  // 720 gives 921600 luma bytes and 1382400 in all.
  const size_t luma = size_t(pw) * ph;
  record->pixels.resize(luma * 3 / 2);
  record->pic_width = static_cast<uint16_t>(pw);
  record->pic_height = static_cast<uint16_t>(ph);
  uint8_t* dst = record->pixels.data();
  const bool has_bytes = p.bytes && !p.bytes->empty();
  // Black only where the picture does not reach.
  if (!has_bytes || p.width < pw || p.height < ph) {
    // Luma 16 with both chroma values at 128 is black in limited-range video; zero bytes would
    // show as green.
    std::memset(dst, 16, luma);
    std::memset(dst + luma, 128, luma / 2);
  }
  if (!has_bytes) return;
  const uint8_t* src = p.bytes->data();
  const uint32_t rows = std::min<uint32_t>(p.height, ph), len = std::min<uint32_t>(p.width, pw);
  // With equal sizes the source and pool layouts are identical, so one copy moves luma and chroma
  // together.
  if (len == pw && p.width == pw && rows == ph) {
    std::memcpy(dst, src, luma * 3 / 2);
    return;
  }
  // Source rows are `p.width` apart and pool rows `pw` apart, so differing widths need a copy row
  // by row. A 1920-wide picture in a 1280-wide pool copies 1280 bytes per row and then skips 640
  // in the source.
  for (uint32_t r = 0; r < rows; ++r) std::memcpy(dst + size_t(r) * pw, src + size_t(r) * p.width, len);
  if (rows < 2) return;
  // Chroma begins after the full source height, not after the `rows` copied, even when the pool is
  // shorter than the picture. A chroma row is as many bytes wide as a luma row, because it holds U
  // and V pairs for half the columns, and there are half as many rows.
  const uint8_t* src_chroma = src + size_t(p.height) * p.width;
  for (uint32_t r = 0; r < rows / 2; ++r)
    std::memcpy(dst + luma + size_t(r) * pw, src_chroma + size_t(r) * p.width, len);
}

}  // namespace

// Runs when the last shared pointer goes, so no other thread can hold the decoder and its lock is
// not needed.
Decoder::~Decoder() { close_vpx(*this); }

// The pointer is copied under the lock, so the decoder outlives a concurrent finalise for as long
// as the caller holds it.
std::shared_ptr<Decoder> find_decoder(uint32_t id) {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  const auto it = r.decoders.find(id);
  return it == r.decoders.end() ? nullptr : it->second;
}

// Does without the decoder's lock, so it need not wait for a packet being decoded: `reached` is
// atomic, and the acquire read pairs with the release store in `assign`. `*reached` is left
// untouched when the answer is false.
bool reached_of(uint32_t id, uint64_t* reached) {
  Registry& r = registry();
  std::lock_guard hold(r.lock);
  const auto it = r.decoders.find(id);
  if (it == r.decoders.end()) return false;
  *reached = it->second->reached.load(std::memory_order_acquire);
  return true;
}

// The first record word is the id, the second the tag. Finalising zeroes both, so later calls with
// the same record resolve to null and the handlers answer 0 without doing anything.
std::shared_ptr<Decoder> resolve_decoder(uint64_t record) {
  if (record == 0 || get<uint64_t>(record + 8) != kDecoderTag) return nullptr;
  return find_decoder(static_cast<uint32_t>(get<uint64_t>(record)));
}

// Pairs the oldest acquired buffer with the oldest decoded picture until either queue is empty.
// With serials 5 and 6 pending and one picture decoded, 5 is reached and 6 stays queued for a
// later submit. It runs after both events that can make a pair: a submit and an acquire.
bool assign(Decoder& d) {
  bool placed = false;
  while (!d.pending.empty() && !d.decoded.empty()) {
    const auto [index, serial] = d.pending.front();
    d.pending.pop_front();
    const Picture p = std::move(d.decoded.front());
    d.decoded.pop_front();
    place(d, index, p);
    d.props[index] = BufInfo{p.width, p.height, p.pts, p.end_of_stream};
    // Stored last, with release order: whoever reads this serial with acquire also sees the pixels
    // and properties written before it. Serials are queued in increasing order, so the value only
    // grows here.
    d.reached.store(serial, std::memory_order_release);
    counters().placed.fetch_add(1, std::memory_order_relaxed);
    placed = true;
  }
  return placed;
}

// One packet may yield no picture or several; those it yields all carry the packet's `pts`. The
// context is opened here if it is missing, as after a flush or a failed creation.
void decode_into(Decoder& d, const uint8_t* data, size_t size, int64_t pts) {
  if (!d.ready && !open_vpx(d)) return;
  const vpx_codec_err_t err = vpx_codec_decode(&d.vpx, data, static_cast<unsigned>(size), nullptr, 0);
  // An error is noted but does not end the call: pictures libvpx still has ready are collected
  // below.
  if (err != VPX_CODEC_OK) {
    const char* detail = vpx_codec_error_detail(&d.vpx);
    note_error("decoder %u: vpx_codec_decode(%zu bytes, pts %lld) failed: %s (%s)", d.id, size, (long long)pts,
               vpx_codec_error(&d.vpx), detail ? detail : "");
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* img = vpx_codec_get_frame(&d.vpx, &iter)) {
    if (img->fmt != VPX_IMG_FMT_I420) {
      note_error("decoder %u: picture format 0x%x not handled (8-bit 4:2:0 only)", d.id, unsigned(img->fmt));
      continue;
    }
    Picture p;
    const uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
    const int strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
    // The image belongs to libvpx and is valid only until the next decode call, so its pixels are
    // converted into a buffer of our own before queuing.
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    i420_to_nv12(planes, strides, img->d_w, img->d_h, bytes.get());
    p.bytes = std::move(bytes);
    // Rounded up to even, matching the buffer `i420_to_nv12` produces: a width of 853 becomes 854,
    // and 854 stays.
    p.width = static_cast<uint16_t>((img->d_w + 1) & ~1u);
    p.height = static_cast<uint16_t>((img->d_h + 1) & ~1u);
    p.pts = pts;
    if (++d.pictures == 1)
      logf(LogLevel::info, kVideoCodecTag, "decoder %u: first picture %ux%u (VP%d, %d threads)", d.id, img->d_w, img->d_h,
           d.codec, int(thread_count()));
    // Shares the bytes with the queued picture instead of copying them. The end-of-stream entry in
    // `submit` reuses them, and the size beside them also serves a flush.
    d.last_picture = p.bytes;
    d.cur_width = p.width;
    d.cur_height = p.height;
    d.decoded.push_back(std::move(p));
    counters().decoded.fetch_add(1, std::memory_order_relaxed);
  }
}

// Arguments: decoder, work memory, two sizes, width, height, ...
void init_vp9_tm(Ctx* ctx) { create_decoder(ctx, 9, ctx->x[4], ctx->x[5]); }
// Arguments: decoder, one size, width, height, ...
void init_vp9_rm(Ctx* ctx) { create_decoder(ctx, 9, ctx->x[2], ctx->x[3]); }
// Arguments: decoder, two sizes, width, height, ...
void init_vp9_rm2(Ctx* ctx) { create_decoder(ctx, 9, ctx->x[3], ctx->x[4]); }
void init_vp8_tm(Ctx* ctx) { create_decoder(ctx, 8, ctx->x[4], ctx->x[5]); }
void init_vp8_rm(Ctx* ctx) { create_decoder(ctx, 8, ctx->x[2], ctx->x[3]); }
void init_vp8_rm2(Ctx* ctx) { create_decoder(ctx, 8, ctx->x[3], ctx->x[4]); }

void finalize_decoder(Ctx* ctx) {
  // Kept aside because x0 is overwritten with the result before the record is cleared.
  const uint64_t record = ctx->x[0];
  ctx->x[0] = 0;
  const std::shared_ptr<Decoder> d = resolve_decoder(record);
  if (!d) return;
  {
    // Erased first, so new lookups by id fail while the rest is taken down. `d` keeps the object
    // itself alive until this handler returns.
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    r.decoders.erase(d->id);
  }
  // The highest possible serial stands for "everything reached": events still waiting on this
  // decoder are signalled, as no picture will come for them.
  for (const uint64_t event : take_reached(d->id, ~0ull)) signal_event(ctx, event);
  bool created;
  uint64_t pictures;
  {
    // Copied out so that the lock is not held during `destroy_system_event`. The event's storage
    // is inside the decoder, so it has to be destroyed while `d` still holds it.
    std::lock_guard hold(d->lock);
    created = d->event_created;
    pictures = d->pictures;
  }
  if (created) destroy_system_event(ctx, reinterpret_cast<uint64_t>(d->event_area));
  {
    // A submit that resolved the decoder before the erase may still be decoding; taking the lock
    // waits for it before the context is destroyed.
    std::lock_guard hold(d->lock);
    close_vpx(*d);
  }
  logf(LogLevel::info, kVideoCodecTag, "decoder %u finalized after %llu pictures", d->id, ull(pictures));
  counters().finalised.fetch_add(1, std::memory_order_relaxed);
  put<uint64_t>(record, 0);
  put<uint64_t>(record + 8, 0);
  ctx->x[0] = 0;
}

// Arguments: decoder, index, image pool, a word not read.
void register_buffer(Ctx* ctx) {
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[0]);
  const auto index = static_cast<uint32_t>(ctx->x[1]);
  const uint64_t pool = ctx->x[2];
  ctx->x[0] = 0;
  if (!d) return;
  {
    std::lock_guard hold(d->lock);
    d->registered[index] = pool;
    // Registering an index again replaces its pool and adds a second entry to the free queue. The
    // count records this, so that `release_output` accepts that many free entries for it.
    ++d->registrations[index];
    d->free_buffers.push_back(index);
  }
  if (log_switch()) logf(LogLevel::info, kVideoCodecTag, "decoder %u: buffer %u registered (pool %llx)", d->id, index, ull(pool));
}

void start_decoder(Ctx* ctx) {
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[0]);
  ctx->x[0] = 0;
  if (!d) return;
  {
    std::lock_guard hold(d->lock);
    d->want_input = true;
    d->running = true;
  }
  logf(LogLevel::info, kVideoCodecTag, "decoder %u started", d->id);
  // Called after the lock scope has ended, here and in the other handlers, because the mutex is
  // not recursive. The last argument says whether serials moved; starting moves none.
  after_change(ctx, *d, false);
  ctx->x[0] = 0;
}

// Clears the flag and nothing else: queues, registrations and the libvpx context stay as they are
// for a later start.
void stop_decoder(Ctx* ctx) {
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[0]);
  ctx->x[0] = 0;
  if (!d) return;
  std::lock_guard hold(d->lock);
  d->running = false;
}

void flush_decoder(Ctx* ctx) {
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[0]);
  ctx->x[0] = 0;
  if (!d) return;
  {
    std::lock_guard hold(d->lock);
    // Buffers waiting for a picture are settled without one: they get the current size and time 0,
    // and their pixels are not touched.
    for (const auto& [index, serial] : d->pending) d->props[index] = BufInfo{d->cur_width, d->cur_height, 0, false};
    // The last pending serial is the highest, so one store completes them all. With 5, 6 and 7
    // pending, `reached` becomes 7. Without it, waits on those buffers would not end.
    if (!d->pending.empty()) d->reached.store(d->pending.back().second, std::memory_order_release);
    d->pending.clear();
    d->decoded.clear();
    // Drops the reference frames along with the context; the next packet opens a new one, which
    // needs a key frame to start from. Acquired buffers do not return to the free queue here; the
    // game still releases them.
    close_vpx(*d);
    d->want_input = true;
  }
  if (log_switch()) logf(LogLevel::info, kVideoCodecTag, "decoder %u flushed", d->id);
  after_change(ctx, *d, true);
  ctx->x[0] = 0;
}

// Arguments: u64 out, decoder, data, size, pts, end of stream.
void submit(Ctx* ctx) {
  const uint64_t out = ctx->x[0];
  const auto* data = reinterpret_cast<const uint8_t*>(ctx->x[2]);
  const uint64_t size = ctx->x[3];
  const auto pts = static_cast<int64_t>(ctx->x[4]);
  const bool eos = (ctx->x[5] & 1) != 0;
  put<uint64_t>(out, 0);
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[1]);
  ctx->x[0] = 0;
  if (!d) return;
  counters().packets.fetch_add(1, std::memory_order_relaxed);
  bool progress;
  uint64_t pictures;
  {
    std::lock_guard hold(d->lock);
    if (data && size) decode_into(*d, data, size, pts);
    if (eos) {
      // Null data makes libvpx hand out what it still holds. Skipped without a context, since
      // `decode_into` would open one just to drain it.
      if (d->ready) decode_into(*d, nullptr, 0, pts);
      // The end of stream is an entry of its own, after the real pictures, and uses up one
      // acquired buffer. It repeats the last picture; if nothing was decoded its bytes are null
      // and `place` fills the pool with black.
      d->decoded.push_back(Picture{d->last_picture, d->cur_width, d->cur_height, pts, true});
      logf(LogLevel::info, kVideoCodecTag, "decoder %u: end of stream after %llu pictures", d->id, ull(d->pictures));
    }
    progress = assign(*d);
    d->want_input = true;
    pictures = d->pictures;
  }
  // With the switch on, the counter is not touched; with it off, the first three submits of the
  // process are still logged.
  if (log_switch() || g_submits.fetch_add(1, std::memory_order_relaxed) < 3)
    logf(LogLevel::info, kVideoCodecTag, "decoder %u: submit %zu bytes pts %lld%s (%llu pictures so far)", d->id, size_t(size),
         (long long)pts, eos ? " eos" : "", ull(pictures));
  after_change(ctx, *d, progress);
  ctx->x[0] = 0;
}

// Arguments: index out, sync handle out, decoder.
void acquire_output(Ctx* ctx) {
  const uint64_t index_out = ctx->x[0], handle_out = ctx->x[1];
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[2]);
  ctx->x[0] = 0;
  if (!d) {
    put<uint32_t>(index_out, 0);
    put<uint64_t>(handle_out, 0);
    // The test is on the handle address itself, since a null one plus 8 would pass the null check
    // in `put`.
    put<uint64_t>(handle_out ? handle_out + 8 : 0, 0);
    return;
  }
  uint32_t index = 0;
  uint64_t serial = 0;
  bool progress = false;
  {
    std::lock_guard hold(d->lock);
    if (!d->free_buffers.empty()) {
      index = d->free_buffers.front();
      d->free_buffers.pop_front();
      // Serials start at 1, which leaves 0 to mean that no buffer was free.
      serial = d->next_serial++;
      d->pending.emplace_back(index, serial);
      // A picture may already be waiting, in which case the buffer is filled before the game sees
      // its handle.
      progress = assign(*d);
    }
  }
  if (serial == 0) note_error("decoder %u: AcquireOutputBuffer with no free buffer", d->id);
  put<uint32_t>(index_out, index);
  if (handle_out) {
    // The handle names the decoder, with the marker in the upper 32 bits and the id in the lower,
    // and its second word is the serial to wait for. Both words are 0 when no buffer was free.
    put<uint64_t>(handle_out, serial ? (uint64_t(kDecoderMarker) << 32) | d->id : 0);
    put<uint64_t>(handle_out + 8, serial);
  }
  after_change(ctx, *d, progress);
  ctx->x[0] = 0;
}

// Arguments: decoder, index, the sync handle by value (not read).
void release_output(Ctx* ctx) {
  const std::shared_ptr<Decoder> d = resolve_decoder(ctx->x[0]);
  const auto index = static_cast<uint32_t>(ctx->x[1]);
  ctx->x[0] = 0;
  if (!d) return;
  bool noted = false;
  {
    std::lock_guard hold(d->lock);
    // A release of an index already free as often as it was registered
    // would hand one buffer to two pending outputs.
    const auto free = static_cast<uint32_t>(std::count(d->free_buffers.begin(), d->free_buffers.end(), index));
    // For an index registered once, the first release finds 0 free entries and queues it; a second
    // release finds 1 and is refused. Registered twice, it may stand in the queue twice.
    const auto it = d->registrations.find(index);
    if (free != 0 && free >= (it == d->registrations.end() ? 0 : it->second)) {
      noted = !d->double_release_noted;
      d->double_release_noted = true;
    } else {
      // Queuing alone starts no placement: a waiting picture goes out when the buffer is next
      // acquired.
      d->free_buffers.push_back(index);
      return;
    }
  }
  if (!noted) return;
  note_error("decoder %u: buffer %u released while free; ignored", d->id, index);
  logf(LogLevel::warning, kVideoCodecTag, "decoder %u: buffer %u released while free; ignored (noted once)", d->id, index);
}

namespace {

// An unknown decoder, or an index that has had no picture, yields zeros in the outputs. The values
// are copied under the lock and written to guest memory after it is released. The second pair of
// sizes repeats the first.
void write_props(Ctx* ctx, uint64_t record, uint32_t index, const uint64_t sizes[4], uint64_t pts_out,
                 uint64_t eos_out) {
  BufInfo info;
  if (const std::shared_ptr<Decoder> d = resolve_decoder(record)) {
    std::lock_guard hold(d->lock);
    if (const auto it = d->props.find(index); it != d->props.end()) info = it->second;
  }
  put<uint16_t>(sizes[0], info.width);
  put<uint16_t>(sizes[1], info.height);
  put<uint16_t>(sizes[2], info.width);
  put<uint16_t>(sizes[3], info.height);
  put<int64_t>(pts_out, info.pts);
  put<uint8_t>(eos_out, info.end_of_stream ? 1 : 0);
  ctx->x[0] = 0;
}

}  // namespace

// Arguments: four u16 outs, pts out, end-of-stream out, decoder, index.
void props(Ctx* ctx) {
  const uint64_t sizes[4] = {ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3]};
  write_props(ctx, ctx->x[6], static_cast<uint32_t>(ctx->x[7]), sizes, ctx->x[4], ctx->x[5]);
}

// Arguments: four u16 outs, colour-space out, pts out, end-of-stream out,
// decoder; the index is the first stack word.
void props_cs(Ctx* ctx) {
  const uint64_t sizes[4] = {ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3]};
  // The colour space is reported as 0 whatever the stream says.
  put<uint32_t>(ctx->x[4], 0);
  write_props(ctx, ctx->x[7], static_cast<uint32_t>(stack_word(ctx, 0)), sizes, ctx->x[5], ctx->x[6]);
}

}  // namespace zolt::media::vcodec
