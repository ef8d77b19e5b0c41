/*
 * Walks the nested boxes of an in-memory MP4 file and collects each track's id, timescale, handler
 * and edit list. The recursion passes a track index down, so a box inside a trak fills that
 * track's entry. An edit list is reduced to a leading gap and a first media time, which edit_times
 * turns into a timestamp offset and a start. Gaps are scaled by the movie timescale read so far,
 * so mvhd has to precede the tracks.
 */
#include "media/movie_avf/mp4.h"

namespace zolt::media::movie {
namespace {

__extension__ typedef __int128 i128;

constexpr uint32_t box(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// a * b / c in 128 bits, saturated to the i64 range: edit values of a
// malformed file cannot overflow.
int64_t mul_div(int64_t a, int64_t b, int64_t c) {
  const i128 v = i128(a) * b / c;
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

}  // namespace

void Mp4Walker::walk(size_t position, size_t end, int depth, int track) {
  if (depth > kMaxDepth || end > size_) return;
  // The second test matters if position is past end, where the unsigned difference wraps to a huge
  // value.
  while (end - position >= 8 && position < end) {
    const uint8_t* p = data_ + position;
    uint64_t size = be32(p);
    const uint32_t type = be32(p + 4);
    size_t header = 8;
    if (size == 1 && end - position >= 16) {
      size = be64(p + 8);
      header = 16;
    } else if (size == 0) {
      size = end - position;
    }
    // A size below the header could stall the walk, and one beyond the range would leave it.
    // Tracks collected so far are kept.
    if (size < header || size > end - position) return;
    const size_t payload = position + header, payload_end = position + size_t(size);
    const uint8_t* q = data_ + payload;
    const size_t n = payload_end - payload;
    if (type == box("moov") || type == box("edts") || type == box("mdia")) {
      walk(payload, payload_end, depth + 1, track);
    } else if (type == box("trak")) {
      // The track is passed on as an index because a later push_back may move the elements.
      tracks.push_back(Mp4Track{});
      walk(payload, payload_end, depth + 1, int(tracks.size()) - 1);
    } else if (type == box("mvhd") && n >= 20) {
      // Version 1 stores 64-bit times, which moves the timescale from byte 12 to byte 20.
      movie_timescale = q[0] == 1 ? (n >= 24 ? be32(q + 20) : 1000) : be32(q + 12);
    } else if (track >= 0 && size_t(track) < tracks.size()) {
      Mp4Track& t = tracks[size_t(track)];
      if (type == box("tkhd") && n >= 16) {
        t.track_id = q[0] == 1 ? (n >= 24 ? be32(q + 20) : 0) : be32(q + 12);
      } else if (type == box("mdhd") && n >= 20) {
        t.media_timescale = q[0] == 1 ? (n >= 24 ? be32(q + 20) : 0) : be32(q + 12);
      } else if (type == box("hdlr") && n >= 12) {
        t.handler = be32(q + 8);
      } else if (type == box("elst") && n >= 8) {
        edit_list(q, n, t);
      }
    }
    position = payload_end;
  }
}

void Mp4Walker::edit_list(const uint8_t* p, size_t n, Mp4Track& t) const {
  const bool v1 = p[0] == 1;
  const size_t entry = v1 ? 20 : 12;
  const uint32_t count = be32(p + 4);
  const int64_t scale = movie_timescale < 2 ? 1 : movie_timescale;
  size_t at = 8;
  // The payload bounds the loop as well as the count: 32 bytes of version 0 yield at most two
  // entries.
  for (uint32_t i = 0; i < count && at + entry <= n; ++i, at += entry) {
    const int64_t duration = v1 ? int64_t(be64(p + at) > uint64_t(INT64_MAX) ? INT64_MAX : be64(p + at))
                                : int64_t(be32(p + at));
    const int64_t media_time = v1 ? int64_t(be64(p + at + 8)) : int64_t(int32_t(be32(p + at + 4)));
    // A media time of -1 is an empty edit: 500 units at scale 1000 add 500000 us of gap. The first
    // other entry ends the scan.
    if (media_time == -1) {
      const int64_t add = mul_div(duration, 1000000, scale);
      t.leading_empty_us = add > INT64_MAX - t.leading_empty_us ? INT64_MAX : t.leading_empty_us + add;
      continue;
    }
    t.first_media_time = media_time;
    break;
  }
  t.has_edit_list = true;
}

// A 500000 us gap and first media time 1024 at timescale 48000 give offset 500000 - 21333 = 478667
// and start 500000. Without an edit list neither output is written.
bool edit_times(const Mp4Track& t, int64_t* offset_us, int64_t* start_us) {
  if (!t.has_edit_list) return false;
  const int64_t media_us = t.media_timescale ? mul_div(t.first_media_time, 1000000, t.media_timescale) : 0;
  const i128 offset = i128(t.leading_empty_us) - media_us;
  *offset_us = offset > INT64_MAX ? INT64_MAX : offset < INT64_MIN ? INT64_MIN : int64_t(offset);
  *start_us = t.leading_empty_us < 0 ? 0 : t.leading_empty_us;
  return true;
}

}  // namespace zolt::media::movie
