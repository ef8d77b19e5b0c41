// The texture pipeline's upload internals: the copies and fills that bring
// an image up to its guest storage, and the GPU untiler. Render thread only.
#pragma once

#include <volk.h>

#include <cstdint>
#include <vector>

#include "nvn/texture/tex_gpu_fwd.h"

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::gpu {
struct Frame;
}
namespace zolt::nvn::texture {

struct TexLayout;



// Moves the image to TRANSFER_DST (every generation renewed), copies the
// regions and leaves it in SHADER_READ_ONLY.
void copy_regions_to_image(gpu::Frame& frame, TexGpu& gpu, VkBuffer buffer, const std::vector<VkBufferImageCopy>& regions);
// Zeros in every level and layer; nothing without transfer usage.
void fill_zero(gpu::Frame& frame, TexGpu& gpu);
// A CPU write into an image kept as float16 for the HDR scene, converted
// from the guest format; false when it could not be.
bool upload_promoted(gpu::Texture* texture, TexGpu& gpu, gpu::Frame& frame);

// The storage read in place by the GPU; false (the CPU paths follow) when
// the texture does not qualify. Large refusals are logged.
bool gpu_untile(gpu::Texture* texture, TexGpu& gpu, gpu::Frame& frame);
// The same with the refusal's reason, never logged.
bool gpu_untile_impl(gpu::Texture* texture, TexGpu& gpu, gpu::Frame& frame, const char** reason);
bool gpu_pitch_copy(gpu::Texture* texture, TexGpu& gpu, gpu::Frame& frame, const TexLayout& layout);
// Once per process until untiler_shutdown; false when the untiler is off.
bool untiler_init();
// Destroys the untiler's objects; the next qualifying texture makes them anew.
void untiler_shutdown();

namespace detail {
// The present count tex_ensure_current reads, while set (null restores it).
void set_present_count(uint32_t (*fn)());
// Runs after an upload took the dirty flag and before it reads the storage.
void set_after_exchange(void (*fn)(gpu::Texture* texture));
// The serials of the untiler's 16 slots (0: never used) and the next slot.
std::vector<uint64_t> untile_slot_serials();
uint32_t untile_next_slot();
// Answers the completed serial in place of the GPU core's while set.
void set_completed_serial(uint64_t (*fn)());
// Forget the once-read settings and the log counters.
void reset_upload_for_tests();
void reset_untile_for_tests();
void reset_convert_for_tests();
}  // namespace detail

}  // namespace zolt::nvn::texture
