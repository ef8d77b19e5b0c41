// Installation of the video-codec replacement: the settings, the 49 routed
// imports in their order, the enabled flag, and the optional trace of the
// game's own movie extractor.
#include "media/video_codec/install.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <vpx/vpx_codec.h>

#include "core/dispatch.h"
#include "core/game.h"
#include "core/log.h"
#include "core/replace.h"
#include "kernel/loader.h"
#include "media/keys.h"
#include "media/movies.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/decoder.h"
#include "media/video_codec/sync.h"

namespace zolt::media {
namespace vcodec {
namespace {

using ull = unsigned long long;

// Import names are Itanium-mangled C++ symbols, so a name must match to the letter, argument types
// included. VP8 and VP9 share their handlers because the decoder carries its codec; only the
// initialisers are separate. Those come in three overloads per codec, as extra leading arguments
// move width and height to other registers: `EPvmmtt` puts them in x4 and x5, `Emtt` in x2 and x3,
// `Emmtt` in x3 and x4. A handler under the wrong overload would read the wrong registers.
constexpr Route kRoutes[] = {
    {"_ZN2nn5codec25MakeDecodeImagePreferenceEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", make_pref},  // 1
    {"_ZN2nn5codec3sdk34MakeDecodeImagePreferenceForCompatEttNS0_24VideoDecoderOutputFormatENS0_9CodecModeE", make_pref},  // 2
    {"_ZN2nn5codec31CalculateDecoderImagePoolBufferEPmS1_RKNS0_27VideoDecoderImagePreferenceEj", calc_pool},  // 3
    {"_ZN2nn5codec26InitializeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeEPvmRKNS0_27VideoDecoderImagePreferenceEjNS0_9CodecModeE", init_pool},  // 4
    {"_ZN2nn5codec24FinalizeDecoderImagePoolEPNS0_25VideoDecoderImagePoolTypeE", fini_pool},  // 5
    {"_ZN2nn5codec26ReadDecoderOutputImageNv12EPKNS0_25VideoDecoderImagePoolTypeEjttttPvmmS4_mm", read_nv12},  // 6
    {"_ZN2nn5codec26ReadDecoderOutputImageRgbaEPKNS0_25VideoDecoderImagePoolTypeEjttttPvmm", read_rgba},  // 7
    {"_ZN2nn5codec36GetDecoderImagePoolNativeImageHandleEPKNS0_25VideoDecoderImagePoolTypeEj", native_image_handle},  // 8
    {"_ZN2nn5codec29CalculateVp9DecoderWorkBufferEPmS1_mtt", calc_work},  // 9
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp9_tm},  // 10
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp9_rm},  // 11
    {"_ZN2nn5codec20InitializeVp9DecoderEPNS0_14Vp9DecoderTypeEmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp9_rm2},  // 12
    {"_ZN2nn5codec18FinalizeVp9DecoderEPNS0_14Vp9DecoderTypeE", finalize_decoder},  // 13
    {"_ZN2nn5codec24RegisterVp9DecoderBufferEPNS0_14Vp9DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", register_buffer},  // 14
    {"_ZN2nn5codec15StartVp9DecoderEPNS0_14Vp9DecoderTypeE", start_decoder},  // 15
    {"_ZN2nn5codec14StopVp9DecoderEPNS0_14Vp9DecoderTypeE", stop_decoder},  // 16
    {"_ZN2nn5codec15FlushVp9DecoderEPNS0_14Vp9DecoderTypeE", flush_decoder},  // 17
    {"_ZN2nn5codec33GetVp9DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp9DecoderTypeE", submission_event},  // 18
    {"_ZN2nn5codec27SubmitVp9DecoderInputBufferEPmPNS0_14Vp9DecoderTypeEPKvmNS_8TimeSpanEb", submit},  // 19
    {"_ZN2nn5codec29AcquireVp9DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp9DecoderTypeE", acquire_output},  // 20
    {"_ZN2nn5codec29ReleaseVp9DecoderOutputBufferEPNS0_14Vp9DecoderTypeEjNS_2gs16NativeSyncHandleE", release_output},  // 21
    {"_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", props},  // 22
    {"_ZN2nn5codec35GetVp9DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_5movie10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp9DecoderTypeEj", props_cs},  // 23
    {"_ZN2nn5codec29CalculateVp8DecoderWorkBufferEPmS1_mtt", calc_work},  // 24
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp8_tm},  // 25
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp8_rm},  // 26
    {"_ZN2nn5codec20InitializeVp8DecoderEPNS0_14Vp8DecoderTypeEmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", init_vp8_rm2},  // 27
    {"_ZN2nn5codec18FinalizeVp8DecoderEPNS0_14Vp8DecoderTypeE", finalize_decoder},  // 28
    {"_ZN2nn5codec24RegisterVp8DecoderBufferEPNS0_14Vp8DecoderTypeEjPNS0_25VideoDecoderImagePoolTypeEj", register_buffer},  // 29
    {"_ZN2nn5codec15StartVp8DecoderEPNS0_14Vp8DecoderTypeE", start_decoder},  // 30
    {"_ZN2nn5codec14StopVp8DecoderEPNS0_14Vp8DecoderTypeE", stop_decoder},  // 31
    {"_ZN2nn5codec15FlushVp8DecoderEPNS0_14Vp8DecoderTypeE", flush_decoder},  // 32
    {"_ZN2nn5codec33GetVp8DecoderSubmissionReadyEventEPPNS_2os15SystemEventTypeEPNS0_14Vp8DecoderTypeE", submission_event},  // 33
    {"_ZN2nn5codec27SubmitVp8DecoderInputBufferEPmPNS0_14Vp8DecoderTypeEPKvmNS_8TimeSpanEb", submit},  // 34
    {"_ZN2nn5codec29AcquireVp8DecoderOutputBufferEPjPNS_2gs16NativeSyncHandleEPNS0_14Vp8DecoderTypeE", acquire_output},  // 35
    {"_ZN2nn5codec29ReleaseVp8DecoderOutputBufferEPNS0_14Vp8DecoderTypeEjNS_2gs16NativeSyncHandleE", release_output},  // 36
    {"_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj", props},  // 37
    {"_ZN2nn5codec35GetVp8DecoderOutputBufferPropertiesEPtS1_S1_S1_PNS_5movie10ColorSpaceEPNS_8TimeSpanEPbPNS0_14Vp8DecoderTypeEj", props_cs},  // 38
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatEPKvm", unsupported_codec},  // 39
    {"_ZN2nn5codec21InitializeH264DecoderEPNS0_15H264DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatEPKvm", unsupported_codec},  // 40
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEPvmmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", unsupported_codec},  // 41
    {"_ZN2nn5codec20InitializeAv1DecoderEPNS0_14Av1DecoderTypeEmttjNS0_23VideoDecoderInputFormatENS0_24VideoDecoderOutputFormatE", unsupported_codec},  // 42
    {"_ZN2nn6syncpt3sdk20CreateSyncPointEventEPNS1_18SyncPointEventTypeE", sp_create},  // 43
    {"_ZN2nn6syncpt3sdk21DestroySyncPointEventEPNS1_18SyncPointEventTypeE", sp_destroy},  // 44
    {"_ZN2nn6syncpt3sdk20CancelSyncPointEventEPNS1_18SyncPointEventTypeE", sp_cancel},  // 45
    {"_ZN2nn6syncpt3sdk21RequestSyncPointEventEPNS1_18SyncPointEventTypeERKNS1_15SyncPointHandleE", sp_request},  // 46
    {"_ZN2nn6syncpt3sdk25InitializeMultiWaitHolderEPNS_2os19MultiWaitHolderTypeEPNS1_18SyncPointEventTypeE", sp_holder},  // 47
    {"_ZN2nn6syncpt3sdk21TryWaitSyncPointEventEPKNS1_18SyncPointEventTypeE", sp_trywait},  // 48
    {"_ZN2nn2gs17TryWaitNativeSyncERKNS0_16NativeSyncHandleE", gs_trywait},  // 49
};

