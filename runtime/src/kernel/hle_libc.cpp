// The SDK's C string and memory functions as host code. Guest addresses are
// host addresses, so the host's optimised routines work on them directly;
// like the guest's own code they fault on a bad pointer.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/replace.h"
#include "kernel/hle_libc.h"
#include "kernel/loader.h"
#include "kernel/keys.h"

namespace zolt {
namespace {

constexpr const char* kTag = "hle";

char* str(uint64_t a) { return reinterpret_cast<char*>(a); }
uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
uint64_t sx(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

void hle_strlen(Ctx* c) { c->x[0] = std::strlen(str(c->x[0])); }

void hle_strnlen(Ctx* c) { c->x[0] = c->x[1] ? strnlen(str(c->x[0]), c->x[1]) : 0; }

void hle_strcmp(Ctx* c) { c->x[0] = sx(std::strcmp(str(c->x[0]), str(c->x[1]))); }

void hle_strncmp(Ctx* c) { c->x[0] = c->x[2] ? sx(std::strncmp(str(c->x[0]), str(c->x[1]), c->x[2])) : 0; }

void hle_memcmp(Ctx* c) { c->x[0] = c->x[2] ? sx(std::memcmp(str(c->x[0]), str(c->x[1]), c->x[2])) : 0; }

// The SDK's memcpy tolerates overlap in practice; move semantics keep that.
void hle_memmove(Ctx* c) {
  if (c->x[2]) std::memmove(str(c->x[0]), str(c->x[1]), c->x[2]);
}

void hle_memset(Ctx* c) {
  if (c->x[2]) std::memset(str(c->x[0]), static_cast<unsigned char>(c->x[1]), c->x[2]);
}

void hle_memchr(Ctx* c) {
  c->x[0] = c->x[2] ? addr(std::memchr(str(c->x[0]), static_cast<unsigned char>(c->x[1]), c->x[2])) : 0;
}

void hle_strchr(Ctx* c) { c->x[0] = addr(std::strchr(str(c->x[0]), static_cast<unsigned char>(c->x[1]))); }

void hle_strrchr(Ctx* c) { c->x[0] = addr(std::strrchr(str(c->x[0]), static_cast<unsigned char>(c->x[1]))); }

void hle_strstr(Ctx* c) { c->x[0] = addr(std::strstr(str(c->x[0]), str(c->x[1]))); }

void hle_strcpy(Ctx* c) {
  const size_t n = std::strlen(str(c->x[1])) + 1;
  std::memmove(str(c->x[0]), str(c->x[1]), n);
}

struct Row {
  const char* name;
  LiftedFn fn;
};

constexpr Row kLibc[] = {
    {"strlen", hle_strlen}, {"strnlen", hle_strnlen}, {"strcmp", hle_strcmp},   {"strncmp", hle_strncmp},
    {"memcmp", hle_memcmp}, {"memcpy", hle_memmove},  {"memmove", hle_memmove}, {"memset", hle_memset},
    {"memchr", hle_memchr}, {"strchr", hle_strchr},   {"strrchr", hle_strrchr}, {"strstr", hle_strstr},
    {"strcpy", hle_strcpy},
};

}  // namespace

void install_libc_hle() {
  if (!setting(keys::kHleLibc)) {
    logf(LogLevel::info, kTag, "[hle] libc = 0: the SDK's string and memory functions stay lifted code");
    return;
  }
  for (const Row& r : kLibc) {
    hle_register(r.name, r.fn);
    hle_mark_leaf(r.name);
    module_override_symbol(r.name);
  }
  logf(LogLevel::info, kTag, "%zu string and memory functions of the SDK run as host code ([hle] libc)",
       sizeof kLibc / sizeof kLibc[0]);
}

}  // namespace zolt
