#include "core/shutdown.h"

#include <cstdio>

#include "core/log.h"
#include "win/object.h"
#include "win/process.h"

namespace zolt {

void end_process(uint32_t code) {
  log_flush();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), code);
  // TerminateProcess of the own process does not return.
  __builtin_unreachable();
}

}  // namespace zolt
