// Game data of this game's item system and object classes, as test scripts
// name them. The harness only passes the ids on to the game's probes (this
// game's supply neither give nor grant), so these shape messages.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::tt::game_data {

// Lower case without blanks or underscores; the position is the item id.
constexpr size_t kItemCount = 25;
extern const char* const kItemNames[kItemCount];

// Words of the @grant form only, with ids of their own.
struct ItemAlias {
  const char* word;
  int32_t id;
};
constexpr size_t kItemAliasCount = 4;
extern const ItemAlias kItemAliases[kItemAliasCount];

// Ids the numeric item forms accept.
constexpr int64_t kMaxItemId = 40;

// Read in "(an <kItemTypeName> name or a number)".
constexpr const char* kItemTypeName = "item";
// The class words the @objs usage names, blank-separated.
constexpr const char* kObjectClassWords = "player npc enemy pickup chest door";

}  // namespace zolt::tt::game_data
