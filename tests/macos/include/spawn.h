// Darwin's <spawn.h> has posix_spawn_file_actions_addchdir_np (macOS 10.15
// and later) and the flag POSIX_SPAWN_CLOEXEC_DEFAULT.
#include_next <spawn.h>
#ifndef BRV_MACOS_SPAWN
#define BRV_MACOS_SPAWN
#ifdef __cplusplus
extern "C" {
#endif
int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t* actions, const char* path);
#ifdef __cplusplus
}
#endif
// posix_spawnattr_setflags(3) names it; the value is not published.
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
