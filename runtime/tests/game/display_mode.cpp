// Test-game mode "display": the guest's first frame set-up over real IPC:
// it opens the default display and a layer, waits on the vsync event through
// svcWaitSynchronization, reads the user clock and a clock snapshot, and
// reserves GPU address space. Then it asks the display library's vsync call,
// which the core answers on the host with a handle from the display state.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "game/display_mode.h"
#include "game/guest_ipc.h"
#include "guest/kit.h"

namespace {

using namespace testgame;

constexpr const char* kVsync = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
constexpr int kBeats = 3;

// Set by display_modules, which must run before core_vsync calls through it.
uint32_t g_vsync_import = 0;

// The guest's AttachReadableHandleToSystemEvent: keeps the handle in the event.
void lifted_attach(Ctx* ctx) {
  const auto handle = static_cast<uint32_t>(ctx->x[1]);
  // core_vsync reads the handle back from these same four bytes.
  std::memcpy(reinterpret_cast<void*>(ctx->x[0]), &handle, 4);
  ctx->x[0] = 0;
}

// A signalled event stays signalled until it is reset, so without this the next wait could return
// at once and one vsync would count as several beats.
void reset(Ctx* ctx, uint32_t handle) {
  ctx->x[0] = handle;
  guest_svc(ctx, 0x17);
}

// Waits `count` beats, clearing the event after each; false on a timeout.
bool beats(Guest& g, Ctx* ctx, uint32_t handle, int count) {
  // Each beat has its own timeout of kWaitNs, so three beats can take close to 15 seconds.
  for (int i = 0; i < count; ++i) {
    if (!g.wait(handle)) return false;
    reset(ctx, handle);
  }
  return true;
}

void display(Guest& g, Ctx* ctx) {
  const uint32_t app = g.object(g.client().service("vi:u"), IpcRequest::cmif(0));
  // The name is a fixed 64-byte field; the unset bytes are zero and end the string.
  uint8_t name[64] = {'D', 'e', 'f', 'a', 'u', 'l', 't'};
  const IpcReply opened = g.send(app, IpcRequest::cmif(1010).bytes(name, 64));
  if (app == 0 || opened.result != 0) return say("no display");
  const uint64_t display_id = opened.u64(0);

  // The 72 bytes are the same name field followed by the layer id at 64.
  uint8_t layer[72] = {};
  std::memcpy(layer, name, 64);
  const uint64_t layer_id = 1;
  std::memcpy(layer + 64, &layer_id, 8);
  const uint64_t window = g.client().scratch() + 0x800;
  const IpcReply l = g.send(app, IpcRequest::cmif(2020).bytes(layer, sizeof layer).b(window, 60));
  if (l.result != 0) return say("no layer");
  uint64_t binder;
  // The binder id is read at 0x18 and a terminated name at 0x28, both within the 60 bytes
  // requested.
  std::memcpy(&binder, reinterpret_cast<const uint8_t*>(window) + 0x18, 8);
  std::printf("guest: display %" PRIu64 ", layer window of %" PRIu64 " bytes, binder %" PRIu64 " of \"%s\"\n",
              display_id, l.u64(0), binder, reinterpret_cast<const char*>(window) + 0x28);

  const IpcReply v = g.send(app, IpcRequest::cmif(5202).u64(display_id));
  if (v.result != 0 || v.message.copy_handles.empty()) return say("no vsync event");
  if (beats(g, ctx, v.message.copy_handles[0], kBeats)) std::printf("guest: vsync waited %d beats\n", kBeats);
  else say("vsync wait timed out");
}

void time(Guest& g) {
  const uint32_t clock = g.object(g.client().service("time:u"), IpcRequest::cmif(0));
  const IpcReply now = g.send(clock, IpcRequest::cmif(0));
  if (clock == 0 || now.result != 0) return say("no user clock");
  std::printf("guest: user time %" PRId64 "\n", static_cast<int64_t>(now.u64(0)));

  const uint64_t buf = g.client().scratch() + 0x800;
  // display() used the same scratch area for its window, so the clear keeps old bytes from showing
  // up as snapshot fields.
  std::memset(reinterpret_cast<void*>(buf), 0, 208);
  if (g.send(g.client().service("time:u"), IpcRequest::cmif(400).u8(0).b(buf, 208)).result != 0)
    return say("no snapshot");
  const auto* snap = reinterpret_cast<const uint8_t*>(buf);
  int64_t user_time;
  int16_t year;
  std::memcpy(&user_time, snap + 0x40, 8);
  std::memcpy(&year, snap + 0x50, 2);
  std::printf("guest: snapshot %" PRId64 ", year %d, zone %s\n", user_time, year,
              reinterpret_cast<const char*>(snap + 0xA8));
}

void gpu(Guest& g) {
  const uint32_t nv = g.client().service("nvdrv");
  // Command 3 initializes the driver session and has to come before the open below.
  if (nv == 0 || g.send(nv, IpcRequest::cmif(3)).u32(0) != 0) return say("no GPU driver");
  const char path[] = "/dev/nvhost-as-gpu";
  const uint64_t in = g.client().scratch(), out = in + 0x400;
  std::memcpy(reinterpret_cast<void*>(in + 0x200), path, sizeof path);
  const IpcReply f = g.send(nv, IpcRequest::cmif(0).a(in + 0x200, sizeof path));
  // The open can fail in two places: the IPC result, or the driver's own error in the second word.
  // The first word is the descriptor the ioctl below uses.
  if (f.result != 0 || f.u32(4) != 0) return say("no address space");
  // AllocSpace: 4 pages of 64 KiB wherever the driver places them.
  uint8_t block[24] = {};
  const uint32_t pages = 4, page = 0x10000;
  std::memcpy(block, &pages, 4);
  std::memcpy(block + 4, &page, 4);
  std::memcpy(reinterpret_cast<void*>(in), block, sizeof block);
  // An ioctl number: both directions in the top bits, argument size 24, group 0x41, command 2,
  // which gives 0xC0184102. The size matches the 24-byte buffers sent and received.
  constexpr uint32_t kAllocSpace = (3u << 30) | (24u << 16) | (0x41u << 8) | 2u;
  const IpcReply r = g.send(nv, IpcRequest::cmif(1).u32(f.u32(0)).u32(kAllocSpace).a(in, 24).b(out, 24));
  if (r.result != 0 || r.u32(0) != 0) return say("address space not reserved");
  uint64_t offset;
  // The chosen address comes back at byte 16 of the block.
  std::memcpy(&offset, reinterpret_cast<const uint8_t*>(out) + 16, 8);
  std::printf("guest: GPU address space reserved at 0x%" PRIx64 "\n", offset);
}

void core_vsync(Guest& g, Ctx* ctx) {
  // The event starts as zeros, so a call that reports success without attaching a handle is still
  // caught by the zero test below.
  alignas(8) uint8_t event[64] = {};
  const uint64_t result = zolt::test::call_import(*ctx, g_vsync_import, {reinterpret_cast<uint64_t>(event), 0});
  uint32_t handle;
  std::memcpy(&handle, event, 4);
  if (result != 0 || handle == 0) return say("no vsync event from the display library");
  if (beats(g, ctx, handle, 1)) std::printf("guest: display library vsync handle %x waited\n", handle);
  else say("display library vsync wait timed out");
}

}  // namespace

namespace testgame {

void display_modules(zolt::test::GameModules& m) {
  g_vsync_import = m.rtld.import(kVsync);
  m.sdk.function(kAttachOffset, lifted_attach);
}

// A step that fails prints its line and returns, so the later ones still run; the final flush
// covers the plain printf lines.
void display_mode(Ctx* ctx) {
  Guest g(ctx);
  display(g, ctx);
  time(g);
  gpu(g);
  core_vsync(g, ctx);
  std::fflush(stdout);
}

}  // namespace testgame
