// The content hash of a texture's guest storage, read where the game may
// unmap it at any moment: a fault is a failed hash, not the process's end.
#include <csetjmp>

#include "nvn/gpu/texture.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texprep.h"
#include "win/exception.h"

namespace zolt::nvn::texture::texprep {

__attribute__((noinline)) bool read_guarded(void (*read)(void*), void* arg) {
  zwin::SehFrame frame;
  if (sigsetjmp(frame.jmp, 0) != 0) return false;
  read(arg);
  return true;
}

bool hash_storage(const gpu::Texture& t, uint64_t& out) {
  const uint8_t* const data = t.storage;
  const uint64_t size = t.storage_size;
  if (!data || size == 0) return false;
  return read_guarded([&] { out = hash_bytes(data, size); });
}

}  // namespace zolt::nvn::texture::texprep

namespace zolt::nvn::texture {

__attribute__((noinline)) bool prepare_guarded(const gpu::Texture& t, const TexCaps& caps, PreparedTexture& out,
                                               bool& faulted,
                                               bool (*prepare)(const gpu::Texture&, const TexCaps&, PreparedTexture&)) {
  zwin::SehFrame frame;
  if (sigsetjmp(frame.jmp, 0) != 0) {
    faulted = true;
    return false;
  }
  const bool ok = prepare(t, caps, out);
  if (out.storage_fault) faulted = true;
  return ok;
}

}  // namespace zolt::nvn::texture
