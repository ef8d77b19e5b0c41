// The settings media/ reads (movie playback), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [media]
inline constexpr TextKey kMediaMovie{"media", "movie", "mf"};
inline constexpr BoolKey kMediaMovieAsyncClose{"media", "movie_async_close", true};
inline constexpr BoolKey kMediaMovieLog{"media", "movie_log", false};
inline constexpr BoolKey kMediaMovieLookahead{"media", "movie_lookahead", true};
inline constexpr BoolKey kMediaMoviePreroll{"media", "movie_preroll", true};
inline constexpr BoolKey kMediaMovieTrace{"media", "movie_trace", true};
inline constexpr TextKeyFrom kMediaVideoDecoder{"media", "video_decoder"};  // "off" for the title "vdk", else "host"
inline constexpr BoolKey kMediaVideoDecoderLog{"media", "video_decoder_log", false};
inline constexpr IntKey kMediaVideoDecoderThreads{"media", "video_decoder_threads", 4};

}  // namespace zolt::keys
