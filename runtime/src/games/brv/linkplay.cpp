/*
 * Places up to two hooks at install time, but lets them act only after a check on the first frame
 * that finds the mask hook placed. That check compares the main module's build id, the presence of
 * a lifted function at the site and the instruction word there. The mask hook is decided first,
 * because the talk hook may arm only on top of it. Arming also announces the rule change to the
 * local-play service; a refusal removes the hook and is remembered, so a later install does not
 * place it again. State lives in atomics, with release stores and acquire loads on the armed flags
 * that the hooks read.
 */
#include "games/brv/linkplay.h"

#include <atomic>

#include "core/ctx.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"
#include "kernel/loader.h"
#include "services/ldn/ldn.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kLinkplayTag = "brv";
constexpr const char* kVariantLabel = "Interact everywhere";

struct Site {
  uint64_t offset;
  uint32_t word;
};
constexpr Site kSites = {kMaskSite, kMaskWord};
constexpr Site kStorySites = {kTalkSite, kTalkWord};

// Indexed by ArmResult, so the order must follow that enum; entry 0 stays empty because an armed
// patch logs its own line.
const char* const kReasons[] = {"", "main is not a supported build (2.0.1 only)",
                                "the lifted game libraries lack the hook site (rebuild them)",
                                "the instruction at the site is not the expected one"};

// The build id of version 2.0.1's main module is game data this module does
// not carry yet: until it does, no build matches and both patches refuse.
std::atomic<const char*> g_supported_build{""};

std::atomic<uint64_t> g_base{0};
std::atomic<uint32_t> g_mask_hook{0};
std::atomic<uint32_t> g_talk_hook{0};
std::atomic<bool> g_interact_armed{false};
std::atomic<bool> g_checked{false};
std::atomic<bool> g_story_armed{false};
std::atomic<uint64_t> g_applied{0};
std::atomic<bool> g_mask_logged{false};
std::atomic<bool> g_talk_logged{false};
// A refused patch never comes back in this process.
std::atomic<bool> g_mask_refused{false};
std::atomic<bool> g_talk_refused{false};

// Compares only the first 32 characters, case included, so a longer id matches when its beginning
// equals the record. A record of another length matches nothing.
bool build_matches(const std::string& build) {
  const std::string record = g_supported_build.load(std::memory_order_acquire);
  return record.size() == 32 && build.size() >= 32 && build.compare(0, 32, record) == 0;
}

const char* shown(const std::string& build) { return build.empty() ? "unknown" : build.c_str(); }

int hook_mask(Ctx* ctx, uint64_t, void*) {
  if (!g_interact_armed.load(std::memory_order_acquire)) return 0;
  // A set bit 0 in x22 leaves the game's mask as it is. A mask that already equals the town's is
  // skipped too, so `applied` counts real changes only.
  if ((ctx->x[22] & 1) != 0 || ctx->x[13] == kTownMask) return 0;
  ctx->x[13] = kTownMask;
  g_applied.fetch_add(1, std::memory_order_relaxed);
  if (!g_mask_logged.exchange(true)) {
    logf(LogLevel::info, kLinkplayTag,
         "Interact everywhere: this story area's Zaza Duze session has Tarrow Town's permissions (Spectator Mode "
         "lifted)");
  }
  return 0;
}

// Overwrites the game's yes-or-no answer in x0 with yes. The log line is spent only on a call
// where the answer would have been no.
int hook_talk(Ctx* ctx, uint64_t, void*) {
  if (!g_story_armed.load(std::memory_order_acquire)) return 0;
  if ((ctx->x[0] & 1) == 0 && !g_talk_logged.exchange(true))
    logf(LogLevel::info, kLinkplayTag, "Story co-op: a visitor's talk takes the host's path");
  ctx->x[0] = 1;
  return 0;
}

// The exchange hands the id to one caller and leaves 0, so a second removal finds nothing to do.
void remove_hook(std::atomic<uint32_t>& id) {
  if (const uint32_t h = id.exchange(0)) hook_remove(h);
}

