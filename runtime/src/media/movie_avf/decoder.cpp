// movie::Decoder: sample tokens in, one picture per video slot or PCM
// blocks of at most 32768 bytes per audio slot out, copied into the game's
// buffers. Nothing is decoded here: the player's readers did that.
#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "media/movie_avf/backend.h"
#include "media/movie_avf/common.h"

namespace zolt::media::movie {

// Takes sample tokens out of the game's input buffers and hands their pictures or PCM back through
// a fixed set of output slots. dec_send_input turns a token into a pending DecItem, pump moves
// pending work into free slots, and dec_acquire_output, dec_get_output and dec_release_output let
// the game take a slot, copy it and give it back, which runs pump again. Samples are shared by
// reference count and copied when the game asks for the output. Dec::m guards the queues and
// slots, and no input can be acquired until dec_start has filled the free list.
struct DecItem {
  Sample* sample = nullptr;
  uint32_t pcm_offset = 0, pcm_remaining = 0;
  int64_t time = 0;
  uint32_t flags = 0;
  int input = 0;
};

// An output slot holds its own reference to the sample. For audio, pcm_offset and pcm_count mark a
// window into the sample's PCM, so several slots can share one sample without copying it.
struct OutBuf {
  int state = 0;  // 0 free, 1 ready, 2 held by the game
  Sample* sample = nullptr;
  uint32_t pcm_offset = 0, pcm_count = 0;
  int64_t time = 0;
  uint32_t flags = 0;
};

struct Dec {
  std::mutex m;
  int type = 0, format = 0, mode = 0;
  bool video = false;
  int width = 0, height = 0, sample_rate = 0, channels = 0, colour = 2;
  // slots_n is how much of the 64-entry slot array is in use: dec_ctor sets 16 for video and 64
  // for audio.
  int inputs_n = 8, slots_n = 16;
  bool started = false;
  // 0 out of service, 1 in free_inputs, 2 held by the game, 3 queued in pending.
  std::array<uint8_t, 16> input_state{};
  std::deque<int> free_inputs;
  std::deque<DecItem> pending;
  std::array<OutBuf, 64> slots{};
  // Slot indexes in the order they were filled. Slots are reused lowest index first, so this
  // queue, not the index, gives the output order.
  std::deque<int> ready;
  // Sixteen cells of 64 bytes, one per input index. The game writes a 32-byte sample token at the
  // start of a cell.
  alignas(16) uint8_t input_memory[1024] = {};
  uint64_t events = 0;
  uint64_t inputs = 0, copied = 0, refused = 0;
  bool warned_small = false, warned_token = false, warned_format = false, warned_audio_small = false;

