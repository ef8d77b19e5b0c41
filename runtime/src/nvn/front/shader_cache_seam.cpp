#include "nvn/front/shader_cache_seam.h"

namespace zolt::nvn {

// The shader cache is not part of this build yet: nothing to open. Once it
// is, this calls be::shader_cache().
void open_shader_cache() {}

}  // namespace zolt::nvn
