// The movie library's routing table, the small movie::Buffer and
// movie::MediaData handlers, the switches, counters, registries and gauges.
#include "media/movie_avf/install.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/game.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/replace.h"
#include "kernel/loader.h"
#include "media/movie_avf/backend.h"
#include "media/movie_avf/common.h"
#include "media/movies.h"
#include "media/keys.h"

namespace zolt::media {
namespace movie {
namespace {

using ull = unsigned long long;

// The two function pointers are only logged. The MediaData handlers below allocate with the host's
// new and do not call them.
void movie_set_allocator(Ctx* ctx) {
  logf(LogLevel::debug, kMovieAvfTag, "SetAllocator(alloc %llx, free %llx)", ull(ctx->x[0]), ull(ctx->x[1]));
}
void movie_set_core_mask(Ctx*) {}
void movie_thread_priority(Ctx* ctx) { ctx->x[0] = 0; }

// Guest arguments arrive in x[0], x[1] and so on, and a result goes back in x[0], over the object
// pointer. A null object is skipped.
void buf_ctor(Ctx* ctx) {
  if (ctx->x[0]) std::memset(reinterpret_cast<void*>(ctx->x[0]), 0, 64);
}
// Wraps memory the caller supplies: x[1] is its address and x[2] its capacity. The clear has to
// come first, or it could wipe the two values stored after it.
void buf_ctor_mem(Ctx* ctx) {
  const uint64_t b = ctx->x[0];
  if (!b) return;
  std::memset(reinterpret_cast<void*>(b), 0, 64);
  store<uint64_t>(b + buf::kMemory, ctx->x[1]);
  store<uint64_t>(b + buf::kCapacity, ctx->x[2]);
}
// Only forgets the memory and its capacity. Nothing is freed here, so the block itself stays with
// whoever supplied it.
void buf_dtor(Ctx* ctx) {
  const uint64_t b = ctx->x[0];
  if (!b) return;
  store<uint64_t>(b + buf::kMemory, 0);
  store<uint64_t>(b + buf::kCapacity, 0);
}
void buf_base(Ctx* ctx) { ctx->x[0] = ctx->x[0] ? load<uint64_t>(ctx->x[0] + buf::kMemory) : 0; }
void buf_size(Ctx* ctx) { ctx->x[0] = ctx->x[0] ? load<uint32_t>(ctx->x[0] + buf::kSize) : 0; }
void buf_offset(Ctx* ctx) { ctx->x[0] = ctx->x[0] ? load<uint32_t>(ctx->x[0] + buf::kOffset) : 0; }

// The guest object's first word holds a pointer to a host-side MD, which the matching destructor
// deletes. Skipping that destructor leaks the MD.
void mdata_ctor(Ctx* ctx) {
  if (ctx->x[0]) store<uint64_t>(ctx->x[0], reinterpret_cast<uint64_t>(new MD));
}
// Gives the new object its own MD, so the two can be changed and destroyed independently. A source
// without one produces an empty MD instead of a null word.
void mdata_copy(Ctx* ctx) {
  if (!ctx->x[0]) return;
  const MD* other = media_data(ctx->x[1]);
  store<uint64_t>(ctx->x[0], reinterpret_cast<uint64_t>(other ? new MD(*other) : new MD));
}
void mdata_dtor(Ctx* ctx) {
  if (!ctx->x[0]) return;
  delete media_data(ctx->x[0]);
  // Clearing the word keeps a dangling pointer from staying behind in guest memory after the
  // delete.
  store<uint64_t>(ctx->x[0], 0);
}
void mdata_clear(Ctx* ctx) {
  if (MD* md = media_data(ctx->x[0])) md->clear();
}

// The entry a lookup may answer, or null.
const MDEntry* lookup(Ctx* ctx) {
  // Reads both x[0] and x[1], so a caller must run this before writing its result to x[0]. The
  // returned pointer refers into the MD and is not a copy.
  const MD* md = media_data(ctx->x[0]);
  if (!md || !ctx->x[1]) return nullptr;
  const auto it = md->find(reinterpret_cast<const char*>(ctx->x[1]));
  return it == md->end() ? nullptr : &it->second;
}
// Answers 1 when found and 0 otherwise, leaving the output alone on failure. Types 0 and 1 both
// count as integers here, so an entry stored as either can be read by this lookup or the 64-bit
// one.
void mdata_find_i32(Ctx* ctx) {
  const MDEntry* e = lookup(ctx);
  if (!e || (e->type != 0 && e->type != 1)) {
    ctx->x[0] = 0;
    return;
  }
  // Keeps the low 32 bits without a range check: a stored 0x100000005 comes out as 5. A null
  // output pointer turns the call into a test for presence.
  if (ctx->x[2]) store<int32_t>(ctx->x[2], int32_t(uint32_t(uint64_t(e->value))));
  ctx->x[0] = 1;
}
void mdata_find_i64(Ctx* ctx) {
  const MDEntry* e = lookup(ctx);
  if (!e || (e->type != 0 && e->type != 1)) {
    ctx->x[0] = 0;
    return;
  }
  if (ctx->x[2]) store<int64_t>(ctx->x[2], e->value);
  ctx->x[0] = 1;
}
void mdata_find_str(Ctx* ctx) {
  const MDEntry* e = lookup(ctx);
  if (!e || e->type != 2) {
    ctx->x[0] = 0;
    return;
  }
  // Hands out the entry's own characters, not a copy. The pointer stops being valid once the
  // entry's text changes or the MediaData is cleared or destroyed.
  if (ctx->x[2]) store<uint64_t>(ctx->x[2], reinterpret_cast<uint64_t>(e->text.c_str()));
  ctx->x[0] = 1;
}

// The names are Itanium-mangled and have to match the guest's import strings character for
// character. In them C1 marks a complete-object constructor and D1 a complete-object destructor.
// An added handler needs an entry here, since run_install registers just what this table lists.
constexpr Route kRoutes[] = {
    {"_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", movie_set_allocator},
    {"_ZN5movie11SetCoreMaskEm", movie_set_core_mask},
    {"_ZN5movie17GetThreadPriorityEv", movie_thread_priority},
    {"_ZN5movie6BufferC1Ev", buf_ctor},
    {"_ZN5movie6BufferC1EPvm", buf_ctor_mem},
    {"_ZN5movie6BufferD1Ev", buf_dtor},
    {"_ZNK5movie6Buffer4BaseEv", buf_base},
    {"_ZNK5movie6Buffer4SizeEv", buf_size},
    {"_ZNK5movie6Buffer6OffsetEv", buf_offset},
    {"_ZN5movie9MediaDataC1Ev", mdata_ctor},
    {"_ZN5movie9MediaDataC1ERKS0_", mdata_copy},
    {"_ZN5movie9MediaDataD1Ev", mdata_dtor},
    {"_ZN5movie9MediaData5ClearEv", mdata_clear},
    {"_ZNK5movie9MediaData9FindInt32EPKcPi", mdata_find_i32},
    {"_ZNK5movie9MediaData9FindInt64EPKcPl", mdata_find_i64},
    {"_ZNK5movie9MediaData10FindStringEPKcPS2_", mdata_find_str},
    {"_ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE", ext_ctor},
    {"_ZN5movie9ExtractorD1Ev", ext_dtor},
    {"_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc", ext_set_source},
    {"_ZN5movie9Extractor13GetTrackCountEPi", ext_track_count},
    {"_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE", ext_track_config},
    {"_ZN5movie9Extractor11SelectTrackEi", ext_select},
    {"_ZN5movie9Extractor29GetTrackIndexForAvailableDataEPm", ext_track_for_data},
    {"_ZN5movie9Extractor13GetSampleTimeEPl", ext_sample_time},
    {"_ZN5movie9Extractor4ReadEPNS_6BufferE", ext_read},
    {"_ZN5movie9Extractor7AdvanceEv", ext_advance},
    {"_ZN5movie9Extractor6SeekToEl", ext_seek},
    {"_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", dec_ctor},
    {"_ZN5movie7DecoderD1Ev", dec_dtor},
    {"_ZN5movie7Decoder20RegisterClientEventsEPNS_13DecoderEventsE", dec_register_events},
    {"_ZN5movie7Decoder9ConfigureEPNS_9MediaDataE", dec_configure},
    {"_ZN5movie7Decoder19GetOutputBufferSizeEPiS1_", dec_output_size},
    {"_ZN5movie7Decoder15GetOutputFormatEPNS_9MediaDataE", dec_get_format},
    {"_ZN5movie7Decoder5StartEv", dec_start},
    {"_ZN5movie7Decoder4StopEv", dec_stop},
    {"_ZN5movie7Decoder23AcquireInputBufferIndexEPiS1_", dec_acquire_input},
    {"_ZN5movie7Decoder14GetInputBufferEiPNS_6BufferE", dec_get_input},
    {"_ZN5movie7Decoder24SendInputBufferForDecodeEiiilj", dec_send_input},
    {"_ZN5movie7Decoder24AcquireOutputBufferIndexEPiPlPjS1_", dec_acquire_output},
    {"_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE", dec_get_output},
    {"_ZN5movie7Decoder24ReleaseOutputBufferIndexEi", dec_release_output},
};

std::once_flag g_once;
std::atomic<bool> g_installed{false};
std::atomic<MovieBackend*> g_backend{nullptr};

// Runs under g_once, so an early return is final: g_installed stays false and later install()
// calls do not try again.
void run_install() {
  // No title registered: there is no movie library to replace.
  if (!game::registered()) return;
  const game::GameDescriptor& game = game::info();
  if (game.newer_console == 1) {
    logf(LogLevel::info, kMovieAvfTag,
         "Switch 2: movie:: stays in subsdk0 (nn::movie demuxer, nn::codec decoders on the host); [media] movie is "
         "ignored");
    return;
  }
  // This is tested before the switches are filled and before any symbol is overridden, so "off"
  // leaves the imports as they were. Any other value goes on to the routing.
  if (setting(keys::kMediaMovie) == "off") {
    logf(LogLevel::warning, kMovieAvfTag, "[media] movie = off: the lifted subsdk0 library handles movie::");
    return;
  }
  Switches& s = switches();
  s.log = setting(keys::kMediaMovieLog);
  s.lookahead = setting(keys::kMediaMovieLookahead);
  s.preroll = setting(keys::kMediaMoviePreroll);
  s.async_close = setting(keys::kMediaMovieAsyncClose);
  // The backend has to be set before the first install(), because register_vp9 is called from here
  // alone in this code. The routes are registered even when there is none.
  MovieBackend* player = backend();
  if (player) player->register_vp9();
  for (const Route& r : kRoutes) {
    hle_register(r.name, r.fn);
    module_override_symbol(r.name);
  }
  // Stored after the loop with release order, so a thread that reads true with acquire order also
  // sees the switches and the finished registrations.
  g_installed.store(true, std::memory_order_release);
  if (player)
    logf(LogLevel::info, kMovieAvfTag, "movie:: on AVFoundation: %zu imports routed to the host", std::size(kRoutes));
  else
    logf(LogLevel::warning, kMovieAvfTag,
         "movie:: %zu imports routed to the host, but there is no movie player on this platform: movies of this "
         "title cannot be opened",
         std::size(kRoutes));
}

// A gauge that is registered while the library is loaded.
struct GaugeHook {
  // Only the pointer is kept and it is used again in the destructor, so the name must outlive the
  // hook. The string literals below do.
  const char* name;
  GaugeHook(const char* gauge, std::function<int64_t()> fn) : name(gauge) { gauge_register(gauge, std::move(fn)); }
  ~GaugeHook() { gauge_unregister(name); }
};

// Converts to signed before the gauges subtract, so a difference read mid-update can dip below
// zero but does not wrap to a huge number.
int64_t load_i64(const std::atomic<uint64_t>& c) { return int64_t(c.load(std::memory_order_acquire)); }

struct Gauges {
  // Moved by worker_started and worker_ended, which must be called in pairs for the count to
  // return to zero.
  GaugeCounter workers{"media.worker_threads"};
  GaugeHook video{"media.queued_video", [] { return queued_samples(0); }};
  GaugeHook audio{"media.queued_audio", [] { return queued_samples(1); }};
  GaugeHook dec_queue{"media.decoder_queue", [] { return decoder_queue(); }};
  // Open objects are the created count minus the destroyed count: 5 created and 3 destroyed read
  // as 2. The two loads are separate, not one snapshot.
  GaugeHook ext_open{"media.extractors_open", [] {
                       return load_i64(counters().extractors_created) - load_i64(counters().extractors_destroyed);
                     }};
  GaugeHook dec_open{"media.decoders_open", [] {
                       return load_i64(counters().decoders_created) - load_i64(counters().decoders_destroyed);
                     }};
  GaugeHook frames{"media.video_frames", [] { return load_i64(counters().video_frames); }};
  GaugeHook blocks{"media.audio_blocks", [] { return load_i64(counters().audio_blocks); }};
  GaugeHook read{"media.samples_read", [] { return load_i64(counters().samples_read); }};
  GaugeHook errors{"media.read_errors", [] { return load_i64(counters().read_errors); }};
};
Gauges g_gauges;

}  // namespace

std::span<const Route> routing_table() { return kRoutes; }

// Concurrent first callers wait in call_once until run_install has finished, so each gets the
// final answer.
bool install() {
  std::call_once(g_once, run_install);
  return g_installed.load(std::memory_order_acquire);
}
// Only reports the state and does not trigger the installation.
bool installed() { return g_installed.load(std::memory_order_acquire); }

Switches& switches() {
  static Switches s;
  return s;
}
// A function-local static is built on first use, so the gauge callbacks can reach it whatever the
// order of static initialization.
Counters& counters() {
  static Counters c;
  return c;
}
Registry& registry() {
  static Registry* r = new Registry;  // outlives detached closing threads
  return *r;
}
void worker_started() { g_gauges.workers.add(); }
void worker_ended() { g_gauges.workers.sub(); }

// The steady clock does not jump when the system time is changed. Its epoch is arbitrary, so only
// differences between readings mean something.
int64_t MovieBackend::now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
MovieBackend* backend() { return g_backend.load(std::memory_order_acquire); }
// Swaps the pointer without deleting the previous backend; its lifetime is the caller's concern.
void set_backend(MovieBackend* b) { g_backend.store(b, std::memory_order_release); }
// Compare readings only while the same backend is set, since a backend may bring its own clock.
int64_t clock_us() {
  if (MovieBackend* b = backend()) return b->now_us();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace movie

bool install_movie_hle() { return movie::install(); }

MovieStats movie_stats() {
  const movie::Counters& c = movie::counters();
  auto ld = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_acquire); };
  // The values are passed by position, so their order has to follow MovieStats. Each is loaded on
  // its own, so related totals may be slightly out of step.
  return MovieStats{ld(c.extractors_created), ld(c.extractors_destroyed), ld(c.decoders_created),
                    ld(c.decoders_destroyed),  ld(c.video_frames),         ld(c.audio_blocks),
                    ld(c.audio_bytes),         ld(c.samples_read),         ld(c.read_errors)};
}

}  // namespace zolt::media
