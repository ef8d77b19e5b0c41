// <netpacket/packet.h> exists only on Linux.
#error "<netpacket/packet.h> is Linux-only: not in macOS's headers"
