// Host replacements of the newer console's platform calls that would talk
// to hardware or system applets this runtime does not have.
#pragma once

#include <cstdint>

namespace zolt {

// For a title of the newer console: graphics boot, display, streaming,
// network error and movie calls answered on the host.
void install_switch2_hle();

namespace detail {
// The opaque host blocks handed to the game.
uint64_t hle_display_block();
uint64_t hle_layer_block();
uint64_t hle_window_block();
uint64_t hle_nv_driver_block();
}  // namespace detail

}  // namespace zolt
