// <malloc.h> exists only on Linux.
#error "<malloc.h> is Linux-only: not in macOS's headers"
