#include "nvn/shader_cache/spirv_passes.h"

#include "nvn/shader_cache/spirv_module.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace zolt::nvn::shader_cache {
namespace {

// Replaced whole, never changed in place: a reader keeps the one it loaded.
std::mutex g_mu;
std::shared_ptr<const detail::SpirvPassStandIns> g_stand_ins;
std::atomic<bool> g_any{false};

// Returns a shared owner, so the set outlives the call even if another is installed meanwhile. The
// result can be null although the flag read true, when the set was cleared before the lock was
// taken; callers test it for that reason.
std::shared_ptr<const detail::SpirvPassStandIns> stand_ins() {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard hold(g_mu);
  return g_stand_ins;
}

}  // namespace

void detail::set_spirv_pass_stand_ins(SpirvPassStandIns s) {
  // Has to name every member of the struct: a set holding only an unnamed one would be dropped as
  // empty. It is worked out before `s` is moved from.
  const bool any = s.base_instance_from_c0 || s.ballot_per_lane || s.reduced_precision || s.init_outputs ||
                   s.outputs_to_private || s.dual_source_output || s.add_xfb || s.int_attributes || s.add_outputs ||
                   s.gs_passthrough;
  std::lock_guard hold(g_mu);
  g_stand_ins = any ? std::make_shared<const SpirvPassStandIns>(std::move(s)) : nullptr;
  // Stored after the pointer, so a reader that sees true finds the set already in place.
  g_any.store(any, std::memory_order_release);
}

bool spirv_base_instance_from_c0(const SpirvWords& words, SpirvWords& out) {
  // `s` lives until the return is done, which keeps the function alive while it runs.
  if (auto s = stand_ins(); s && s->base_instance_from_c0) return s->base_instance_from_c0(words, out);
  return spv::base_instance_from_c0(words, out);
}

bool spirv_ballot_per_lane(const SpirvWords& words, SpirvWords& out, BallotRewrite& rewrite) {
  if (auto s = stand_ins(); s && s->ballot_per_lane) return s->ballot_per_lane(words, out, rewrite);
  return spv::ballot_per_lane(words, out, &rewrite);
}

bool spirv_reduced_precision(const SpirvWords& words, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->reduced_precision) return s->reduced_precision(words, out);
  return spv::reduced_precision(words, out);
}

bool spirv_init_outputs(const SpirvWords& words, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->init_outputs) return s->init_outputs(words, out);
  return spv::init_outputs(words, out);
}

bool spirv_outputs_to_private(const SpirvWords& words, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->outputs_to_private) return s->outputs_to_private(words, out);
  return spv::outputs_to_private(words, out);
}

bool spirv_dual_source_output(const SpirvWords& words, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->dual_source_output) return s->dual_source_output(words, out);
  return spv::dual_source_output(words, out);
}

bool spirv_add_xfb(const SpirvWords& words, SpirvWords& out, std::vector<SpvXfbOutput>& outputs, uint32_t& stride) {
  if (auto s = stand_ins(); s && s->add_xfb) return s->add_xfb(words, out, outputs, stride);
  return spv::add_xfb(words, out, outputs, stride);
}

bool spirv_int_attributes(const SpirvWords& words, const std::vector<SpvIntSlot>& slots, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->int_attributes) return s->int_attributes(words, slots, out);
  return spv::int_attributes(words, slots, out);
}

bool spirv_add_outputs(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->add_outputs) return s->add_outputs(words, slots, out);
  return spv::add_outputs(words, slots, out);
}

bool spirv_gs_passthrough(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out) {
  if (auto s = stand_ins(); s && s->gs_passthrough) return s->gs_passthrough(words, slots, out);
  return spv::gs_passthrough(words, slots, out);
}

std::vector<SpvIntSlot> spirv_predict_int_inputs(const SpirvWords& words) { return spv::predict_int_inputs(words); }

}  // namespace zolt::nvn::shader_cache