  const char* kind() const { return video ? "video" : "audio"; }
};

namespace {

using ull = unsigned long long;
// The end-of-stream bit of the input flags. It is the one flag dec_send_input carries through to
// the output slot.
constexpr uint32_t kEos = 4;

const char* type_name(int t) {
  switch (t) {
    case 1: return "H.264";
    case 2: return "VP8";
    case 3: return "VP9";
    case 4: return "AAC";
    case 5: return "Vorbis";
    default: return "?";
  }
}

// Gives back each sample reference the decoder holds and leaves every input out of service, so
// dec_start has to refill free_inputs. The caller holds d.m.
void release_all(Dec& d) {
  for (OutBuf& s : d.slots) {
    if (s.sample) s.sample->release();
    s = OutBuf{};
  }
  for (int i = 0; i < 16; ++i) {
    uint8_t* mem = d.input_memory + i * 64;
    // A token written by the game but not yet sent still owns a sample reference, and it is given
    // back here. Clearing the cell afterwards keeps a second pass from releasing it again.
    if (load<uint64_t>(uint64_t(mem)) == kTokenTag)
      if (auto* s = reinterpret_cast<Sample*>(load<uint64_t>(uint64_t(mem) + 8))) s->release();
    std::memset(mem, 0, 64);
    d.input_state[size_t(i)] = 0;
  }
  for (DecItem& i : d.pending)
    if (i.sample) i.sample->release();
  d.pending.clear();
  d.ready.clear();
  d.free_inputs.clear();
}

void free_input(Dec& d, int index) {
  d.input_state[size_t(index)] = 1;
  d.free_inputs.push_back(index);
}

// Moves pending items into free slots until one of the two runs out; the caller holds d.m. An
// audio item that needs more blocks than there are slots stays at the front with its offset
// advanced, and the next call carries on from there.
void pump(Dec& d) {
  while (!d.pending.empty()) {
    int slot = -1;
    for (int i = 0; i < d.slots_n && slot < 0; ++i)
      if (d.slots[size_t(i)].state == 0) slot = i;
    if (slot < 0) return;
    DecItem& item = d.pending.front();
    OutBuf& out = d.slots[size_t(slot)];
    out.sample = item.sample;
    // The slot takes its own reference, because the item's reference is released below once the
    // item is used up.
    if (out.sample) out.sample->retain();
    out.time = item.time;
    out.flags = item.flags;
    out.state = 1;
    d.ready.push_back(slot);
    bool whole = true;
    if (!d.video && item.sample) {
      const uint32_t b = uint32_t(std::max(d.channels, 1)) * 2;
      // Rounds the block down to whole frames. Stereo has b = 4 and gets the full 32768 bytes; six
      // channels have b = 12 and get 2730 * 12 = 32760, so no frame is split between two slots.
      const uint32_t block = std::min((32768 / b) * b, item.pcm_remaining);
      out.pcm_offset = item.pcm_offset;
      out.pcm_count = block;
      item.pcm_offset += block;
      item.pcm_remaining -= block;
      // The next block starts where this one ends: 32768 bytes of stereo are 8192 frames, which at
      // 48000 Hz move the time on by 170666 us. Without a sample rate the blocks share one time.
      if (d.sample_rate > 0) item.time += int64_t(block / b) * 1000000 / d.sample_rate;
      whole = item.pcm_remaining == 0;
    }
    if (whole) {
      if (item.sample) item.sample->release();
      // Read before pop_front, which destroys the element that item refers to.
      const int input = item.input;
      d.pending.pop_front();
      free_input(d, input);
    }
  }
}

// Describes tightly packed output: the stride equals the width and the chroma plane starts at w *
// h, the same layout copy_picture writes. Entries already in the map are removed first.
void fill_format(const Dec& d, MD& md) {
  md.clear();
  if (d.video) {
    const int w = d.width, h = d.height;
    set_text(md, "mime", "video/raw");
    for (const char* k : {"width", "stride", "crop-width", "nv12-width", "nv12-y-stride", "nv12-uv-stride"})
      set_i32(md, k, w);
    for (const char* k : {"height", "slice-height", "crop-height", "nv12-height"}) set_i32(md, k, h);
    set_i32(md, "color-format", 21);
    set_i32(md, "nv12-y-offset", 0);
    set_i32(md, "nv12-uv-offset", int64_t(w) * h);
    set_i32(md, "nv12-colorspace", d.colour);
  } else {
    set_text(md, "mime", "audio/raw");
    set_i32(md, "sample-rate", d.sample_rate);
    set_i32(md, "channel-count", d.channels);
    set_i32(md, "pcm-encoding", 2);
  }
}

// Copies one picture; answers the bytes written (0 when nothing was).
size_t copy_picture(Dec& d, const Sample& s, uint64_t memory, uint64_t capacity) {
  if (!s.has_image || !s.pixel_buffer) return 0;
  const uint32_t f = s.pixel_format;
  // The copy below needs a luma plane and an interleaved chroma plane, so just the two planar
  // 4:2:0 formats pass.
  if (!s.planar || s.plane_count < 2 || (f != fourcc('4', '2', '0', 'f') && f != fourcc('4', '2', '0', 'v'))) {
    if (!d.warned_format) {
      d.warned_format = true;
      logf(LogLevel::warning, kMovieAvfTag, "the decoder made pixel format %c%c%c%c, not NV12: frame dropped", char(f >> 24),
           char(f >> 16), char(f >> 8), char(f));
    }
    return 0;
  }
  if (s.lock_fails) return 0;
  const size_t w = size_t(std::max(d.width, 0)), h = size_t(std::max(d.height, 0));
  // Luma plus half as many chroma rows, rounded up: 1920x1080 needs 1920 * (1080 + 540) = 3110400
  // bytes.
  const size_t size = w * (h + (h + 1) / 2);
  if (capacity < size) {
    if (!d.warned_small) {
      d.warned_small = true;
      logf(LogLevel::warning, kMovieAvfTag, "the game's buffer of %zu bytes is smaller than a %dx%d NV12 frame (%zu)",
           size_t(capacity), d.width, d.height, size);
    }
    return 0;
  }
  auto* dst = reinterpret_cast<uint8_t*>(memory);
  const Sample::Plane& y = s.planes[0];
  // Source rows may be padded or shorter than the configured width, so they are copied one at a
  // time and limited to the smaller length. The destination still steps by w.
  const size_t yn = std::min(y.bytes_per_row, w);
  for (size_t r = 0; r < std::min(y.height, h); ++r) std::memcpy(dst + r * w, y.data + r * y.bytes_per_row, yn);
  const Sample::Plane& uv = s.planes[1];
  const size_t cn = std::min(uv.bytes_per_row, w);
  uint8_t* c = dst + w * h;
  for (size_t r = 0; r < std::min(uv.height, (h + 1) / 2); ++r)
    std::memcpy(c + r * w, uv.data + r * uv.bytes_per_row, cn);
  return size;
}

}  // namespace

// Counts inputs that have not yet been fully moved into slots. It locks the registry first and
// then each decoder, so no code may take dec_lock while holding a decoder's m.
int64_t decoder_queue() {
  Registry& r = registry();
  std::lock_guard hold(r.dec_lock);
  int64_t n = 0;
  for (Dec* d : r.decoders) {
    std::lock_guard inner(d->m);
    n += int64_t(d->pending.size());
  }
  return n;
}

void dec_ctor(Ctx* ctx) {
  const uint64_t object = ctx->x[0];
  if (!object) return;
  auto* d = new Dec;
  d->type = int(int32_t(ctx->x[1]));
  d->format = int(int32_t(ctx->x[2]));
  d->mode = int(int32_t(ctx->x[3]));
  // Types 1 to 3 are the video codecs listed in type_name. Any other value is treated as audio.
  d->video = d->type >= 1 && d->type <= 3;
  d->slots_n = d->video ? 16 : 64;
  {
    std::lock_guard hold(registry().dec_lock);
    registry().decoders.insert(d);
  }
  set_handle(object, d);
  counters().decoders_created.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::info, kMovieAvfTag, "Decoder created (type %d = %s, output format %d, mode %d)", d->type, type_name(d->type),
       d->format, d->mode);
  if (d->video && d->format != 4)
    logf(LogLevel::warning, kMovieAvfTag, "output format %d requested for video: only 4 (NV12) is produced", d->format);
}

