#include "games/brv/descriptor.h"

#include "tt/probes.h"

namespace zolt::games::brv {
namespace {

constexpr uint64_t kPollSleepNs = 1000000;

constexpr game::PollSleep kPollSleeps[] = {
    {0x5AAE44, kPollSleepNs}, {0x5ABC00, kPollSleepNs}, {0x5AC350, kPollSleepNs}, {0x5AC9FC, kPollSleepNs},
    {0x5ACA6C, kPollSleepNs}, {0x5AD21C, kPollSleepNs}, {0x231580, kPollSleepNs}, {0x545328, kPollSleepNs},
    {0x545408, kPollSleepNs}, {0x583384, kPollSleepNs},
};

}  // namespace

const game::GameDescriptor& data_info() {
  static const game::GameDescriptor identity = [] {
    game::GameDescriptor d{};
    d.short_name = "brv";
    d.title = "Tovanel Brenvia";
    d.product_name = "Korvane";
    d.short_title = "Brenvia";
    d.title_id = 0x0100C0DE5EED0000ull;
    d.version = "2.0.1";
    d.guest_base = 0x7100000000ull;
    d.supported_languages = 0x1FFFF;
    d.newer_console = 1;
    d.game_executable = "brv.exe";
    d.setup_executable = "brv_setup.exe";
    d.launcher_settings_file = "brv_launcher.ini";
    d.settings_file = "brv.ini";
    d.shader_cache_file = "shader_cache.brvshc";
    d.product_folder = "Korvane";
    d.min_romfs_files = 36;
    d.min_romfs_bytes = 7246052773ull;
    return d;
  }();
  return identity;
}

const game::GameDescriptor& core_info() {
  static const game::GameDescriptor core = [] {
    game::GameDescriptor d = data_info();
    d.probes = tt::brv::brv_game_probes();
    d.poll_sleeps = kPollSleeps;
    d.poll_sleep_count = sizeof(kPollSleeps) / sizeof(kPollSleeps[0]);
    return d;
  }();
  return core;
}

}  // namespace zolt::games::brv

void zolt_register_game_brv() { zolt::game::set_current(&zolt::games::brv::core_info()); }
