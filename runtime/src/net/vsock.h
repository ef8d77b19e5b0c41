// The game's UDP sockets while local-wireless play runs over the relay: an
// in-memory stack on the room's virtual addresses (169.254.R.N). Sends go to
// the link, the link delivers into inbound(); no host socket is opened.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/link.h"

namespace zolt::vsock {

// Low 32 bits the call's value, high 32 bits the guest's error number.
using Ret = uint64_t;

constexpr Ret ret_ok(uint32_t value) { return value; }
constexpr Ret ret_err(uint32_t error) { return static_cast<Ret>(error) << 32 | 0xFFFFFFFFu; }
constexpr uint32_t ret_value(Ret r) { return static_cast<uint32_t>(r); }
constexpr uint32_t ret_errno(Ret r) { return static_cast<uint32_t>(r >> 32); }

// The guest's own numbers; the host's <errno.h> differs on other systems.
enum Errno : uint32_t {
  kEBADF = 9,
  kEAGAIN = 11,
  kEACCES = 13,
  kEINVAL = 22,
  kEMFILE = 24,
  kEPIPE = 32,
  kEDESTADDRREQ = 89,
  kEMSGSIZE = 90,
  kEPROTONOSUPPORT = 93,
  kEADDRINUSE = 98,
  kEADDRNOTAVAIL = 99,
  kENETDOWN = 100,
  kENETUNREACH = 101,
  kENOTCONN = 107,
};

inline constexpr int kAfInet = 2;
inline constexpr int kSockDgram = 2;
inline constexpr int kSockNonblock = 0x20000000;
inline constexpr int kIpprotoUdp = 17;
inline constexpr int kSolSocket = 0xFFFF;
inline constexpr int kSoReuseAddr = 0x4;
inline constexpr int kSoBroadcast = 0x20;
inline constexpr int kSoReusePort = 0x200;
inline constexpr int kSoSndBuf = 0x1001;
inline constexpr int kSoRcvBuf = 0x1002;
inline constexpr int kSoSndTimeo = 0x1005;
inline constexpr int kSoRcvTimeo = 0x1006;
inline constexpr int kSoError = 0x1007;
inline constexpr int kSoType = 0x1008;
inline constexpr int kMsgPeek = 0x2;
inline constexpr int kMsgDontWait = 0x80;
inline constexpr int kFGetFl = 3;
inline constexpr int kFSetFl = 4;
inline constexpr int kONonblock = 0x800;

inline constexpr int kMaxSockets = 128;
inline constexpr size_t kQueueDepth = 64;
inline constexpr uint16_t kEphemeralFirst = 49152;

struct Addr {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Addr&) const = default;
};

// Log text of a datagram's head: up to 192 bytes in hex, " | " every 16.
std::string hex_head(const uint8_t* data, size_t size);

class Stack {
 public:
  struct Sock {
    bool nonblocking = false;
    bool bound = false;
    uint32_t ip = 0;
    uint16_t port = 0;
    bool connected = false;
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;
    bool broadcast = false;
    bool reuse_addr = false;
    bool reuse_port = false;
    bool shut_rd = false;
    bool shut_wr = false;
    bool closed = false;
    int32_t rcvbuf = 42080;
    int32_t sndbuf = 9216;
    int64_t rcvtimeo_us = 0;
    std::array<uint8_t, 16> sndtimeo{};
    std::map<uint64_t, std::vector<uint8_t>> options;
    std::deque<vnet::Datagram> received;
  };

  // Without a link every call uses the process's current link.
  explicit Stack(std::shared_ptr<vnet::Link> link = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Ret socket(int family, int type, int protocol);
  bool is_socket(int number);
  Ret bind(int number, Addr addr);
  Ret connect(int number, Addr addr);
  Ret sendto(int number, const void* data, size_t size, int flags, const Addr* to);
  Ret recvfrom(int number, void* buffer, size_t size, int flags, Addr* from);
  Ret setsockopt(int number, int level, int option, const void* value, size_t size);
  Ret getsockopt(int number, int level, int option, void* buffer, size_t* size);
  Ret fcntl(int number, int command, int argument);
  Ret getsockname(int number, Addr* addr);
  Ret getpeername(int number, Addr* addr);
  Ret shutdown(int number, int how);
  Ret close(int number);

  // A datagram from the link, or from this stack to its own address.
  void inbound(const vnet::Datagram& d);

 private:
  // The link and own address of one call, found before the stack's lock is
  // taken: the link's and the current-link slot's locks come first.
  struct Route {
    std::shared_ptr<vnet::Link> link;
    uint32_t own = 0;
  };
  Route route() const;
  Sock* find(int number);
  bool port_free(uint16_t port, uint32_t ip, const Sock& sock) const;
  // 0 when no ephemeral port is free.
  uint16_t ephemeral(uint32_t ip, const Sock& sock);
  bool autobind(Sock& sock);
  Ret wait_recv(std::unique_lock<std::mutex>& g, Sock& sock, void* buffer, size_t size, int flags, Addr* from);
  void take(int number, Sock& sock, const vnet::Datagram& d);

  std::shared_ptr<vnet::Link> link_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::array<std::shared_ptr<Sock>, kMaxSockets> table_{};
  std::set<std::pair<int, int>> reported_;
  uint16_t next_ephemeral_ = kEphemeralFirst;
};

// The process-wide stack, fed by whichever link is current.
Stack& stack();

}  // namespace zolt::vsock