void dec_dtor(Ctx* ctx) {
  const uint64_t object = ctx->x[0];
  Dec* d = handle<Dec>(object);
  if (!d) return;
  // Cleared first, so a later call on the same object finds no decoder and gets kBadArgument.
  clear_handle(object);
  {
    // This lock is let go before dec_lock is taken below, which keeps to the order decoder_queue
    // uses.
    std::lock_guard hold(d->m);
    release_all(*d);
  }
  logf(LogLevel::info, kMovieAvfTag, "Decoder(%s) destroyed: %llu inputs, %llu buffers copied to the game, %llu refused",
       d->kind(), ull(d->inputs), ull(d->copied), ull(d->refused));
  {
    // Must come before the delete: decoder_queue walks this set and locks each decoder it finds
    // there.
    std::lock_guard hold(registry().dec_lock);
    registry().decoders.erase(d);
  }
  delete d;
  counters().decoders_destroyed.fetch_add(1, std::memory_order_relaxed);
}

// Declares d from the object in x[0], or ends the handler with kBadArgument. x[0] carries both the
// object and the result, so this has to run before any result is stored.
#define DEC_OR_BAD(d)            \
  Dec* d = handle<Dec>(ctx->x[0]); \
  if (!d) {                      \
    ctx->x[0] = kBadArgument;    \
    return;                      \
  }

void dec_register_events(Ctx* ctx) {
  DEC_OR_BAD(d);
  const uint64_t events = ctx->x[1];
  {
    std::lock_guard hold(d->m);
    d->events = events;
  }
  // A block whose first two words are zero holds no event objects and passes without a warning.
  if (events && (load<uint64_t>(events) || load<uint64_t>(events + 8)))
    logf(LogLevel::warning, kMovieAvfTag, "Decoder client events with real event objects are not signalled (the game polls)");
  ctx->x[0] = kOk;
}

