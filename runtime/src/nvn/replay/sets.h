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

// Binds every set the layout uses. False when a used set could not be
// built: the command buffer would keep an earlier draw's set at that
// index, so the caller skips the draw or dispatch and counts it.
bool bind_sets(const pipeline::ProgLayout& layout, VkPipelineBindPoint bind_point);
// A plan of the layout's set for draws after texture binds alone; unusable
// for a layout of more than one set, or one the plan does not answer.
struct ReboundPlan;
void make_rebound_plan(const pipeline::ProgLayout& layout, ReboundPlan* plan);
// bind_sets for a graphics layout its usable plan was made for, the draw's
// textures found settled.
bool bind_planned_set(const pipeline::ProgLayout& layout, const ReboundPlan& plan);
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
