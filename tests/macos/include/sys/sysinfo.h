// <sys/sysinfo.h> exists only on Linux.
#error "<sys/sysinfo.h> is Linux-only: not in macOS's headers"
