#include "nvn/texture/tex_dump.h"

namespace zolt::nvn::be::gpu {
namespace {
detail::DumpTap g_tap;
}  // namespace

uint32_t snapshot_record(Texture*, Frame&) { return kNoSnapshot; }

uint32_t snapshot_record_raw(Texture* texture, Frame&) {
  if (g_tap.snapshot) return static_cast<uint32_t>(g_tap.snapshot(texture));
  return kNoSnapshot;
}

bool snapshot_write(int, const std::string&, std::string*) { return false; }

bool dump_texture(Texture*, const std::string&, std::string*) { return false; }

void trace_dump_prepared(Texture* texture, const std::string& folder) {
  if (g_tap.dump) g_tap.dump(texture, folder);
}

void detail::set_dump_tap(const DumpTap& tap) { g_tap = tap; }

}  // namespace zolt::nvn::be::gpu
