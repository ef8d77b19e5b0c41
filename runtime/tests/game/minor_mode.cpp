// Test-game mode "minor": the guest meets the minor ports as a game does,
// over real IPC: it counts and lists its add-ons, opens an Opus decoder and
// decodes one packet (into silence), starts NFP and stream play, and prints
// one "guest: minor ..." line per step.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "game/guest_ipc.h"

namespace {

using namespace testgame;

void say_minor(const std::string& line) { say(("minor " + line).c_str()); }

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// Guest addresses double as host pointers here: at() gives the pointer for this code's own reads
// and writes, address() the same place as a number for a request's buffer descriptor. Neither
// checks the offset, so callers keep their ranges inside the scratch area and apart from one
// another.
uint8_t* at(Guest& g, uint64_t offset) { return reinterpret_cast<uint8_t*>(g.client().scratch() + offset); }
uint64_t address(Guest& g, uint64_t offset) { return g.client().scratch() + offset; }

void add_ons(Guest& g) {
  const uint32_t aoc = g.client().service("aoc:u");
  const IpcReply count = g.send(aoc, IpcRequest::cmif(2));
  // An entry that the service counts but does not write prints as 2863311530 (0xAAAAAAAA) instead
  // of a believable index.
  std::memset(at(g, 0x100), 0xAA, 32);
  const IpcReply list = g.send(aoc, IpcRequest::cmif(3).u32(0).u32(8).b(address(g, 0x100), 32));
  std::string line = "aoc count " + std::to_string(count.u32(0)) + " list";
  // The 32-byte buffer holds eight 4-byte entries, so the limit of 8 keeps the reads inside it
  // whatever count comes back.
  for (uint32_t i = 0; i < list.u32(0) && i < 8; ++i) {
    uint32_t index;
    std::memcpy(&index, at(g, 0x100 + 4 * i), 4);
    line += " " + std::to_string(index);
  }
  say_minor(line);
}

void opus(Guest& g) {
  const uint32_t manager = g.client().service("hwopus");
  const IpcReply work = g.send(manager, IpcRequest::cmif(1).u32(48000).u32(2));
  const uint32_t decoder = g.object(manager, IpcRequest::cmif(0).u32(48000).u32(2));
  // One CELT 5 ms frame: 240 samples of two channels, 960 bytes.
  const uint8_t packet[] = {0, 0, 0, 3, 0, 0, 0, 0, 0x88, 0x12, 0x34};
  std::memcpy(at(g, 0), packet, sizeof packet);
  // The output starts at 0x200, clear of the packet at 0, and has 64 bytes more than the 960 of
  // the frame.
  constexpr uint64_t kOut = 0x200, kOutBytes = 1024;
  std::memset(at(g, kOut), 0xAA, kOutBytes);
  const IpcReply decoded =
      g.send(decoder, IpcRequest::cmif(8).a(address(g, 0), sizeof packet).b(address(g, kOut), kOutBytes));
  // All 1024 bytes must have turned from 0xAA to zero, the 64 behind the frame included; a decode
  // that writes nothing, or only the 960 bytes, prints "not silent".
  bool silent = true;
  for (uint64_t i = 0; i < kOutBytes; ++i) silent = silent && at(g, kOut)[i] == 0;
  say_minor("opus work " + std::to_string(work.u32(0)) + " decode " + hex(decoded.result) + " consumed " +
            std::to_string(decoded.u32(0)) + " samples " + std::to_string(decoded.u32(4)) +
            (silent ? " silent" : " not silent"));
}

void nfp(Guest& g) {
  const uint32_t user = g.object(g.client().service("nfp:user"), IpcRequest::cmif(0));
  // Command 19 is asked on both sides of the session's command 0, so the line shows the change
  // that command made.
  const IpcReply before = g.send(user, IpcRequest::cmif(19));
  g.send(user, IpcRequest::cmif(0));
  const IpcReply after = g.send(user, IpcRequest::cmif(19));
  const IpcReply mount = g.send(user, IpcRequest::cmif(5));
  say_minor("nfp state " + std::to_string(before.u32(0)) + " then " + std::to_string(after.u32(0)) + " mount " +
            hex(mount.result));
}

void stream_play(Guest& g) {
  const uint32_t user = g.object(g.client().service("stpl:u"), IpcRequest::cmif(0));
  const IpcReply size = g.send(user, IpcRequest::cmif(1).u8(0).u8(0).u8(0).u8(0).u32(2));
  g.send(user, IpcRequest::cmif(2).u8(3).u8(1).u8(0).u8(0).u32(2));
  const IpcReply type = g.send(user, IpcRequest::cmif(502));
  const IpcReply mode = g.send(user, IpcRequest::cmif(503));
  // A failed reply prints hid as 0x0 and its data is not read.
  const IpcReply hid = g.send(user, IpcRequest::cmif(300));
  say_minor("stpl memory " + hex(size.u32(0)) + " type " + std::to_string(type.u32(0) & 0xFF) + " mode " +
            std::to_string(mode.u32(0) & 0xFF) + " hid " + hex(hid.result == 0 ? hid.u32(0) : 0) + " handles " +
            std::to_string(hid.message.copy_handles.size()));
}

}  // namespace

// No step returns early or hands a result to the next, so a refused service still leaves the later
// steps to run. They share one client and its scratch area, which each step fills again for
// itself.
void minor_mode(Ctx* ctx) {
  Guest g(ctx);
  add_ons(g);
  opus(g);
  nfp(g);
  stream_play(g);
}