constexpr const char* kTraceTag = "movie.trace";

// Set at the end of routing and not cleared here. It stays false when installation leaves early,
// which is how callers tell the two outcomes apart.
std::atomic<bool> g_enabled{false};
std::once_flag g_install_once;

// One traced extractor import: the game's own definition, looked up on the
// first call, and the call count.
struct Traced {
  const char* name;
  // Stays 0 both before the lookup and after one that found nothing; `looked_up` tells the two
  // apart, so a missing symbol is not searched for on each call.
  std::atomic<uint64_t> address{0};
  std::atomic<bool> looked_up{false};
  std::atomic<uint32_t> calls{0};
};

// The order is shared with `g_traced` and `kTraceFns`, which are indexed by these values. A new
// row needs an entry at the same place in all three, before `kTraceCount`.
enum TraceRow { kInit, kSourceMode, kSetSize, kAppend, kSeekPos, kTrackCount, kTrackProps, kGetString, kTraceCount };

// Only the names are given; addresses, flags and counts start from their defaults.
Traced g_traced[kTraceCount] = {
    {"_ZN2nn5movie14MediaExtractor10InitializeEPvmm"},
    {"_ZN2nn5movie14MediaExtractor20SetUpMediaSourceModeEv"},
    {"_ZN2nn5movie6detail18ExtractorUnwrapper19StreamSourceSetSizeEl"},
    {"_ZN2nn5movie14MediaExtractor21AppendMediaSourceDataEPKvm"},
    {"_ZN2nn5movie14MediaExtractor30GetMediaSourceModeSeekPositionEPl"},
    {"_ZN2nn5movie14MediaExtractor13GetTrackCountEPi"},
    {"_ZN2nn5movie14MediaExtractor18GetTrackPropertiesEPNS0_13MediaPropertyEi"},
    {"_ZNK2nn5movie13MediaProperty9GetStringEPciPKc"},
};
// Summed over the whole process, so several movies played in turn add up in one total.
std::atomic<uint64_t> g_append_bytes{0};
// Lines written so far for appended data. Appends come in large numbers, so they have a limit over
// the whole run, which failing calls count against too.
std::atomic<uint32_t> g_append_lines{0};
std::atomic<uint32_t> g_mime_lines{0};

