// Test-game mode "system-services": the guest asks what a game asks while it
// starts, over real IPC: its language and region, the firmware version,
// its performance mode, the shared fonts (mapped through the block's handle
// and read where they lie) and a name through the software keyboard.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/guest_ipc.h"
#include "kernel/mem.h"
#include "services/font/font.h"

namespace {

using namespace testgame;

constexpr uint32_t kKeyboard = 0x11;
// Address in the guest's alias region where the font block is mapped; fonts() reads the block
// straight through it once the mapping call has succeeded.
constexpr uint64_t kFontsAt = zolt::mem::kAliasBase + 0x10000000;
constexpr size_t kKeyboardConfigBytes = 980;
constexpr size_t kKeyboardOutputBytes = 0x7D8;

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The language comes back as characters packed into one 64-bit word. Copying it into a zeroed
// nine-byte array keeps the bytes in memory order and leaves a terminator even when all eight are
// used.
void settings(Guest& g) {
  const uint32_t set = g.client().service("set");
  const IpcReply language = g.send(set, IpcRequest::cmif(0));
  char code[9] = {};
  const uint64_t packed = language.u64(0);
  std::memcpy(code, &packed, 8);
  std::printf("guest: language %s\n", code);
  std::printf("guest: region %u\n", g.send(set, IpcRequest::cmif(4)).u32(0));

  const uint32_t sys = g.client().service("set:sys");
  const uint64_t record = g.client().scratch();
  if (g.send(sys, IpcRequest::cmif(3).b(record, 0x100)).result != 0) return say("no firmware version");
  const auto* r = reinterpret_cast<const uint8_t*>(record);
  std::printf("guest: firmware %u.%u.%u \"%s\"\n", r[0], r[1], r[2], reinterpret_cast<const char*>(r + 0x68));
}

void power(Guest& g) {
  std::printf("guest: performance mode %u\n", g.send(g.client().service("apm"), IpcRequest::cmif(1)).u32(0));
}

// Supervisor call 0x13 takes handle, address, size and permission in x0 to x3 and puts its result
// in x0. The handle is therefore also kept in a local, so that a missing block can still be told
// after the call.
void fonts(Guest& g, Ctx* ctx) {
  const uint32_t pl = g.client().service("pl:u");
  const uint32_t block = g.event(pl, 4);
  ctx->x[0] = block;
  ctx->x[1] = kFontsAt;
  ctx->x[2] = zolt::services::font::kBlockBytes;
  ctx->x[3] = 1;
  guest_svc(ctx, 0x13);
  if (block == 0 || ctx->x[0] != 0) return say("font block not mapped");
  const uint32_t size = g.send(pl, IpcRequest::cmif(2).u32(0)).u32(0);
  const uint32_t offset = g.send(pl, IpcRequest::cmif(3).u32(0)).u32(0);
  const auto* at = reinterpret_cast<const uint8_t*>(kFontsAt + offset);
  // The font's offset points past an eight-byte header: a little-endian marker, then the size,
  // big-endian and XORed with the font key. Header bytes 4 to 7 of 00 01 02 03 make a stored value
  // of 0x00010203.
  const uint8_t* header = at - 8;
  const uint32_t stored = uint32_t{header[4]} << 24 | uint32_t{header[5]} << 16 | uint32_t{header[6]} << 8 | header[7];
  const bool checked =
      le32(header) == zolt::services::font::kSlotMarker && (stored ^ zolt::services::font::kFontKey) == size;
  const bool truetype = size >= 4 && at[0] == 0 && at[1] == 1 && at[2] == 0 && at[3] == 0;
  std::printf("guest: font 0: %u bytes at 0x%x, header %s, %s\n", size, offset, checked ? "checked" : "wrong",
              truetype ? "TrueType" : "not TrueType");
}

void keyboard(Guest& g) {
  std::string name;
  if (ask_keyboard(g, 1, &name)) std::printf("guest: keyboard answered \"%s\"\n", name.c_str());
}

}  // namespace

// Returns true, and changes text, only when a full answer arrives; otherwise it prints the reason
// and leaves text alone. At most waits calls of g.wait are spent on the answer.
bool testgame::ask_keyboard(Guest& g, int waits, std::string* text) {
  const uint32_t proxy = g.object(g.client().service("appletOE"), IpcRequest::cmif(0));
  const uint32_t creator = g.object(proxy, IpcRequest::cmif(11));
  const uint32_t applet = g.object(creator, IpcRequest::cmif(0).u32(kKeyboard).u32(0));
  if (applet == 0) return say("no keyboard"), false;
  g.send(applet, IpcRequest::cmif(100).move_handle(g.storage(creator, 0x20)));
  // The two storages are pushed in a fixed order, the 0x20-byte one first and then the zeroed
  // configuration, and both before command 10 starts the keyboard.
  g.send(applet, IpcRequest::cmif(100).move_handle(g.storage(creator, std::vector<uint8_t>(kKeyboardConfigBytes, 0))));
  const uint32_t output = g.event(applet, 105);
  if (g.send(applet, IpcRequest::cmif(10)).result != 0) return say("keyboard did not answer"), false;
  say("keyboard asked");
  bool answered = false;
  for (int i = 0; i < waits && !answered; ++i) answered = g.wait(output);
  if (!answered) return say("keyboard did not answer"), false;
  const std::vector<uint8_t> out = g.read(g.object(applet, IpcRequest::cmif(101)), kKeyboardOutputBytes);
  // The output counts only at its full size and with a zero in its first four bytes.
  if (out.size() != kKeyboardOutputBytes || le32(out.data()) != 0) return say("keyboard cancelled"), false;
  text->clear();
  // Text follows as two-byte units up to a zero pair. Only the low byte is kept, so 41 00 becomes
  // "A"; characters above 0xFF would lose their high byte.
  for (size_t i = 4; i + 1 < out.size() && (out[i] | out[i + 1]) != 0; i += 2)
    text->push_back(static_cast<char>(out[i]));
  return true;
}

void system_services(Ctx* ctx) {
  Guest g(ctx);
  settings(g);
  power(g);
  fonts(g, ctx);
  keyboard(g);
  std::fflush(stdout);
}
