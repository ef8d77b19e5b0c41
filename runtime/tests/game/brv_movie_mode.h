// Topic "movie" of mode "brv" (brv_movie_mode.cpp): the game's movie player
// as lifted functions at its offsets, for the movie test stepper.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace testgame {

// The game library functions the player and the host video decoders call,
// exported by the game folder's sdk module: symbol i at offset
// kMovieSdkOffset + 0x10 * i (the test writes that module).
inline constexpr uint64_t kMovieSdkOffset = 0x800;
inline constexpr const char* kMovieSdkSymbols[] = {
    "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE",
    "_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE",
    "_ZN5movie6BufferC1Ev",
    "_ZN5movie6BufferD1Ev",
    "_ZN5movie6Buffer18SetDataAndCapacityEPvm",
    "_ZN5movie6Buffer8SetRangeEii",
    "_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_",
    "_ZN5movie11SetCoreMaskEm",
    "_ZN2nn2oe25GetProgramTotalActiveTimeEv",
    "_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE",
    "_ZN2nn2os11SignalEventEPNS0_9EventTypeE",
    "_ZN2nn2os10ClearEventEPNS0_9EventTypeE",
    "_ZN2nn2os13FinalizeEventEPNS0_9EventTypeE",
    "_ZN2nn2os12TryWaitEventEPNS0_9EventTypeE",
    "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE",
    "_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb",
    "_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE",
    "_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE",
};
inline constexpr int kMovieSdkSymbolCount = sizeof kMovieSdkSymbols / sizeof kMovieSdkSymbols[0];
// The main module must hold memory up to here: the player reads game data
// near its end.
inline constexpr uint64_t kMovieMainBytes = 0x3800000;

void brv_movie_topic(Ctx* ctx);

}  // namespace testgame
