// Entry-point families whose implementations are not part of this build
// yet: their entry points stay logging stubs. Each family's own unit
// replaces its line here when it lands.
#include "nvn/front/families.h"

namespace zolt::nvn {

void register_api_cmd_state() {}
void register_api_cmd_work() {}
void register_api_program() {}

}  // namespace zolt::nvn
