/*
 * Resolves buffer indices to float pointers and runs one frame's commands in list order. Commands
 * hand sound on through the shared buffers, so the order of the list decides the result.
 */
#include "services/audren/Dsp/command_list.h"

namespace zolt::audren {

CommandList::CommandList(uint32_t sample_count, uint32_t sample_rate, float* mix_buffers, uint64_t mix_buffer_size,
                         uint32_t buffer_count)
    : sample_count(sample_count),
      sample_rate(sample_rate),
      mix_buffers(mix_buffers),
      mix_buffer_size(mix_buffer_size),
      buffer_count(buffer_count),
      processing_sample_count(sample_count),
      processing_buffer_count(buffer_count),
      processing_buffer_size(mix_buffer_size) {
  commands.reserve(kReservedCommands);
}

float* CommandList::GetBuffer(uint32_t index) const {
  if (mix_buffers == nullptr || index >= processing_buffer_count) return nullptr;
  // Widened to 64 bits so the product cannot wrap; with 240 samples, buffer 3 starts at float 720
  // and needs an area of at least 960.
  const uint64_t start = uint64_t{index} * processing_sample_count;
  if (start + processing_sample_count > processing_buffer_size) return nullptr;
  return mix_buffers + start;
}

void CommandList::ProcessCommands() {
  for (const auto& command : commands) {
    if (command->enabled) command->Process(*this);
  }
}

}  // namespace zolt::audren
