// A file of the kernel that includes the services' title profile.
#include "core/config.h"
#include "kernel/svc_info.h"
#ifndef BRV_PROBE_OWN_AREAS_ONLY
#include "services/profile.h"
#endif
