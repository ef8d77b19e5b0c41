#include "win/error.h"
