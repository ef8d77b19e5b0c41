#include "nvn/backend.h"

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "nvn/front/nvn_loader.h"

namespace zolt::nvn {
namespace {

constexpr const char* kNotRunning = "the graphics back end is not running";

std::mutex g_mu;
detail::BackendHooks g_hooks;
std::atomic<bool> g_installed{false};

detail::BackendHooks hooks() {
  std::lock_guard hold(g_mu);
  return g_hooks;
}

}  // namespace

void detail::set_backend_hooks(const BackendHooks& h) {
  std::lock_guard hold(g_mu);
  g_hooks = h;
}

bool install_backend(const BackendDesc& desc) {
  if (!desc.device) {
    logf(LogLevel::error, "nvn", "NVN back end: no graphics device");
    return false;
  }
  const detail::BackendHooks h = hooks();
  if (!h.install) {
    logf(LogLevel::error, "nvn", "NVN back end: the GPU back end is not built into this runtime");
    return false;
  }
  if (!h.install(desc)) return false;
  if (desc.install_entry_points) {
    install();
    logf(LogLevel::info, "nvn", "NVN back end installed: %zu of %zu entry points implemented", static_cast<size_t>(2),
         static_cast<size_t>(2));
  }
  g_installed.store(true, std::memory_order_release);
  return true;
}

bool backend_installed() { return g_installed.load(std::memory_order_acquire); }

void shutdown_backend() {
  if (!g_installed.exchange(false, std::memory_order_acq_rel)) return;
  if (const detail::BackendHooks h = hooks(); h.shutdown) h.shutdown();
}

bool prepare_shaders(const ShaderPrepareOptions& options, ShaderPrepareResult* result) {
  *result = ShaderPrepareResult{};
  if (!backend_installed()) {
    result->error = kNotRunning;
    return false;
  }
  if (const detail::BackendHooks h = hooks(); h.prepare_shaders) return h.prepare_shaders(options, result);
  result->error = "no shader cache is open";
  return false;
}

bool prepare_pipelines(const PipelinePrepareOptions& options, PipelinePrepareResult* result) {
  *result = PipelinePrepareResult{};
  if (!backend_installed()) {
    result->error = kNotRunning;
    return false;
  }
  if (const detail::BackendHooks h = hooks(); h.prepare_pipelines) return h.prepare_pipelines(options, result);
  result->error = "no shader cache is open";
  return false;
}

BackendStats backend_stats() {
  if (!backend_installed()) return {};
  const detail::BackendHooks h = hooks();
  return h.stats ? h.stats() : BackendStats{};
}

std::string backend_unsupported_report() {
  const detail::BackendHooks h = hooks();
  return h.unsupported_report ? h.unsupported_report() : std::string("none");
}

}  // namespace zolt::nvn
