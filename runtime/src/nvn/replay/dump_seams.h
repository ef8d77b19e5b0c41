// The replay's trace takes its snapshots and dumps from the texture
// pipeline.
#pragma once

#include "nvn/texture/tex_dump.h"
