// The pipeline library's gate and the calls the replay and the pipelines
// make of it and of the prewarm. Until those land the gate stays closed
// (tests may open it), the notes are only remembered, no library part
// links, and the prewarm has nothing built ahead.
#pragma once

#include <volk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zolt::nvn::be {
struct ShaderInfo;
}

namespace zolt::nvn::be::gpu {

struct GraphicsKey;
struct ProgLayout;
struct PipeUpgrade;

// Whether foreground pipeline work may run now.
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
void gpl_stop();
void gpl_shutdown();

void prewarm_init();
// True when `out` got a pipeline built ahead.
bool prewarm_take(const GraphicsKey& key, VkPipeline* out, const std::function<bool()>& parts_ready,
                  std::shared_ptr<PipeUpgrade>* upgrade, bool allow_upgrade);
void prewarm_record(const GraphicsKey& key);
void prewarm_record_compute(const ShaderInfo* shader, uint64_t layout_key);
void prewarm_shutdown();

namespace detail {
void gpl_set_gate_for_test(bool open);
// The last values the two notes received.
struct GplNotes {
  bool playing = false;
  uint64_t presents = 0;
  uint64_t latches = 0;  // how many times gpl_latch_play ran
};
GplNotes gpl_notes();
}  // namespace detail

}  // namespace zolt::nvn::be::gpu
