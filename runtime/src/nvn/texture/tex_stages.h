// What the image code asks of the texture pipeline's other stages
// (background preparation, the BC7 cache, sparse residency, CPU-write
// detection, bound-texture hints); each stage defines its own.
#pragma once

#include <volk.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "gfx/vk_device.h"
#include "nvn/texture/tex_gpu_fwd.h"
#include "nvn/texture/texprep.h"

namespace zolt::nvn::gpu {
class Texture;
}
namespace zolt::nvn::texture {

namespace texprep {
// The format background preparation chose for the texture's data; false
// when it chose none.
bool peek_entry_format(gpu::Texture* texture, VkFormat* format);
// Frees the staging memory background preparation holds.
void release_staging();
// The CPU wrote the texture; a registration and a binding may start work.
void on_flushed(gpu::Texture* texture);
void on_registered(gpu::Texture* texture);
void on_bound(gpu::Texture* texture);
// A background result of the texture's current data, its staging buffer
// (the data is then empty) and the storage hash it was made from.
bool take(gpu::Texture* texture, PreparedTexture& out, gfx::Buffer* staging, uint64_t* hash);
// Whether the render thread may upload a quick stand-in now.
bool wants_provisional(gpu::Texture* texture);
// What the render thread uploaded.
void note_uploaded(gpu::Texture* texture);
void provisional_uploaded(gpu::Texture* texture);
void final_uploaded(gpu::Texture* texture);
// XXH64 of the texture's storage, read under a fault guard; false when it
// has no host storage or a page of it cannot be read.
bool hash_storage(const gpu::Texture& texture, uint64_t& out);
// Runs `read(arg)` over guest storage the game may unmap at any moment;
// false when a page of it faulted. A fault leaves `read` at once, so it
// must own nothing that needs freeing: what the caller owns stays owned.
bool read_guarded(void (*read)(void*), void* arg);
template <class Read>
bool read_guarded(Read&& read) {
  using R = std::remove_reference_t<Read>;
  return read_guarded([](void* r) { (*static_cast<R*>(r))(); }, static_cast<void*>(&read));
}
}  // namespace texprep

// The format of an ASTC texture's cache entry when it decides the image's
// format (RGBA8 or BC5); 0 otherwise. Texture preparation answers it.
uint32_t cache_entry_format(gpu::Texture* texture);
// An ASTC texture ended up stored uncompressed ([gfx] astc_quality).
void note_uncompressed_image(gpu::Texture* texture);

namespace tex {
struct Shape;
}

// CPU-write detection: whether arming goes through the arm worker, whether
// the texture wants a watch, arming now, and arming once the upload is
// recorded (with the hash the upload was made from, when taken).
bool tex_ww_async_on();
bool tex_ww_wanted(gpu::Texture* texture, bool gpu_written);
void tex_ww_arm(gpu::Texture* texture, bool gpu_written);
void tex_ww_arm_later(gpu::Texture* texture, TexGpu* gpu, bool hash_taken, uint64_t hash);
// A texture pool binding named the texture; preparation may start on it.
void texture_bound(gpu::Texture* texture);
// Makes the image of a virtual-pool texture with sparse residency; false
// with `error` when it cannot.
bool create_sparse_texture(gpu::Texture* texture, TexGpu* gpu, const tex::Shape& shape, std::string* error);
namespace detail {
// Tests: sees every texture_bound call while set.
void set_texture_bound_hook(void (*hook)(gpu::Texture* texture));
}  // namespace detail

}  // namespace zolt::nvn::texture
