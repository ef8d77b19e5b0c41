// The texture pipeline's trace dumps the one-frame trace writes through,
// in least forms until the texture pipeline's own land: nothing is
// recorded, written or dumped, and the trace logs each file as not written.
#pragma once

#include <string>

namespace zolt::nvn::be {
class Texture;
}

namespace zolt::nvn::be::gpu {

struct Frame;

int snapshot_record(Texture* texture, Frame& frame);
bool snapshot_write(int snapshot, const std::string& name, std::string* result);
bool dump_texture(Texture* texture, const std::string& name, std::string* result);

}  // namespace zolt::nvn::be::gpu
