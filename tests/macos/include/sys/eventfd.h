// <sys/eventfd.h> exists only on Linux.
#error "<sys/eventfd.h> is Linux-only: not in macOS's headers"
