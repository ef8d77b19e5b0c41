// <linux/version.h> exists only on Linux.
#error "<linux/version.h> is Linux-only: not in macOS's headers"
