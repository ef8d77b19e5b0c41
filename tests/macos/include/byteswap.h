// <byteswap.h> exists only on Linux.
#error "<byteswap.h> is Linux-only: not in macOS's headers"
