#include "services/fs/fs_state.h"

namespace zolt::services::fs {

FsState& fs_state() {
  // Never destroyed: guest threads may still use it while the process exits.
  static FsState* state = new FsState();
  return *state;
}

}  // namespace zolt::services::fs
