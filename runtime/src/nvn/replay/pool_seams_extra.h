// The pools' compute-out calls the dispatch path makes.
#pragma once

#include "nvn/gpu/pool_out.h"
