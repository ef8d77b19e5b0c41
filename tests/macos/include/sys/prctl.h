// <sys/prctl.h> exists only on Linux.
#error "<sys/prctl.h> is Linux-only: not in macOS's headers"
