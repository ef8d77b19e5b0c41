// The socket service: every socket the game makes is virtual. Datagram
// sockets made once local-wireless play is initialised live on the co-op
// node (256 to 287); every other one on the link-play stack (0 to 127). No
// host socket is ever opened.
#include "services/online/bsd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "core/log.h"
#include "kernel/service.h"
#include "net/coop/cldn.h"
#include "net/coop/cvnet.h"
#include "net/vsock.h"
#include "services/ldn/coop.h"
#include "services/minor/reply.h"
#include "services/online/ldn_front.h"
#include "services/online/net.h"
#include "services/services.h"

namespace zolt::services::online {

namespace {

constexpr const char* kBsdTag = "bsd";
constexpr uint32_t kEBADF = 9;
constexpr uint32_t kEINVAL = 22;
constexpr uint32_t kEAFNOSUPPORT = 97;
constexpr uint32_t kENETDOWN = 100;
// Bounds the allocation in on_poll, whose count comes from the game.
constexpr int kMaxPollItems = 4096;
constexpr size_t kSetBytes = 128;  // 1024 descriptors
// One length byte, one family byte, two port bytes, four address bytes and eight bytes of zero.
constexpr size_t kSockaddr = 16;
constexpr size_t kOptionMax = 256;

using Buffer = ipc::Buffer;
using ipc::Request;
using ipc::Response;

// The socket client. Its sockets are the process's (the host stack's and
// the co-op node's), as a console's are its system's, so the class keeps
// no state of its own.
class BsdClient final : public ipc::Service {
 public:
  BsdClient();

 private:
  static const Row<BsdClient> kCommands[];

