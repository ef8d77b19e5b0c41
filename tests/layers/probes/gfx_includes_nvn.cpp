// A file of the graphics device that includes the GPU core's splitter.
#include "gfx/splitter.h"
#include "window/platform.h"
#ifndef BRV_PROBE_OWN_AREAS_ONLY
#include "nvn/gpu/splitter.h"
#endif
