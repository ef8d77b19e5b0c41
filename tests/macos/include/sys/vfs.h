// <sys/vfs.h> exists only on Linux.
#error "<sys/vfs.h> is Linux-only: not in macOS's headers"
