// The texture dumps a traced frame asks of the texture pipeline, in their
// least forms under the texture pipeline's names until its dumps land.
#pragma once

#include <string>

namespace zolt::nvn::be {
class Texture;
}

namespace zolt::nvn::be::gpu {

struct Frame;

// Records a raw copy of the texture's image for a later write; the
// snapshot's index, negative when none can be made (never here).
int snapshot_record_raw(Texture* texture, Frame& frame);
// Dumps a texture a traced draw samples into `folder`; nothing here.
void trace_dump_prepared(Texture* texture, const std::string& folder);

namespace detail {
// Stands in for both: what a snapshot answers and who sees the dumps.
struct DumpTap {
  int (*snapshot)(Texture* texture) = nullptr;
  void (*dump)(Texture* texture, const std::string& folder) = nullptr;
};
void set_dump_tap(const DumpTap& tap);
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