  uint32_t register_client(Request&, Response& rs) {
    rs.push(uint32_t{0});
    return 0;
  }
  uint32_t on_socket(Request& rq, Response& rs);
  uint32_t on_recv(Request& rq, Response& rs);
  uint32_t on_read(Request& rq, Response& rs);
  uint32_t on_recvfrom(Request& rq, Response& rs);
  uint32_t on_send(Request& rq, Response& rs);
  uint32_t on_write(Request& rq, Response& rs);
  uint32_t on_sendto(Request& rq, Response& rs);
  uint32_t on_bind(Request& rq, Response& rs);
  uint32_t on_connect(Request& rq, Response& rs);
  uint32_t on_getpeername(Request& rq, Response& rs);
  uint32_t on_getsockname(Request& rq, Response& rs);
  uint32_t on_getsockopt(Request& rq, Response& rs);
  uint32_t on_setsockopt(Request& rq, Response& rs);
  uint32_t on_fcntl(Request& rq, Response& rs);
  uint32_t on_shutdown(Request& rq, Response& rs);
  uint32_t on_close_socket(Request& rq, Response& rs);
  uint32_t on_select(Request& rq, Response& rs);
  uint32_t on_poll(Request& rq, Response& rs);
};

// Socket and SocketExempt share one handler. The ids answered without a handler are in
// kRefusedRows, and the two tables must not overlap.
const ipc::Service::Row<BsdClient> BsdClient::kCommands[] = {
    {0, "RegisterClient", &BsdClient::register_client},
    {2, "Socket", &BsdClient::on_socket},
    {3, "SocketExempt", &BsdClient::on_socket},
    {8, "Recv", &BsdClient::on_recv},
    {9, "RecvFrom", &BsdClient::on_recvfrom},
    {10, "Send", &BsdClient::on_send},
    {11, "SendTo", &BsdClient::on_sendto},
    {13, "Bind", &BsdClient::on_bind},
    {14, "Connect", &BsdClient::on_connect},
    {15, "GetPeerName", &BsdClient::on_getpeername},
    {16, "GetSockName", &BsdClient::on_getsockname},
    {17, "GetSockOpt", &BsdClient::on_getsockopt},
    {20, "Fcntl", &BsdClient::on_fcntl},
    {21, "SetSockOpt", &BsdClient::on_setsockopt},
    {22, "Shutdown", &BsdClient::on_shutdown},
    {24, "Write", &BsdClient::on_write},
    {25, "Read", &BsdClient::on_read},
    {26, "Close", &BsdClient::on_close_socket},
    {5, "Select", &BsdClient::on_select},
    {6, "Poll", &BsdClient::on_poll},
};

// Looked up at each use instead of being cached. Null means that there is no co-op node, which
// coop_socket and on_socket both check.
coop::coop_node* node() { return coop_node_of(ldn_native_node()); }

// Decides which side owns a descriptor, and nearly every handler branches on it. The range test
// comes first, so a stack descriptor such as 5 never needs the node. A high number the node does
// not know falls through to the stack.
bool coop_socket(int s) {
  if (s < coop::kFirstVirtualFd) return false;
  coop::coop_node* n = node();
  return n != nullptr && coop::coop_vnet_is(n, s);
}

// Absent when the buffer has no address or no bytes: BSD answers both alike.
using MaybeBuffer = std::optional<Buffer>;
MaybeBuffer usable(const Buffer& b) { return b.usable() ? MaybeBuffer(b) : std::nullopt; }
MaybeBuffer in_buf(const ipc::Request& rq, size_t index = 0) { return usable(rq.in_buffer(index)); }
MaybeBuffer out_buf(const ipc::Request& rq, size_t index = 0) { return usable(rq.out_buffer(index)); }
// An absent buffer has size 0, so receive handlers can size their vectors without a separate test.
uint64_t size_of(const MaybeBuffer& b) { return b ? b->size : 0; }

// Guest memory is copied in and out around each call, so no scope is held
// while a receive blocks.
std::vector<uint8_t> read_in(const MaybeBuffer& b, uint64_t limit = UINT64_MAX) {
  return b ? b->bytes(limit) : std::vector<uint8_t>{};
}
// Returns the bytes actually written, which callers push as the address length; an absent buffer
// gives 0.
uint32_t write_out(const MaybeBuffer& b, const void* data, uint64_t size) {
  return b ? static_cast<uint32_t>(b->write(0, data, size)) : 0;
}

// Socket replies start with these two words, the value and then the errno, and any further word
// must be pushed afterwards. Socket errors travel only here: the handlers still return 0, because
// the IPC call itself succeeded.
void bsd_ret(ipc::Response& rs, int32_t ret, uint32_t error) {
  rs.push(ret);
  rs.push(error);
}
void fail(ipc::Response& rs, uint32_t error) { bsd_ret(rs, -1, error); }
void vsock_ret(ipc::Response& rs, vsock::Ret r) {
  // A non-zero errno replaces the value with -1, so the game never sees both a count and an error.
  const uint32_t e = vsock::ret_errno(r);
  bsd_ret(rs, e ? -1 : static_cast<int32_t>(vsock::ret_value(r)), e);
}
// The co-op node's result: a count, or a negative number to translate.
void coop_ret(ipc::Response& rs, int64_t r) {
  if (r >= 0)
    bsd_ret(rs, static_cast<int32_t>(r), 0);
  else
    fail(rs, console_errno(static_cast<int>(r)));
}

// Reads bytes 2 to 7, so ipv4() must have passed first. Port and address are big-endian: 0x1F,
// 0x90, 10, 0, 0, 1 becomes port 8080 and ip 0x0A000001. The casts before the shifts keep a first
// byte of 128 or more from overflowing a signed int.
vsock::Addr to_addr(const uint8_t* a) {
  return {
      static_cast<uint32_t>(a[4]) << 24 | static_cast<uint32_t>(a[5]) << 16 | static_cast<uint32_t>(a[6]) << 8 | a[7],
      static_cast<uint16_t>(a[2] << 8 | a[3])};
}
// The inverse of to_addr. The length goes in byte 0 and the IPv4 family in byte 1; the last eight
// bytes stay zero.
std::array<uint8_t, kSockaddr> from_addr(const vsock::Addr& a) {
  std::array<uint8_t, kSockaddr> out{};
  out[0] = kSockaddr;
  out[1] = 2;
  out[2] = static_cast<uint8_t>(a.port >> 8);
  out[3] = static_cast<uint8_t>(a.port);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(a.ip >> (24 - 8 * i));
  return out;
}

// More than 7 bytes means that the family, port and address are all present. to_addr and
// trace_connect index up to byte 7 and rely on this check.
bool ipv4(const std::vector<uint8_t>& a) { return a.size() > 7 && a[1] == 2; }

void trace_connect(const std::vector<uint8_t>& a) {
  // Keeps a game that retries endlessly from flooding the log. Connects and addressed stack sends
  // draw on the same budget.
  if (!ask_budget(Ask::connect)) return;
  logf(LogLevel::info, "net", "ask: connect %u.%u.%u.%u:%u", a[4], a[5], a[6], a[7], a[2] << 8 | a[3]);
}

// The address checks of a stack call that takes one: a clear errno unless
// the address is IPv4, then `call` with it.
template <class F>
void with_stack_addr(ipc::Response& rs, int s, const MaybeBuffer& b, F call) {
  const std::vector<uint8_t> a = read_in(b, kSockaddr);
  // A bad descriptor outranks a bad address. On an open socket a missing or 4-byte address gives
  // 22 and a full address of another family gives 97; on an unknown socket all three give 9. With
  // a valid IPv4 address the call runs unchecked, and the stack reports an unknown socket itself.
  const bool known = vsock::stack().is_socket(s);
  if (!b) return fail(rs, known ? kEINVAL : kEBADF);
  if (!ipv4(a)) return fail(rs, !known ? kEBADF : a.size() > 7 ? kEAFNOSUPPORT : kEINVAL);
  vsock_ret(rs, call(to_addr(a.data()), a));
}

// A co-op receive into the receive buffer; RecvFrom appends the address length.
void coop_recv(ipc::Response& rs, coop::coop_node* n, int s, int flags, const MaybeBuffer& out,
               const MaybeBuffer& addr_out, bool with_address) {
  std::vector<uint8_t> data(size_of(out));
  uint8_t from[kSockaddr] = {};
  uint32_t from_len = kSockaddr;
  const int64_t r = coop::coop_vnet_recvfrom(n, s, data.data(), data.size(), flags, from, &from_len);
  coop_ret(rs, r);
  if (r > 0) write_out(out, data.data(), static_cast<uint64_t>(r));
  if (!with_address) return;
  uint32_t count = 0;
  // An empty datagram (r of 0) still has a sender, so the address is written although no data is.
  // The clamp keeps the copy inside the 16 bytes of from.
  if (r >= 0) count = write_out(addr_out, from, std::min<uint32_t>(from_len, kSockaddr));
  rs.push(count);
}

uint32_t BsdClient::on_socket(Request& rq, Response& rs) {
  const int domain = rq.arg<int32_t>(0), type = rq.arg<int32_t>(4), protocol = rq.arg<int32_t>(8);
  coop::coop_node* n = node();
  // The mask drops flag bits in the upper half of type, so a datagram socket created with such
  // flags still matches; the node receives the full type. The choice is made once: a datagram
  // socket created before local-wireless play starts keeps its stack descriptor afterwards.
  if (n && domain == 2 && (type & 0xFFFF) == 2 && coop::coop_ldn_state(n) != 0) {
    coop_ret(rs, coop::coop_vnet_socket(n, 2, type, protocol));
  } else {
    vsock_ret(rs, vsock::stack().socket(domain, type, protocol));
  }
  return 0;
}

// Shared by Recv, Read and RecvFrom. Data lands in host memory first and is copied to the game
// only on success, so a failed receive leaves its buffer untouched.
uint32_t recv_common(ipc::Request& rq, ipc::Response& rs, int flags, bool with_address) {
  const int s = rq.arg<int32_t>(0);
  const MaybeBuffer out = out_buf(rq);
  const MaybeBuffer addr_out = out_buf(rq, 1);
  if (coop_socket(s)) {
    coop_recv(rs, node(), s, flags, out, addr_out, with_address);
    return 0;
  }
  std::vector<uint8_t> data(size_of(out));
  vsock::Addr from;
  const vsock::Ret r = vsock::stack().recvfrom(s, data.data(), data.size(), flags, with_address ? &from : nullptr);
  vsock_ret(rs, r);
  const bool ok = vsock::ret_errno(r) == 0;
  // Limits the copy to what data holds, should the reported value be larger than the buffer.
  if (ok) write_out(out, data.data(), std::min<uint64_t>(vsock::ret_value(r), data.size()));
  if (with_address) {
    const auto a = from_addr(from);
    // The length word is pushed on failure too, as 0, so the RecvFrom reply keeps its three words.
    rs.push(ok ? write_out(addr_out, a.data(), a.size()) : 0u);
  }
  return 0;
}
uint32_t BsdClient::on_recv(Request& rq, Response& rs) { return recv_common(rq, rs, rq.arg<int32_t>(4), false); }
// Read carries no flags argument, so 0 is passed instead of reading offset 4.
uint32_t BsdClient::on_read(Request& rq, Response& rs) { return recv_common(rq, rs, 0, false); }
uint32_t BsdClient::on_recvfrom(Request& rq, Response& rs) { return recv_common(rq, rs, rq.arg<int32_t>(4), true); }

uint32_t send_common(ipc::Request& rq, ipc::Response& rs, int flags, bool to) {
  const int s = rq.arg<int32_t>(0);
  const std::vector<uint8_t> data = read_in(in_buf(rq));
  const MaybeBuffer dest = to ? in_buf(rq, 1) : std::nullopt;
  if (coop_socket(s)) {
    // The address is copied into a zero-filled array, so a short one has defined bytes behind it,
    // while the real length is still passed on. With no address the node gets a null pointer.
    std::array<uint8_t, kSockaddr> a{};
    const std::vector<uint8_t> given = read_in(dest, kSockaddr);
    std::copy(given.begin(), given.end(), a.begin());
    coop_ret(rs, coop::coop_vnet_sendto(node(), s, data.data(), data.size(), flags, given.empty() ? nullptr : a.data(),
                                        given.size()));
    return 0;
  }
  // A send without a destination passes null and leaves the peer to the stack. SendTo never takes
  // this path: on the stack, a missing address is an error from with_stack_addr.
  if (!to) {
    vsock_ret(rs, vsock::stack().sendto(s, data.data(), data.size(), flags, nullptr));
    return 0;
  }
  with_stack_addr(rs, s, dest, [&](vsock::Addr addr, const std::vector<uint8_t>& raw) {
    // Runs only after the address checks, so the bytes that trace_connect indexes are there.
    trace_connect(raw);
    return vsock::stack().sendto(s, data.data(), data.size(), flags, &addr);
  });
  return 0;
}
uint32_t BsdClient::on_send(Request& rq, Response& rs) { return send_common(rq, rs, rq.arg<int32_t>(4), false); }
uint32_t BsdClient::on_write(Request& rq, Response& rs) { return send_common(rq, rs, 0, false); }
uint32_t BsdClient::on_sendto(Request& rq, Response& rs) { return send_common(rq, rs, rq.arg<int32_t>(4), true); }

uint32_t BsdClient::on_bind(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0);
  const MaybeBuffer b = in_buf(rq);
  if (coop_socket(s)) {
    std::array<uint8_t, kSockaddr> a{};
    const std::vector<uint8_t> given = read_in(b, kSockaddr);
    std::copy(given.begin(), given.end(), a.begin());
    // Unlike the send path, the array is passed even when no address was given; the length of 0
    // tells the node so.
    coop_ret(rs, coop::coop_vnet_bind(node(), s, a.data(), given.size()));
    return 0;
  }
  with_stack_addr(rs, s, b,
                  [&](vsock::Addr addr, const std::vector<uint8_t>&) { return vsock::stack().bind(s, addr); });
  return 0;
}

uint32_t BsdClient::on_connect(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0);
  const MaybeBuffer b = in_buf(rq);
  const std::vector<uint8_t> a = read_in(b, kSockaddr);
  // Traced before the branch, so an attempt on a co-op socket is logged as well, although it is
  // refused just below.
  if (ipv4(a)) trace_connect(a);
  if (coop_socket(s)) {
    fail(rs, kENETDOWN);
    return 0;
  }
  with_stack_addr(rs, s, b,
                  [&](vsock::Addr addr, const std::vector<uint8_t>&) { return vsock::stack().connect(s, addr); });
  return 0;
}

