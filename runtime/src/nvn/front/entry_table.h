// The entry table's rows; read through nvn_loader.h.
#pragma once

#include <cstddef>

#include "nvn/front/nvn_loader.h"

namespace zolt::nvn::front::detail {

constexpr size_t kEntryCount = 544;
extern const Entry g_entries[kEntryCount];

}  // namespace zolt::nvn::front::detail
