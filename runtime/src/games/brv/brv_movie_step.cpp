// The movie test stepper. It drives the game's own player through the
// steps its menus would take, calling the game's functions on the main
// thread's context, and reads the video output's queue under the output's
// own mutex so the game's movie threads see a consistent queue.
#include "games/brv/brv_movie_step.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/game.h"
#include "core/log.h"
#include "core/replace.h"
#include "games/brv/guest.h"
#include "games/brv/guest_call.h"
#include "games/keys.h"
#include "gfx/renderer.h"
#include "kernel/loader.h"
#include "media/movies.h"
#include "media/video_codec/codec.h"
#include "tt/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
namespace ms = movie_step;

constexpr const char* kBrvMovieStepTag = "brv.movietest";
// Ten seconds in nanoseconds, compared with the time since the last frame was taken, or since the
// start attempt when none has been.
constexpr uint64_t kStallNs = 10000000000ull;
// Ordinals of taken frames, counted from 1, that get written as PNG; other frames are taken off
// the queue without being saved.
constexpr uint64_t kSaved[] = {1, 60, 300, 900, 1500, 3000};

// Indexes both kSymbols and State::fn, so an entry added here needs its symbol at the same
// position in kSymbols. The buffer destructor, core mask and active time are optional: their calls
// are skipped when the symbol isn't found. The others must resolve or the start is given up.
enum Fn { kLock, kUnlock, kBufferCtor, kBufferDtor, kSetData, kSetRange, kSetAllocator, kSetCoreMask, kActiveTime,
          kFnCount };
constexpr const char* kSymbols[kFnCount] = {
    "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE",
    "_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE",
    "_ZN5movie6BufferC1Ev",
    "_ZN5movie6BufferD1Ev",
    "_ZN5movie6Buffer18SetDataAndCapacityEPvm",
    "_ZN5movie6Buffer8SetRangeEii",
    "_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
    "_ZN5movie11SetCoreMaskEm",
    "_ZN2nn2oe25GetProgramTotalActiveTimeEv",
};

// Records handed to the game; they live in host memory, which is guest
// memory at the same address.
struct alignas(16) HostRecords {
  uint32_t create_params[6] = {1, 3, 1, 0, 250, 0};  // the u64 250 at offset 16
  // Each slot is filled with the entry of noop, so a virtual call through any of the 16 slots
  // returns 0 instead of jumping to null.
  uint64_t noop_table[16] = {};
  // Laid out by start_steps as a guest object: table pointer at 0, a 32-bit count at 8, the path
  // pointer at 32. The player keeps its address, so it must stay put while the player runs.
  uint8_t callback[64] = {};
  // Raw storage for a guest movie::Buffer, constructed and destroyed again for each frame taken.
  uint8_t buffer[256] = {};
  char path[256] = {};
  uint64_t handle = 0;
  int32_t tracks = 0;
};

// Allocated on the heap and kept between frames, which keeps the addresses inside `records` stable
// after they are handed to the guest.
struct State {
  bool read = false;
  bool movie_set = false;
  bool done = false;
  bool started = false;
  std::string movie, shot_dir;
  int64_t start_frame = 300;
  uint64_t frames = 0;
  uint64_t base = 0;
  uint64_t player = 0;
  uint64_t taken = 0;
  uint64_t last_taken_ns = 0;
  bool stall_reported = false;
  bool mode_warned = false;
  uint64_t fn[kFnCount] = {};
  uint64_t allocator = 0;
  HostRecords records;
};

State* g_state = nullptr;
uint64_t (*g_clock)() = nullptr;

State& S() {
  if (!g_state) g_state = new State;
  return *g_state;
}

