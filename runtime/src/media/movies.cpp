#include "media/movies.h"

#include <atomic>

namespace zolt::media {
namespace {

constinit std::atomic<bool> g_video_codec{false};

}  // namespace

void install_movie_hle() {}

void install_video_codec_hle() {}

bool video_codec_enabled() { return g_video_codec.load(std::memory_order_acquire); }

}  // namespace zolt::media