// Every path replies with three words: value, errno and address length. The refusal for a co-op
// peer name therefore pushes its own zero length after fail().
uint32_t name_common(ipc::Request& rq, ipc::Response& rs, bool peer) {
  const int s = rq.arg<int32_t>(0);
  const MaybeBuffer out = out_buf(rq);
  if (coop_socket(s)) {
    if (peer) {
      fail(rs, kENETDOWN);
      rs.push(uint32_t{0});
      return 0;
    }
    uint8_t a[kSockaddr] = {};
    uint32_t len = kSockaddr;
    const int r = coop::coop_vnet_getsockname(node(), s, a, &len);
    coop_ret(rs, r);
    rs.push(r >= 0 ? write_out(out, a, std::min<uint32_t>(len, kSockaddr)) : 0u);
    return 0;
  }
  vsock::Addr addr;
  const vsock::Ret r = peer ? vsock::stack().getpeername(s, &addr) : vsock::stack().getsockname(s, &addr);
  vsock_ret(rs, r);
  const auto a = from_addr(addr);
  rs.push(vsock::ret_errno(r) == 0 ? write_out(out, a.data(), a.size()) : 0u);
  return 0;
}
uint32_t BsdClient::on_getpeername(Request& rq, Response& rs) { return name_common(rq, rs, true); }
uint32_t BsdClient::on_getsockname(Request& rq, Response& rs) { return name_common(rq, rs, false); }

