#include "media/movies.h"

namespace zolt::media {

void install_movie_hle() {}

MovieStats movie_stats() { return MovieStats{}; }

}  // namespace zolt::media
