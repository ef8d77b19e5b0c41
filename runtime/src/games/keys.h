// The settings games/ reads (the game module), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [brv]
inline constexpr BoolKey kBrvCameraAim{"brv", "camera_aim", true};
// The first number is the default and the next two are the lowest and highest value: here 2,
// within 0 to 4. Keep the default inside the range when changing either.
inline constexpr IntKey kBrvCameraAimReach{"brv", "camera_aim_reach", 2, 0, 4};
inline constexpr BoolKey kBrvCameraEveryFrame{"brv", "camera_every_frame", true};
inline constexpr IntKey kBrvCameraGraceMs{"brv", "camera_grace_ms", 250, 0, 5000};
inline constexpr BoolKey kBrvCraftSearch{"brv", "craft_search", true};
inline constexpr BoolKey kBrvEventHold{"brv", "event_hold", true};
inline constexpr IntKey kBrvEventHoldMs{"brv", "event_hold_ms", 1500, 0, 10000};
// Declared with a default alone, so a reader can't take any bounds from this line.
inline constexpr RealKey kBrvFogStrength{"brv", "fog_strength", 1.0};
inline constexpr BoolKey kBrvFrameTimeFix{"brv", "frame_time_fix", true};
inline constexpr BoolKey kBrvGameFrameLimit{"brv", "game_frame_limit", false};
// Three values, 0 to 2, with the lowest as the default.
inline constexpr IntKey kBrvGameTaa{"brv", "game_taa", 0, 0, 2};
inline constexpr BoolKey kBrvInventoryAutosort{"brv", "inventory_autosort", false};
inline constexpr BoolKey kBrvInventorySort{"brv", "inventory_sort", true};
inline constexpr BoolKey kBrvJumpMomentum{"brv", "jump_momentum", true};
// The default is also the upper bound, so within the range a player can only lower it.
inline constexpr RealKey kBrvJumpMomentumStrength{"brv", "jump_momentum_strength", 1.0, 0.0, 1.0};
inline constexpr BoolKey kBrvKbmIcons{"brv", "kbm_icons", true};
inline constexpr BoolKey kBrvLinkInteractEverywhere{"brv", "link_interact_everywhere", false};
inline constexpr BoolKey kBrvLinkStoryCoop{"brv", "link_story_coop", false};
inline constexpr RealKey kBrvLodDistance{"brv", "lod_distance", 1.0};
inline constexpr BoolKey kBrvMenuInGame{"brv", "menu_in_game", true};
inline constexpr TextKey kBrvMenuInGameIgnore{"brv", "menu_in_game_ignore", ""};
// The default is not empty: it already holds one entry, written as number=name.
inline constexpr TextKey kBrvMenuKeyGuides{"brv", "menu_key_guides", "881468973=btn_minus"};
// The sort and crafting-search patches read it with 0.
inline constexpr IntKey kBrvMenuLog{"brv", "menu_log", 1};
inline constexpr BoolKey kBrvMenuMouse{"brv", "menu_mouse", true};
inline constexpr BoolKey kBrvMouseCamera{"brv", "mouse_camera", true};
inline constexpr BoolKey kBrvOptionsMenu{"brv", "options_menu", true};
// A free text key: the declaration lists no accepted words, so the code that reads it has to deal
// with unknown ones.
inline constexpr TextKey kBrvQualityPreset{"brv", "quality_preset", "switch2"};
inline constexpr BoolKey kBrvQualityProbe{"brv", "quality_probe", false};
inline constexpr BoolKey kBrvRenderOverride{"brv", "render_override", true};
inline constexpr BoolKey kBrvSceneViewportFix{"brv", "scene_viewport_fix", true};
inline constexpr BoolKey kBrvTallerFov{"brv", "taller_fov", true};
inline constexpr TextKey kBrvTargetFix{"brv", "target_fix", "screen"};
inline constexpr BoolKey kBrvTitleQuit{"brv", "title_quit", true};
// Checked by save_uuid_repair(), which logs and returns when it is false. repair() does not look
// at it, so a direct call runs regardless.
inline constexpr BoolKey kBrvUuidRepair{"brv", "uuid_repair", true};

// [test]
inline constexpr TextKey kTestMovie{"test", "movie", ""};
// The default is 300, with no range given.
inline constexpr IntKey kTestMovieFrame{"test", "movie_frame", 300};

}  // namespace zolt::keys
