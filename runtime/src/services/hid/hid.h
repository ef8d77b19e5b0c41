// The HID service: port "hid", its shared memory and the 5 ms sampler that
// keeps it current from the installed input source.
#pragma once

#include <cstdint>

namespace zolt::services {

// One sampling step: polls the source once and appends to every ring the
// game has activated; the sampler thread calls it every 5 ms.
void hid_sample_once();

// Where the HID shared memory lives now (it moves when the game maps it);
// 0 before it exists.
uint64_t hid_shared_memory_address();

}  // namespace zolt::services
