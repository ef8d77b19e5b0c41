// Topic "movie" of mode "brv": the game's own movie player as the movie
// test stepper drives it, made of lifted functions at the player's
// offsets. Its file cache reads the movie from the RomFS over "fsp-srv",
// its extractor reads the WebM's simple blocks, its decoder is the game's
// video decoder interface, whose imports the runtime routes to the host
// decoders, and its video output queues one decoded frame per game frame
// for the stepper to take. The game library functions both need (nn::os,
// movie::Buffer) are lifted functions of the sdk module, exported under
// their names by the game folder's sdk image.
#include "game/brv_movie_mode.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/replace.h"
#include "game/brv_topics.h"
#include "game/guest_ipc.h"
#include "games/brv/brv_movie_step.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "media/vcodec_kit.h"
#include "media/video_codec/install.h"

namespace testgame {
namespace {

namespace ms = zolt::games::brv::movie_step;
using zolt::test::kMainBase;

constexpr uint64_t kTrackCountFn = 0x2000;  // main offsets of the player's virtual functions
constexpr uint64_t kCopyFn = 0x2010, kReleaseFn = 0x2020;
constexpr int kBuffers = 2;
// Where in the player's memory the RomFS image is read.
constexpr uint64_t kImageAt = 0x40000, kImageBytes = 0x1C0000;

struct alignas(16) Record {
  uint8_t bytes[256] = {};
};

// The player's state on the game's side.
struct Player {
  std::vector<uint8_t> file;
  std::vector<std::vector<uint8_t>> packets;
  uint32_t width = 0, height = 0;
  uint64_t memory = 0, object = 0, output = 0, source = 0, queue = 0, frame = 0, extractor = 0;
  Record decoder, pref, pools[kBuffers];
  uint64_t event = 0;
  uint32_t queued = 0;
  std::string failed;
} g_player;

template <typename T>
void put(uint64_t at, T v) {
  std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}
template <typename T>
T get(uint64_t at) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
  return v;
}
uint64_t a(const void* p) { return reinterpret_cast<uint64_t>(p); }

// ---- the game library: nn::os and movie::Buffer ----

std::mutex g_events_lock;
std::map<uint64_t, bool> g_events;

void set_event(uint64_t event, bool on) {
  std::lock_guard hold(g_events_lock);
  g_events[event] = on;
}
bool event_set(uint64_t event) {
  std::lock_guard hold(g_events_lock);
  const auto it = g_events.find(event);
  return it != g_events.end() && it->second;
}

template <int I>
void sdk_function(Ctx* ctx) {
  const uint64_t object = ctx->x[0];
  switch (I) {
    case 2: std::memset(reinterpret_cast<void*>(object), 0, 32); break;       // Buffer()
    case 4: put(object, ctx->x[1]), put(object + 8, ctx->x[2]); break;        // SetDataAndCapacity
    case 5: put(object + 16, ctx->x[1]), put(object + 24, ctx->x[2]); break;  // SetRange
    case 9: case 11: set_event(object, false); break;                         // Initialize, Clear
    case 10: case 16: set_event(object, true); break;                         // Signal, SignalSystem
    default: break;
  }
  ctx->x[0] = I == 13 ? (event_set(object) ? 1 : 0) : I == 8 ? 5000000 : 0;
}

template <int... I>
void register_sdk(uint64_t base, std::integer_sequence<int, I...>) {
  (zolt::fn_register(base + kMovieSdkOffset + 0x10 * I, sdk_function<I>), ...);
}

// ---- the host decoders through the game's video decoder imports ----

uint64_t codec(int row, std::initializer_list<uint64_t> args, std::initializer_list<uint64_t> stack = {},
               uint64_t x8 = 0) {
  const char* name = zolt::media::vcodec::routing_table()[size_t(row - 1)].name;
  alignas(16) uint64_t words[32] = {};
  Ctx c = zolt::test::make_ctx();
  int i = 0;
  for (uint64_t v : args) c.x[i++] = v;
  i = 0;
  for (uint64_t v : stack) words[i++] = v;
  c.x[8] = x8;
  c.sp = a(words);
  c.cur_import = name;
  zolt::dispatch_call(&c, zolt::hle_address(name));
  return c.x[0];
}

bool decoder_up(Player& p) {
  codec(vtest::kMakePref, {0, 0, 0, 0}, {}, a(p.pref.bytes));
  codec(vtest::kInitVp9Tm, {a(p.decoder.bytes), 0, 0, 0, 1920, 1088});
  for (int i = 0; i < kBuffers; ++i) {
    codec(vtest::kInitPool, {a(p.pools[i].bytes), 0, 0, a(p.pref.bytes), 1, 0});
    codec(vtest::kRegister9, {a(p.decoder.bytes), uint64_t(i), a(p.pools[i].bytes), 0});
  }
  codec(vtest::kStart9, {a(p.decoder.bytes)});
  codec(vtest::kSubmissionEvent9, {a(&p.event), a(p.decoder.bytes)});
  return p.event != 0;
}

// Packet `index` decoded into NV12 at `out`; false when no picture came.
bool decode(Player& p, uint32_t index, uint64_t out) {
  if (index >= p.packets.size()) return false;
  uint64_t result = 7;
  const std::vector<uint8_t>& packet = p.packets[index];
  codec(vtest::kSubmit9, {a(&result), a(p.decoder.bytes), a(packet.data()), packet.size(), uint64_t(index) * 33333, 0});
  uint32_t buffer = 0xFFFF;
  uint64_t handle[2] = {};
  codec(vtest::kAcquire9, {a(&buffer), a(handle), a(p.decoder.bytes)});
  if (result != 0 || buffer >= kBuffers) return false;
  bool ready = false;
  for (int i = 0; i < 2000 && !ready; ++i) {
    ready = codec(vtest::kGsTryWait, {a(handle)}) == 1;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t w = p.width, h = p.height;
  if (ready)
    codec(vtest::kReadNv12, {a(p.pools[buffer].bytes), buffer, 0, 0, w, h, out, w}, {w * h, out + w * h, w, w * h / 2});
  codec(vtest::kRelease9, {a(p.decoder.bytes), buffer, 0, 0});
  return ready;
}

// ---- the file cache: the RomFS through "fsp-srv" ----

// The bytes of the RomFS file at `path` ("movie/intro.webm"); empty when
// there is none.
// The image is read into `buffer`, guest memory of `capacity` bytes.
std::vector<uint8_t> romfs_file(Ctx* ctx, const std::string& path, uint64_t buffer, uint64_t capacity) {
  Guest g(ctx);
  const uint32_t storage = g.object(g.client().service("fsp-srv"), IpcRequest::cmif(200));
  const uint64_t size = g.send(storage, IpcRequest::cmif(4)).u64(0);
  if (storage == 0 || size < 0x50 || size > capacity) return {};
  if (g.send(storage, IpcRequest::cmif(0).u64(0).u64(size).b(buffer, size)).result != 0) return {};
  g.client().close(storage);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  const std::vector<uint8_t> image(bytes, bytes + size);
  auto u32 = [&](uint64_t at) { return at + 4 <= image.size() ? get<uint32_t>(a(image.data() + at)) : 0xFFFFFFFFu; };
  auto u64 = [&](uint64_t at) { return at + 8 <= image.size() ? get<uint64_t>(a(image.data() + at)) : 0; };
  auto name = [&](uint64_t at, uint32_t len) {
    return at + len <= image.size() ? std::string(reinterpret_cast<const char*>(image.data() + at), len)
                                    : std::string();
  };
  const uint64_t dirs = u64(0x18), files = u64(0x38), data = u64(0x48);
  uint32_t dir = 0;  // the root's record
  size_t from = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos; from = slash + 1, slash = path.find('/', from)) {
    const std::string part = path.substr(from, slash - from);
    uint32_t child = u32(dirs + dir + 8);
    for (int n = 0; n < 4096 && child != 0xFFFFFFFFu && name(dirs + child + 24, u32(dirs + child + 20)) != part; ++n)
      child = u32(dirs + child + 4);
    if (child == 0xFFFFFFFFu) return {};
    dir = child;
  }
  const std::string leaf = path.substr(from);
  uint32_t file = u32(dirs + dir + 12);
  for (int n = 0; n < 4096 && file != 0xFFFFFFFFu; ++n, file = u32(files + file + 4)) {
    if (name(files + file + 32, u32(files + file + 28)) != leaf) continue;
    const uint64_t at = data + u64(files + file + 8), bytes = u64(files + file + 16);
    if (at + bytes > image.size()) return {};
    return std::vector<uint8_t>(image.begin() + static_cast<ptrdiff_t>(at),
                                image.begin() + static_cast<ptrdiff_t>(at + bytes));
  }
  return {};
}

// ---- the extractor: a WebM's simple blocks ----

// A variable-length integer at `at`: its value (the length marker kept for
// ids), its length; 0 bytes when it does not read.
struct Vint {
  uint64_t value = 0;
  size_t bytes = 0;
};
Vint vint(const std::vector<uint8_t>& b, size_t at, bool id) {
  if (at >= b.size() || b[at] == 0) return {};
  size_t n = 1;
  while (!(b[at] & (0x80 >> (n - 1)))) ++n;
  if (at + n > b.size()) return {};
  uint64_t v = id ? b[at] : b[at] & (0xFF >> n);
  for (size_t i = 1; i < n; ++i) v = v << 8 | b[at + i];
  return {v, n};
}

uint64_t uint_at(const std::vector<uint8_t>& b, size_t at, uint64_t size) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < size && at + i < b.size(); ++i) v = v << 8 | b[at + i];
  return v;
}

