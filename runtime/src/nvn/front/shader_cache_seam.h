// Where the front-end meets the shader cache (nvn/shader_cache): once every
// entry-point family has registered, the process-wide shader cache is made,
// so the programs' first look-ups find it open.
#pragma once

namespace zolt::nvn::front {

// Makes the shader cache if it does not exist yet.
void open_shader_cache();

}  // namespace zolt::nvn::front
