// Test-game mode "shader-cache": the guest copies two shaders (code block
// and control section) into its heap and looks them up in the shader cache
// from its own thread; it prints each answer and the cache's gauges.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/gauge.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"

void shader_cache_mode(uint64_t heap, uint64_t bytes) {
  namespace shader_cache = zolt::nvn::shader_cache;
  using namespace shadertest;
  auto* at = reinterpret_cast<uint8_t*>(heap);
  const uint64_t need = 2 * (game::kCodeSize + 2176);
  if (bytes < need) return;
  for (const uint32_t seed : {game::kTranslatedSeed, game::kMissingSeed}) {
    const Bytes code = code_block(seed, game::kCodeSize);
    const Bytes control = control_201(game::kCodeSize, 0);
    uint8_t* guest_code = at;
    uint8_t* guest_control = at + code.size();
    std::memcpy(guest_code, code.data(), code.size());
    std::memcpy(guest_control, control.data(), control.size());
    at += code.size() + control.size();
    const std::string key = shader_cache::shader_hash(guest_code, game::kCodeSize);
    const shader_cache::ShaderInfo* info = shader_cache::shader_cache().find(guest_code, guest_control);
    std::printf("guest: shader %s %s\n", key.c_str(), info ? shader_cache::stage_name(info->stage) : "missing");
  }
  for (const auto& [name, value] : zolt::gauge_read_all()) {
    if (name.rfind("nvn.shaders.", 0) == 0) std::printf("guest: gauge %s %lld\n", name.c_str(), (long long)value);
  }
  std::fflush(stdout);
}