uint64_t now_ns() {
  if (g_clock) return g_clock();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

template <typename T>
T field(uint64_t object, uint64_t offset) {
  // Starting from zero means a peek that writes nothing reads as 0, which the callers treat as
  // absent.
  T v{};
  peek(object + offset, &v);
  return v;
}

// A virtual function of a guest object: the table is its first word.
uint64_t virtual_slot(uint64_t object, uint64_t offset) { return peek_ptr(peek_ptr(object) + offset); }

// The game's functions find 0 in every argument register a call does not
// name, not whatever the frame hook's context held.
uint64_t call(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> args) {
  // The whole register context is put back after the call, so the code the frame hook interrupted
  // sees none of the guest call's changes. The result is therefore taken before the restore and
  // returned separately.
  const Ctx saved = *ctx;
  std::fill(std::begin(ctx->x), std::begin(ctx->x) + 8, uint64_t{0});
  const uint64_t result = guest_call(ctx, target, args);
  *ctx = saved;
  return result;
}

uint32_t call32(Ctx* ctx, uint64_t target, std::initializer_list<uint64_t> args) {
  // Under the AArch64 calling convention a 32-bit result leaves the upper half of x0 unspecified,
  // so it has to be cut off before the result is compared with 0 or an error code.
  return static_cast<uint32_t>(call(ctx, target, args));
}

void noop(Ctx* ctx) { ctx->x[0] = 0; }

struct Failure {
  const char* step;
  uint64_t result;
};

// Reads its details from the player, so it is only usable once player creation has succeeded.
void report(State& s, const Failure& f) {
  const uint64_t p = s.player;
  logf(LogLevel::error, kBrvMovieStepTag,
       "start: %s failed: 0x%llx (video out %llx, allocator %llx, renderer %llx, decoder %llx, %ux%u)", f.step,
       ull(f.result), ull(field<uint64_t>(p, 0x4A0)), ull(field<uint64_t>(p, 0x28)), ull(field<uint64_t>(p, 0x30)),
       ull(field<uint64_t>(p, 0x78)), field<uint32_t>(p, 0x4F4), field<uint32_t>(p, 0x4F8));
}

// Asks the extractor through its virtual function at 0x20, which writes the count into the host
// record. Gives -1 when there is no extractor, no such function, or the call returns non-zero.
int32_t track_count(Ctx* ctx, State& s) {
  const uint64_t extractor = field<uint64_t>(s.player, 0x68);
  const uint64_t slot = extractor ? virtual_slot(extractor, 0x20) : 0;
  if (!slot) return -1;
  s.records.tracks = 0;
  if (call32(ctx, slot, {extractor, addr(&s.records.tracks)}) != 0) return -1;
  return s.records.tracks;
}

// True when every step passed.
bool start_steps(Ctx* ctx, State& s) {
  // The steps below depend on each other in order: allocator, player, file, extractor, decoders,
  // outputs, threads, decoder start. The first failure ends the start, and movie_test_frame
  // doesn't try again.
  for (int i = 0; i < kFnCount; ++i) s.fn[i] = module_find_symbol(kSymbols[i]);
  if (!s.fn[kLock] || !s.fn[kUnlock] || !s.fn[kBufferCtor] || !s.fn[kSetData] || !s.fn[kSetRange]) {
    logf(LogLevel::error, kBrvMovieStepTag, "guest functions missing");
    return false;
  }
  const uint64_t b = s.base;
  HostRecords& r = s.records;
  // Clears leftovers in place, before any address inside the records is given to the game.
  r = HostRecords{};
  const uint64_t heap_object = peek_ptr(b + ms::kMovieHeapSlot);
  const uint64_t movie_heap = heap_object ? peek_ptr(heap_object + 0x708) : 0;
  const uint64_t default_allocator = peek_ptr(peek_ptr(b + ms::kDefaultAllocatorSlot) + 0x10);
  // The game's movie heap is preferred; the default allocator only stands in when that heap's
  // object or its pointer is null.
  s.allocator = movie_heap ? movie_heap : default_allocator;
  if (!s.fn[kSetAllocator] || !s.allocator) {
    logf(LogLevel::error, kBrvMovieStepTag, "movie::SetAllocator %llx or an allocator (movie %llx, default %llx) missing",
         ull(s.fn[kSetAllocator]), ull(movie_heap), ull(default_allocator));
    return false;
  }
  logf(LogLevel::info, kBrvMovieStepTag, "movie:: allocator: %s heap %llx",
       movie_heap ? "the game's movie" : "the default (no movie heap)", ull(s.allocator));
  // Has to precede player creation, so that allocations made through movie:: while the player is
  // built already go to the chosen heap. The same allocator is passed to the player below.
  call(ctx, s.fn[kSetAllocator], {b + ms::kAllocate, b + ms::kFree, b + ms::kReallocate, s.allocator});
  if (s.fn[kSetCoreMask]) call(ctx, s.fn[kSetCoreMask], {7});

  s.player = call(ctx, b + ms::kCreatePlayer,
                        {peek_ptr(peek_ptr(b + ms::kCreateArg0Slot)), peek_ptr(peek_ptr(b + ms::kCreateArg1Slot)),
                         addr(r.create_params), s.allocator});
  if (!s.player) {
    logf(LogLevel::error, kBrvMovieStepTag, "player create failed");
    return false;
  }
  const uint64_t p = s.player;
  const uint64_t entry = hle_register("brv_movie_test_entry_noop", noop);
  for (uint64_t& e : r.noop_table) e = entry;
  const uint64_t table = addr(r.noop_table), path = addr(r.path);
  const uint32_t one = 1;
  std::memcpy(r.callback, &table, 8);
  std::memcpy(r.callback + 8, &one, 4);
  std::memcpy(r.callback + 32, &path, 8);
  std::snprintf(r.path, sizeof r.path, "rom:/%s/%s.webm", kRomMovieFolder, s.movie.c_str());

  const uint64_t cache = p + 0xDC0;
  // Only the lowest bit of the result counts as success. On success the handle in the records is
  // what the attach call below uses.
  if ((call(ctx, b + ms::kOpenFile, {cache, path, addr(&r.handle)}) & 1) == 0) {
    logf(LogLevel::error, kBrvMovieStepTag, "open %s: the game's file cache could not open it", r.path);
    return false;
  }
  call(ctx, b + ms::kAttachFile, {cache, r.handle});
  // The count goes from 1 to 2 before the player receives the record's address, so the player
  // never sees the 1.
  const uint32_t count = 2;
  std::memcpy(r.callback + 8, &count, 4);
  poke<uint64_t>(p + 0x50, addr(r.callback));
  // Little-endian, this puts 0 in the 32-bit word at 0x58 and 0xFFFFFFFF in the one at 0x5C.
  poke<uint64_t>(p + 0x58, 0xFFFFFFFF00000000ull);

  const uint64_t extractor_arg = p + 0x68;
  const uint32_t opened = call32(ctx, b + ms::kOpenExtractor, {extractor_arg, field<uint32_t>(p, 0x14), path, cache});
  if (opened != 0) {
    const int32_t tracks = track_count(ctx, s);
    logf(LogLevel::error, kBrvMovieStepTag, "open %s: extractor 0x%x (%d tracks)", r.path, opened, tracks);
    // Only result 0x4000 with at least one readable track goes on. With 0x4000 and 2 tracks the
    // start continues; with 0x4000 and -1 from track_count, or with another error code, it stops.
    if (opened != 0x4000 || tracks < 1) return false;
    logf(LogLevel::warning, kBrvMovieStepTag,
         "open %s: container check failed but %d tracks are there: going on with the decoders (test only)", r.path,
         tracks);
    // On this path the count is stored by hand, before the decoder setup runs on the same player.
    poke<int32_t>(p + 0x4F0, tracks);
  }
  const uint32_t decoders = call32(ctx, b + ms::kSetUpDecoders, {extractor_arg, field<uint32_t>(p, 0x18), 0, 0xFFFFFFFF});
  if (decoders != 0) {
    logf(LogLevel::error, kBrvMovieStepTag, "open %s: decoders 0x%x (tracks %d)", r.path, decoders, field<int32_t>(p, 0x4F0));
    return false;
  }
  poke<uint32_t>(p + 0xDE0, 6);
  // Turns any non-zero byte at 0x60 into exactly 1.
  poke<uint8_t>(p + 0x9CA, field<uint8_t>(p, 0x60) != 0 ? 1 : 0);
  // Checked only after the decoder setup has succeeded, and before any output or thread is
  // started.
  if (field<uint8_t>(p, 0x9C8)) {
    logf(LogLevel::error, kBrvMovieStepTag, "start: the movie has an audio track; the step-by-step start only covers video");
    return false;
  }
  if (const uint32_t res = call32(ctx, b + ms::kOutputs, {extractor_arg})) {
    report(s, {"outputs (0x1fd4cec)", res});
    return false;
  }
  // Without this flag the whole video output block is skipped and the start goes on to the
  // threads.
  if (field<uint8_t>(p, 0x9C9)) {
    const uint64_t vo = field<uint64_t>(p, 0x4A0);
    if (!vo) {
      report(s, {"no video output object", 0});
      return false;
    }
    if (const uint32_t res = call32(ctx, b + ms::kVideoOutput, {vo, field<uint64_t>(p, 0x28), field<uint64_t>(p, 0x30)})) {
      report(s, {res == 0x1002   ? "video output: 6 MiB from the player's allocator (0x1fd765c)"
                 : res == 0x2005 ? "video output: renderer object or nvnSyncInitialize (0x1fd765c)"
                                 : "video output (0x1fd765c)",
                 res});
      // Comes after the report, so the logged pointers and sizes are those at the moment of
      // failure, not those left by the undo.
      call(ctx, b + ms::kUndoVideoOutput, {extractor_arg});
      return false;
    }
    if (const uint32_t res = call32(ctx, b + ms::kVideoOutputDecoder,
                                    {vo, field<uint64_t>(p, 0x78), field<uint32_t>(p, 0x9C4), field<uint32_t>(p, 0x4F4),
                                     field<uint32_t>(p, 0x4F8)})) {
      report(s, {"video output decoder (0x1fd7878)", res});
      call(ctx, b + ms::kUndoVideoOutput, {extractor_arg});
      return false;
    }
  }
  if (const uint32_t res = call32(ctx, b + ms::kInputReadThread, {extractor_arg})) {
    report(s, {"input read thread (0x1fd48bc)", res});
    return false;
  }
  if (const uint32_t res = call32(ctx, b + ms::kWorkerThread, {extractor_arg})) {
    report(s, {"worker thread (0x1fd49bc)", res});
    return false;
  }
  call(ctx, b + ms::kFurtherStep1, {extractor_arg});
  call(ctx, b + ms::kFurtherStep2, {extractor_arg});
  if (const uint32_t res = call32(ctx, b + ms::kDecoderStart, {extractor_arg})) {
    report(s, {"decoder start (0x1fd5578)", res});
    return false;
  }

  poke<uint64_t>(p + 0xDD8, 0);
  const int32_t timed = field<int32_t>(p, 0x4FC);
  const uint32_t kind = field<uint32_t>(p, 0x14);
  uint32_t state = 2;
  // All the conditions must hold for state 1 and a non-zero value at 0xDD8. With a timed value of
  // 30 and kind 2, 30 * 3333000 = 99990000 is stored; with kind 1 or a timed value of 0 it stays 0
  // and the state is 2.
  if (field<uint64_t>(p, 0x68) && timed >= 1 && field<uint64_t>(p, 0x20) != 0 && (kind == 2 || kind == 3)) {
    poke<uint64_t>(p + 0xDD8, uint64_t(timed) * 3333000ull);
    state = 1;
  }
  poke<uint32_t>(p + 0xDE0, state);
  poke<uint8_t>(p + 0x4E8, 0);
  poke<uint64_t>(p + 0x4E0, ~0ull);
  // Stores 0 when the active time function wasn't found.
  poke<uint64_t>(p + 0x4B0, s.fn[kActiveTime] ? call(ctx, s.fn[kActiveTime], {}) / 1000 : 0);
  poke<uint8_t>(p + 0x4C8, 0);
  poke<uint64_t>(p + 0xDE8, 0);
  logf(LogLevel::info, kBrvMovieStepTag, "start: every step passed (state %u)", state);
  logf(LogLevel::info, kBrvMovieStepTag, "playing %s (player %llx, state %u, host decoder %s)", r.path, ull(p), state,
       media::video_codec_enabled() ? "on" : "off");
  return true;
}

void save_frame(State& s, uint64_t n, uint64_t data, uint64_t capacity, uint32_t w, uint32_t h) {
  bool listed = false;
  for (uint64_t k : kSaved) listed |= k == n;
  // NV12 needs a full-size luma plane plus half as much again for chroma: 1920x1080 takes 1920 *
  // 1080 * 3 / 2 = 3110400 bytes. A smaller capacity or a zero dimension skips the save, since the
  // conversion would read past the data.
  if (!listed || w == 0 || h == 0 || capacity < uint64_t(w) * h * 3 / 2) return;
  const uint64_t bytes = uint64_t(w) * h * 3 / 2;
  if (!mem::is_mapped(data, bytes)) return;
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  media::vcodec::nv12_to_rgba(reinterpret_cast<const uint8_t*>(data), w, h, rgba.data());
  std::error_code ec;
  // The error code overload keeps a failure from throwing; if the folder can't be made, the PNG
  // save fails and no "frame" line is logged.
  std::filesystem::create_directories(s.shot_dir, ec);
  const std::string path = s.shot_dir + "/movie_" + s.movie + "_" + std::to_string(n) + ".png";
  if (gfx::save_png_rgba(path, rgba.data(), w, h))
    logf(LogLevel::info, kBrvMovieStepTag, "frame %llu (%ux%u) -> %s", ull(n), w, h, path.c_str());
}

// Takes at most one queued frame per call, so the movie advances no faster than the game's own
// frames.
void frame_step(Ctx* ctx, State& s) {
  const uint64_t vo = field<uint64_t>(s.player, 0x4A0);
  if (!vo) return;
  const uint32_t mode = field<uint32_t>(vo, 0x10);
  // Any other mode leaves the queue untouched and also skips the stall check; the warning is
  // logged once, not every frame.
  if (mode != 4) {
    if (!s.mode_warned) logf(LogLevel::warning, kBrvMovieStepTag, "video output mode %u (expected 4, NV12)", mode);
    s.mode_warned = true;
    return;
  }
  const uint64_t mutex = vo + 0x48;
  call(ctx, s.fn[kLock], {mutex});
  const int64_t queued = field<int64_t>(vo, 0x28);
  const uint64_t queue = field<uint64_t>(vo, 0x38);
  const uint64_t capacity = field<uint64_t>(vo, 0x68), data = field<uint64_t>(vo, 0x70);
  const uint32_t w = field<uint32_t>(vo, 0x78), h = field<uint32_t>(vo, 0x7C);
  bool taken = false;
  // Entries are 24 bytes each with the index in the first word. The whole queued range must be
  // mapped, because the memmove below touches it directly through a host pointer.
  if (queued >= 1 && data && capacity && queue && mem::is_mapped(queue, uint64_t(queued) * 24)) {
    const uint64_t source = field<uint64_t>(vo, 0x08);
    const uint32_t index = field<uint32_t>(queue, 0);
    const uint64_t buffer = addr(s.records.buffer);
    call(ctx, s.fn[kBufferCtor], {buffer});
    call(ctx, s.fn[kSetData], {buffer, data, capacity});
    call(ctx, s.fn[kSetRange], {buffer, 0, capacity});
    // The guest buffer wraps the output's own data area, so this call fills the memory save_frame
    // reads later. It must come before the next call, which hands the index back to the source.
    if (const uint64_t copy = virtual_slot(source, 0x68)) call(ctx, copy, {source, index, buffer});
    if (const uint64_t release = virtual_slot(source, 0x78)) call(ctx, release, {source, index});
    if (s.fn[kBufferDtor]) call(ctx, s.fn[kBufferDtor], {buffer});
    auto* entries = reinterpret_cast<uint8_t*>(queue);
    // Closes the gap left by the first entry. With 3 queued, 48 bytes move down by 24, so source
    // and target overlap and memcpy would not do; with 1 queued nothing moves. The count is
    // lowered under the same lock.
    std::memmove(entries, entries + 24, size_t(queued - 1) * 24);
    poke<int64_t>(vo + 0x28, queued - 1);
    taken = true;
  }
  call(ctx, s.fn[kUnlock], {mutex});
  const uint64_t now = now_ns();
  if (taken) {
    s.stall_reported = false;
    const uint64_t n = ++s.taken;
    s.last_taken_ns = now;
    // Runs after the unlock, so converting and writing the PNG doesn't hold up the movie threads.
    save_frame(s, n, data, capacity, w, h);
    if (n % 300 == 0) logf(LogLevel::info, kBrvMovieStepTag, "%llu frames taken", ull(n));
    return;
  }
  // One line per stall: the flag stays set until another frame is taken, which also restarts the
  // ten seconds.
  if (s.stall_reported || now - s.last_taken_ns < kStallNs) return;
  s.stall_reported = true;
  logf(LogLevel::info, kBrvMovieStepTag, "no frame for %.0f s after %llu frames (%s)", double(now - s.last_taken_ns) / 1e9,
       ull(s.taken), s.taken ? "end of movie?" : "nothing decoded: see the vcodec lines");
}

}  // namespace

