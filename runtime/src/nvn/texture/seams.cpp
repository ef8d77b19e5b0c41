#include "nvn/texture/seams.h"

namespace zolt::nvn::be {

namespace texprep {
bool peek_entry_format(Texture*, VkFormat*) { return false; }
}  // namespace texprep

uint32_t cache_entry_format(Texture*) { return 0; }
int astc_quality() { return 2; }
void note_uncompressed_image(Texture*) {}

namespace gpu {
void texture_bound(Texture*) {}
bool create_sparse_texture(Texture*, TexGpu*, const tex::Shape&, std::string* error) {
  if (error) *error = "sparse residency is not available";
  return false;
}
}  // namespace gpu

}  // namespace zolt::nvn::be
