// The pipeline prewarm beyond the calls of gpl.h: what its tests and the
// pipeline prepare mode look at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::nvn::pipeline {

namespace detail {

struct PrewarmCounts {
  uint64_t queued = 0, moved = 0, built = 0, failed = 0, taken = 0, waited = 0, taken_over = 0, linked = 0;
  double waited_ms = 0;
  uint64_t recorded = 0, loaded = 0;
  size_t graphics = 0, compute = 0, queue = 0, jobs = 0, workers = 0;
  bool enabled = false;
  bool saver = false;
};
PrewarmCounts prewarm_counts();

// Tests: runs on each worker before it builds a job it has taken.
void set_prewarm_before_build(void (*hook)());
// Tests: the saver's wait between rounds, in milliseconds (0: 2 s).
void set_saver_interval_ms(uint32_t ms);

}  // namespace detail

}  // namespace zolt::nvn::pipeline
