// Darwin's <sys/socket.h>: no MSG_NOSIGNAL, no SOCK_CLOEXEC or
// SOCK_NONBLOCK type flags and no accept4; a socket option SO_NOSIGPIPE
// instead.
#include_next <sys/socket.h>

#ifndef BRV_MACOS_SYS_SOCKET
#define BRV_MACOS_SYS_SOCKET
// setsockopt(2) documents the option, not its value; this one only has to
// differ from the others.
#define SO_NOSIGPIPE 0x1022
#undef MSG_NOSIGNAL
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_MORE
#undef AF_PACKET
#undef PF_PACKET
#pragma GCC poison MSG_NOSIGNAL SOCK_CLOEXEC SOCK_NONBLOCK MSG_MORE accept4 recvmmsg sendmmsg AF_PACKET PF_PACKET
#endif