void movie_test_frame(Ctx* ctx) {
  State& s = S();
  // Settings are read once, on the first call; later changes have no effect until the state is
  // reset.
  if (!s.read) {
    s.read = true;
    s.movie = setting(keys::kTestMovie);
    s.start_frame = setting(keys::kTestMovieFrame);
    s.shot_dir = setting(keys::kTestShotDir, "testout");
    s.movie_set = !s.movie.empty();
    s.base = game::info().guest_base;
    if (s.movie_set)
      logf(LogLevel::info, kBrvMovieStepTag, "[test] movie = %s: plays at game frame %llu", s.movie.c_str(), ull(s.start_frame));
  }
  if (!s.movie_set || s.done) return;
  // Counts calls from 1. With a start frame of 300, calls 1 to 299 return here, call 300 runs the
  // start steps, and call 301 is the first to look at the queue.
  if (int64_t(++s.frames) < s.start_frame) return;
  if (s.started) {
    frame_step(ctx, s);
    return;
  }
  // Set before the attempt, so the start steps run only once whatever their result.
  s.started = true;
  const bool ok = start_steps(ctx, s);
  // Taken after the steps, so a slow start doesn't count toward the first stall.
  s.last_taken_ns = now_ns();
  if (!ok) s.done = true;
}

namespace detail {

// Passing null goes back to the steady clock.
void set_movie_clock_for_test(uint64_t (*now)()) { g_clock = now; }

// The next call to S() builds a fresh state, so the settings are read again and the frame count
// restarts. A replaced clock stays in place.
void reset_movie_test_for_test() {
  delete g_state;
  g_state = nullptr;
}

}  // namespace detail

}  // namespace zolt::games::brv
