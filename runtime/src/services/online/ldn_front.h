// What the online ports take from the local-wireless front.
#pragma once

#include "services/ldn/ldn.h"
