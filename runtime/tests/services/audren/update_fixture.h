// A renderer session opened on a work buffer of exactly the size rule,
// with committed guest memory for its pools and wave buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "guest/host_page.h"
#include "kernel/mem.h"
#include "services/audren/update_builder.h"

namespace zolt::test {

// Guest memory from the kernel region, starting a host page.
inline uint64_t GuestPages(uint64_t bytes) {
  const uint64_t at = zolt::mem::alloc_kernel(bytes, zolt::test::host_page());
  EXPECT_NE(at, 0u);
  return at;
}

struct Session {
  explicit Session(const audren::AudioRendererConfiguration& c) : config(c), builder(c) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
    EXPECT_EQ(sys.Initialize(c, 1, std::vector<uint8_t>(size), 0, size, 0, 0), 0u);
  }

  uint32_t Update(const std::vector<uint8_t>& input) {
    output.assign(builder.OutputSize(), 0xCD);
    return sys.Update(output, performance, input);
  }
  uint32_t Update() { return Update(builder.Build()); }

  template <typename T>
  T Out(size_t at) const {
    T v;
    std::memcpy(&v, output.data() + at, sizeof(T));
    return v;
  }
  // Offsets of the output sections of a complete update.
  size_t PoolsOut() const { return 64; }
  size_t VoicesOut() const { return PoolsOut() + builder.pools.size() / 2; }
  size_t EffectsOut() const { return VoicesOut() + config.voice_count * 16; }
  size_t SinksOut() const { return EffectsOut() + config.effect_count * (builder.rev >= 9 ? 144 : 16); }
  size_t PerformanceOut() const { return SinksOut() + config.sink_count * 32; }
  size_t ErrorsOut() const { return PerformanceOut() + 16; }
  uint32_t ErrorCount() const { return Out<uint32_t>(ErrorsOut() + 0xA0); }
  audren::ErrorInfo Error(uint32_t i) const { return Out<audren::ErrorInfo>(ErrorsOut() + 16 * i); }

  audren::AudioRendererConfiguration config;
  UpdateBuilder builder;
  audren::AudioRenderSystem sys;
  std::vector<uint8_t> output;
  std::vector<uint8_t> performance = std::vector<uint8_t>(0x10000);
};

}  // namespace zolt::test
