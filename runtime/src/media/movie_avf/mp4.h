// A walk over an MP4 file's boxes for what the player does not tell: the
// order of the track boxes and their edit lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zolt::media::movie {

struct Mp4Track {
  uint32_t handler = 0;  // four-character code
  uint32_t track_id = 0;
  uint32_t media_timescale = 0;
  int64_t leading_empty_us = 0;
  int64_t first_media_time = 0;  // media timescale units
  bool has_edit_list = false;
};

class Mp4Walker {
 public:
  // Nesting deeper than this is passed over: a crafted file cannot exhaust
  // the stack.
  static constexpr int kMaxDepth = 16;

  Mp4Walker(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void walk(size_t position, size_t end, int depth, int track);

  uint32_t movie_timescale = 1000;
  std::vector<Mp4Track> tracks;

 private:
  void edit_list(const uint8_t* p, size_t n, Mp4Track& t) const;
  const uint8_t* data_;
  size_t size_;
};

// Edit offset and start time of a walked track, in microseconds; false
// without an edit list.
bool edit_times(const Mp4Track& t, int64_t* offset_us, int64_t* start_us);

}  // namespace zolt::media::movie
