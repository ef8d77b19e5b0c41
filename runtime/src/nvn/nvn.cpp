#include "nvn/nvn.h"

#include <mutex>

#include "core/log.h"
#include "core/replace.h"

namespace zolt::nvn {
namespace {

// Every entry point resolves to its own thunk; a name without a host
// implementation is a logging stub until the front-end registers it.
uint64_t entry_address(uint64_t name) {
  return name ? hle_address(reinterpret_cast<const char*>(name)) : 0;
}

void bootstrap_loader(Ctx* ctx) { ctx->x[0] = entry_address(ctx->x[0]); }

void device_get_proc_address(Ctx* ctx) { ctx->x[0] = entry_address(ctx->x[1]); }

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    hle_register("nvnBootstrapLoader", bootstrap_loader);
    hle_register("nvnDeviceGetProcAddress", device_get_proc_address);
    logf(LogLevel::info, "nvn", "NVN shell installed: %zu entry points (2 implemented, %zu logging stubs), %zu object sizes",
         static_cast<size_t>(2), static_cast<size_t>(0), static_cast<size_t>(0));
  });
}

}  // namespace zolt::nvn
