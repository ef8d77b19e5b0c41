// How the key-guide patches reach the game: its data tables through their
// two-step virtual lookup, its online flag, the layout of a guide part, a
// guide part's button, the language word and a controller button check.
// Every pointer is checked before it is read or handed to a guest call.
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt::games::brv {

// Game records and functions, from the main module's base.
inline constexpr uint64_t kUiDatabaseSlot = 0x35618F0;
inline constexpr uint64_t kActionOwnerSlot = 0x3561718;
inline constexpr uint64_t kLanguageSlot = 0x36CA680;
inline constexpr uint64_t kFnOnline = 0x376C4;
inline constexpr uint64_t kFnGuideLayout = 0x9132FC;
inline constexpr uint64_t kFnSetGuideButton = 0xA7DBCC;
inline constexpr uint64_t kFnSetPartText = 0xF35F20;
inline constexpr uint64_t kSiteBarFill = 0xEC5DE0;
inline constexpr uint64_t kSitePartFilled = 0xEC69B4;

// UI database fields.
inline constexpr uint64_t kDbLoaded = 0x2B70;  // also the default-or-specific switch
inline constexpr uint64_t kDbDefaultTable = 16;
inline constexpr uint64_t kDbRecipes = 816;
inline constexpr uint64_t kDbItems = 1592;
inline constexpr uint64_t kDbGuideSets = 4184;
inline constexpr uint64_t kDbGuideWidgets = 4192;

// A guest pointer the patches may follow: above the low guest range and
// mapped for `length` bytes.
bool guest_readable(uint64_t address, uint64_t length);

// The table's record for `key` (0: none or not reachable).
uint64_t table_lookup(Ctx* ctx, uint64_t table, uint64_t key);
// A record's data pointer from the table at `table_offset` of the UI
// database, or its default table while the database's switch value is
// below `limit`.
uint64_t table_rec(Ctx* ctx, uint64_t base, uint64_t table_offset, uint32_t limit, uint32_t key);
// The key guide widget of a game action, and the six action ids of a key
// guide set (the list's address); 0 when missing.
uint64_t key_guide_widget(Ctx* ctx, uint64_t base, uint32_t action);
uint64_t key_guide_set_list(Ctx* ctx, uint64_t base, uint32_t set);
// The UI layout object of a guide part (what the menu layer compares).
uint64_t guide_part_layout(Ctx* ctx, uint64_t base, uint64_t part);
bool game_online(Ctx* ctx, uint64_t base);
// Gives the guide part the button of the game action.
bool set_guide_button(Ctx* ctx, uint64_t base, uint64_t part, uint32_t action);
// 0..8; anything else or unreadable is English (1).
uint32_t game_language(uint64_t base);
// Whether button `bit` is down on pad 0 or pad 9 of the HID input source.
bool pad_button(int bit);

}  // namespace zolt::games::brv
