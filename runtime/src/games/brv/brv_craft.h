// The crafting Search: a (Y) Search key guide on the crafting screen that
// asks for a text with the game's own keyboard; every recipe list the game
// fills then keeps only the recipes whose item name holds that text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ctx.h"

namespace zolt::games::brv {

inline constexpr uint32_t kCraftGuideSet = 26;
inline constexpr uint16_t kSearchAction = 158;
inline constexpr uint64_t kCraftScreenClass = 0x333CF28;
inline constexpr uint64_t kSiteCraftOpen = 0xEEAE14;
inline constexpr uint64_t kSiteCraftFrame = 0xEEC660;
inline constexpr uint64_t kSiteRecipeIds = 0xEF0C38;
inline constexpr uint64_t kHeapSlot = 0x3483D58;
inline constexpr uint64_t kFnHeapAlloc = 0x1121EE8;
inline constexpr uint64_t kFnKeyboard = 0x1131700;
inline constexpr uint64_t kFnWidget = 0xA6F92C;
inline constexpr uint64_t kFnRefill = 0xEF0734;
inline constexpr uint64_t kFnRelayout = 0xE75028;
inline constexpr uint64_t kFnDetail = 0xEED680;
inline constexpr uint64_t kFnText = 0xA34E1C;

void craft_install(uint64_t base);
// The menu layer's click on the Search guide; true when taken.
bool craft_click();

// Case folding for the search: markup dropped, ASCII, Latin-1 and
// full-width capitals lowered, everything else byte for byte.
std::string fold(std::string_view text);

namespace detail {
int hook_craft_open(Ctx* ctx, uint64_t site, void* user);
int hook_craft_frame(Ctx* ctx, uint64_t site, void* user);
void hook_recipe_ids(Ctx* ctx, uint64_t site, void* user);
int hook_craft_fill_set(Ctx* ctx, uint64_t site, void* user);
void hook_craft_part_filled(Ctx* ctx, uint64_t site, void* user);
std::string craft_search_text();
std::string craft_folded_text();
size_t craft_cache_size();
void craft_reset();
}  // namespace detail

}  // namespace zolt::games::brv
