// The co-op modes' guest side of "bsd:u" and "ldn:u": the game's UDP socket
// on the node's address and the calls both modes make the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "game/guest_ipc.h"

namespace testgame::coop_guest {

inline constexpr uint16_t kGamePort = 5000;
inline constexpr uint32_t kAfInet = 2, kSockDgram = 2;
inline constexpr int kScanResults = 1152;

// The highest byte is printed first, so 0xA9FE0102 gives 169.254.1.2.
inline std::string dotted(uint32_t ip) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255, ip & 255);
  return t;
}

// The game's UDP socket on "bsd:u", its buffers in guest memory at `mem`.
class Socket {
 public:
  Socket(Guest& g, uint64_t mem) : g_(g), mem_(mem) { bsd_ = g.client().service("bsd:u"); }
  ~Socket() { close(); }

  bool open() {
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(2).u32(kAfInet).u32(kSockDgram).u32(0));
    s_ = static_cast<int32_t>(r.u32(0));
    if (r.result != 0 || s_ < 0) return false;
    // Address 0 binds to every local address, so only the port matters here.
    address(0, kGamePort);
    return g_.send(bsd_, IpcRequest::cmif(13).u32(id()).a(mem_, 16)).u32(0) == 0;
  }
  void close() {
    // The destructor calls this again after an explicit close, and the guard keeps that second
    // call from sending anything.
    if (s_ < 0) return;
    g_.send(bsd_, IpcRequest::cmif(26).u32(id()));
    s_ = -1;
  }
  bool send_to(uint32_t ip, const std::string& text) {
    address(ip, kGamePort);
    std::memcpy(at(16), text.data(), text.size());
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(11).u32(id()).u32(0).a(mem_ + 16, text.size()).a(mem_, 16));
    // Only a full send counts: "to host" must report 7.
    return static_cast<int32_t>(r.u32(0)) == static_cast<int32_t>(text.size());
  }
  // The next datagram within `ms`: its text, and its source in `from`.
  bool receive(int ms, std::string* text, uint32_t* from) {
    // A poll entry: the socket, then two 16-bit halves. The little-endian 1 sets the wanted events
    // to readable and leaves the returned events 0.
    const int32_t item[2] = {s_, 1};
    std::memcpy(at(0x100), item, 8);
    const IpcReply p = g_.send(bsd_, IpcRequest::cmif(6).u32(1).u32(static_cast<uint32_t>(ms)).a(mem_ + 0x100, 8).b(
                                          mem_ + 0x200, 8));
    if (static_cast<int32_t>(p.u32(0)) != 1) return false;
    const IpcReply r = g_.send(bsd_, IpcRequest::cmif(9).u32(id()).u32(0).b(mem_ + 0x300, 256).b(mem_ + 0x400, 16));
    const int32_t n = static_cast<int32_t>(r.u32(0));
    if (n <= 0) return false;
    // The source has the layout address() writes, with the IP in bytes 4 to 7, highest first.
    const uint8_t* a = at(0x400);
    *from = uint32_t{a[4]} << 24 | uint32_t{a[5]} << 16 | uint32_t{a[6]} << 8 | a[7];
    text->assign(reinterpret_cast<const char*>(at(0x300)), static_cast<size_t>(n));
    std::printf("guest: coop got '%s' from %s\n", text->c_str(), dotted(*from).c_str());
    std::fflush(stdout);
    return true;
  }

 private:
  uint8_t* at(uint64_t offset) { return reinterpret_cast<uint8_t*>(mem_ + offset); }
  uint32_t id() const { return static_cast<uint32_t>(s_); }
  void address(uint32_t ip, uint16_t port) {
    // Length, family, then port and IP in network order: port 5000 is 0x1388 and is stored as
    // 0x13, 0x88. The last eight bytes stay zero.
    const uint8_t a[16] = {16,
                           2,
                           static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port),
                           static_cast<uint8_t>(ip >> 24),
                           static_cast<uint8_t>(ip >> 16),
                           static_cast<uint8_t>(ip >> 8),
                           static_cast<uint8_t>(ip)};
    std::memcpy(at(0), a, 16);
  }

  Guest& g_;
  // One block serves all calls: the address at 0, outgoing text at 16, the poll entry at 0x100 and
  // its answer at 0x200, received text at 0x300 and its source at 0x400. It must hold at least
  // 0x410 bytes.
  uint64_t mem_;
  uint32_t bsd_ = 0;
  int32_t s_ = -1;
};

// Returns 0 when the request fails.
inline uint32_t own_address(Guest& g, uint32_t ldn) {
  const IpcReply r = g.send(ldn, IpcRequest::cmif(2));
  return r.result == 0 ? r.u32(0) : 0;
}

}  // namespace testgame::coop_guest
