// How many times longer a case's own waits may take in this build: the
// sanitized and emulated builds run several times slower (their ctest time
// limits grow by the same factor, set in brv_add_test). Waits meant as hang
// bounds multiply by it; what a case counts or compares does not.
#pragma once

namespace zolt::test {

#if defined(BRV_TEST_TIME_SCALE)
constexpr int kTimeScale = BRV_TEST_TIME_SCALE;
#else
constexpr int kTimeScale = 1;
#endif

// A bound of `ms` milliseconds in this build.
constexpr int scaled_ms(int ms) { return ms * kTimeScale; }

}  // namespace zolt::test
