// The hooks one patch placed, taken away together when the patch is removed.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/hooks.h"

namespace zolt::games::brv {

class PlacedHooks {
 public:
  // Id 0 is a hook that could not be placed.
  void add(uint32_t id) {
    if (id == 0) return;
    std::lock_guard hold(mu_);
    ids_.push_back(id);
  }
  std::vector<uint32_t> ids() const {
    std::lock_guard hold(mu_);
    return ids_;
  }
  // Removes outside the lock: a hook being removed may still be running.
  void remove_all() {
    std::vector<uint32_t> ids;
    {
      std::lock_guard hold(mu_);
      ids.swap(ids_);
    }
    for (uint32_t id : ids) hook_remove(id);
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint32_t> ids_;
};

}  // namespace zolt::games::brv
