// What the library's units share between themselves only.
#pragma once

#include <cstddef>

#include "nvn/pipeline/gpl.h"

namespace zolt::nvn::be::gpu::detail {

// The two progress lines, and the summary line shutdown writes.
void gpl_log_progress(const GplStats& s);
void gpl_log_summary(const GplStats& s, size_t programs, size_t rasters);
// The library's own once-per-process settings are read again.
void forget_gpl_link_decisions();

}  // namespace zolt::nvn::be::gpu::detail
