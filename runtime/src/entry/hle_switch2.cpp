// The newer console's platform calls answered on the host: the GPU driver
// boot is skipped (NVN runs on the host), the display calls hand out opaque
// host blocks, the network error handler keeps the game offline, and the
// display's vsync event comes from the host.
#include <cstring>
#include <mutex>

#include "core/dispatch.h"
#include "core/game.h"
#include "core/log.h"
#include "core/replace.h"
#include "entry/hle_switch2.h"
#include "gfx/hdr.h"
#include "kernel/kobject.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "media/movies.h"
#include "win/vm.h"

namespace zolt::services::viapi {
// The display service's vsync event: a new handle per call, 0 for none.
uint32_t display_vsync_handle();
}  // namespace zolt::services::viapi

namespace zolt {
namespace {

using ull = unsigned long long;

constexpr const char* kHleSwitch2Tag = "switch2";
// A result code holds the module in its low 9 bits and the description above them: 3400 * 512 +
// 110 = 1740910, which is 0x1A906E. The next two are built the same way, 1 * 512 + 114 = 626 and
// 210 * 512 + 203 = 107723.
constexpr uint32_t kNetworkNotResolved = 0x1A906E;  // module 110, description 3400
constexpr uint32_t kNoVsyncEvent = 626;              // module 114, description 1
constexpr uint32_t kMovieUnavailable = 107723;       // module 203, description 210
// Counted in instructions, not bytes: 24 starting points cover the first 96 bytes of the function.
constexpr int kInitCheckScan = 24;

// Zero-filled for the whole process; the game only passes them back.
alignas(16) uint8_t g_display[256];
// One block answers every CreateLayer call, so two layers get the same address and DestroyLayer
// has nothing to release.
alignas(16) uint8_t g_layer[256];
// Reaches the game through the output pointer in get_native_window and as the return value in
// native_window_handle, so both routes give the same address.
alignas(16) uint8_t g_native_window[256];
alignas(16) uint8_t g_nv_driver[4096];

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Committed, accessible and writable: a patch store there cannot fault
// (module data may have been made read-only after linking).
bool writable(uint64_t at, uint64_t size) {
  if (at == 0 || !mem::is_mapped(at, size)) return false;
  // One query describes one run of pages with equal protection, so a range that straddles two runs
  // is checked run by run, each step going to the end of the current one.
  for (uint64_t p = at; p < at + size;) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<void*>(p), &info, sizeof info) != sizeof info || info.RegionSize == 0) return false;
    // The exact comparison also refuses copy-on-write pages and pages that carry a modifier such
    // as PAGE_GUARD.
    if (info.Protect != PAGE_READWRITE && info.Protect != PAGE_EXECUTE_READWRITE) return false;
    p = addr(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

// On unmapped memory this returns false and leaves `out` untouched, so a pattern search ends there
// instead of faulting.
bool read_insn(uint64_t at, uint32_t* out) {
  if (!mem::is_mapped(at, 4)) return false;
  std::memcpy(out, reinterpret_cast<const void*>(at), 4);
  return true;
}

// Does no check of its own: the address must have passed writable() first.
void store_u64(uint64_t at, uint64_t v) { std::memcpy(reinterpret_cast<void*>(at), &v, 8); }

// AArch64 decoding of the three instruction forms the boot patch reads.
bool is_adrp(uint32_t i) { return (i & 0x9F000000u) == 0x90000000u; }
uint32_t rd(uint32_t i) { return i & 31; }
uint32_t rn(uint32_t i) { return (i >> 5) & 31; }
// The raw field. ADD takes it as bytes, but a 64-bit LDR counts in units of 8, so find_nv_slot
// multiplies it.
uint64_t imm12(uint32_t i) { return (i >> 10) & 0xFFF; }
uint64_t adrp_page(uint64_t pc, uint32_t i) {
  const uint64_t immlo = (i >> 29) & 3, immhi = (i >> 5) & 0x7FFFF;
  // Shifting left by 43 puts bit 20, the sign, at bit 63; the arithmetic shift back by 31 stops 12
  // places short, which is the multiplication. A field of 1 gives 4096, and 0x1FFFFF gives -4096.
  int64_t imm = int64_t((immhi << 2) | immlo) << 43 >> 31;  // sign-extend 21 bits, times 4096
  // ADRP counts from the page of its own instruction: pc 0x12345678 with a field of 1 gives
  // 0x12346000.
  return (pc & ~0xFFFull) + uint64_t(imm);
}
// The mask includes the shift bit, so an ADD whose immediate is shifted left by 12 is refused
// rather than decoded to a wrong address.
bool is_add_imm64(uint32_t i) { return (i & 0xFFC00000u) == 0x91000000u; }
bool is_ldr_imm64(uint32_t i) { return (i & 0xFFC00000u) == 0xF9400000u; }
bool is_cbz64(uint32_t i) { return (i >> 24) == 0xB4; }

void success(Ctx* ctx) { ctx->x[0] = 0; }

// The graphics system's initialised flag: ADRP then ADD on the register the
// ADRP set. 0 when the pattern is not there.
uint64_t find_gs_flag() {
  const uint64_t fn = module_find_symbol("_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm");
  uint32_t first = 0, second = 0;
  if (!fn || !read_insn(fn, &first) || !read_insn(fn + 4, &second)) return 0;
  // The register match ties the two instructions together; without it an unrelated ADD could yield
  // an address the function never uses.
  if (!is_adrp(first) || !is_add_imm64(second) || rn(second) != rd(first)) return 0;
  return adrp_page(fn, first) + imm12(second);
}

// The driver pointer's slot in nv::InitCheck: ADRP, LDR from the register
// the ADRP set, CBZ of the loaded register. 0 when the pattern is not there.
uint64_t find_nv_slot() {
  const uint64_t fn = module_find_symbol("_ZN2nv9InitCheckEv");
  if (!fn) return 0;
  for (int k = 0; k < kInitCheckScan; ++k) {
    const uint64_t at = fn + 4ull * k;
    uint32_t a = 0, l = 0, c = 0;
    if (!read_insn(at, &a)) return 0;
    // An ADRP that does not start the full three-instruction pattern is passed over, and the scan
    // goes on with the instruction after it.
    if (!is_adrp(a)) continue;
    if (!read_insn(at + 4, &l) || !read_insn(at + 8, &c)) return 0;
    // The CBZ shows that the loaded value is tested for null, which singles out this load from
    // others in the function. An LDR field of 0x10 means 0x80 bytes past the page.
    if (is_ldr_imm64(l) && is_cbz64(c) && rn(l) == rd(a) && rd(c) == rd(l)) return adrp_page(at, a) + imm12(l) * 8;
  }
  return 0;
}

// Patches two places in the game's data: the initialised flag becomes 1 and the driver pointer
// gets the address of g_nv_driver. Each is searched for and checked separately, so failing to find
// one does not stop the other from being patched.
void graphics_boot(Ctx* ctx) {
  uint64_t flag = find_gs_flag();
  if (flag && !writable(flag, 4)) {
    logf(LogLevel::warning, kHleSwitch2Tag, "gs initialized flag at %llx is not writable guest memory: left alone", ull(flag));
    flag = 0;
  }
  if (flag) {
    const uint32_t one = 1;
    std::memcpy(reinterpret_cast<void*>(flag), &one, 4);
  }
  uint64_t slot = find_nv_slot();
  if (slot && !writable(slot, 8)) {
    logf(LogLevel::warning, kHleSwitch2Tag, "nv driver pointer slot at %llx is not writable guest memory: left alone", ull(slot));
    slot = 0;
  }
  if (slot) {
    uint64_t held = 0;
    std::memcpy(&held, reinterpret_cast<const void*>(slot), 8);
    // A pointer that is already set is kept. If the boot call comes a second time, the slot still
    // holding g_nv_driver takes the other branch.
    if (held == 0) {
      store_u64(slot, addr(g_nv_driver));
    } else {
      logf(LogLevel::info, kHleSwitch2Tag, "nv driver pointer at %llx already holds %llx: left alone", ull(slot), ull(held));
      slot = 0;
    }
  }
  // In this line and the next, an address of 0 means that place was not patched.
  logf(LogLevel::info, kHleSwitch2Tag, "nv driver pointer at %llx set to a host stand-in", ull(slot));
  logf(LogLevel::info, kHleSwitch2Tag,
       "nv::InitializeGraphics(%llx, %llx): GPU driver boot skipped (NVN runs on the host); gs initialized flag at %llx",
       ull(ctx->x[0]), ull(ctx->x[1]), ull(flag));
}

// A guest output buffer: mapped is enough, the write watch reopens what it guards.
bool guest_fill(uint64_t at, const void* data, uint64_t size) {
  // The whole range must be mapped, or nothing is written. A null `data` asks for zeros instead of
  // a copy.
  if (at == 0 || !mem::is_mapped(at, size)) return false;
  mem::ww::OsWriteScope scope(reinterpret_cast<void*>(at), size);
  if (data) {
    std::memcpy(reinterpret_cast<void*>(at), data, size);
  } else {
    std::memset(reinterpret_cast<void*>(at), 0, size);
  }
  return true;
}

// The game reads zero from the whole 64-byte structure. A null or unmapped pointer is skipped
// silently.
void graphics_memory_info(Ctx* ctx) { guest_fill(ctx->x[0], nullptr, 64); }

void network_error(Ctx* ctx) {
  logf(LogLevel::info, kHleSwitch2Tag,
       "nn::nifm::HandleNetworkRequestErrorResult -> not resolved (no network applet): the game stays offline");
  ctx->x[0] = kNetworkNotResolved;
}

void native_window_handle(Ctx* ctx) { ctx->x[0] = addr(g_native_window); }

// Stores a host block's address through the guest pointer in x0.
bool hand_out(Ctx* ctx, const void* block) {
  const uint64_t value = addr(block);
  return guest_fill(ctx->x[0], &value, sizeof value);
}

// hand_out takes the output pointer from x0, so it has to run before success() overwrites x0 with
// the result. The result is 0 even if the pointer could not be written; then just the log line is
// absent. The next two handlers follow the same order.
void open_default_display(Ctx* ctx) {
  if (hand_out(ctx, g_display)) logf(LogLevel::info, kHleSwitch2Tag, "nn::vi::OpenDefaultDisplay -> host display");
  success(ctx);
}

void create_layer(Ctx* ctx) {
  if (hand_out(ctx, g_layer)) logf(LogLevel::info, kHleSwitch2Tag, "nn::vi::CreateLayer -> host layer");
  success(ctx);
}

void get_native_window(Ctx* ctx) {
  if (hand_out(ctx, g_native_window)) logf(LogLevel::info, kHleSwitch2Tag, "nn::vi::GetNativeWindow -> host window handle");
  success(ctx);
}

// Attaches a fresh host handle to the caller's event object by running the guest's own nn::os
// function on it, so the object is filled in by the code that owns its layout.
void display_vsync_event(Ctx* ctx) {
  static uint64_t attach = 0;
  static std::once_flag looked_up;
  std::call_once(looked_up, [] {
    attach = module_find_symbol(
        "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE");
  });
  const uint64_t event = ctx->x[0];
  // The handle is taken before the checks, so the failure path has to close it; after a successful
  // lookup it is passed on to the event.
  const uint32_t handle = services::viapi::display_vsync_handle();
  if (event == 0 || handle == 0 || attach == 0) {
    if (handle) kernel::handle_close(handle);  // nobody would ever close it
    logf(LogLevel::warning, kHleSwitch2Tag, "nn::vi::GetDisplayVsyncEvent: no event (handle %x, attach %llx)", handle, ull(attach));
    ctx->x[0] = kNoVsyncEvent;
    return;
  }
  // The nested guest call runs on this same context. The link register and current function are
  // saved and put back so that this handler still returns to its own caller.
  const uint64_t lr = ctx->x[30];
  const uint64_t cur_fn = ctx->cur_fn;
  ctx->x[0] = event;
  ctx->x[1] = handle;
  // The arguments follow the mangled signature: event pointer, unsigned handle, bool, then clear
  // mode.
  ctx->x[2] = 1;
  ctx->x[3] = 1;
  dispatch_call(ctx, attach);
  ctx->x[30] = lr;
  ctx->cur_fn = cur_fn;
  logf(LogLevel::info, kHleSwitch2Tag, "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle %x)", handle);
  ctx->x[0] = 0;
}

void hdr_extended(Ctx* ctx) {
  // The luminance values are 16-bit parameters, and the AArch64 calling convention leaves the
  // upper register bits undefined, so they are masked off.
  gfx::hdr_note_layer_luminance(true, uint32_t(ctx->x[1] & 0xFFFF), uint32_t(ctx->x[2] & 0xFFFF));
  success(ctx);
}

void hdr_standard(Ctx* ctx) {
  gfx::hdr_note_layer_luminance(false, uint32_t(ctx->x[1] & 0xFFFF), uint32_t(ctx->x[2] & 0xFFFF));
  success(ctx);
}

void movie_unavailable(Ctx* ctx) {
  static std::once_flag logged;
  // The log line appears once per process, but the error code is returned on every call.
  std::call_once(logged, [] {
    logf(LogLevel::info, kHleSwitch2Tag, "nn::movie::Initialize -> unavailable (no host video decoder): movies are left out");
  });
  ctx->x[0] = kMovieUnavailable;
}

struct Row {
  const char* name;
  LiftedFn fn;
};

// Keys are exact mangled names, so each overload needs its own row even when the handler is
// shared. A handler must suit the signature: x0 holds an output pointer for some rows and only a
// result for others.
constexpr Row kPlatform[] = {
    {"_ZN2nv18InitializeGraphicsEPvm", graphics_boot},
    {"_ZN2nv18InitializeGraphicsEv", graphics_boot},
    {"_ZN2nv26InitializeGraphicsDevtoolsEPvm", graphics_boot},
    {"_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", graphics_memory_info},
    {"_ZN2nn5codec5video10InitializeEv", success},
    {"_ZN2nn5codec5video8FinalizeEv", success},
    {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", network_error},
    {"_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv", network_error},
    {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", success},
    {"_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE", native_window_handle},
    {"_ZN2nn2vi10InitializeEv", success},
    {"_ZN2nn2vi8FinalizeEv", success},
    {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", open_default_display},
    {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", success},
    {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", create_layer},
    {"_ZN2nn2vi12DestroyLayerEPNS0_5LayerE", success},
    {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", get_native_window},
    {"_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", success},
    {"_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", display_vsync_event},
    {"_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", hdr_extended},
    {"_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", hdr_standard},
};

constexpr const char* kMovieInitialize = "_ZN2nn5movie10InitializeEv";

// The handler is registered first, so it already exists under this name when the symbol override
// is requested.
void install(const char* name, LiftedFn fn) {
  hle_register(name, fn);
  module_override_symbol(name);
}

}  // namespace

void install_switch2_hle() {
  if (!game::info().newer_console) return;
  for (const Row& r : kPlatform) install(r.name, r.fn);
  // With the video codec enabled, the movie initialiser is left as it is, so this file does not
  // make movies fail.
  if (!media::video_codec_enabled()) install(kMovieInitialize, movie_unavailable);
  logf(LogLevel::info, kHleSwitch2Tag, "Switch 2 platform: graphics system boot answered on the host");
}

namespace detail {

// These return the addresses the handlers give out, so other code can compare a guest pointer with
// them.
uint64_t hle_display_block() { return addr(g_display); }
uint64_t hle_layer_block() { return addr(g_layer); }
uint64_t hle_window_block() { return addr(g_native_window); }
uint64_t hle_nv_driver_block() { return addr(g_nv_driver); }

}  // namespace detail

}  // namespace zolt
