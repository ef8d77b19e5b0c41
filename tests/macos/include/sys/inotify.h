// <sys/inotify.h> exists only on Linux.
#error "<sys/inotify.h> is Linux-only: not in macOS's headers"