// The hook goes in unarmed and passes through until linkplay_arm accepts the module. After a
// refusal nothing is placed and the id stays 0, which also stops the frame check.
void place_mask(uint64_t base) {
  if (g_mask_refused.load()) return;
  g_mask_hook.store(hook_add_mid(base + kSites.offset, hook_mask, nullptr));
  logf(LogLevel::info, kLinkplayTag,
       "Interact everywhere ([brv] link_interact_everywhere): on, hook at main+0x%llx, main is checked once the game "
       "runs",
       ull(kSites.offset));
}

void place_talk(uint64_t base) {
  if (g_talk_refused.load()) return;
  g_talk_hook.store(hook_add_mid(base + kStorySites.offset, hook_talk, nullptr));
  logf(LogLevel::info, kLinkplayTag,
       "Story co-op ([brv] link_story_coop): on, hook at main+0x%llx, main is checked once the game runs",
       ull(kStorySites.offset));
}

// What the first frame's check sees at a site of the main module.
void inspect(uint64_t base, const Site& site, bool match, bool* lifted, uint32_t* word) {
  *lifted = false;
  *word = 0;
  // On a foreign build the offset means nothing, so neither the lookup nor the read is tried.
  if (!match) return;
  const uint64_t at = base + site.offset;
  *lifted = fn_lookup(at) != nullptr;
  // An unreadable site reports word 0, which differs from both expected words and so ends in a
  // refusal.
  if (!peek(at, word)) *word = 0;
}

}  // namespace

void linkplay_install(uint64_t base, bool interact, bool story) {
  // A mask hook still in place means the patch is installed; linkplay_remove has to come first
  // before new options take effect.
  if (g_mask_hook.load() != 0) return;
  g_base.store(base);
  g_talk_hook.store(0);
  g_interact_armed.store(false);
  g_checked.store(false);
  g_story_armed.store(false);
  g_applied.store(0);
  g_mask_logged.store(false);
  g_talk_logged.store(false);
  services::ldnapi::set_session_variant(0, kVariantLabel);
  services::ldnapi::set_story_mod(false);

  // Story co-op brings the mask hook with it whatever `interact` says, since story_arm refuses
  // without it. On the other protocol the story request is dropped below and `interact` alone
  // decides.
  if (story && services::ldnapi::native_protocol()) {
    if (!interact) {
      logf(LogLevel::info, kLinkplayTag,
           "Story co-op turns Interact everywhere on with it, as the native co-op protocol's own story mode does");
    }
    place_mask(base);
    place_talk(base);
    return;
  }
  if (story) {
    logf(LogLevel::warning, kLinkplayTag,
         "Story co-op ([brv] link_story_coop): ignored, it needs [net] protocol = native (the relay Zaza Duze has no "
         "such setting)");
  }
  if (!interact) {
    logf(LogLevel::info, kLinkplayTag,
         "Interact everywhere ([brv] link_interact_everywhere): off, Zaza Duze outside Tarrow Town keeps the game's "
         "Spectator Mode");
    return;
  }
  place_mask(base);
}

void linkplay_frame() {
  // linkplay_arm sets the checked flag whatever its verdict, so later frames leave here at the
  // cost of two loads.
  if (g_mask_hook.load() == 0 || g_checked.load()) return;
  const uint64_t base = g_base.load();
  const Module* main = module_at(base);
  const std::string build = main ? main->build_id : std::string();
  const bool match = build_matches(build);
  bool lifted = false;
  uint32_t word = 0;
  inspect(base, kSites, match, &lifted, &word);
  linkplay_arm(build, lifted, word);
  if (g_talk_hook.load() == 0) return;
  inspect(base, kStorySites, match, &lifted, &word);
  story_arm(build, lifted, word);
}

