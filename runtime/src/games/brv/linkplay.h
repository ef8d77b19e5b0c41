// The co-op rule patches: interact everywhere (every story area's session
// gets the starting town's permissions) and story co-op (a visitor's talk
// takes the host's path). Players whose rules differ must not meet, so each
// patch is armed, and advertised to peers, only once the main module proved
// to be the supported build with the expected instruction at the site.
#pragma once

#include <cstdint>
#include <string>

namespace zolt::games::brv {

inline constexpr uint64_t kMaskSite = 0xB1030;
inline constexpr uint32_t kMaskWord = 0xF2C0002D;
inline constexpr uint64_t kTalkSite = 0x4C06D8;
inline constexpr uint32_t kTalkWord = 0x2A000328;
inline constexpr uint64_t kTownMask = 0x5FFFFFFE;

// Results of the two arming checks.
enum ArmResult : int { kArmed = 0, kUnsupportedBuild = 1, kSiteNotLifted = 2, kWrongWord = 3 };

void linkplay_install(uint64_t base, bool interact, bool story);
// Every frame until the first check has run.
void linkplay_frame();
int linkplay_arm(const std::string& build, bool site_lifted, uint32_t word);
int story_arm(const std::string& build, bool site_lifted, uint32_t word);
void linkplay_remove();

namespace detail {
struct LinkplayState {
  bool mask_hooked, talk_hooked, interact_armed, story_armed, checked;
  uint64_t applied;
};
LinkplayState linkplay_state();
// The supported main module's build id (32 lower-case hex digits); empty
// until the game data carries it, and then no build matches.
void set_supported_build_for_test(const char* build);
// Removes both hooks and forgets every decision, refusals included.
void linkplay_reset_for_test();
}  // namespace detail

}  // namespace zolt::games::brv
