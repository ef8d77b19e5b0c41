// <sys/personality.h> exists only on Linux.
#error "<sys/personality.h> is Linux-only: not in macOS's headers"