// Walks the elements of [at, end), descending into the ones that hold the
// track and the blocks.
void extract(Player& p, size_t at, size_t end) {
  while (at < end) {
    const Vint id = vint(p.file, at, true);
    const Vint size = vint(p.file, at + id.bytes, false);
    if (id.bytes == 0 || size.bytes == 0) return;
    const size_t body = at + id.bytes + size.bytes;
    const size_t next = std::min<size_t>(end, body + size.value);
    switch (id.value) {
      case 0x18538067: case 0x1654AE6B: case 0xAE: case 0xE0: case 0x1F43B675: extract(p, body, next); break;
      case 0xB0: p.width = static_cast<uint32_t>(uint_at(p.file, body, size.value)); break;
      case 0xBA: p.height = static_cast<uint32_t>(uint_at(p.file, body, size.value)); break;
      case 0xA3: {
        const Vint track = vint(p.file, body, false);
        const size_t frame = body + track.bytes + 3;
        if (track.value == 1 && frame <= next)
          p.packets.emplace_back(p.file.begin() + static_cast<ptrdiff_t>(frame),
                                 p.file.begin() + static_cast<ptrdiff_t>(next));
        break;
      }
      default: break;
    }
    at = next;
  }
}

// ---- the player's steps at their offsets ----

void create_player(Ctx* ctx) {
  Player& p = g_player;
  p.object = p.memory;
  p.output = p.memory + 0x2000;
  p.source = p.memory + 0x3000;
  p.extractor = p.memory + 0x3100;
  p.queue = p.memory + 0x4000;
  p.frame = p.memory + 0x10000;
  put<uint64_t>(p.object + 0x4A0, p.output);
  put<uint64_t>(p.object + 0x68, p.extractor);
  put<uint64_t>(p.extractor, p.extractor + 0x40);
  put<uint64_t>(p.extractor + 0x40 + 0x20, kMainBase + kTrackCountFn);
  ctx->x[0] = p.object;
}

