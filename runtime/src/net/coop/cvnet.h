// The co-op node's 32 virtual datagram sockets (descriptors 256 to 287): the
// game's UDP sockets on its local-wireless address. A send becomes a game
// datagram the transport routes; the transport's deliveries fill each
// socket's queue of 256 datagrams. Results are byte counts, 0, or negative
// console BSD error numbers (net/node/cerr.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/node/cnode.h"

namespace zolt::coop {

inline constexpr int kFirstVirtualFd = 256;
inline constexpr size_t kVsockQueue = 256;

// One poll entry as the game lays it out.
struct CVPoll {
  int32_t fd;
  uint16_t events;
  uint16_t revents;
};

bool coop_vnet_is(coop_node* node, int fd);
int coop_vnet_socket(coop_node* node, int domain, int type, int protocol);
// `address` is the console's 16-byte IPv4 sockaddr.
int coop_vnet_bind(coop_node* node, int fd, const uint8_t* address, size_t length);
int coop_vnet_close(coop_node* node, int fd);
int coop_vnet_setsockopt(coop_node* node, int fd, int level, int option, const uint8_t* value, size_t size);
int coop_vnet_getsockopt(coop_node* node, int fd, int level, int option, uint8_t* out, uint32_t* length);
int coop_vnet_getsockname(coop_node* node, int fd, uint8_t* out, uint32_t* length);
int coop_vnet_fcntl(coop_node* node, int fd, int command, int argument);
int64_t coop_vnet_sendto(coop_node* node, int fd, const uint8_t* data, size_t size, int flags,
                         const uint8_t* address, size_t length);
int64_t coop_vnet_recvfrom(coop_node* node, int fd, uint8_t* buffer, size_t size, int flags, uint8_t* from,
                           uint32_t* from_length);
int coop_vnet_poll(coop_node* node, CVPoll* items, size_t count, int timeout_ms);
// Sets are arrays of 64-bit words, any of them null.
int coop_vnet_select(coop_node* node, int count, uint64_t* read_set, uint64_t* write_set, uint64_t* error_set,
                     int timeout_ms);

// The console's sockaddr for IPv4 (host-order address and port in).
void cvnet_sockaddr(uint8_t out[16], uint32_t address, uint16_t port);

}  // namespace zolt::coop
