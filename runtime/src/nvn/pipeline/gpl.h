// The graphics pipeline library: draws link their pipelines from four
// cached parts (vertex input, pre-raster, fragment shader, fragment
// output) built ahead on "nvn-gpl" workers, with better pipelines swapped
// in later by "nvn-gpl-up" threads; the loading gate that tells play from
// loading; the library's statistics; the prebuild of recorded keys' parts
// and the prewarm's calls.
#pragma once

#include <volk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nvn/pipeline/graphics.h"

namespace zolt::nvn::shader_cache {
struct ShaderInfo;
}

namespace zolt::nvn::pipeline {

struct GraphicsKey;
struct ProgLayout;
struct PipeUpgrade;

// Whether the library is in use; the first call decides.
bool gpl_active();

// Whether the game counts as in play now.
bool gpl_gate_open();
// Whether the game is in play, as the replay's loading detector sees it.
void gpl_latch_play(bool playing);
// The present count, once per submission.
void gpl_note_presents(uint64_t presents);

// A pipeline linked from library parts, or null. `deferred`, when given,
// gets whether the draw waits for parts; `upgrade`, when given, a queued
// upgrade. Render thread.
VkPipeline gpl_link(const GraphicsKey& key, const ProgLayout& layout, std::shared_ptr<PipeUpgrade>* upgrade,
                    bool* deferred);
// Whether the key's shader parts are built.
bool gpl_ready(const GraphicsKey& key, const ProgLayout& layout);
// Swaps a finished upgrade in: the entry's pipeline, its alternate and its
// upgrade. The replaced pipeline goes through deferred destruction.
void gpl_take_upgrade(VkPipeline& current, VkPipeline& alternate, std::shared_ptr<PipeUpgrade>& upgrade);
// Whether a cache entry's alternate pipeline serves now.
bool gpl_ab_whole();
// Stops the threads and drops queued work; linking goes on with the
// parts already built. Shutdown then destroys the parts and forgets all,
// so the next use decides again.
void gpl_stop();
void gpl_shutdown();

// The part cache: the part under `key`, built by `build` on this thread
// when nobody has asked for it yet; a key being built elsewhere is waited
// for. Null for a failed part, or when the library stops meanwhile.
VkPipeline get_part(const std::string& key, bool at_draw, const std::function<VkPipeline()>& build);

// A program's stages (NVN order) as the game sets them: its parts are
// queued behind those of bound programs. `covered`: recorded pipeline keys
// build its pipelines, so nothing is queued.
void gpl_program(const shader_cache::ShaderInfo* const* stages, bool covered);
// A program's first bind: its parts are queued ahead of created ones.
void program_bound(const shader_cache::ShaderInfo* const* stages);
void gpl_program_bound(const shader_cache::ShaderInfo* const* stages);

// Fills a key (zero but for a sample count of 1) and its layout on a
// library worker; false when it has nothing.
using PrebuildGenerator = std::function<bool(GraphicsKey& key, const ProgLayout*& layout)>;
// Queues the building of a recorded key's four parts, at the front of the
// prebuild queue or at its back. False when nothing was queued: the
// library is off or stopping, or the generator is empty.
bool gpl_prebuild(PrebuildGenerator generator, bool front);
// Adds the integer inputs predicted for the key's vertex shader as
// attributes, so that ahead-of-time parts match the draws.
void predict_int_attributes(GraphicsKey& key);

struct GplStats {
  uint64_t upgrades_queued = 0, upgrades_built = 0, upgrades_failed = 0, upgrades_taken = 0;
  double upgrade_ms = 0;
  uint64_t links = 0, link_failures = 0;
  uint64_t parts_ahead = 0, parts_at_draw = 0;
  uint64_t waits_at_draw = 0, ready_at_draw = 0;
  uint64_t jobs_queued = 0;
  uint64_t pending_jobs = 0;  // the snapshot's own count
  uint64_t programs_set = 0, covered_programs = 0, new_programs = 0;
  uint64_t bound_programs = 0, new_bound_programs = 0;
  uint64_t jobs_run = 0, jobs_no_layout = 0, jobs_no_modules = 0;
  uint64_t draws_deferred = 0, exact_parts_queued = 0, deferred_in_progress = 0;
  uint64_t single_stage = 0;
  uint64_t keyfile_queued = 0, keyfile_run = 0;
  double link_ms = 0, draw_build_ms = 0, wait_ms = 0, worker_ms = 0;
};
GplStats gpl_stats();
// Two progress lines when links, builds, waits or upgrades moved since the
// last call.
void gpl_progress_log();

void prewarm_init();
// True when `out` got a pipeline built ahead.
bool prewarm_take(const GraphicsKey& key, VkPipeline* out, const std::function<bool()>& parts_ready,
                  std::shared_ptr<PipeUpgrade>* upgrade, bool allow_upgrade);
void prewarm_record(const GraphicsKey& key);
void prewarm_record_compute(const shader_cache::ShaderInfo* shader, uint64_t layout_key);
// A complete program's six stage slots (null when empty): queue its
// pipeline prewarm.
void prewarm_program_shaders(const shader_cache::ShaderInfo* const stages[6]);
void prewarm_shutdown();
// The six stage slots of a program: its recorded jobs move to the front;
// returns how many did.
size_t prewarm_program(const shader_cache::ShaderInfo* const* shaders);

namespace detail {
// Tests: the gate answers `open` until gpl_gate_use_real.
void gpl_set_gate_for_test(bool open);
void gpl_gate_use_real();
// Tests: the gate mode, [nvn] gpl_async and the window lengths of
// gpl_ab and gpl_ab_pause are read again.
void forget_gpl_decisions();
// The four part keys of a key, in link order, from its stage modules.
std::array<std::string, 4> gpl_part_keys(const GraphicsKey& key, const StageModules& modules,
                                         const ProgLayout& layout);
// Tests: a key-file job in the prebuild queue.
void gpl_queue_prebuild(std::function<void()> job);
struct GplThreads {
  size_t workers = 0;
  size_t upgraders = 0;
};
GplThreads gpl_threads();
// The last values the two notes received.
struct GplNotes {
  bool playing = false;
  uint64_t presents = 0;
  uint64_t latches = 0;  // how many times gpl_latch_play ran
};
GplNotes gpl_notes();
}  // namespace detail

}  // namespace zolt::nvn::pipeline