void open_file(Ctx* ctx) {
  Player& p = g_player;
  const std::string path = reinterpret_cast<const char*>(ctx->x[1]);
  const uint64_t handle = ctx->x[2];
  p.file = path.rfind("rom:/", 0) == 0 ? romfs_file(ctx, path.substr(5), p.memory + kImageAt, kImageBytes)
                                        : std::vector<uint8_t>();
  std::printf("guest: movie file %s: %zu bytes\n", path.c_str(), p.file.size());
  put<uint64_t>(handle, 1);
  ctx->x[0] = p.file.empty() ? 0 : 1;
}

void open_extractor(Ctx* ctx) {
  Player& p = g_player;
  extract(p, 0, p.file.size());
  std::printf("guest: movie %ux%u, %zu frames\n", p.width, p.height, p.packets.size());
  put<uint32_t>(p.object + 0x4F4, p.width);
  put<uint32_t>(p.object + 0x4F8, p.height);
  put<uint8_t>(p.object + 0x9C9, 1);
  ctx->x[0] = p.packets.empty() || p.width == 0 || p.height == 0 ? 0x4000 : 0;
}

void set_up_decoders(Ctx* ctx) { ctx->x[0] = decoder_up(g_player) ? 0 : 1; }

void outputs(Ctx* ctx) {
  Player& p = g_player;
  put<uint64_t>(p.output + 0x08, p.source);
  put<uint32_t>(p.output + 0x10, 4);
  put<int64_t>(p.output + 0x28, 0);
  put<uint64_t>(p.output + 0x38, p.queue);
  put<uint64_t>(p.output + 0x68, uint64_t{p.width} * p.height * 3 / 2);
  put<uint64_t>(p.output + 0x70, p.frame);
  put<uint32_t>(p.output + 0x78, p.width);
  put<uint32_t>(p.output + 0x7C, p.height);
  put<uint64_t>(p.source, p.source + 0x40);
  put<uint64_t>(p.source + 0x40 + 0x68, kMainBase + kCopyFn);
  put<uint64_t>(p.source + 0x40 + 0x78, kMainBase + kReleaseFn);
  ctx->x[0] = 0;
}

