// Darwin has poll, not ppoll.
#include_next <poll.h>
#ifndef BRV_MACOS_POLL
#define BRV_MACOS_POLL
#pragma GCC poison ppoll
#endif
