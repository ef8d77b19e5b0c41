// <sys/epoll.h> exists only on Linux.
#error "<sys/epoll.h> is Linux-only: not in macOS's headers"
