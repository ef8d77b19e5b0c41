#include "play/prompts.h"

#include <atomic>

namespace zolt::play {
namespace {

std::atomic<PromptStyle> g_effective{PromptStyle::keyboard};

PromptStyle resolve(const PromptInputs& in) {
  if (in.style != PromptStyle::auto_) return in.style;
  if (in.last_device != 2) return PromptStyle::keyboard;
  switch (in.last_pad_kind) {
    case 2: return PromptStyle::playstation;
    case 3: return PromptStyle::switch_;
    case 4: return PromptStyle::steam;
    default: return PromptStyle::xbox;
  }
}

}  // namespace

void prompts_update(const Settings&, const PromptInputs& inputs) {
  g_effective.store(resolve(inputs), std::memory_order_relaxed);
}

const char* prompts_effective_name() { return prompt_style_name(g_effective.load(std::memory_order_relaxed)); }

}  // namespace zolt::play
