// The registers a thread stores in its suspend handler before it parks.
#pragma once

#include <sys/ucontext.h>

namespace zwin {

struct SuspendCapture {
  gregset_t gregs;
  _libc_fpstate fp;
  bool has_fp;
};

}  // namespace zwin
