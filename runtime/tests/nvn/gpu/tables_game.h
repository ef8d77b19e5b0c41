// The game's side of the state-object and builder entry points: every call
// goes through the entry point's guest thunk, found by name as the game
// finds it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "core/replace.h"
#include "guest/kit.h"
#include "guest/nvn_kit.h"
#include "nvn/front/nvn_loader.h"

namespace zolt::nvn::tables_test {

struct Game {
  Ctx ctx = test::make_ctx();
  uint64_t loader = 0;
  std::map<std::string, uint64_t> procs;

  Game() {
    front::register_all_impls();
    loader = hle_address("nvnBootstrapLoader");
  }
  uint64_t proc(const char* name) {
    auto it = procs.find(name);
    if (it == procs.end()) it = procs.emplace(name, test::nvn_proc(ctx, loader, name)).first;
    return it->second;
  }
  uint64_t operator()(const char* name, std::initializer_list<test::NvnArg> args) {
    return test::nvn_call(ctx, proc(name), args);
  }
};

}  // namespace zolt::nvn::tables_test