uint32_t BsdClient::on_getsockopt(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0), level = rq.arg<int32_t>(4), option = rq.arg<int32_t>(8);
  const MaybeBuffer out = out_buf(rq);
  if (coop_socket(s)) {
    // The option buffer is capped at 256 bytes on the co-op side only. An empty one is passed as
    // null, and the length pushed is the number of bytes written to the game.
    std::vector<uint8_t> tmp(std::min<uint64_t>(size_of(out), kOptionMax));
    uint32_t len = static_cast<uint32_t>(tmp.size());
    const int r = coop::coop_vnet_getsockopt(node(), s, level, option, tmp.empty() ? nullptr : tmp.data(), &len);
    coop_ret(rs, r);
    rs.push(r >= 0 ? write_out(out, tmp.data(), std::min<uint64_t>(len, tmp.size())) : 0u);
    return 0;
  }
  std::vector<uint8_t> tmp(size_of(out));
  // Goes in as the room available and comes back as the option's length. The copy is limited to
  // tmp, while the reply carries the stack's length.
  size_t len = tmp.size();
  const vsock::Ret r = vsock::stack().getsockopt(s, level, option, tmp.data(), &len);
  vsock_ret(rs, r);
  const bool ok = vsock::ret_errno(r) == 0;
  if (ok) write_out(out, tmp.data(), std::min(len, tmp.size()));
  rs.push(ok ? static_cast<uint32_t>(len) : 0u);
  return 0;
}

