/*
 * Forwards the replay's snapshot and dump requests to one replaceable tap; an unset snapshot
 * answers -1, an unset dump does nothing.
 */
#include "nvn/replay/dump_seams.h"

namespace zolt::nvn::be::gpu {
namespace {
detail::DumpTap g_tap;
}  // namespace

int snapshot_record_raw(Texture* texture, Frame&) { return g_tap.snapshot ? g_tap.snapshot(texture) : -1; }

void trace_dump_prepared(Texture* texture, const std::string& folder) {
  if (g_tap.dump) g_tap.dump(texture, folder);
}

void detail::set_dump_tap(const DumpTap& tap) { g_tap = tap; }

}  // namespace zolt::nvn::be::gpu
