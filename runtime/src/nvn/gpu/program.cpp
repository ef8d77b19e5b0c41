#include "nvn/gpu/program.h"

#include <atomic>

namespace zolt::nvn::gpu {
namespace {

// Programs are made on the game's threads; each takes a tag of its own.
std::atomic<uint32_t> g_program_tags{0};

}  // namespace

Program::Program() : Obj(kKind), tag(g_program_tags.fetch_add(1, std::memory_order_relaxed) + 1) {}

void Program::stage_table(const shader_cache::ShaderInfo* out[kProgramSlots]) const {
  for (int i = 0; i < kProgramSlots; ++i) out[i] = stages[i].load();
}

}  // namespace zolt::nvn::gpu
