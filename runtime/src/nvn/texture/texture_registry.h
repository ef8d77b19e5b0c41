// The texture pipeline as the NVN front-end calls it: the registry of live
// textures, CPU writes and read-backs, and the trace hooks. Until the
// pipeline's images are built these keep no images; a test can have every
// call recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::nvn::be {

class MemoryPool;
class Texture;

void texture_registry_add(Texture* texture);
void texture_registry_remove(Texture* texture);
// No-ops for textures outside virtual pools.
void texture_registry_add_virtual(Texture* texture);
void texture_registry_remove_virtual(Texture* texture);
// The CPU wrote this host range.
void textures_cpu_wrote(const void* address, uint64_t size);
// The mappings of a virtual pool changed in [offset, offset + size).
void virtual_textures_remapped(const MemoryPool* pool, uint64_t offset, uint64_t size);
// A texture event trace line while texture event tracing is on.
void tev(Texture* texture, const char* event, uint64_t a, uint64_t b);
// A frame-trace mark with the texture's id while the frame trace is on.
void tx_mark(const char* what, const Texture* texture);

namespace gpu {
void texture_registered(Texture* texture);
void mark_texture_cpu_dirty(Texture* texture);
// Writes the GPU image's content of those levels and layers back into the
// texture's storage; -1 counts mean all. With no images, the storage is
// already current and stays as it is.
void download_texture(Texture* texture, int32_t level, int32_t levels, int32_t layer, int32_t layers);
// The texture was finalised or replaced: its GPU state goes on the render
// thread once nothing recorded before can use it.
void release_texture_gpu(Texture* texture);
}  // namespace gpu

namespace detail {

struct TexCall {
  std::string what;  // the function's name
  const void* object = nullptr;
  uint64_t a = 0, b = 0;
  int64_t c = 0, d = 0;
};
// While on, every call above is kept; `tex_calls_take` hands them over.
void tex_calls_record(bool on);
std::vector<TexCall> tex_calls_take();

}  // namespace detail
}  // namespace zolt::nvn::be
