// The NVN graphics API front-end as the rest of the runtime reaches it.
// Here only its bootstrap: the entry table itself comes with the front-end.
#pragma once

namespace zolt::nvn {

// Once per process: registers the NVN entry points as guest-library
// replacements. Afterwards "nvnBootstrapLoader" answers the guest address
// of any named entry point.
void install();

}  // namespace zolt::nvn
