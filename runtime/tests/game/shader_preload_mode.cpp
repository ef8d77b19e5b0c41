// Test-game modes of the shader cache's background work. The guest copies
// its shaders into its heap and looks them up from its own thread, printing
// each answer.
//   "shader-preload"  waits for the cache's preload to end, then looks up
//                     the preload shaders in order; with BRV_TEST_WAIT_PACK
//                     set it then waits for the cache to write its next
//                     preload pack
//   "shader-rescan"   looks up the missing shader, waits for a rescan to
//                     report translated shaders, and looks it up again
// BRV_TEST_END: "svc-exit" ends by svcExitProcess, "hang" waits for the run
// deadline; otherwise the guest returns. Every wait ends after 30 s.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/abi.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "win/file.h"

namespace {

namespace shader_cache = zolt::nvn::shader_cache;
using namespace shadertest;

struct GuestShader {
  const uint8_t* code;
  const uint8_t* control;
};

// Code block and control section of `seed`, copied to guest memory at `at`.
GuestShader place(uint8_t*& at, uint32_t seed) {
  const Bytes code = code_block(seed, game::kCodeSize);
  const Bytes control = control_201(game::kCodeSize, 0);
  GuestShader s{at, at + code.size()};
  std::memcpy(at, code.data(), code.size());
  std::memcpy(at + code.size(), control.data(), control.size());
  at += code.size() + control.size();
  return s;
}

void look_up(const GuestShader& s) {
  const std::string key = shader_cache::shader_hash(s.code, game::kCodeSize);
  const shader_cache::ShaderInfo* info = shader_cache::shader_cache().find(s.code, s.control);
  std::printf("guest: shader %s %s\n", key.c_str(), info ? shader_cache::stage_name(info->stage) : "missing");
  std::fflush(stdout);
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void shader_preload_mode(Ctx* ctx, const std::string& mode, uint64_t heap, uint64_t bytes) {
  auto* at = reinterpret_cast<uint8_t*>(heap);
  if (bytes < 8 * (game::kCodeSize + 2176)) return;
  shader_cache::ShaderCache& cache = shader_cache::shader_cache();
  if (mode == "shader-preload") {
    wait_until([&] { return cache.preload_state().running == 0; });
    for (const uint32_t seed : game::kPreloadSeeds) look_up(place(at, seed));
    if (!env("BRV_TEST_WAIT_PACK").empty()) {
      std::string dir = cache.dir();
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      const std::string fresh = dir + ".preload.pack.new";
      if (wait_until([&] { return GetFileAttributesA(fresh.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        std::printf("guest: preload.pack.new written\n");
    }
  } else if (mode == "shader-rescan") {
    const GuestShader s = place(at, game::kMissingSeed);
    const uint64_t epoch = cache.missing_epoch.load(std::memory_order_acquire);
    look_up(s);
    if (wait_until([&] { return cache.missing_epoch.load(std::memory_order_acquire) != epoch; })) look_up(s);
  }
  std::fflush(stdout);
  const std::string end = env("BRV_TEST_END");
  if (end == "svc-exit") {
    guest_svc(ctx, 0x07);
  } else if (end == "hang") {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