void dec_configure(Ctx* ctx) {
  DEC_OR_BAD(d);
  const MD* md = media_data(ctx->x[1]);
  if (!md) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(d->m);
  // find_int leaves the field alone when the key is missing, so the colour default of 2, or a
  // value from an earlier configure, stays in force.
  find_int(*md, "width", &d->width);
  find_int(*md, "height", &d->height);
  find_int(*md, "sample-rate", &d->sample_rate);
  find_int(*md, "channel-count", &d->channels);
  find_int(*md, "nn-colorspace", &d->colour);
  logf(LogLevel::info, kMovieAvfTag, "Decoder(%s) configured: %dx%d, %d Hz, %d ch", d->kind(), d->width, d->height,
       d->sample_rate, d->channels);
  ctx->x[0] = kOk;
}

void dec_output_size(Ctx* ctx) {
  DEC_OR_BAD(d);
  if (!ctx->x[1]) {
    ctx->x[0] = kBadArgument;
    return;
  }
  // Audio answers the largest block pump can make. Video rounds both chroma dimensions up, so
  // 1920x1080 gives 2073600 + 960 * 540 * 2 = 3110400, the size copy_picture asks for.
  int64_t size = 32768;
  if (d->video) {
    std::lock_guard hold(d->m);
    const int64_t w = d->width, h = d->height;
    size = w * h + ((w + 1) / 2) * ((h + 1) / 2) * 2;
  }
  store<int32_t>(ctx->x[1], int32_t(size));
  if (ctx->x[2]) store<int32_t>(ctx->x[2], 16);
  ctx->x[0] = kOk;
}

void dec_get_format(Ctx* ctx) {
  DEC_OR_BAD(d);
  MD* md = media_data(ctx->x[1]);
  if (!md) {
    ctx->x[0] = kBadArgument;
    return;
  }
  // A scratch Dec carries the six fields fill_format reads, so the game's map is built after the
  // lock has been let go.
  Dec copy_of;
  {
    std::lock_guard hold(d->m);
    copy_of.video = d->video;
    copy_of.width = d->width;
    copy_of.height = d->height;
    copy_of.colour = d->colour;
    copy_of.sample_rate = d->sample_rate;
    copy_of.channels = d->channels;
  }
  fill_format(copy_of, *md);
  ctx->x[0] = kOk;
}

void dec_start(Ctx* ctx) {
  DEC_OR_BAD(d);
  std::lock_guard hold(d->m);
  // Starting twice changes nothing. A first start, or one after dec_stop, clears old work and puts
  // inputs 0 to 7 on the free list.
  if (!d->started) {
    release_all(*d);
    for (int i = 0; i < d->inputs_n; ++i) free_input(*d, i);
    d->started = true;
  }
  ctx->x[0] = kOk;
}

void dec_stop(Ctx* ctx) {
  DEC_OR_BAD(d);
  std::lock_guard hold(d->m);
  // Input and output indexes the game still holds become invalid here: their states go back to 0,
  // so sending or reading them is refused.
  release_all(*d);
  d->started = false;
  ctx->x[0] = kOk;
}

void dec_acquire_input(Ctx* ctx) {
  DEC_OR_BAD(d);
  if (!ctx->x[1] || !ctx->x[2]) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(d->m);
  if (d->free_inputs.empty()) {
    store<int32_t>(ctx->x[1], -1);
    store<int32_t>(ctx->x[2], 0);
    ctx->x[0] = kNoInput;
    return;
  }
  const int index = d->free_inputs.front();
  d->free_inputs.pop_front();
  d->input_state[size_t(index)] = 2;
  store<int32_t>(ctx->x[1], index);
  // The count left after this one: with eight free inputs the first call answers index 0 and 7.
  store<int32_t>(ctx->x[2], int32_t(d->free_inputs.size()));
  ctx->x[0] = kOk;
}