// Calls the game's own definition with the arguments as passed; answers
// the low 32 bits of x0 and the 1-based call number.
uint32_t call_own(Ctx* ctx, TraceRow row, uint32_t* number) {
  // The arguments are still in the guest registers, so the call needs no set-up as long as the
  // trace handler has not changed them. Handlers copy what they want to log beforehand, because
  // the callee is free to overwrite those registers.
  Traced& t = g_traced[row];
  *number = t.calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // Two threads may both do the first lookup, which is harmless as they store the same result. The
  // address is stored before the flag, so a thread that sees the flag set also sees the address.
  if (!t.looked_up.load(std::memory_order_acquire)) {
    t.address.store(module_find_symbol(t.name), std::memory_order_release);
    t.looked_up.store(true, std::memory_order_release);
  }
  const uint64_t target = t.address.load(std::memory_order_acquire);
  // Without a definition to call, the game gets 0 as the result, and the handler logs it like an
  // ordinary 0.
  if (target == 0) {
    ctx->x[0] = 0;
    return 0;
  }
  // The nested call runs guest code, which may change the link register x30 and the current
  // function. Both are put back so that the handler returns to its own caller; x0 is left as the
  // callee set it.
  const uint64_t lr = ctx->x[30], cur = ctx->cur_fn;
  dispatch_call(ctx, target);
  ctx->x[30] = lr;
  ctx->cur_fn = cur;
  return static_cast<uint32_t>(ctx->x[0]);
}

// The first eight calls are logged, and after them only those with a nonzero result: a ninth call
// answering 0 is silent. The other trace handlers follow the same pattern with their own limits.
void trace_init(Ctx* ctx) {
  const uint64_t cache = ctx->x[2];
  uint32_t n;
  const uint32_t r = call_own(ctx, kInit, &n);
  if (n <= 8 || r) logf(LogLevel::info, kTraceTag, "MediaExtractor::Initialize(cache %llu) -> 0x%x", ull(cache), r);
}

