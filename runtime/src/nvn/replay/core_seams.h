// Calls the replay makes of the GPU core and the NVN front-end that those
// have not built yet, in their least forms: the copy-back tracker of GPU-written pool memory (nothing is ever
// pending: no GPU work of the replay writes pool memory yet), the pool
// mirrors (none), and the program object BindProgram names. Each goes
// away when its owner lands the real one under the same name.
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>

#include "nvn/front/nvn_objects.h"

namespace zolt::nvn::be {

struct ShaderInfo;

// The program object (kind 6): the shader record of each NVN stage
// (vertex, fragment, geometry, tessellation control, tessellation
// evaluation, compute), its tag and the compute blocks the cache lacks.
class Program : public Obj {
 public:
  static constexpr Kind kKind = Kind::program;
  Program() : Obj(kKind) {}
  const ShaderInfo* stages[6] = {};
  uint32_t tag = 0;
  std::string missing_compute_blocks;
};

}  // namespace zolt::nvn::be

namespace zolt::nvn::be::gpu {

struct Frame;

bool out_lazy();
bool out_any();
bool out_overlaps(uint64_t address, uint64_t size);
uint64_t out_flush(VkCommandBuffer cmd, uint64_t address, uint64_t size, int why);
void out_end_submit(VkCommandBuffer cmd, uint64_t serial);
void out_reset();

void mirror_begin_submit(Frame& frame, bool phase);

// The loading detector: once per submission, sets the replay's verdict.
void note_frame_for_pacing();

namespace detail {
// How many times `what` was noted, and all notes, since the last reset
// (which starts the count).
uint64_t unsupported_count(const char* what);
uint64_t unsupported_total();
void unsupported_reset();
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