void dec_get_input(Ctx* ctx) {
  DEC_OR_BAD(d);
  const auto index = int32_t(ctx->x[1]);
  const uint64_t b = ctx->x[2];
  if (index < 0 || index > 7 || !b) {
    ctx->x[0] = kBadArgument;
    return;
  }
  // The cell is part of the Dec itself, so its address holds until the decoder is destroyed.
  store<uint64_t>(b + buf::kMemory, reinterpret_cast<uint64_t>(d->input_memory + index * 64));
  store<uint64_t>(b + buf::kCapacity, 64);
  store<uint32_t>(b + buf::kOffset, 0);
  store<uint32_t>(b + buf::kSize, 0);
  ctx->x[0] = kOk;
}

void dec_send_input(Ctx* ctx) {
  DEC_OR_BAD(d);
  const auto index = int32_t(ctx->x[1]);
  const auto size = int32_t(ctx->x[3]);
  const auto game_time = static_cast<int64_t>(ctx->x[4]);
  const auto flags = uint32_t(ctx->x[5]);
  if (index < 0 || index >= d->inputs_n) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(d->m);
  uint8_t token[32];
  uint8_t* mem = d->input_memory + index * 64;
  std::memcpy(token, mem, 32);
  // The token is moved out of the cell. Left in place, its reference would be released a second
  // time by a repeated send or by release_all.
  std::memset(mem, 0, 32);
  Sample* sample = nullptr;
  int64_t time = game_time;
  uint32_t trim = 0;
  if (load<uint64_t>(uint64_t(token)) == kTokenTag && load<uint64_t>(uint64_t(token) + 8)) {
    sample = reinterpret_cast<Sample*>(load<uint64_t>(uint64_t(token) + 8));
    // The game's own time wins when it is at least 1; with 0 or less the time stored in the token
    // by ext_read is used.
    if (game_time < 1) time = load<int64_t>(uint64_t(token) + 16);
    trim = load<uint32_t>(uint64_t(token) + 24);
  } else if (!(flags & kEos) && !d->warned_token) {
    d->warned_token = true;
    logf(LogLevel::warning, kMovieAvfTag, "Decoder(%s): input buffer %d holds no sample token (size %d): dropped", d->kind(),
         index, size);
  }
  // Gives back the token's reference on every way out of the function, refusals included. An
  // accepted item therefore takes a reference of its own.
  struct Release {
    Sample* s;
    ~Release() {
      if (s) s->release();
    }
  } token_ref{sample};
  if (d->input_state[size_t(index)] != 2) {
    ++d->refused;
    ctx->x[0] = kBadArgument;
    return;
  }
  ++d->inputs;
  DecItem item;
  item.time = time;
  item.flags = flags & kEos;
  item.input = index;
  bool accepted = true;
  if (sample) {
    // An audio sample that is trimmed away entirely has nothing to play: 4096 bytes with a trim of
    // 4096 are dropped. With the end-of-stream flag it is kept, so that the flag still reaches the
    // game.
    if (!d->video && !(flags & kEos) && sample->pcm.size() <= trim) accepted = false;
    if (accepted) {
      sample->retain();
      item.sample = sample;
      if (!d->video) {
        const auto pcm = uint32_t(sample->pcm.size());
        // The limit keeps the subtraction below from wrapping: 100 bytes with a trim of 400 give
        // offset 100 and 0 remaining.
        item.pcm_offset = std::min(pcm, trim);
        item.pcm_remaining = pcm - item.pcm_offset;
      }
    }
  } else if (!(flags & kEos)) {
    accepted = false;
  }
  // A dropped input is counted as refused, but its buffer goes straight back to the free list and
  // the game sees kOk.
  if (!accepted) {
    ++d->refused;
    free_input(*d, index);
    ctx->x[0] = kOk;
    return;
  }
  if (switches().log)
    logf(LogLevel::info, kMovieAvfTag, "SendInput(%s) idx %d t=%.3f flags %x", d->kind(), index, double(time) / 1e6, flags);
  // Set before pump, which may use up the item at once and mark the input free again.
  d->input_state[size_t(index)] = 3;
  d->pending.push_back(item);
  pump(*d);
  ctx->x[0] = kOk;
}

