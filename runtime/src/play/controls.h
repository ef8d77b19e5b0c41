// Play mode reads and writes controls.ini through the file code of the
// controls settings area.
#pragma once

#include "ui/controls.h"
