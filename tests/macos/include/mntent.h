// <mntent.h> exists only on Linux.
#error "<mntent.h> is Linux-only: not in macOS's headers"