void dec_acquire_output(Ctx* ctx) {
  DEC_OR_BAD(d);
  if (!ctx->x[1] || !ctx->x[2] || !ctx->x[3] || !ctx->x[4]) {
    ctx->x[0] = kBadArgument;
    return;
  }
  std::lock_guard hold(d->m);
  if (d->ready.empty()) {
    store<int32_t>(ctx->x[1], -1);
    store<int64_t>(ctx->x[2], 0);
    store<uint32_t>(ctx->x[3], 0);
    store<int32_t>(ctx->x[4], 0);
    ctx->x[0] = kNoOutput;
    return;
  }
  const int slot = d->ready.front();
  d->ready.pop_front();
  OutBuf& out = d->slots[size_t(slot)];
  // The slot now belongs to the game, and pump will not refill it until dec_release_output.
  out.state = 2;
  store<int32_t>(ctx->x[1], slot);
  store<int64_t>(ctx->x[2], out.time);
  store<uint32_t>(ctx->x[3], out.flags);
  store<int32_t>(ctx->x[4], int32_t(d->ready.size()));
  ctx->x[0] = kOk;
}

void dec_get_output(Ctx* ctx) {
  DEC_OR_BAD(d);
  const auto index = int32_t(ctx->x[1]);
  const uint64_t b = ctx->x[2];
  if (MD* md = media_data(ctx->x[3])) {
    Dec shape;
    {
      std::lock_guard hold(d->m);
      shape.video = d->video;
      shape.width = d->width;
      shape.height = d->height;
      shape.colour = d->colour;
      shape.sample_rate = d->sample_rate;
      shape.channels = d->channels;
    }
    fill_format(shape, *md);
  }
  std::lock_guard hold(d->m);
  // Only a slot the game has acquired and not yet released may be read. The optional format above
  // is filled in even when this check fails.
  if (!b || index < 0 || index >= d->slots_n || d->slots[size_t(index)].state != 2) {
    ctx->x[0] = kBadArgument;
    return;
  }
  const OutBuf& out = d->slots[size_t(index)];
  const uint64_t memory = load<uint64_t>(b + buf::kMemory), capacity = load<uint64_t>(b + buf::kCapacity);
  // Stays 0 for a slot without a sample, such as a bare end of stream, or when the picture could
  // not be copied. The call still answers kOk, with the slot's time and flags and a size of 0.
  size_t written = 0;
  if (memory && out.sample) {
    const Sample& s = *out.sample;
    if (d->video) {
      written = copy_picture(*d, s, memory, capacity);
    } else {
      const size_t length = s.pcm.size();
      const size_t start = std::min<size_t>(length, out.pcm_offset);
      const size_t n = std::min<size_t>(length - start, out.pcm_count);
      written = std::min<size_t>(size_t(capacity), n);
      std::memcpy(reinterpret_cast<void*>(memory), s.pcm.data() + start, written);
      if (capacity < n && !d->warned_audio_small) {
        d->warned_audio_small = true;
        logf(LogLevel::warning, kMovieAvfTag, "the game's audio buffer of %zu bytes is smaller than a block (%zu)",
             size_t(capacity), n);
      }
    }
  }
  store<uint32_t>(b + buf::kOffset, 0);
  store<uint32_t>(b + buf::kSize, uint32_t(written));
  store<int64_t>(b + buf::kTime, out.time);
  store<uint32_t>(b + buf::kFlags, out.flags);
  if (written > 0) {
    if (d->copied++ == 0)
      logf(LogLevel::info, kMovieAvfTag, "Decoder(%s): first %s copied to the game (%zu bytes, t=%.3f s)", d->kind(),
           d->video ? "frame" : "block", written, double(out.time) / 1e6);
    if (d->video) {
      counters().video_frames.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters().audio_blocks.fetch_add(1, std::memory_order_relaxed);
      counters().audio_bytes.fetch_add(written, std::memory_order_relaxed);
    }
  }
  ctx->x[0] = kOk;
}

void dec_release_output(Ctx* ctx) {
  DEC_OR_BAD(d);
  const auto index = int32_t(ctx->x[1]);
  std::lock_guard hold(d->m);
  if (index < 0 || index >= d->slots_n) {
    ctx->x[0] = kBadArgument;
    return;
  }
  OutBuf& out = d->slots[size_t(index)];
  // A second release of the same slot finds state 0, or 1 if pump has refilled it, and does
  // nothing.
  if (out.state == 2) {
    if (out.sample) out.sample->release();
    out = OutBuf{};
    // The freed slot may be what a waiting item needs, so pending work is moved on here.
    pump(*d);
  }
  ctx->x[0] = kOk;
}

}  // namespace zolt::media::movie
