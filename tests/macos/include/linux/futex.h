// <linux/futex.h> exists only on Linux.
#error "<linux/futex.h> is Linux-only: not in macOS's headers"