uint32_t BsdClient::on_setsockopt(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0), level = rq.arg<int32_t>(4), option = rq.arg<int32_t>(8);
  const std::vector<uint8_t> value = read_in(in_buf(rq));
  if (coop_socket(s))
    coop_ret(
        rs, coop::coop_vnet_setsockopt(node(), s, level, option, value.empty() ? nullptr : value.data(), value.size()));
  else
    vsock_ret(rs, vsock::stack().setsockopt(s, level, option, value.data(), value.size()));
  return 0;
}

uint32_t BsdClient::on_fcntl(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0), command = rq.arg<int32_t>(4);
  int argument = rq.arg<int32_t>(8);
  if (!coop_socket(s)) {
    vsock_ret(rs, vsock::stack().fcntl(s, command, argument));
    return 0;
  }
  // The console's non-blocking flag is 0x800, the node's is 4.
  if (command == 4 && (argument & 0x800)) argument |= 4;
  int r = coop::coop_vnet_fcntl(node(), s, command, argument);
  // Mirrors the translation above for reading flags: a node value of 4 is returned as 0x804. The
  // sign test comes first because the bits of a negative error are not flags.
  if (r >= 0 && command == 3 && (r & 4)) r |= 0x800;
  coop_ret(rs, r);
  return 0;
}

