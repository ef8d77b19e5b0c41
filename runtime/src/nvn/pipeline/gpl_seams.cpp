// The prewarm's calls, until it lands: nothing is built ahead or recorded.
#include "nvn/pipeline/gpl.h"

namespace zolt::nvn::be::gpu {

void prewarm_init() {}
bool prewarm_take(const GraphicsKey&, VkPipeline*, const std::function<bool()>&, std::shared_ptr<PipeUpgrade>*,
                  bool) {
  return false;
}
void prewarm_record(const GraphicsKey&) {}
void prewarm_record_compute(const ShaderInfo*, uint64_t) {}
void prewarm_program_shaders(const ShaderInfo* const[6]) {}
void prewarm_shutdown() {}

}  // namespace zolt::nvn::be::gpu
