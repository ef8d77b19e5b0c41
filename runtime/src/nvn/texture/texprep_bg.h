// Background preparation's statistics and the levers tests and benchmarks
// pull: the machine's thread count, the preparation a job runs, moments
// inside a job, the render thread's wait bound, and a fresh start.
#pragma once

#include <cstdint>

#include "gfx/vk_device.h"
#include "nvn/texture/texprep.h"

namespace zolt::nvn::texture::texprep::detail {

struct Stats {
  uint64_t scheduled = 0, used = 0, waited = 0, stale = 0, taken_back = 0, no_job = 0, failed = 0, crashed = 0,
           over_budget = 0, evicted = 0, compared = 0, differed = 0;
  uint64_t held = 0, budget = 0, min_size = 0, early_size = 0, stage_threshold = 0;
  size_t entries = 0, queued = 0, waiting = 0;
  int32_t workers = 0;        // started
  bool caps_filled = false;
  bool staging_off = false;
};
Stats stats();
// -1 no entry, else the entry's state (0 idle ... 4 done).
int entry_state(gpu::Texture* texture);
// The texture's provisional mark (0 when it holds final data).
uint32_t provisional_mark(gpu::Texture* texture);
// The counters the hitch report reads.
uint64_t transcodes();
uint64_t standins();

// The hardware thread count the worker count comes from (null: the host's).
void set_hardware_threads(uint32_t (*fn)());
// Runs in place of texture preparation on the workers (null: the real one).
using PrepareFn = bool (*)(const gpu::Texture& texture, const TexCaps& caps, PreparedTexture& out);
void set_prepare(PrepareFn fn);
// Called on a worker with a staging buffer made and filled, before the
// buffer is handed to the entry.
void set_after_staged(void (*fn)(gpu::Texture* texture));
// Called for every staging buffer background preparation makes or frees.
void set_buffer_watch(void (*fn)(const char* what, const gfx::Buffer& buffer));
// How long take and peek_entry_format wait for a running job (default 5 s).
void set_wait_limit_ns(uint64_t ns);
// Wakes the workers: a test moved the frame-trace clock.
void kick();
// Places a done result for `texture`'s current data, as a worker would.
void plant_done(gpu::Texture* texture, PreparedTexture result, uint64_t hash);
// Stops the workers (each finishes its job, bounded by `timeout_ms`),
// forgets every entry and the decision; the next use decides again. False
// when a worker did not stop in time.
bool reset_for_tests(uint32_t timeout_ms = 5000);

}  // namespace zolt::nvn::texture::texprep::detail
