// Host replacements of the SDK's C string and memory functions.
#pragma once

namespace zolt {

// [hle] libc: the 13 string and memory functions run as host code.
void install_libc_hle();

}  // namespace zolt
