// A file of the core that includes play mode's header.
#include "core/log.h"
#include "win/thread.h"
#ifndef BRV_PROBE_OWN_AREAS_ONLY
#include "play/play.h"
#endif
