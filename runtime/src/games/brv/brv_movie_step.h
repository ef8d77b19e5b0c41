// The movie test stepper: with [test] movie set, builds and starts the
// game's own movie player step by step after a number of game frames, then
// takes every decoded frame out of its video output and saves some as PNG.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt::games::brv {

// The game's movie folder in its RomFS. A placeholder: the game data that
// names it is not known here.
inline constexpr const char* kRomMovieFolder = "movie";

// Offsets of the game's player code and data from the main module's base.
namespace movie_step {
inline constexpr uint64_t kCreatePlayer = 0x1FD33EC;
inline constexpr uint64_t kOpenFile = 0x1FD8694;
inline constexpr uint64_t kAttachFile = 0x1FD8760;
inline constexpr uint64_t kOpenExtractor = 0x1FD4E54;
inline constexpr uint64_t kSetUpDecoders = 0x1FD4F20;
inline constexpr uint64_t kOutputs = 0x1FD4CEC;
inline constexpr uint64_t kVideoOutput = 0x1FD765C;
inline constexpr uint64_t kVideoOutputDecoder = 0x1FD7878;
inline constexpr uint64_t kUndoVideoOutput = 0x1FD4E04;
inline constexpr uint64_t kInputReadThread = 0x1FD48BC;
inline constexpr uint64_t kWorkerThread = 0x1FD49BC;
inline constexpr uint64_t kFurtherStep1 = 0x1FD4C78;
inline constexpr uint64_t kFurtherStep2 = 0x1FD4C80;
inline constexpr uint64_t kDecoderStart = 0x1FD5578;
inline constexpr uint64_t kAllocate = 0x25829B0;
inline constexpr uint64_t kFree = 0x25829F8;
inline constexpr uint64_t kReallocate = 0x2582A18;
inline constexpr uint64_t kCreateArg0Slot = 0x3484108;
inline constexpr uint64_t kCreateArg1Slot = 0x3484340;
inline constexpr uint64_t kDefaultAllocatorSlot = 0x36D6F00;
inline constexpr uint64_t kMovieHeapSlot = 0x34842F8;
}  // namespace movie_step

// Once per game frame on the game's main thread, from the frame-time hook.
void movie_test_frame(Ctx* ctx);

namespace detail {
// Tests: a clock of their own (null: the steady clock) and a fresh state
// that reads the settings again.
void set_movie_clock_for_test(uint64_t (*now_ns)());
void reset_movie_test_for_test();
}  // namespace detail

}  // namespace zolt::games::brv
