// One sampling step with every ring active (ten pads, debug pad, touch,
// mouse, keyboard) and both Joy-Con 2 blocks, next to a memcpy of the
// entries it appends to the places it appends them; and the round trip of
// a game command that needs the HID state while the sampler runs flat out,
// which shows how long a sample holds it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/null_log.h"
#include "core/abi.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "kernel/svc.h"
#include "services/hid/hid.h"
#include "services/hid/hid_layout.h"
#include "services/hid/input_source.h"
#include "services/services.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// 70 generic and 60 six-axis npad entries, debug pad, touch, mouse,
// keyboard, two Nmouse and two Jcms entries.
constexpr size_t kBytesWritten = 70 * 0x30 + 60 * 0x68 + 0x28 + 0x298 + 0x30 + 0x38 + 2 * 0x78 + 2 * 0x28;

class Busy final : public zolt::hid::InputSource {
 public:
  void poll(zolt::hid::InputSnapshot& s) override {
    std::lock_guard hold(mu_);
    for (int p = 0; p < 10; ++p) {
      s.pads[p].connected = true;
      s.pads[p].kind = static_cast<uint8_t>(p % 5 + 1);
      s.pads[p].buttons = 0x5;
      s.pads[p].left_stick = {0x5000, -0x5000};
    }
    s.touch_count = 5;
    s.mouse_connected = true;
  }

 private:
  std::mutex mu_;
};

uint32_t lend(Ctx& ctx, uint64_t size) {
  const uint64_t at = zolt::mem::alloc_kernel(size, 0x1000);
  ctx.x[1] = at;
  ctx.x[2] = size;
  ctx.x[3] = 0;
  zolt::svc_create_transfer_memory(&ctx);
  return static_cast<uint32_t>(ctx.x[1]);
}

IpcClient& client() {
  static IpcClient* c = [] {
    benchlog::open_null_log();
    zolt::svc_init();
    zolt::config_set("input", "jc2_mouse", "on");
    zolt::services::register_hid();
    return new IpcClient;
  }();
  return *c;
}

uint32_t hid_session() {
  static const uint32_t session = [] {
    IpcClient& c = client();
    const uint32_t s = c.service("hid");
    for (uint32_t cmd : {1u, 11u, 21u, 31u, 103u}) c.send(s, IpcRequest::cmif(cmd));
    const uint32_t all[10] = {0, 1, 2, 3, 4, 5, 6, 7, 0x10, 0x20};
    std::memcpy(reinterpret_cast<void*>(c.scratch() + 0x800), all, sizeof(all));
    c.send(s, IpcRequest::cmif(102).x(c.scratch() + 0x800, sizeof(all)));
    c.send(s, IpcRequest::cmif(3139).u32(0).u32(1920).u32(1080).u32(0).u64(0).u64(0x9000).copy_handle(
                  lend(c.ctx(), 0x9000)));
    c.send(s, IpcRequest::cmif(3110).u64(0).u64(0x3000).copy_handle(lend(c.ctx(), 0x3000)));
    zolt::hid::set_input_source(std::make_shared<Busy>());
    return s;
  }();
  return session;
}

void feed() {
  zolt::hid::HostMouse m;
  m.x = 0.5f;
  m.y = 0.5f;
  m.active = true;
  zolt::hid::jc2_mouse_feed(m);
}

void BM_HidSampleOnce(benchmark::State& state) {
  hid_session();
  feed();
  zolt::services::hid_sample_once();
  if (!zolt::hid::jc2_mouse_active()) state.SkipWithError("the Joy-Con 2 mouse is not active");
  for (auto _ : state) {
    zolt::services::hid_sample_once();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesWritten);
}
BENCHMARK(BM_HidSampleOnce);

// The same entries copied each to its ring's next slot, with the ring's
// newest index, in blocks of the sizes the sample writes: the cache lines
// it touches, not one run of bytes in the first-level cache.
void BM_MemcpyOfTheSampleBytes(benchmark::State& state) {
  namespace l = zolt::services::hid_layout;
  std::vector<uint8_t> shm(l::kShmBytes), nmouse(l::kNmouseBytes), jcms(l::kJcmsBytes);
  struct Ring {
    uint8_t* at;
    uint32_t entry_bytes;
  };
  std::vector<Ring> rings = {{shm.data() + l::kDebugPadRing, l::kDebugPadEntry},
                             {shm.data() + l::kTouchRing, l::kTouchEntry},
                             {shm.data() + l::kMouseRing, l::kMouseEntry},
                             {shm.data() + l::kKeyboardRing, l::kKeyboardEntry}};
  for (uint32_t slot = 0; slot < l::kNpadSlots; ++slot) {
    uint8_t* npad = shm.data() + l::kNpadBase + slot * l::kNpadBytes;
    for (uint32_t k = 0; k < l::kGenericRings; ++k)
      rings.push_back({npad + l::kGenericBase + k * l::kGenericRingBytes, l::kGenericEntry});
    for (uint32_t k = 0; k < l::kSixAxisRings; ++k)
      rings.push_back({npad + l::kSixAxisBase + k * l::kSixAxisRingBytes, l::kSixAxisEntry});
  }
  for (uint32_t k = 0; k < 2; ++k) {
    rings.push_back({nmouse.data() + l::kNmouseRings + k * l::kNmouseRingBytes, l::kNmouseEntry});
    rings.push_back({jcms.data() + k * l::kJcmsRingBytes, l::kJcmsEntry});
  }
  size_t bytes = 0;
  for (const Ring& r : rings) bytes += r.entry_bytes;
  if (bytes != kBytesWritten) state.SkipWithError("the rings copied are not the ones the sample writes");
  std::vector<uint8_t> from(l::kTouchEntry, 0x42);
  uint64_t slot = 0;
  for (auto _ : state) {
    slot = (slot + 1) % l::kRingEntries;
    for (const Ring& r : rings) {
      void* dst = r.at + l::kRingHeaderBytes + slot * r.entry_bytes;
      benchmark::DoNotOptimize(dst);
      std::memcpy(dst, from.data(), r.entry_bytes);
      std::memcpy(r.at + 0x10, &slot, 8);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytesWritten);
}
BENCHMARK(BM_MemcpyOfTheSampleBytes);

// arg 0: the sampler idle; 1: sampling back to back on another thread.
void BM_CommandWhileSampling(benchmark::State& state) {
  const uint32_t session = hid_session();
  IpcClient& c = client();
  std::atomic<bool> stop{false};
  std::thread sampler;
  if (state.range(0) == 1) {
    sampler = std::thread([&stop] {
      while (!stop.load(std::memory_order_relaxed)) zolt::services::hid_sample_once();
    });
  }
  std::vector<uint32_t> words(64, 0);
  IpcRequest::cmif(101).write(words.data(), 256);
  Ctx& ctx = c.ctx();
  for (auto _ : state) {
    std::memcpy(c.buffer(), words.data(), 256);
    ctx.x[0] = session;
    guest_svc(&ctx, 0x21);
    benchmark::DoNotOptimize(c.buffer()[24]);
  }
  stop.store(true);
  if (sampler.joinable()) sampler.join();
  if (ctx.x[0] != 0) state.SkipWithError("the request failed");
}
BENCHMARK(BM_CommandWhileSampling)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
