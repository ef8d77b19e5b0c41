// <sys/timerfd.h> exists only on Linux.
#error "<sys/timerfd.h> is Linux-only: not in macOS's headers"
