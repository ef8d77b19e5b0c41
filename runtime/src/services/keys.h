// The settings services/ reads (the emulated console services and what they
// serve), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [account]
inline constexpr TextKey kAccountNetworkAccountId{"account", "network_account_id", ""};
// The From kinds carry only a section and a name, with no default in the row, so the fallback has
// to come from elsewhere. The plain kinds hold their default as the third value.
inline constexpr TextKeyFrom kAccountNickname{"account", "nickname"};  // defaults below: the title's profile
// A key is its section and name together: uid here and uid under net are separate settings, as are
// the two nickname rows and the two program_id rows.
inline constexpr TextKey kAccountUid{"account", "uid", ""};

// [album]
inline constexpr TextKey kAlbumDir{"album", "dir", "album"};

// [am]
inline constexpr IntKey kAmGraphicsScale{"am", "graphics_scale", 10};
inline constexpr TextKey kAmOperationMode{"am", "operation_mode", "auto"};
inline constexpr TextKey kAmResolution{"am", "resolution", ""};

// [applet]
inline constexpr TextKey kAppletSwkbdText{"applet", "swkbd_text", ""};

// [audio]
inline constexpr IntKey kAudioChannels{"audio", "channels", 2};
// The two numbers after the default are the lowest and highest value: 30 unless set, within 0 to
// 200. Rows without them, such as channels, state no range here, so a reader that needs a limit
// cannot take it from this table.
inline constexpr IntKey kAudioOutLatencyMs{"audio", "out_latency_ms", 30, 0, 200};

// [fatal]
inline constexpr TextKey kFatalReportPath{"fatal", "report_path", ""};
inline constexpr BoolKey kFatalTerminate{"fatal", "terminate", true};

// [fs]
inline constexpr TextKey kFsAocDir{"fs", "aoc_dir", ""};
// A relative path, like the album directory and the controls file, so what it names depends on the
// directory it is resolved against.
inline constexpr TextKey kFsRomfs{"fs", "romfs", "game/romfs"};
inline constexpr TextKey kFsRomfsBase{"fs", "romfs_base", ""};
inline constexpr TextKey kFsRomfsMod{"fs", "romfs_mod", ""};
inline constexpr TextKey kFsSaveDir{"fs", "save_dir", ""};

// [input]
inline constexpr TextKey kInputJc2Mouse{"input", "jc2_mouse", "auto"};

// [net]
inline constexpr BoolKey kNetInternet{"net", "internet", false};
inline constexpr TextKey kNetLanSweep{"net", "lan_sweep", "auto"};
inline constexpr TextKey kNetMode{"net", "mode", "auto"};
// offline starts true and internet starts false. They are separate rows, so changing one default
// leaves the other as it is.
inline constexpr BoolKey kNetOffline{"net", "offline", true};
inline constexpr BoolKey kNetOnlineTest{"net", "online_test", false};
inline constexpr TextKey kNetPassword{"net", "password", ""};
inline constexpr TextKey kNetProtocol{"net", "protocol", "native"};
inline constexpr TextKey kNetRelay{"net", "relay", ""};
inline constexpr TextKey kNetRoomCode{"net", "room_code", ""};
inline constexpr TextKey kNetServer{"net", "server", "auto"};
inline constexpr TextKey kNetUdp{"net", "udp", "auto"};
inline constexpr TextKey kNetUid{"net", "uid", ""};

// [pl]
inline constexpr TextKey kPlFontDir{"pl", "font_dir", ""};

// [process]
inline constexpr IntKeyFrom kProcessProgramId{"process", "program_id"};

// [play]
// Also a row of play/, which the services cannot see; the two agree.
inline constexpr TextKey kPlayControlsForLanguage{"play", "controls", "controls.ini"};

// [system]
inline constexpr TextKeyFrom kSystemFirmware{"system", "firmware"};
inline constexpr TextKey kSystemLanguage{"system", "language", ""};
inline constexpr TextKeyFrom kSystemNickname{"system", "nickname"};
inline constexpr TextKey kSystemRegion{"system", "region", ""};

// [time]
inline constexpr IntKey kTimeClockOffset{"time", "clock_offset", 0, -5270400, 5270400};  // minutes, 3,660 days
inline constexpr TextKey kTimeClockScope{"time", "clock_scope", "user"};
inline constexpr BoolKey kTimeResync{"time", "resync", true};
inline constexpr TextKey kTimeZone{"time", "zone", "host"};

// [title]
inline constexpr IntKeyFrom kTitleAccountSaveJournal{"title", "account_save_journal"};
inline constexpr IntKeyFrom kTitleAccountSaveSize{"title", "account_save_size"};
inline constexpr IntKeyFrom kTitleCacheSaveJournal{"title", "cache_save_journal"};
inline constexpr IntKeyFrom kTitleCacheSaveSize{"title", "cache_save_size"};
inline constexpr IntKeyFrom kTitleDeviceSaveJournal{"title", "device_save_journal"};
inline constexpr IntKeyFrom kTitleDeviceSaveSize{"title", "device_save_size"};
inline constexpr TextKeyFrom kTitleDisplayVersion{"title", "display_version"};
inline constexpr IntKeyFrom kTitleMainThreadCore{"title", "main_thread_core"};
inline constexpr IntKeyFrom kTitleMainThreadPriority{"title", "main_thread_priority"};
inline constexpr IntKeyFrom kTitleMainThreadStack{"title", "main_thread_stack"};
inline constexpr TextKeyFrom kTitleName{"title", "name"};
inline constexpr IntKeyFrom kTitleProgramId{"title", "program_id"};
inline constexpr IntKeyFrom kTitleSaveOwnerId{"title", "save_owner_id"};
// The one row of this section that brings its own default; the others are From kinds.
inline constexpr TextKey kTitleSupportedLanguages{"title", "supported_languages", ""};
inline constexpr IntKeyFrom kTitleSystemResourceSize{"title", "system_resource_size"};

}  // namespace zolt::keys
