// The game's descriptor registered for each case: the reader's factory
// bindings, revisions and title come from it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/game.h"
#include "games/brv/descriptor.h"
#include "play/controls.h"

class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { zolt::game::set_current(&zolt::games::brv::data_info()); }
  void TearDown() override { zolt::game::set_current(nullptr); }

  struct Parsed {
    bool ok = false;
    std::string error;
    std::vector<std::string> warnings;
    zolt::play::Settings s;
  };
  static Parsed parse(const std::string& text) {
    Parsed p;
    p.ok = zolt::play::parse_settings(text, &p.s, &p.error, &p.warnings);
    return p;
  }
};
