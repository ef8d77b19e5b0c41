// The SDK's C string and memory functions as host code. Guest addresses are
// host addresses, so the host's optimised routines work on them directly;
// like the guest's own code they fault on a bad pointer.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/replace.h"
#include "kernel/hle_libc.h"
#include "kernel/loader.h"
#include "kernel/svc_thunk.h"
#include "kernel/keys.h"

namespace zolt {
namespace {

constexpr const char* kHleLibcTag = "hle";

uint64_t strlen_(const char* s) { return std::strlen(s); }

uint64_t strnlen_(const char* s, uint64_t n) { return n ? strnlen(s, n) : 0; }

// Signed results come back sign-extended to 64 bits, as the SDK's do.
int64_t strcmp_(const char* a, const char* b) { return std::strcmp(a, b); }

int64_t strncmp_(const char* a, const char* b, uint64_t n) { return n ? std::strncmp(a, b, n) : 0; }

int64_t memcmp_(const void* a, const void* b, uint64_t n) { return n ? std::memcmp(a, b, n) : 0; }

// The SDK's memcpy tolerates overlap in practice; move semantics keep that.
// x0, the destination, is the result as it stands.
void memmove_(void* to, const void* from, uint64_t n) {
  if (n) std::memmove(to, from, n);
}

void memset_(void* to, uint8_t value, uint64_t n) {
  if (n) std::memset(to, value, n);
}

const void* memchr_(const void* s, uint8_t c, uint64_t n) { return n ? std::memchr(s, c, n) : nullptr; }

const char* strchr_(const char* s, uint8_t c) { return std::strchr(s, c); }

const char* strrchr_(const char* s, uint8_t c) { return std::strrchr(s, c); }

const char* strstr_(const char* s, const char* part) { return std::strstr(s, part); }

void strcpy_(char* to, const char* from) { std::memmove(to, from, std::strlen(from) + 1); }

ZOLT_SVC_ENTRY(hle_strlen, strlen_)
ZOLT_SVC_ENTRY(hle_strnlen, strnlen_)
ZOLT_SVC_ENTRY(hle_strcmp, strcmp_)
ZOLT_SVC_ENTRY(hle_strncmp, strncmp_)
ZOLT_SVC_ENTRY(hle_memcmp, memcmp_)
ZOLT_SVC_ENTRY(hle_memmove, memmove_)
ZOLT_SVC_ENTRY(hle_memset, memset_)
ZOLT_SVC_ENTRY(hle_memchr, memchr_)
ZOLT_SVC_ENTRY(hle_strchr, strchr_)
ZOLT_SVC_ENTRY(hle_strrchr, strrchr_)
ZOLT_SVC_ENTRY(hle_strstr, strstr_)
ZOLT_SVC_ENTRY(hle_strcpy, strcpy_)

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
    logf(LogLevel::info, kHleLibcTag, "[hle] libc = 0: the SDK's string and memory functions stay lifted code");
    return;
  }
  for (const Row& r : kLibc) {
    hle_register(r.name, r.fn);
    hle_mark_leaf(r.name);
    module_override_symbol(r.name);
  }
  logf(LogLevel::info, kHleLibcTag, "%zu string and memory functions of the SDK run as host code ([hle] libc)",
       sizeof kLibc / sizeof kLibc[0]);
}

}  // namespace zolt
