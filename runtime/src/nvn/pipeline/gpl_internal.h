// What the library's units share between themselves only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>

#include "nvn/pipeline/gpl.h"

namespace zolt::nvn::pipeline::detail {

// The two progress lines, and the summary line shutdown writes.
void gpl_log_progress(const GplStats& s);
void gpl_log_summary(const GplStats& s, size_t programs, size_t rasters);
// The library's own once-per-process settings are read again.
void forget_gpl_link_decisions();

// The shader prepare mode's use of the library. Begin: one raster variant
// (fill, depth clamp, -1 to 1), `stopping` cleared, the fast count reset,
// and parts built from now on destroyed at once (made without the
// pipeline cache when `use_cache` is false) until end.
void gpl_prepare_begin(bool use_cache);
void gpl_prepare_end();
// Parts that took less than 2 ms since begin.
uint64_t gpl_prepare_fast();
// Requests a program's pre-raster part per raster variant and its
// fragment shader part; returns the requests made.
uint64_t gpl_prepare_program(VkShaderModule vs, VkShaderModule gs, VkShaderModule fs, const ProgLayout& layout);
// Empties the part cache between batches.
void gpl_prepare_clear_parts();

}  // namespace zolt::nvn::pipeline::detail