uint32_t BsdClient::on_shutdown(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0);
  if (coop_socket(s))
    fail(rs, kENETDOWN);
  else
    vsock_ret(rs, vsock::stack().shutdown(s, rq.arg<int32_t>(4)));
  return 0;
}

uint32_t BsdClient::on_close_socket(Request& rq, Response& rs) {
  const int s = rq.arg<int32_t>(0);
  if (coop_socket(s))
    coop_ret(rs, coop::coop_vnet_close(node(), s));
  else
    vsock_ret(rs, vsock::stack().close(s));
  return 0;
}

uint32_t BsdClient::on_select(Request& rq, Response& rs) {
  const int count = rq.arg<int32_t>(0);
  // Each field is read only if the request is long enough to hold it; a missing time counts as 0
  // and a missing flag as a timed wait. The flag set leaves the timeout at -1.
  const int64_t seconds = rq.size >= 16 ? rq.arg<int64_t>(8) : 0;
  const int64_t micros = rq.size >= 24 ? rq.arg<int64_t>(16) : 0;
  const bool no_timeout = rq.size > 24 && rq.arg<uint8_t>(24) != 0;
  int timeout = -1;
  if (!no_timeout) {
    // Saturating: a game's huge seconds must not overflow into a short wait.
    constexpr int64_t kCap = INT32_MAX;
    const int64_t s = std::clamp<int64_t>(seconds, -kCap, kCap);
    // Clamped seconds times 1000 fit easily in 64 bits. 3 s and 500000 us give 3500 ms, a huge
    // seconds value ends at INT32_MAX ms, and less than 1000 us rounds down to 0.
    const int64_t ms = s * 1000 + micros / 1000;
    timeout = static_cast<int>(std::clamp<int64_t>(ms, INT32_MIN, kCap));
  }
  // A select over no descriptors, sometimes used as a sleep, is refused at once without waiting.
  if (count <= 0) {
    fail(rs, kENETDOWN);
    return 0;
  }
  // Three sets of sixteen 64-bit words. Descriptor 260 is bit 4 of word 4. given records which
  // sets the game passed, since an absent set must reach the node as null and not as an empty one.
  std::array<std::array<uint64_t, kSetBytes / 8>, 3> sets{};
  std::array<bool, 3> given{};
  for (size_t i = 0; i < 3; ++i) {
    const MaybeBuffer b = in_buf(rq, i);
    if (!b) continue;
    given[i] = true;
    const std::vector<uint8_t> raw = read_in(b, kSetBytes);
    // raw holds at most 128 bytes, so it fits; a shorter set leaves the remaining bits zero.
    std::memcpy(sets[i].data(), raw.data(), raw.size());
  }
  const int limit = std::min(count, static_cast<int>(kSetBytes * 8));
  bool any = false, all_coop = true;
  for (size_t i = 0; i < 3; ++i) {
    if (!given[i]) continue;
    for (int d = 0; d < limit; ++d) {
      if (!(sets[i][d / 64] >> (d % 64) & 1)) continue;
      any = true;
      all_coop = all_coop && coop_socket(d);
    }
  }
  // Only the node can wait here, so one stack descriptor among co-op ones refuses the whole call,
  // as do sets with no bit on.
  if (!any || !all_coop) {
    fail(rs, kENETDOWN);
    return 0;
  }
  const int r =
      coop::coop_vnet_select(node(), count, given[0] ? sets[0].data() : nullptr, given[1] ? sets[1].data() : nullptr,
                             given[2] ? sets[2].data() : nullptr, timeout);
  coop_ret(rs, r);
  // On an error the game's sets are left as they were. On success the node has updated the arrays
  // in place, and each goes back to the output buffer with the same index as its input.
  if (r < 0) return 0;
  for (size_t i = 0; i < 3; ++i)
    if (given[i]) write_out(out_buf(rq, i), sets[i].data(), kSetBytes);
  return 0;
}

