// What the local-wireless front needs of the C co-op module: its
// configuration record and five calls. The calls go through a table so
// that a build without the module (and a test) can put its own in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/node/cnode.h"

namespace zolt::services {

struct CoopNode;  // the module's own

using CoopLogHook = void (*)(void* user, const char* text);
using CoopStateHook = void (*)(void* user, int state);
using CoopBuildHook = const char* (*)(void* user);
using CoopModsHook = uint64_t (*)(void* user, char* buffer, size_t size);

struct CoopConfig {
  int mode = 0;   // 1 host, 2 join, 3 auto
  int scope = 0;  // 0 loopback peers, 1 LAN peers, 2 internet
  uint16_t port = 0;
  bool has_room_code = false;
  char room_code[16] = {};
  bool room_code_new = false;  // the module made the code
  bool lan_sweep_off = false;
  CoopLogHook log_hook = nullptr;
  void* log_user = nullptr;
  CoopStateHook state_hook = nullptr;
  void* state_user = nullptr;
  CoopBuildHook build_hook = nullptr;
  void* build_user = nullptr;
  CoopModsHook mods_hook = nullptr;
  void* mods_user = nullptr;
  // What the module parsed, handed back to its create.
  coop::CoopConfig native{};
};

struct CoopModule {
  // 0: local wireless off; 1: usable; -1: refused, a sentence in `error`.
  int (*cfg_parse_ex)(CoopConfig* config, const char* mode, const char* uid, const char* internet,
                      const char* room_code, const char* relay, char* error, size_t error_size);
  CoopNode* (*create)(const CoopConfig* config);
  // Four groups of four joined by "-", and a terminator.
  void (*room_format)(const char code[16], char out[20]);
  void (*ldn_finalize)(CoopNode* node);
  uint64_t (*mods_add)(uint64_t value, const char* name);
};

// The module in use: the native co-op module unless a test put another in.
CoopModule coop_module();
// Puts another module in (the previous one is returned).
CoopModule set_coop_module(const CoopModule& module);
// A stand-in that keeps local wireless off.
const CoopModule& coop_module_absent();
// The native co-op module itself.
const CoopModule& coop_module_native();
// The module's node behind the front's opaque name.
inline coop::coop_node* coop_node_of(CoopNode* node) { return reinterpret_cast<coop::coop_node*>(node); }

}  // namespace zolt::services
