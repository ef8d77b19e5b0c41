// What play mode asks of the GPU back end and the NVN front end below it:
// the runtime's start-up installs their calls, tests install stand-ins of
// their own. A call not installed is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvn/front/nvn_loader.h"
#include "nvn/texture/tex_override.h"

namespace zolt::play {

struct BackEndCalls {
  // Presents the last frame again with the overlay on top.
  void (*present_last_frame_again)() = nullptr;
  void (*flush_caches)() = nullptr;
  void (*trace_next_frame)() = nullptr;
  void (*set_texture_override)(gfx::TexOverrideFn callback, void* user) = nullptr;
  void (*texture_override_changed)() = nullptr;
  // The front end's counters the overlay shows.
  size_t (*entry_count)() = nullptr;
  size_t (*implemented_count)() = nullptr;
  uint64_t (*stub_calls_total)() = nullptr;
  size_t (*stubs_called_distinct)() = nullptr;
  std::vector<nvn::front::CallStat> (*called_entries)() = nullptr;
};

// Replaces what was installed (an empty record removes every call).
void set_back_end_calls(const BackEndCalls& calls);
// Any thread.
const BackEndCalls& back_end_calls();

}  // namespace zolt::play
