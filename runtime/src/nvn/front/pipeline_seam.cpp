/*
 * Passes a program's stage table to an observer, if one is set, and then to the pipeline library,
 * all on the caller's thread. The two atomic observer pointers are the only state kept here.
 */
#include "nvn/front/pipeline_seam.h"

#include <atomic>

#include "nvn/pipeline/gpl.h"

namespace zolt::nvn::front {
namespace {

// Observers the pipelines install at start; the game's threads call them.
std::atomic<detail::ProgramObserver> g_prewarm{nullptr};
std::atomic<detail::ProgramObserver> g_bound{nullptr};

}  // namespace

void tell_prewarm(const shader_cache::ShaderInfo* const stages[6]) {
  if (auto fn = g_prewarm.load(std::memory_order_acquire)) fn(stages);
  pipeline::prewarm_program_shaders(stages);
}

void tell_program_bound(const shader_cache::ShaderInfo* const* stages) {
  if (auto fn = g_bound.load(std::memory_order_acquire)) fn(stages);
  pipeline::program_bound(stages);
}

namespace detail {
void set_program_observers(ProgramObserver prewarm, ProgramObserver bound) {
  // Two separate stores: a thread calling in between can meet the new prewarm observer with the
  // old bound one.
  g_prewarm.store(prewarm, std::memory_order_release);
  g_bound.store(bound, std::memory_order_release);
}
}  // namespace detail

}  // namespace zolt::nvn::front
