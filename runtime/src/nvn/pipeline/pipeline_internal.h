// What the pipeline units share between themselves only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <mutex>

namespace zolt::nvn::pipeline::detail {

// Shutdown's two halves of the pipeline cache: the save under the flush
// rule (before anything made through the cache goes), then its end.
void cache_shutdown_save();
void cache_destroy();

// Guards the plain-module cache and every variant cache; held while a
// module is made.
std::recursive_mutex& module_mutex();
// Under the module mutex: destroys the modules the producer, dual-source,
// no-output and transform-feedback caches made and empties them.
void variant_caches_clear();
// Destroys the HDR tone-map variants and empties their cache.
void hdr_variants_destroy();

// Shutdown steps of the layers beside the graphics cache.
void async_stop();
void compute_destroy();
void layouts_destroy();
void constant_banks_destroy();

// Every byte to fd, retrying short and interrupted writes; false on an error.
// One write per call where the system allows, so appends never interleave.
bool write_all(int fd, const void* data, size_t bytes);

}  // namespace zolt::nvn::pipeline::detail
