/*
 * Gives the preparation calls fixed answers: queries return false and notices do nothing, while a
 * bound texture is passed to an optional hook and then to on_bound.
 */
#include "nvn/texture/seams.h"

#include "nvn/texture/texup.h"

namespace zolt::nvn::be {

namespace texprep {
// The format is left unwritten, so a caller may read it only after a true result.
bool peek_entry_format(Texture*, VkFormat*) { return false; }
void release_staging() {}
void on_flushed(Texture*) {}
void on_registered(Texture*) {}
void on_bound(Texture*) {}
bool take(Texture*, PreparedTexture&, gfx::Buffer*, uint64_t*) { return false; }
bool wants_provisional(Texture*) { return false; }
void note_uploaded(Texture*) {}
void provisional_uploaded(Texture*) {}
void final_uploaded(Texture*) {}
}  // namespace texprep



namespace gpu {
namespace {
void (*g_bound_hook)(Texture*) = nullptr;
}
void texture_bound(Texture* t) {
  if (g_bound_hook) g_bound_hook(t);
  texprep::on_bound(t);
}
namespace detail {
// Passing null removes the hook, as texture_bound tests the pointer before each call.
void set_texture_bound_hook(void (*hook)(Texture*)) { g_bound_hook = hook; }
}  // namespace detail
}  // namespace gpu

}  // namespace zolt::nvn::be
