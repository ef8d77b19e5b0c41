/*
 * Formats the renderer's fault line for standard error; both reporters shorten the path through
 * SourcePath, and FatalImpl then ends the process.
 */
#include "services/audren/Utils/fault.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zolt::audren {
namespace {

// "runtime/src/services/audren/Dsp/x" from any absolute or relative build
// path of the source, without its extension.
std::string SourcePath(const char* file) {
  std::string path(file);
  if (const size_t at = path.rfind("runtime/src/"); at != std::string::npos) path.erase(0, at);
  const size_t slash = path.rfind('/');
  // A dot counts as an extension only after the last slash: "Dsp/x.cpp" becomes "Dsp/x", while
  // "a.b/file" stays whole.
  if (const size_t dot = path.rfind('.'); dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    path.erase(dot);
  }
  return path;
}

}  // namespace

void ReportFault(std::atomic<bool>& reported, const char* file, int line, const char* message) {
  // The exchange lets one of several racing threads print; relaxed order suffices because the flag
  // guards no other data.
  if (reported.exchange(true, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "audren fatal: %s (%s:%d)\n", message, SourcePath(file).c_str(), line);
  std::fflush(stderr);
}

void FatalImpl(const char* file, int line, const char* message) {
  std::fprintf(stderr, "audren fatal: %s (%s:%d)\n", message, SourcePath(file).c_str(), line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zolt::audren
