// Descriptor sets kept across frames, keyed by what they hold: the set
// layout and every write's binding, type and handles, packed and
// zero-filled. A kept set is written once and never again. It is dropped
// when an object it names is destroyed, or with all the others when the
// cache is full, and freed once the work that may have bound it is
// complete. Render thread only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

namespace zolt::nvn::replay {

// The kept set holding exactly `writes` (one descriptor each) for
// `layout`, made and written when there is none (`written` says so; the
// writes' dstSet is then the new set); null when none can be made. Only
// for writes naming objects whose destruction is noted (note_destroyed)
// or that live as long as the replay.
VkDescriptorSet lasting_set(VkDescriptorSetLayout layout, VkWriteDescriptorSet* writes, uint32_t count,
                            bool* written);
// Frees the dropped sets whose work is complete; at every submission's start.
void lasting_sets_collect();
// Destroys every kept set and pool; the device must be idle.
void lasting_sets_shutdown();

namespace detail {
size_t lasting_sets_held();
// Sets dropped and not yet freed.
size_t lasting_sets_retired();
}  // namespace detail

}  // namespace zolt::nvn::replay