void trace_source_mode(Ctx* ctx) {
  uint32_t n;
  const uint32_t r = call_own(ctx, kSourceMode, &n);
  if (n <= 8 || r) logf(LogLevel::info, kTraceTag, "MediaExtractor::SetUpMediaSourceMode -> 0x%x", r);
}

// The size is signed, as the trailing `l` in the mangled name shows, and is logged as such.
void trace_set_size(Ctx* ctx) {
  const auto size = static_cast<long long>(ctx->x[1]);
  uint32_t n;
  const uint32_t r = call_own(ctx, kSetSize, &n);
  if (n <= 8 || r) logf(LogLevel::info, kTraceTag, "StreamSourceSetSize(%lld) -> 0x%x", size, r);
}

void trace_append(Ctx* ctx) {
  const uint64_t data = ctx->x[1], size = ctx->x[2];
  uint32_t n;
  const uint32_t r = call_own(ctx, kAppend, &n);
  // `fetch_add` answers the sum before this call, so the size is added again to get the total
  // including it. Bytes are counted whether or not the call succeeded.
  const uint64_t total = g_append_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  // Logs the first three appends, empty ones and failing ones. The line counter comes last in the
  // condition, so calls that would not be logged anyway do not use up the 24 lines.
  if ((n <= 3 || size == 0 || r) && g_append_lines.fetch_add(1, std::memory_order_relaxed) < 24)
    logf(LogLevel::info, kTraceTag, "AppendMediaSourceData #%u: %llu bytes%s (%llu in all) -> 0x%x", n, ull(size),
         data ? "" : " (no data: end of stream)", ull(total), r);
}

void trace_seek_position(Ctx* ctx) {
  // The address is taken before the call and the value read after it, once the game's function has
  // had its chance to write it. A null address is logged as -1.
  const uint64_t out = ctx->x[1];
  uint32_t n;
  const uint32_t r = call_own(ctx, kSeekPos, &n);
  if (n <= 16 || r)
    logf(LogLevel::info, kTraceTag, "GetMediaSourceModeSeekPosition -> %lld, 0x%x",
         out ? static_cast<long long>(get<int64_t>(out)) : -1ll, r);
}

void trace_track_count(Ctx* ctx) {
  const uint64_t out = ctx->x[1];
  uint32_t n;
  // As with the seek position, -1 in the log means that the game passed no place for the count,
  // not that the count was negative.
  const uint32_t r = call_own(ctx, kTrackCount, &n);
  if (n <= 8 || r)
    logf(LogLevel::info, kTraceTag, "MediaExtractor::GetTrackCount -> %d tracks, 0x%x", out ? get<int32_t>(out) : -1, r);
}

void trace_track_props(Ctx* ctx) {
  // x1 holds the property object and x2 the track index, following the order in the mangled name.
  const auto track = static_cast<int32_t>(ctx->x[2]);
  uint32_t n;
  const uint32_t r = call_own(ctx, kTrackProps, &n);
  if (n <= 8 || r) logf(LogLevel::info, kTraceTag, "MediaExtractor::GetTrackProperties(track %d) -> 0x%x", track, r);
}

// Arguments: property, text out, out size, key.
void trace_get_string(Ctx* ctx) {
  const uint64_t out = ctx->x[1], key_at = ctx->x[3];
  const auto out_size = static_cast<int32_t>(ctx->x[2]);
  uint32_t n;
  const uint32_t r = call_own(ctx, kGetString, &n);
  // A null key becomes an empty string, since building a `std::string` from a null pointer is
  // undefined. An empty key does not contain "mime", so it ends at the next test.
  const std::string key = key_at ? std::string(reinterpret_cast<const char*>(key_at)) : std::string();
  // The game's function has already run, so leaving here affects the log alone. The counter is
  // reached just for matching keys; other properties do not eat into the 16 lines.
  if (key.find("mime") == std::string::npos || g_mime_lines.fetch_add(1, std::memory_order_relaxed) >= 16) return;
  // The function returns a bool, for which the upper bits of the register carry no meaning, so
  // only bit 0 is tested.
  const bool found = (r & 1) != 0;
  std::string text;
  // The buffer is read only when the key was found and the size is positive. The length stops at
  // the first zero byte, at the buffer's end or at 40, whichever comes first, so a text without a
  // terminator is not overrun: a 16-byte buffer gives 16 characters at most.
  if (found && out && out_size > 0) text.assign(reinterpret_cast<const char*>(out), strnlen(reinterpret_cast<const char*>(out), std::min(out_size, 40)));
  logf(LogLevel::info, kTraceTag, "MediaProperty::GetString(\"%s\") -> %s \"%s\"", key.c_str(), found ? "found" : "missing",
       text.c_str());
}

