// Renderer updates on arbitrary bytes, for a session of the revision the
// first byte's low four bits name: every answer is one of the update's
// results. With bit 6 set the rest is XORed over a full valid update, so
// an empty corpus still reaches every section.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernel/mem.h"
#include "services/audren/update_samples.h"

namespace {

namespace audren = zolt::audren;

struct Target {
  explicit Target(uint32_t rev) : config(zolt::test::RichConfig(rev)), builder(config) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(config);
    sys.Initialize(config, 1, std::vector<uint8_t>(size), 0, size, 0, 0);
    output.resize(builder.OutputSize());
    performance.resize(0x4000);
  }
  audren::AudioRendererConfiguration config;
  zolt::test::UpdateBuilder builder;
  audren::AudioRenderSystem sys;
  std::vector<uint8_t> output, performance;
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Target> targets[16];
  if (size == 0) return 0;
  const uint32_t rev = data[0] % 16;
  if (!targets[rev]) {
    static const uint64_t guest = zolt::mem::alloc_kernel(0x10000, 0x1000);
    targets[rev] = std::make_unique<Target>(rev);
    zolt::test::FillRich(targets[rev]->builder, guest);
  }
  Target& t = *targets[rev];
  // The input in a buffer of its own exact size, so reads past it are caught.
  std::vector<uint8_t> input(data + 1, data + size);
  if (data[0] & 0x40) {
    std::vector<uint8_t> valid = t.builder.Build();
    for (size_t i = 0; i < input.size() && i < valid.size(); ++i) valid[i] ^= input[i];
    input = std::move(valid);
  }
  const uint32_t r = t.sys.Update(t.output, t.performance, input);
  if (r != 0 && r != audren::result::kInvalidUpdateInfo && r != audren::result::kInvalidMixSorting) __builtin_trap();
  if (data[0] & 0x80) t.sys.EndFrameForUpdate();
  return 0;
}
