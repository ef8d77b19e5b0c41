// What the pipeline units share between themselves only.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zolt::nvn::pipeline::detail {

// Shutdown's two halves of the pipeline cache: the save under the flush
// rule (before anything made through the cache goes), then its end.
void cache_shutdown_save();
void cache_destroy();

// Guards the plain-module cache and every variant cache; never held while
// a module is made.
std::recursive_mutex& module_mutex();
// Under the module mutex: moves on at every clear of a module cache.
uint64_t module_epoch();
void advance_module_epoch();
// Destroys a module no cache took and forgets its content identity.
void discard_module(VkShaderModule module);

// A cache entry looked up under the module mutex, made outside it and
// stored under it. A maker that lost the race to another, or was overtaken
// by a clear, throws its own entry away (`drop`) and looks again.
template <typename Entry, typename Find, typename Make, typename Store, typename Drop>
Entry find_or_make(Find find, Make make, Store store, Drop drop) {
  for (;;) {
    uint64_t epoch = 0;
    {
      std::lock_guard hold(module_mutex());
      if (const Entry* hit = find()) return *hit;
      epoch = module_epoch();
    }
    Entry made = make();
    std::lock_guard hold(module_mutex());
    if (const Entry* hit = find()) {
      drop(made);
      return *hit;
    }
    if (epoch == module_epoch()) {
      store(made);
      return made;
    }
    drop(made);
  }
}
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
