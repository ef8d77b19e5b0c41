// The registry of live textures: every texture with a host address filed by
// that address, every texture in a virtual pool in a list of its own. CPU
// writes and pool remaps find the textures they touch here; virtual
// textures are read through their page mappings. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nvn/gpu/nvn_objects.h"
// Readback is asked for beside the registry calls.
#include "nvn/texture/tex_readback.h"

namespace zolt::nvn::gpu {
class MemoryPool;
class Texture;
class TexturePool;
}
namespace zolt::nvn::texture {

// Set by background preparation when it starts.
extern std::atomic<uint8_t> g_tex_prep_on;

void texture_registry_add(gpu::Texture* texture);
void texture_registry_remove(gpu::Texture* texture);
// No-ops for textures outside virtual pools.
void texture_registry_add_virtual(gpu::Texture* texture);
void texture_registry_remove_virtual(gpu::Texture* texture);
size_t texture_registry_size();

// The CPU wrote this host range.
void textures_cpu_wrote(const void* address, uint64_t size);
// The mappings of a virtual pool changed in [offset, offset + size).
void virtual_textures_remapped(const gpu::MemoryPool* pool, uint64_t offset, uint64_t size);

// Virtual textures; each false when the texture is not in a virtual pool
// or has no storage. The whole storage, zeros where nothing is mapped.
bool texture_gather_virtual(gpu::Texture* texture, std::vector<uint8_t>& out);
// True only when mapped pages cover the whole range.
bool texture_read_virtual(gpu::Texture* texture, uint64_t position, uint64_t length, void* buffer);
// One host pointer per 64 KiB tile, null where a tile is not wholly mapped
// in one piece.
bool texture_virtual_tile_ptrs(gpu::Texture* texture, std::vector<uint8_t*>& out);
// The host bytes when one mapping holds the whole storage; else null.
uint8_t* texture_virtual_direct(gpu::Texture* texture, gpu::Ref<gpu::MemoryPool>& pool);
bool texture_hash_virtual(gpu::Texture* texture, uint64_t* out);

// An older texture over the same storage describing the same image that
// already has GPU state; null when none.
gpu::Ref<gpu::Texture> texture_registry_find_alias(gpu::Texture* texture);
using TexturePredicate = bool (*)(gpu::Texture* texture, void* user);
// Live textures in address order the predicate takes; it runs under the
// registry lock and must not call back here.
std::vector<gpu::Ref<gpu::Texture>> texture_registry_collect(TexturePredicate predicate, void* user);
void textures_mark_override_candidates_dirty();
// Every texture forgets its GPU state (the caller frees it).
void texture_registry_detach_gpu();
// Texture handles of a pool bound in a command buffer.
void textures_note_bound(gpu::TexturePool* pool, const uint64_t* handles, int count);

// A texture event trace line while texture event tracing is on.
void tev(gpu::Texture* texture, const char* event, uint64_t a, uint64_t b);
// A frame-trace mark with the texture's id while the frame trace is on.
void tx_mark(const char* what, const gpu::Texture* texture);

void texture_registered(gpu::Texture* texture);
void mark_texture_cpu_dirty(gpu::Texture* texture);
// The texture was finalised or replaced: its GPU state goes on the render
// thread once nothing recorded before can use it.
void release_texture_gpu(gpu::Texture* texture);

namespace detail {

struct TexCall {
  std::string what;  // the function's name
  const void* object = nullptr;
  uint64_t a = 0, b = 0;
  int64_t c = 0, d = 0;
};
// While on, the front-end's calls here are kept; `tex_calls_take` hands
// them over.
void tex_calls_record(bool on);
std::vector<TexCall> tex_calls_take();
// Keeps one call while recording is on.
void tex_call_note(const char* what, const void* object, uint64_t a = 0, uint64_t b = 0, int64_t c = 0, int64_t d = 0);
// The largest storage size filed so far (the CPU-write walk's reach).
uint64_t registry_largest();

}  // namespace detail
}  // namespace zolt::nvn::texture
