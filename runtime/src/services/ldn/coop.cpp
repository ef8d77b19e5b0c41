/*
 * Gives the front two tables of calls to a co-op module and holds the one in use. The native table
 * forwards to the coop library: its parse fills the library's record nested in the front's
 * CoopConfig and copies out what the front reads, and its create starts from that nested record,
 * so a config has to pass parse first. The absent table takes an off mode and makes no node. The
 * current table is copied out under a mutex, so a caller keeps one consistent set of calls while
 * another table is put in.
 */
#include "services/ldn/coop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "net/coop/cldn.h"
#include "net/node/cauth.h"

namespace zolt::services {

namespace {

// Null, empty, "off" and "0" give 0. Other modes give -1, with the sentence cut to error_size if
// there is a buffer.
int absent_parse(CoopConfig*, const char* mode, const char*, const char*, const char*, const char*, char* error,
                 size_t error_size) {
  const std::string_view m = mode ? mode : "";
  if (m.empty() || m == "off" || m == "0") return 0;
  if (error && error_size) std::snprintf(error, error_size, "this build has no co-op module");
  return -1;
}

CoopNode* absent_create(const CoopConfig*) { return nullptr; }

// Hyphens go before characters 4, 8 and 12: 16 characters, 3 hyphens and the terminator fill the
// 20 bytes exactly.
void plain_room_format(const char code[16], char out[20]) {
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i && i % 4 == 0) out[o++] = '-';
    out[o++] = code[i];
  }
  out[o] = 0;
}

void absent_finalize(CoopNode*) {}

// FNV-1a 64 over the name's bytes; 0 starts from the offset basis.
uint64_t fnv_mods_add(uint64_t value, const char* name) {
  uint64_t h = value ? value : 0xcbf29ce484222325ull;
  for (const char* p = name ? name : ""; *p; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 0x100000001b3ull;
  }
  return h;
}

const CoopModule kAbsent{absent_parse, absent_create, plain_room_format, absent_finalize, fnv_mods_add};

int native_parse(CoopConfig* config, const char* mode, const char* uid, const char* internet, const char* room_code,
                 const char* relay, char* error, size_t error_size) {
  coop::CoopConfig& n = config->native;
  const int rc = coop::coop_cfg_parse_ex(&n, mode, uid, internet, room_code, relay, error, error_size);
  // The front's own fields are filled in for a usable result and keep their defaults otherwise.
  if (rc != 1) return rc;
  config->mode = static_cast<int>(n.mode);
  config->scope = static_cast<int>(n.reach);
  config->port = n.port;
  config->has_room_code = n.room_code[0] != 0;
  // These 16 characters carry no terminator, so readers must go by the size.
  std::memcpy(config->room_code, n.room_code, sizeof config->room_code);
  config->room_code_new = n.room_code_is_new != 0;
  return 1;
}

CoopNode* native_create(const CoopConfig* config) {
  coop::CoopConfig n = config->native;
  // The front's hooks take no context of their own.
  n.hook_ctx = nullptr;
  n.log = config->log_hook;
  n.wait = nullptr;
  n.state = config->state_hook;
  n.build = config->build_hook;
  n.mods = config->mods_hook;
  n.lan_sweep = config->lan_sweep_off ? 0 : 1;
  coop::coop_node* node = coop::coop_create(&n);
  // Creation and attachment must both succeed; either failure reaches the front as null.
  if (node == nullptr || coop::coop_attach(node) != 0) return nullptr;
  return reinterpret_cast<CoopNode*>(node);
}

void native_room_format(const char code[16], char out[20]) {
  // The library's formatter gets a terminated copy, since the caller's 16 characters have no room
  // for a zero.
  char text[17];
  std::memcpy(text, code, 16);
  text[16] = 0;
  coop::coop_room_format(text, out);
}

void native_finalize(CoopNode* node) {
  if (node != nullptr) coop::coop_ldn_finalize(coop_node_of(node));
}

const CoopModule kNative{native_parse, native_create, native_room_format, native_finalize, fnv_mods_add};

std::mutex g_lock;
CoopModule g_module = kNative;

}  // namespace

const CoopModule& coop_module_absent() { return kAbsent; }
const CoopModule& coop_module_native() { return kNative; }

CoopModule coop_module() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_module;
}

CoopModule set_coop_module(const CoopModule& module) {
  std::lock_guard<std::mutex> g(g_lock);
  const CoopModule old = g_module;
  g_module = module;
  return old;
}

}  // namespace zolt::services
