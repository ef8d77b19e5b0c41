#include "services/ldn/coop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace zolt::services {

namespace {

int absent_parse(CoopConfig*, const char* mode, const char*, const char*, const char*, const char*, char* error,
                 size_t error_size) {
  const std::string_view m = mode ? mode : "";
  if (m.empty() || m == "off" || m == "0") return 0;
  if (error && error_size) std::snprintf(error, error_size, "this build has no co-op module");
  return -1;
}

CoopNode* absent_create(const CoopConfig*) { return nullptr; }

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

std::mutex g_lock;
CoopModule g_module = kAbsent;

}  // namespace

const CoopModule& coop_module_absent() { return kAbsent; }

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
