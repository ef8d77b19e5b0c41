// Movies: the host replacements of the game's movie player and video-codec
// library. The video-codec library of a newer-console title runs on host
// VP8/VP9 decoders; the movie library of other titles is routed to host
// handlers over a platform movie player (none on this platform).
#pragma once

#include <cstdint>

namespace zolt::media {

// Routes the movie library of a title without the newer-console flag;
// once per process, later calls only answer. Run before
// install_video_codec_hle.
bool install_movie_hle();
// Once per process; later calls only answer. True when the game's
// nn::codec video decoders run on the host.
bool install_video_codec_hle();

// True once the host VP8/VP9 decoders replace the guest's codec library.
// Any thread.
bool video_codec_enabled();

// The movie-player path's counters, in this order.
struct MovieStats {
  uint64_t extractors_created;
  uint64_t extractors_destroyed;
  uint64_t decoders_created;
  uint64_t decoders_destroyed;
  uint64_t video_frames_copied;
  uint64_t audio_blocks_copied;
  uint64_t audio_bytes_copied;
  uint64_t samples_read;
  uint64_t sample_reads_failed;
};
// Each counter read on its own; not one snapshot.
MovieStats movie_stats();

}  // namespace zolt::media
