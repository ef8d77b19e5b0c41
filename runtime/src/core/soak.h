// Soak sampler: one JSON line of frame-time, process and gauge figures per
// interval, for long unattended runs. Host probe: a one-time note on how the
// host backs the guest heap when the runtime runs under Wine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zolt {

// From [diag] soak_csv (path; empty: off) and soak_interval_s.
void soak_start();
void soak_stop();

namespace diag {
// The hitch monitor calls it at each summary.
void host_probe_tick(bool frames_seen);
}  // namespace diag

namespace detail {

struct SoakFigures {
  double t = 0;
  uint64_t frame = 0;
  uint64_t win_frames = 0;
  double ft_p50 = 0, ft_p99 = 0, ft_max = 0;
  uint64_t ws = 0, priv = 0, peak_ws = 0, pagefile = 0;
  unsigned long handles = 0;
  unsigned threads = 0;
  unsigned long gdi = 0, user = 0;
  double cpu_ms = 0;
  std::vector<std::pair<std::string, int64_t>> gauges;
};
std::string soak_line(const SoakFigures& f);

// The probe's log line from the THP mode file's first line and the text of
// smaps (`smaps_readable` false when it could not be read).
std::string host_probe_message(const std::string& thp_line, bool smaps_readable, const std::string& smaps);

// Tests: how many times the host probe has looked at the host (0 or 1).
unsigned host_probe_looks();

}  // namespace detail

}  // namespace zolt
