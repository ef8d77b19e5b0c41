// <sys/statfs.h> exists only on Linux.
#error "<sys/statfs.h> is Linux-only: not in macOS's headers"
