// BRV_TEST_MODE=key-check: the guest makes a device, a queue, a render
// target and two programs whose vertex stage the game folder's shader
// cache translates, records one list that binds each program and draws
// with it, submits it, optionally rewrites program A's code in place (as a
// game that patches its shaders without setting them again would), and
// submits the same list once more. The replay hands the binds and draws
// to the shader key check; what it finds is in the log.
#include "game/key_check_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/replace.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/shader_cache/shader_cache_blocks.h"

namespace testgame {
namespace {

using zolt::test::nvn_call;
using zolt::test::NvnArg;

constexpr int kFormatRgba8 = 37;
constexpr uint64_t kPoolBytes = 1 << 20;
constexpr int kTriangles = 4;
constexpr uint32_t kVertexStage = 1;

struct ShaderData {
  uint64_t code;
  uint64_t control;
};

alignas(16) uint8_t g_device[64], g_queue[64], g_pool[64], g_target[256], g_programs[2][64], g_cmd[256];
alignas(16) uint8_t g_texture_builder[128];

class Calls {
 public:
  explicit Calls(Ctx* ctx) : ctx_(ctx) {
    static const char kGetProc[] = "nvnDeviceGetProcAddress";
    get_proc_ = nvn_call(*ctx, zolt::hle_address("nvnBootstrapLoader"), {kGetProc});
  }
  uint64_t operator()(const char* name, std::initializer_list<NvnArg> args) {
    return nvn_call(*ctx_, nvn_call(*ctx_, get_proc_, {0, name}), args);
  }
  bool must(const char* name, std::initializer_list<NvnArg> args) {
    if ((*this)(name, args) == 1) return true;
    std::printf("guest: nvn %s failed\n", name);
    return false;
  }

 private:
  Ctx* ctx_;
  uint64_t get_proc_ = 0;
};

// A code block and its control section at `at`; answers the stage record.
ShaderData place_shader(uint8_t* at, uint32_t seed) {
  const shadertest::Bytes code = shadertest::code_block(seed, kKeyCheckCodeSize);
  const shadertest::Bytes control = shadertest::control_201(kKeyCheckCodeSize, 0);
  std::memcpy(at, code.data(), code.size());
  std::memcpy(at + code.size(), control.data(), control.size());
  return {reinterpret_cast<uint64_t>(at), reinterpret_cast<uint64_t>(at + code.size())};
}

}  // namespace

void key_check_mode(Ctx* ctx, uint64_t heap, uint64_t bytes) {
  if (bytes < 2 * (kKeyCheckCodeSize + 4096)) return;
  Calls g(ctx);
  bool ok = g.must("nvnDeviceInitialize", {g_device, nullptr}) && g.must("nvnQueueInitialize", {g_queue, nullptr});
  void* storage = std::aligned_alloc(65536, kPoolBytes);
  std::memset(storage, 0, kPoolBytes);
  uint8_t pool_builder[64] = {};
  g("nvnMemoryPoolBuilderSetDevice", {pool_builder, g_device});
  g("nvnMemoryPoolBuilderSetDefaults", {pool_builder});
  g("nvnMemoryPoolBuilderSetStorage", {pool_builder, storage, kPoolBytes});
  ok = ok && g.must("nvnMemoryPoolInitialize", {g_pool, pool_builder});
  uint8_t* b = g_texture_builder;
  g("nvnTextureBuilderSetDevice", {b, g_device});
  g("nvnTextureBuilderSetDefaults", {b});
  g("nvnTextureBuilderSetTarget", {b, 1});
  g("nvnTextureBuilderSetSize2D", {b, 16, 16});
  g("nvnTextureBuilderSetFormat", {b, kFormatRgba8});
  g("nvnTextureBuilderSetStorage", {b, g_pool, int64_t{0}});
  ok = ok && g.must("nvnTextureInitialize", {g_target, b});

  auto* at = reinterpret_cast<uint8_t*>(heap);
  const ShaderData shaders[2] = {place_shader(at, kKeyCheckSeedA), place_shader(at + 4096, kKeyCheckSeedB)};
  for (int i = 0; i < 2; ++i) {
    ok = ok && g.must("nvnProgramInitialize", {g_programs[i], g_device});
    ok = ok && g.must("nvnProgramSetShaders", {g_programs[i], 1, &shaders[i]});
  }
  ok = ok && g.must("nvnCommandBufferInitialize", {g_cmd, g_device});
  if (!ok) return;

  g("nvnCommandBufferBeginRecording", {g_cmd});
  const void* targets[1] = {g_target};
  g("nvnCommandBufferSetRenderTargets", {g_cmd, 1, targets, nullptr, nullptr, nullptr});
  for (uint8_t* program : g_programs) {
    g("nvnCommandBufferBindProgram", {g_cmd, program, kVertexStage});
    for (int d = 0; d < kKeyCheckDraws; ++d) g("nvnCommandBufferDrawArrays", {g_cmd, kTriangles, 0, 3});
  }
  const uint64_t list = g("nvnCommandBufferEndRecording", {g_cmd});

  const char* rewrite = std::getenv("BRV_TEST_REWRITE");
  for (int submission = 0; submission < 2; ++submission) {
    if (submission == 1 && rewrite && std::string(rewrite) == "1") {
      reinterpret_cast<uint8_t*>(shaders[0].code)[0] ^= 0xFF;
      std::printf("guest: program A's code rewritten\n");
    }
    g("nvnQueueSubmitCommands", {g_queue, 1, &list});
    g("nvnQueueFinish", {g_queue});
  }
  std::printf("guest: key-check list submitted twice\n");
  std::fflush(stdout);
}

}  // namespace testgame
