// The options page's state, shared by the page hooks and the row tables.
// The menu hooks run on the game's menu thread and options_frame on play
// mode's frame thread: the capture flags and the pending key name, which
// both touch, sit under `lock`, never held across a guest call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "games/brv/brv_options.h"
#include "play/settings.h"

namespace zolt::games::brv {

struct OptionsState {
  std::mutex lock;
  bool capturing = false;
  bool refresh_mouse_mode = false;
  std::string pending_key;

  std::atomic<bool> records_missing_logged{false};
  std::atomic<play::GameHost*> host{nullptr};
  uint64_t page = 0;
  uint64_t bar_pane = 0, bar_object = 0;
  std::atomic<uint64_t> base{0};
  std::atomic<bool> active{false};
  bool bar_active = false;
  int tab = 0;
  int values[kTabCount][14] = {};
  int committed[kTabCount][14] = {};
  uint64_t records[14] = {};
  std::vector<std::string> devices;
  std::unique_ptr<play::Settings> factory;
};

OptionsState& options_state();
// The factory settings, copied on first use.
const play::Settings& options_factory();
const detail::OptionsEnv& options_env();

}  // namespace zolt::games::brv
