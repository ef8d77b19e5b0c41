// The engine's temporal anti-aliasing: the console build leaves it off.
// The patch watches the path, reports the game's own sub-pixel jitter to
// the temporal upscaler and, with [brv] game_taa, switches it on (level 1)
// and also forces the TemporalAA3 pass's switch (level 2).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::games::brv {

inline constexpr uint64_t kSiteTaaCopy = 0x2126A88;
inline constexpr uint64_t kSiteTaaJitter = 0x2574A18;
inline constexpr uint64_t kSiteTaa3Setup = 0x1E53748;
inline constexpr uint64_t kSiteTaa3Render = 0x1E5389C;
inline constexpr uint64_t kSiteTaaSetupV1 = 0x1E39B64;
inline constexpr uint64_t kSiteTaaSetupZusp = 0x1E577AC;

// The camera parameter block and the TemporalAA3 pass.
inline constexpr uint64_t kTaaBlockBytes = 6704;
inline constexpr uint64_t kTaaEnable = 0x1A1C;
inline constexpr uint64_t kTaaType = 0x1A20;
inline constexpr uint64_t kTaaJitterX = 0x1A24;
inline constexpr uint64_t kTaaJitterY = 0x1A28;
inline constexpr uint64_t kTaaPattern = 0x1A2C;
inline constexpr uint64_t kTaa3Bytes = 360;
inline constexpr uint64_t kTaa3Switch = 0x0C;

void taa_install(uint64_t base);
void taa_remove();
void taa_status_text(char* buffer, size_t size);

namespace detail {
int taa_level();
}  // namespace detail

}  // namespace zolt::games::brv
