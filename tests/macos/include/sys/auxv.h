// <sys/auxv.h> exists only on Linux.
#error "<sys/auxv.h> is Linux-only: not in macOS's headers"
