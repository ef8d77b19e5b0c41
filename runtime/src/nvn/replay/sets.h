// Descriptor sets of a draw or dispatch: built from the guest bindings,
// reused while nothing they hold can have changed, shared within a
// submission by content key, and bound in runs of consecutive sets.
#pragma once

#include <volk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace zolt::nvn::pipeline {
struct ProgLayout;
}
namespace zolt::nvn::shader_cache {
struct DescriptorBinding;
}

namespace zolt::nvn::replay {

struct SetPlan;
// Binds every set the layout uses. False when a used set could not be
// built: the command buffer would keep an earlier draw's set at that
// index, so the caller skips the draw or dispatch and counts it. With the
// layout's usable plan (make_set_plan), its one set as the plan has it.
bool bind_sets(const pipeline::ProgLayout& layout, VkPipelineBindPoint bind_point, const SetPlan* plan = nullptr);
// A plan of the layout's one set for its graphics draws; unusable for a
// layout of more than one set, or a set the plan does not answer.
void make_set_plan(const pipeline::ProgLayout& layout, SetPlan* plan);
// The reuse slot in front of build_set_resolved; null: no set.
VkDescriptorSet build_set(const pipeline::ProgLayout& layout, unsigned set);
VkDescriptorSet build_set_resolved(const pipeline::ProgLayout& layout, unsigned set);

// The guest range of a storage-buffer binding at program slot `stage`;
// all zero when it has none.
struct BufferRange;
BufferRange storage_slot_range(int stage, const shader_cache::DescriptorBinding& d);
// The storage slot that range comes from (16 or more: none).
int storage_slot(int stage, const shader_cache::DescriptorBinding& d);
// Once per key for the per-texture lines; nothing past 4096 keys.
bool log_key_once(const std::string& key);

namespace detail {
// Stands in for Frame::alloc_set; empty restores it.
using SetAllocator = std::function<VkDescriptorSet(VkDescriptorSetLayout layout, unsigned set)>;
void set_allocator(SetAllocator allocator);
// Sets built by build_set_resolved (hits of the submission cache included).
uint64_t sets_resolved();
void sets_reset();
}  // namespace detail

}  // namespace zolt::nvn::replay