// Tests run from build to lifted site to word, and the first failure names the result. For
// example, the right build with a lifted site and word 0 gives kWrongWord.
int linkplay_arm(const std::string& build, bool site_lifted, uint32_t word) {
  g_checked.store(true);
  const int result =
      !build_matches(build) ? kUnsupportedBuild : !site_lifted ? kSiteNotLifted : word != kSites.word ? kWrongWord : kArmed;
  if (result == kArmed) {
    // The session variant changes before the hook is armed, so the game's rules do not change
    // while sessions are still announced as unmodified.
    services::ldnapi::set_session_variant(1, kVariantLabel);
    g_interact_armed.store(true, std::memory_order_release);
    logf(LogLevel::info, kLinkplayTag,
         "Interact everywhere: armed at main+0x%llx (build %s); Zaza Duze sessions are refused to players without it "
         "(session variant %u)",
         ull(kSites.offset), shown(build), 1u);
    return result;
  }
  g_interact_armed.store(false, std::memory_order_release);
  // The refusal flag outlives linkplay_remove; only the test reset clears it.
  g_mask_refused.store(true);
  remove_hook(g_mask_hook);
  services::ldnapi::set_session_variant(0, kVariantLabel);
  if (result == kWrongWord) {
    logf(LogLevel::warning, kLinkplayTag,
         "Interact everywhere: not applied: the word at main+0x%llx is %08x, expected %08x (build %s): Zaza Duze keeps "
         "the game's rules",
         ull(kSites.offset), word, kSites.word, shown(build));
  } else {
    logf(LogLevel::warning, kLinkplayTag, "Interact everywhere: not applied: %s (build %s): Zaza Duze keeps the game's rules",
         kReasons[result], shown(build));
  }
  return result;
}

// Must run after linkplay_arm, whose armed flag it reads: a visitor's talk may take the host's
// path only where the town's permissions apply.
int story_arm(const std::string& build, bool site_lifted, uint32_t word) {
  const bool match = build_matches(build);
  const bool interact = g_interact_armed.load(std::memory_order_acquire);
  auto refuse = [] {
    g_story_armed.store(false, std::memory_order_release);
    g_talk_refused.store(true);
    remove_hook(g_talk_hook);
  };
  if (match && interact && site_lifted) {
    if (word == kStorySites.word) {
      services::ldnapi::set_story_mod(true);
      g_story_armed.store(true, std::memory_order_release);
      logf(LogLevel::info, kLinkplayTag,
           "Story co-op: armed at main+0x%llx (build %s); Zaza Duze sessions are refused to players without it (mods "
           "fingerprint)",
           ull(kStorySites.offset), shown(build));
      return kArmed;
    }
    refuse();
    logf(LogLevel::warning, kLinkplayTag, "Story co-op: not applied: the word at main+0x%llx is %08x, expected %08x (build %s)",
         ull(kStorySites.offset), word, kStorySites.word, shown(build));
    return kWrongWord;
  }
  refuse();
  // With the build and site both in order, the remaining cause is that the mask patch is not
  // armed. That case has no code of its own and returns kWrongWord, while the log names the cause.
  const int result = !match ? kUnsupportedBuild : !site_lifted ? kSiteNotLifted : kWrongWord;
  logf(LogLevel::warning, kLinkplayTag, "Story co-op: not applied: %s (build %s)",
       interact ? kReasons[result] : "Interact everywhere is not armed", shown(build));
  return result;
}

// Disarms both hooks before removing them, so a call that enters during the removal passes
// through. Clearing the checked flag lets a later install run the check again.
void linkplay_remove() {
  g_interact_armed.store(false, std::memory_order_release);
  g_story_armed.store(false, std::memory_order_release);
  remove_hook(g_talk_hook);
  services::ldnapi::set_story_mod(false);
  remove_hook(g_mask_hook);
  g_checked.store(false);
  services::ldnapi::set_session_variant(0, kVariantLabel);
}

// The fields are loaded one after another, so a snapshot taken during arming can mix old and new
// values.
detail::LinkplayState detail::linkplay_state() {
  return {g_mask_hook.load() != 0, g_talk_hook.load() != 0, g_interact_armed.load(), g_story_armed.load(),
          g_checked.load(), g_applied.load()};
}

void detail::linkplay_reset_for_test() {
  linkplay_remove();
  g_mask_refused.store(false);
  g_talk_refused.store(false);
}

// Keeps the pointer and not a copy of the text, so the string must outlive its use here.
void detail::set_supported_build_for_test(const char* build) { g_supported_build.store(build ? build : ""); }

}  // namespace zolt::games::brv
