// Darwin's <netinet/tcp.h> names the idle time before keep-alive probes
// TCP_KEEPALIVE (tcp(4)); its value is not published. No TCP_KEEPIDLE.
#include_next <netinet/tcp.h>
#ifndef BRV_MACOS_TCP
#define BRV_MACOS_TCP
#define TCP_KEEPALIVE 0x10
#undef TCP_KEEPIDLE
#pragma GCC poison TCP_KEEPIDLE
#endif
