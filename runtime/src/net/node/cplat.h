// The co-op module's only door to the operating system: mutexes, one thread,
// the monotonic clock, sleeping, random bytes and non-blocking IPv4 sockets.
// Addresses and ports are host-order numbers in and out. Socket calls report
// -1 (try again at the next readiness event), -2 (the socket failed) and -3
// (a datagram to skip) and never raise SIGPIPE.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace zolt::coop {

struct CMutex {
  pthread_mutex_t m;
};
struct CThread {
  pthread_t t;
};

int cplat_init();
void cplat_mutex_init(CMutex* m);
void cplat_lock(CMutex* m);
void cplat_unlock(CMutex* m);
bool cplat_trylock(CMutex* m);  // true when taken

int cplat_thread_start(CThread* thread, void (*fn)(void*), void* arg);
void cplat_thread_join(CThread* thread);

int64_t cplat_now_ms();
void cplat_sleep_ns(int64_t ns);
void cplat_random(void* out, size_t length);

void cplat_close(int fd);
int cplat_udp_open(uint32_t address, uint16_t port, uint16_t* out_port);
int cplat_tcp_listen(uint32_t address, uint16_t port, uint16_t* out_port);
int cplat_tcp_accept(int listener, uint32_t* out_address, uint16_t* out_port);
int cplat_tcp_connect(uint32_t address, uint16_t port);
int cplat_tcp_connected(int fd);
int cplat_send(int fd, const void* data, size_t length);
int cplat_recv(int fd, void* buffer, size_t size);
int cplat_sendto(int fd, const void* data, size_t length, uint32_t address, uint16_t port);
int cplat_recvfrom(int fd, void* buffer, size_t size, uint32_t* out_address, uint16_t* out_port);

struct CLocalAddr {
  uint32_t address;
  uint32_t netmask;
  uint32_t is_public;  // a network the system marks public; never set here
};
int cplat_local_addrs(CLocalAddr* items, int max, int flags);

// Where the route probe points first; any internet address routed through the
// default gateway serves. Tests point it at 127.0.0.1.
void cplat_set_route_probe(uint32_t address);
int cplat_route_ip(uint32_t* out);

inline constexpr uint32_t kPollRead = 1, kPollWrite = 2, kPollError = 4;
struct CPollItem {
  int fd;
  uint32_t wanted;
  uint32_t got;
};
inline constexpr int kPollMax = 64;
int cplat_poll(CPollItem* items, int count, int timeout_ms);

// Test seams, process-wide: a clock of the test's own, and an impairment of
// the sockets (TCP writes cut short, datagrams dropped, repeated, reordered).
using CClockFn = int64_t (*)(void* ctx);
void cplat_test_set_clock(CClockFn fn, void* ctx);  // null restores the real clock

struct CImpair {
  size_t tcp_write_max = 0;   // 0: whole writes
  uint32_t drop_every = 0;    // drop each n-th datagram sent
  uint32_t repeat_every = 0;  // send each n-th datagram twice
  uint32_t swap_every = 0;    // hold each n-th datagram and send it after the next
};
void cplat_test_impair(const CImpair* impair);  // null turns it off

}  // namespace zolt::coop
