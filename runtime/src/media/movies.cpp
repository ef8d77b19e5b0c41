// The movie-library installer and its counters live with the handlers in
// movie_avf; the video-codec installer in video_codec.
#include "media/movies.h"
