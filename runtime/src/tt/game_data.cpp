/*
 * Defines the two constant tables that turn item words into ids: an item's id is its position, so
 * apple is 0 and mushroom 24, while aliases carry explicit ids.
 */
#include "tt/game_data.h"

namespace zolt::tt::game_data {

const char* const kItemNames[kItemCount] = {
    "apple",    "bread",    "healingherb", "potion",   "elixir",  "antidote", "bomb",   "arrow",  "rope",
    "lantern",  "smallkey", "bosskey",     "map",      "compass", "feather",  "crystal", "ironore", "timber",
    "stone",    "cloth",    "leather",     "gem",      "coin",    "seed",     "mushroom",
};

const ItemAlias kItemAliases[kItemAliasCount] = {
    {"hearts", 30},
    {"stamina", 31},
    {"wallet", 32},
    {"quiver", 33},
};

}  // namespace zolt::tt::game_data
