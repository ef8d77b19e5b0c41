// <link.h> exists only on Linux.
#error "<link.h> is Linux-only: not in macOS's headers"
