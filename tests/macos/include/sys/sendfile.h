// <sys/sendfile.h> exists only on Linux.
#error "<sys/sendfile.h> is Linux-only: not in macOS's headers"
