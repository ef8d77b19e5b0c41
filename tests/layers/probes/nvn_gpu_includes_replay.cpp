// A file of the GPU core that includes the replay's calls.
#include "gfx/vk_device.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/shader_cache/control.h"
#ifndef BRV_PROBE_OWN_AREAS_ONLY
#include "nvn/replay/replay.h"
#endif