// In `TraceRow` order: `install` pairs entry i with the name in `g_traced[i]`, and a swapped pair
// would call the wrong game function.
constexpr LiftedFn kTraceFns[kTraceCount] = {trace_init,          trace_source_mode, trace_set_size,
                                             trace_append,        trace_seek_position, trace_track_count,
                                             trace_track_props,   trace_get_string};

// Both steps take the same name. The handler is registered first, so it is already there when the
// symbol is overridden.
void route(const char* name, LiftedFn fn) {
  hle_register(name, fn);
  module_override_symbol(name);
}

// Runs once, through `g_install_once`. Settings are read and stored first, then the imports are
// routed, then the flag is set. The early returns leave the flag false and the game's imports as
// they were.
void install() {
  const game::GameDescriptor& game = game::info();
  if (!game.newer_console) return;
  // `short_name` may be null, hence the test before the comparison. This title gets "off" as its
  // fallback where others get "host".
  const bool vdk = game.short_name && std::strcmp(game.short_name, "vdk") == 0;
  // Only the exact text "off" disables the decoders; any other value counts as on.
  if (setting(keys::kMediaVideoDecoder, vdk ? "off" : "host") == "off") {
    logf(LogLevel::info, kVideoCodecTag, "[media] video_decoder = off: nn::codec video decoders are not on the host (movies are left out)");
    return;
  }
  const int64_t threads = setting(keys::kMediaVideoDecoderThreads);
  // Must come before the routing, because `open_vpx` takes its thread count from here. The count
  // is limited to 1 through 16 while still 64 bits wide, so the cast cannot wrap: 0 and -3 give 1,
  // 4 stays 4 and 40 gives 16.
  configure(setting(keys::kMediaVideoDecoderLog),
            static_cast<uint32_t>(threads <= 1 ? 1 : threads > 16 ? 16 : threads));
  for (const Route& r : kRoutes) route(r.name, r.fn);
  // Release order, after the loop: a thread that reads true also sees the routes in place.
  g_enabled.store(true, std::memory_order_release);
  logf(LogLevel::info, kVideoCodecTag, "nn::codec VP9/VP8 decoders on the host (libvpx %s, %d threads): %zu imports routed",
       vpx_codec_version_str(), int(thread_count()), std::size(kRoutes));
  // The trace is reached only with the host decoders on, so switching those off leaves it out as
  // well.
  if (!setting(keys::kMediaMovieTrace)) return;
  for (int i = 0; i < kTraceCount; ++i) route(g_traced[i].name, kTraceFns[i]);
  logf(LogLevel::info, kVideoCodecTag, "[media] movie_trace: %zu nn::movie extractor calls logged (rate-limited)",
       size_t(kTraceCount));
}

}  // namespace

// The table has static storage, so the span stays valid for the life of the process.
std::span<const Route> routing_table() { return kRoutes; }

// The span points into a static array, as a local one would be gone on return. Each call writes
// the same pointers again. The names are listed whether or not the trace was switched on.
std::span<const char* const> traced_imports() {
  static const char* names[kTraceCount];
  for (int i = 0; i < kTraceCount; ++i) names[i] = g_traced[i].name;
  return names;
}

}  // namespace vcodec

// A thread that arrives while another is installing waits in `call_once`, so the answer reflects a
// finished installation.
bool install_video_codec_hle() {
  std::call_once(vcodec::g_install_once, vcodec::install);
  return vcodec::g_enabled.load(std::memory_order_acquire);
}

// Reads the flag without starting an installation, so it answers false until one has succeeded.
bool video_codec_enabled() { return vcodec::g_enabled.load(std::memory_order_acquire); }

}  // namespace zolt::media
