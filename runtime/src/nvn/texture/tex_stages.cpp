// A texture pool binding named a texture: background preparation hears of
// it, and so does a test's hook.
#include "nvn/texture/tex_stages.h"

#include "nvn/texture/texup.h"

namespace zolt::nvn::texture {

namespace {
void (*g_bound_hook)(gpu::Texture*) = nullptr;
}
void texture_bound(gpu::Texture* t) {
  if (g_bound_hook) g_bound_hook(t);
  texprep::on_bound(t);
}
namespace detail {
void set_texture_bound_hook(void (*hook)(gpu::Texture*)) { g_bound_hook = hook; }
}  // namespace detail

}  // namespace zolt::nvn::texture
