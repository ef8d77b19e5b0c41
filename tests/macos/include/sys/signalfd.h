// <sys/signalfd.h> exists only on Linux.
#error "<sys/signalfd.h> is Linux-only: not in macOS's headers"
