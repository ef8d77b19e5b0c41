#include "nvn/replay/trace_dumps.h"

namespace zolt::nvn::be::gpu {

int snapshot_record(Texture*, Frame&) { return -1; }

bool snapshot_write(int, const std::string&, std::string* result) {
  if (result) *result = "no snapshots are recorded";
  return false;
}

bool dump_texture(Texture*, const std::string&, std::string* result) {
  if (result) *result = "no texture dumps";
  return false;
}

}  // namespace zolt::nvn::be::gpu
