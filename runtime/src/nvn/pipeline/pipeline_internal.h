// What the pipeline units share between themselves only.
#pragma once

namespace zolt::nvn::be::gpu::detail {

// Shutdown's two halves of the pipeline cache: the save under the flush
// rule (before anything made through the cache goes), then its end.
void cache_shutdown_save();
void cache_destroy();

}  // namespace zolt::nvn::be::gpu::detail
