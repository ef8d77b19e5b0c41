/*
 * Turns the ring of present stamps into the frame-time paragraph of a report. frame_times_summary
 * walks the ring back from the newest stamp, stops at the window's edge or at a stamp out of
 * order, and passes the rest on oldest first. frame_times_text works from its arguments alone, so
 * it needs neither the ring nor the clock.
 */
#include "core/frametimes.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/hitch.h"
#include "core/log.h"
#include "win/error.h"

namespace zolt {
namespace {

constexpr uint64_t kMaxStamps = 65535;
constexpr size_t kSlowestShown = 6;

// The 1e9 fallback keeps a failed query from turning the later divisions into divisions by zero.
double counter_frequency() {
  static const double f = [] {
    LARGE_INTEGER v{};
    QueryPerformanceFrequency(&v);
    return v.QuadPart > 0 ? static_cast<double>(v.QuadPart) : 1e9;
  }();
  return f;
}

}  // namespace

namespace detail {

std::string frame_times_text(double window_s, const std::vector<uint64_t>& stamps, uint64_t now, double freq,
                             uint64_t frame_count, double newest_age_s) {
  std::string out;
  const unsigned long long all = static_cast<unsigned long long>(frame_count);
  // An interval needs two stamps, and with none at all stamps.size() - 1 below would wrap.
  if (stamps.size() < 2) {
    strf_append(out, "frame times, last %.0f s: %zu frame(s); the last frame was presented %.1f s ago (%llu frames in all)\n",
                window_s, stamps.size(), newest_age_s, all);
    return out;
  }
  // One bucket per second of age, rounded up: a 2.5 s window gets 3. The minimum of 1 keeps k - 1
  // from wrapping.
  const size_t k = std::max<size_t>(1, static_cast<size_t>(std::ceil(window_s)));
  std::vector<unsigned> per_bucket(k, 0);
  std::vector<double> worst_bucket(k, 0.0);
  std::vector<std::pair<double, double>> frames;  // (ms, age in s)
  frames.reserve(stamps.size() - 1);
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double ms = static_cast<double>(stamps[i] - stamps[i - 1]) * 1000.0 / freq;
    const double age = static_cast<double>(now - stamps[i]) / freq;
    // An interval counts in the second its later stamp falls in, bucket 0 being the newest. With a
    // 30 s window an age of exactly 30.0 gives index 30, which is clamped to 29.
    const size_t bucket = std::min(k - 1, static_cast<size_t>(age));
    ++per_bucket[bucket];
    worst_bucket[bucket] = std::max(worst_bucket[bucket], ms);
    frames.emplace_back(ms, age);
  }
  std::vector<double> intervals;
  intervals.reserve(frames.size());
  for (const auto& f : frames) intervals.push_back(f.first);
  const FrameStats s = frame_stats(intervals);

  strf_append(out, "frame times, last %.0f s (%llu frames in all; the last one was presented %.1f s ago):\n",
              window_s, all, newest_age_s);
  strf_append(out, "  %zu frames: mean %.1f fps, 1%% low %.1f fps, worst %.1f ms, %zu over 2x the median (%.1f ms)\n",
              frames.size(), s.mean_fps, s.low1_fps, s.worst_ms, s.over_2x_median, s.median_ms);
  out += "  fps per second (oldest first):";
  for (size_t b = k; b-- > 0;) strf_append(out, " %u", per_bucket[b]);
  out += "\n  worst frame ms per second (oldest first):";
  for (size_t b = k; b-- > 0;) strf_append(out, " %.0f", worst_bucket[b]);
  out += "\n";
  const size_t shown = std::min(kSlowestShown, frames.size());
  // Reorders frames by duration, so it has to follow everything that reads them in time order.
  std::partial_sort(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(shown), frames.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  out += "  slowest frames (ms@seconds before the end):";
  for (size_t i = 0; i < shown; ++i) strf_append(out, " %.1f@-%.1f", frames[i].first, frames[i].second);
  out += "\n";
  return out;
}

}  // namespace detail

std::string frame_times_summary(double seconds) {
  const double window = seconds > 0 ? seconds : 30.0;
  // The count first: every stamp below it was written before the counter
  // reading, so a later stamp can only be one overwritten meanwhile.
  const uint64_t count = frame_ring_count();
  const uint64_t now = hitch_ticks();
  if (count == 0) return "frame times: no frame was presented yet\n";
  const double freq = counter_frequency();
  const uint64_t newest = frame_ring_stamp(count - 1);
  const double newest_age = newest <= now ? static_cast<double>(now - newest) / freq : 0.0;
  std::vector<uint64_t> stamps;
  const uint64_t limit = std::min(count, kMaxStamps);
  for (uint64_t i = 0; i < limit; ++i) {
    const uint64_t t = frame_ring_stamp(count - 1 - i);
    // The t > now test goes first because the unsigned now - t would wrap.
    if (t > now || static_cast<double>(now - t) / freq > window) break;
    // Going back, stamps may repeat but not rise; a rise marks an overwritten entry, and the walk
    // ends there.
    if (!stamps.empty() && t > stamps.back()) break;
    stamps.push_back(t);
  }
  // The text subtracts each stamp from the next, which would wrap on newest-first order.
  std::reverse(stamps.begin(), stamps.end());
  return detail::frame_times_text(window, stamps, now, freq, count, newest_age);
}

}  // namespace zolt
