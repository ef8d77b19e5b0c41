// Movies: the host replacements of the game's movie player and video-codec
// library. Until the host decoders arrive nothing is replaced and the
// game's own libraries stay in place.
#pragma once

namespace zolt::media {

// Register the movie-player and video-decoder replacements, in this order.
void install_movie_hle();
void install_video_codec_hle();

// True once the host VP8/VP9 decoders replace the guest's codec library.
// Any thread.
bool video_codec_enabled();

}  // namespace zolt::media