uint32_t BsdClient::on_poll(Request& rq, Response& rs) {
  const int count = rq.arg<int32_t>(0);
  const int timeout = rq.arg<int32_t>(4);
  const MaybeBuffer in = in_buf(rq);
  // The widened product cannot overflow, and checking it before the allocation ensures that the
  // game really supplied count entries of 8 bytes.
  if (count < 1 || count > kMaxPollItems || size_of(in) < static_cast<uint64_t>(count) * 8) {
    fail(rs, kENETDOWN);
    return 0;
  }
  std::vector<coop::CVPoll> items(static_cast<size_t>(count));
  const std::vector<uint8_t> raw = read_in(in, items.size() * sizeof(coop::CVPoll));
  std::memcpy(items.data(), raw.data(), raw.size());
  bool any = false, all_coop = node() != nullptr;
  for (const coop::CVPoll& p : items) {
    // Negative descriptors are ignored, as poll() does, but a list made up of nothing else leaves
    // any false and is refused.
    if (p.fd < 0) continue;
    any = true;
    all_coop = all_coop && coop_socket(p.fd);
  }
  if (!any || !all_coop) {
    fail(rs, kENETDOWN);
    return 0;
  }
  const int r = coop::coop_vnet_poll(node(), items.data(), items.size(), timeout);
  coop_ret(rs, r);
  // The whole list goes back, since the node fills in its results within the same entries.
  if (r >= 0) write_out(out_buf(rq), items.data(), items.size() * sizeof(coop::CVPoll));
  return 0;
}

// Builds the row for an unsupported command. extra_words is for replies longer than value and
// errno; Sysctl and Accept pass 1. Being constexpr, it lets the table below be a constant.
constexpr Row down(uint32_t id, const char* name, uint32_t extra_words = 0) {
  return {id, name, Kind::refusal, 0, extra_words};
}

// The size is written out: a row added without raising 27 does not compile, and one removed
// without lowering it leaves an empty row at the end. Together with kCommands these ids cover 0 to
// 44, plus 200 and 201.
constexpr std::array<Row, 27> kRefusedRows = {{
    {1, "StartMonitoring", Kind::ok},
    down(4, "Open"),
    down(7, "Sysctl", 1),
    down(12, "Accept", 1),
    down(18, "Listen"),
    down(19, "Ioctl"),
    down(23, "ShutdownAllSockets"),
    down(27, "DuplicateSocket"),
    {28, "GetResourceStatistics", Kind::zeros, 0, 8},
    down(29, "RecvMMsg"),
    down(30, "SendMMsg"),
    down(31, "EventFd"),
    {32, "RegisterResourceStatisticsName", Kind::u32, 0},
    {33, "RegisterClientShared", Kind::u32, 0},
    down(34, "GetSocketStatistics"),
    down(35, "NifIoctl"),
    {36, "Cmd36", Kind::u32, 0},
    down(37, "SetSocketBufferAttribute"),
    down(38, "Cmd38"),
    down(39, "NoSfEventFd"),
    down(40, "ShutdownAllSockets"),
    down(41, "Cmd41"),
    down(42, "SendMMsgNoMem"),
    down(43, "RecvMMsgNoMem"),
    down(44, "Cmd44"),
    {200, "SetThreadCoreMask", Kind::ok},
    {201, "GetThreadCoreMask", Kind::u32, 0},
}};

}  // namespace

// Turns the node's negative BSD error numbers into the ones the game expects: -35 becomes 11 and
// -48 becomes 98. Numbers that agree on both sides take the default, so -9 gives 9. Widening
// before the negation keeps the lowest int from overflowing.
uint32_t console_errno(int result) {
  switch (result) {
    case -51:
      return 101;
    case -50:
      return 100;
    case -49:
      return 99;
    case -48:
      return 98;
    case -42:
      return 92;
    case -40:
      return 90;
    case -39:
      return 89;
    case -35:
      return 11;
    default:
      return static_cast<uint32_t>(-static_cast<int64_t>(result));
  }
}

BsdClient::BsdClient() : Service("nn::socket::sf::IClient") {
  cmds(this, kBsdTag, kCommands);
  rows(*this, kBsdTag, kRefusedRows);
}

std::shared_ptr<ipc::Service> make_bsd_client() { return std::make_shared<BsdClient>(); }

}  // namespace zolt::services::online
