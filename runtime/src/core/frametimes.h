// Frame-time summary: the last seconds of presented frames as a short text
// for crash, freeze and memory-limit reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt {

// Reads the frame ring without locks; a window of 0 or less means 30 s.
std::string frame_times_summary(double seconds);

namespace detail {

// The summary text from stamps (performance-counter ticks, oldest first)
// already cut to the window, the counter reading `now`, the counter
// frequency, the frames ever presented and the newest stamp's age.
std::string frame_times_text(double window_s, const std::vector<uint64_t>& stamps, uint64_t now, double freq,
                             uint64_t frame_count, double newest_age_s);

}  // namespace detail

}  // namespace zolt
