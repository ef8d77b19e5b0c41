// The virtual sockets' datagram path next to a host UDP pair on 127.0.0.1
// (the in-memory path must not be slower), the wake-up of one receiver with
// 15 more blocked on the same condition variable next to one alone, and the
// DATAGRAM frame codec next to a plain copy of its payload.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/vsock.h"
#include "net/wire.h"

namespace {

using namespace zolt::vsock;
using zolt::vnet::Datagram;

constexpr uint32_t kOwn = 0xA9FE0101u;
constexpr size_t kSize = 1200;

class OwnLink final : public zolt::vnet::Link {
 public:
  uint32_t local_ip() const override { return kOwn; }
  bool send(const Datagram&) override { return true; }
};

int open_bound(Stack& s, uint16_t port) {
  const int n = static_cast<int>(ret_value(s.socket(2, 2, 0)));
  s.bind(n, {0, port});
  return n;
}

void BM_VsockSendRecv(benchmark::State& state) {
  Stack s(std::make_shared<OwnLink>());
  const int rx = open_bound(s, 5000), tx = open_bound(s, 5001);
  std::vector<uint8_t> data(kSize, 0x5A), buf(2048);
  const Addr to{kOwn, 5000};
  for (auto _ : state) {
    s.sendto(tx, data.data(), data.size(), 0, &to);
    benchmark::DoNotOptimize(s.recvfrom(rx, buf.data(), buf.size(), 0x80, nullptr));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_VsockSendRecv);

void BM_HostUdpSendRecv(benchmark::State& state) {
  const int a = ::socket(AF_INET, SOCK_DGRAM, 0), b = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
  ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  timeval tv{1, 0};  // a lost datagram must not hang the run
  ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> data(kSize, 0x5A), buf(2048);
  for (auto _ : state) {
    ::send(a, data.data(), data.size(), 0);
    benchmark::DoNotOptimize(::recv(b, buf.data(), buf.size(), 0));
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_HostUdpSendRecv);

// Round trip to a receiver thread blocked in recvfrom, with range(0) - 1
// more receivers blocked on other sockets: every delivery wakes them all.
void BM_VsockWakeUp(benchmark::State& state) {
  Stack s(std::make_shared<OwnLink>());
  const int ping = open_bound(s, 5000), pong = open_bound(s, 5001);
  const int64_t tv[2] = {2, 0};  // bounded: a lost reply ends the echo thread
  s.setsockopt(ping, 0xFFFF, 0x1006, tv, 16);
  s.setsockopt(pong, 0xFFFF, 0x1006, tv, 16);
  std::vector<int> idle;
  std::vector<std::thread> threads;
  for (int i = 1; i < state.range(0); ++i) {
    const int n = open_bound(s, static_cast<uint16_t>(6000 + i));
    idle.push_back(n);
    threads.emplace_back([&s, n] {
      uint8_t b[4];
      while (ret_errno(s.recvfrom(n, b, sizeof b, 0, nullptr)) != kEBADF) {
      }
    });
  }
  threads.emplace_back([&s, ping] {
    uint8_t b[64];
    const Addr back{kOwn, 5001};
    for (;;) {
      const Ret r = s.recvfrom(ping, b, sizeof b, 0, nullptr);
      if (ret_errno(r) != 0) return;
      s.sendto(ping, b, ret_value(r), 0, &back);
    }
  });
  uint8_t msg[16] = {1}, buf[64];
  const Addr to{kOwn, 5000};
  for (auto _ : state) {
    s.sendto(pong, msg, sizeof msg, 0, &to);
    benchmark::DoNotOptimize(s.recvfrom(pong, buf, sizeof buf, 0, nullptr));
  }
  s.close(ping);
  for (int n : idle) s.close(n);
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_VsockWakeUp)->Arg(1)->Arg(16)->UseRealTime();

Datagram sample() {
  Datagram d{kOwn, 5001, 0xA9FE0102u, 5000, std::vector<uint8_t>(kSize, 0x5A)};
  return d;
}

void BM_DatagramEncode(benchmark::State& state) {
  const zolt::vnet::wire::ForwardDatagram m{sample()};
  for (auto _ : state) benchmark::DoNotOptimize(zolt::vnet::wire::encode(m));
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DatagramEncode);

void BM_DatagramDecode(benchmark::State& state) {
  const std::vector<uint8_t> frame = zolt::vnet::wire::encode(zolt::vnet::wire::ForwardDatagram{sample()});
  for (auto _ : state)
    benchmark::DoNotOptimize(zolt::vnet::wire::decode<zolt::vnet::wire::ForwardDatagram>(frame.data() + 5,
                                                                                          frame.size() - 5));
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DatagramDecode);

// What a copy of the payload into a fresh buffer costs, for comparison.
void BM_PayloadCopy(benchmark::State& state) {
  const std::vector<uint8_t> payload(kSize, 0x5A);
  for (auto _ : state) {
    std::vector<uint8_t> out(payload.size());
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_PayloadCopy);

}  // namespace
