/*
 * Takes pictures during a traced present and writes them out afterwards. After a draw,
 * trace_snap_after_draw matches it against the settings, ends the render pass and records copies
 * of the bound targets, queueing an entry for each in trace_snaps. trace_dump_targets later waits
 * for the GPU, writes the queued copies, then dumps the textures gathered in trace_targets. Both
 * go through the function table g_dumps, which tests can replace.
 */
#include "nvn/replay/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/texture/tex_dump.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kTraceTag = "nvn.trace";

struct SnapSettings {
  bool read = false;
  bool sampled = false;
  std::vector<std::string> fs_prefixes;
  std::vector<int32_t> draws;
};
// Settings read once per process, at the first traced draw.
SnapSettings g_snap;

// Turns the pipeline's kNoSnapshot into -1, so that snap can tell failure by the sign alone.
int record(gpu::Texture* texture, gpu::Frame& frame) {
  const uint32_t index = texture::snapshot_record(texture, frame);
  return index == texture::kNoSnapshot ? -1 : static_cast<int>(index);
}
bool write(int snapshot, const std::string& name, std::string* result) { return texture::snapshot_write(snapshot, name, result); }
bool dump(gpu::Texture* texture, const std::string& name, std::string* result) { return texture::dump_texture(texture, name, result); }

TraceDumps real_dumps() { return {record, write, dump}; }
// What a trace writes with; tests put their own in place from their thread.
TraceDumps g_dumps = real_dumps();

// Splits at commas and drops empty items: "3,,8" gives "3" and "8", and an empty text gives an
// empty list. At the last item `comma` is the text's size, so `start` moves one past it and the
// loop ends.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Appends to `draws`, so it must start from fresh settings; the `read` flag and trace_reset see to
// that.
void read_settings() {
  g_snap.sampled = setting(keys::kNvnTraceSnapSampled) != 0;
  g_snap.fs_prefixes = split(setting(keys::kNvnTraceSnapFs));
  for (const std::string& item : split(setting(keys::kNvnTraceSnap)))
    g_snap.draws.push_back(std::atoi(item.c_str()));
  g_snap.read = true;
}

// Either match is enough: the draw's number is listed, or the bound fragment shader's key begins
// with a listed prefix. A key shorter than the prefix does not match.
bool wanted() {
  RenderContext& rc = render_context();
  const auto draw = static_cast<int32_t>(rc.replay.trace_draw_index);
  if (std::find(g_snap.draws.begin(), g_snap.draws.end(), draw) != g_snap.draws.end()) return true;
  const shader_cache::ShaderInfo* fs = rc.guest.stage_shaders[1];
  if (!fs) return false;
  for (const std::string& prefix : g_snap.fs_prefixes)
    if (fs->key.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

const char* format_of(const gpu::Texture* t) { return t->format ? t->format->name : "x"; }

// Queues nothing when there is no texture, no frame to record into, or the copy was refused.
void snap(gpu::Texture* t) {
  RenderContext& rc = render_context();
  if (!t || !rc.replay.cur_frame) return;
  const int index = g_dumps.record(t, *rc.replay.cur_frame);
  if (index < 0) return;
  // Draw numbers restart with every submission, so the submission is in
  // the name too: two submissions' draw 1 do not overwrite each other.
  char name[128];
  // Submission 2, draw 14, texture 7 without a format gives "snap_s2_d14_t7_x.png".
  std::snprintf(name, sizeof name, "snap_s%u_d%u_t%u_%s.png", rc.replay.trace_submission, rc.replay.trace_draw_index,
                t->id, format_of(t));
  char label[96];
  // The label is made now, so the log describes the texture as it was at this draw.
  rc.replay.trace_snaps.push_back({index, rc.replay.trace_draw_index, name, "png", tex_desc(t, label, sizeof label)});
}

}  // namespace

// A longer label is cut to fit; with a size of 0 the buffer is left untouched, without even a
// closing zero.
char* tex_desc(const gpu::Texture* texture, char* buffer, size_t size) {
  if (size == 0) return buffer;
  std::snprintf(buffer, size, "%s", texture_label(texture).c_str());
  return buffer;
}

void trace_snap_after_draw() {
  RenderContext& rc = render_context();
  if (!rc.replay.tracing) return;
  if (!g_snap.read) read_settings();
  if (!wanted()) return;
  // Image copies cannot be recorded inside a Vulkan render pass, so the open one must end before
  // the first snapshot.
  end_pass(false, replay::PassEnd::Other);
  for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i) snap(rc.guest.color_textures[i].get());
  snap(rc.guest.depth_texture.get());
  if (g_snap.sampled)
    for (const gpu::Ref<gpu::Texture>& t : rc.replay.trace_sampled) snap(t.get());
}

void trace_dump_targets() {
  RenderContext& rc = render_context();
  // A snapshot is written from its copy as it stands: the traced
  // submissions that made the copies must have finished on the GPU.
  if (!rc.replay.trace_snaps.empty()) gpu::finish();
  for (const replay::ReplayState::TraceSnap& s : rc.replay.trace_snaps) {
    std::string result;
    const bool written = g_dumps.write(s.snapshot, s.path, &result);
    logf(LogLevel::info, kTraceTag, "snapshot after draw %d: %s -> %s: %s", static_cast<int>(s.draw), s.label.c_str(),
         written ? s.path.c_str() : "(not written)", written ? result.c_str() : "");
  }
  rc.replay.trace_snaps.clear();
  rc.replay.trace_submission = 0;
  std::vector<gpu::Ref<gpu::Texture>> targets;
  // The swap empties the shared list at once, while the local references keep the textures alive
  // until the last dump.
  targets.swap(rc.replay.trace_targets);
  for (const gpu::Ref<gpu::Texture>& t : targets) {
    const std::string name = "trace_t" + std::to_string(t->id) + "_" + format_of(t.get()) + ".png";
    std::string result;
    const bool dumped = g_dumps.dump(t.get(), name, &result);
    char label[96];
    logf(LogLevel::info, kTraceTag, "target %s -> %s: %s", tex_desc(t.get(), label, sizeof label),
         dumped ? name.c_str() : "(not dumped)", dumped ? result.c_str() : "");
  }
}

// Copies the table, so the caller's own need not outlive the call; the functions it points to
// must.
void detail::set_trace_dumps(const TraceDumps* dumps) { g_dumps = dumps ? *dumps : real_dumps(); }

void detail::trace_reset() { g_snap = SnapSettings{}; }

}  // namespace zolt::nvn::replay