// The frame source's copy: frame `index` into the movie::Buffer's data.
void copy_frame(Ctx* ctx) {
  const uint64_t data = get<uint64_t>(ctx->x[2]);
  ctx->x[0] = data != 0 && decode(g_player, static_cast<uint32_t>(ctx->x[1]), data) ? 0 : 1;
}

void track_count(Ctx* ctx) {
  put<int32_t>(ctx->x[1], static_cast<int32_t>(g_player.packets.empty() ? 0 : 1));
  ctx->x[0] = 0;
}

void step_passes(Ctx* ctx) { ctx->x[0] = 0; }

void register_player() {
  for (uint64_t offset : {ms::kAttachFile, ms::kVideoOutput, ms::kVideoOutputDecoder, ms::kUndoVideoOutput,
                          ms::kInputReadThread, ms::kWorkerThread, ms::kFurtherStep1, ms::kFurtherStep2,
                          ms::kDecoderStart, ms::kAllocate, ms::kFree, ms::kReallocate, kReleaseFn})
    zolt::fn_register(kMainBase + offset, step_passes);
  zolt::fn_register(kMainBase + ms::kCreatePlayer, create_player);
  zolt::fn_register(kMainBase + ms::kOpenFile, open_file);
  zolt::fn_register(kMainBase + ms::kOpenExtractor, open_extractor);
  zolt::fn_register(kMainBase + ms::kSetUpDecoders, set_up_decoders);
  zolt::fn_register(kMainBase + ms::kOutputs, outputs);
  zolt::fn_register(kMainBase + kCopyFn, copy_frame);
  zolt::fn_register(kMainBase + kTrackCountFn, track_count);
}

}  // namespace

void brv_movie_topic(Ctx* ctx) {
  const zolt::Module* sdk = zolt::module_by_name("sdk");
  Player& p = g_player;
  p.memory = brv_heap(ctx, kImageAt + kImageBytes);
  if (!sdk || p.memory == 0) return say("no sdk module or heap");
  register_sdk(sdk->base, std::make_integer_sequence<int, kMovieSdkSymbolCount>{});
  register_player();
  // The game's default allocator record, where the player looks for it.
  put<uint64_t>(kMainBase + ms::kDefaultAllocatorSlot, p.memory + 0x800);
  put<uint64_t>(p.memory + 0x810, 0xA110C);

  // One decoded frame queued for each game frame once the player plays.
  for (int frame = 0; frame < 400; ++frame) {
    const bool playing = p.output != 0 && get<uint64_t>(p.output + 0x70) != 0;
    if (playing && get<int64_t>(p.output + 0x28) == 0) {
      if (p.queued == p.packets.size()) break;
      put<uint32_t>(p.queue, p.queued++);
      put<int64_t>(p.output + 0x28, 1);
    }
    brv_game_frame(ctx);
  }
  std::printf("guest: movie frames queued %u\n", p.queued);
}

}  // namespace testgame
