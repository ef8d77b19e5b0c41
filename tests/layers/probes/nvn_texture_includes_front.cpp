// A file of the texture pipeline that includes the front-end's names.
#include "nvn/gpu/texture.h"
#include "nvn/texture/texture_layout.h"
#ifndef BRV_PROBE_OWN_AREAS_ONLY
#include "nvn/front/objects.h"
#endif
