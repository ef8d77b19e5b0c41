// What the draw path keeps of its last pipeline key, for the tests that
// check how the bound state became a key.
#pragma once

namespace zolt::nvn::pipeline {
struct GraphicsKey;
}
namespace zolt::nvn::replay {

namespace detail {
// The key the last draw that needed a new pipeline looked up.
const pipeline::GraphicsKey& last_graphics_key();
}  // namespace detail

}  // namespace zolt::nvn::replay
