// The link-level address of <net/if_dl.h>, the AF_LINK entries of
// getifaddrs. The layout is the 4.4BSD one; Apple does not document it,
// and AF_LINK's value (18) is the BSD one.
#pragma once
#include <stdint.h>
#include <sys/socket.h>
#define AF_LINK 18
struct sockaddr_dl {
  uint8_t sdl_len;
  uint8_t sdl_family;
  uint16_t sdl_index;
  uint8_t sdl_type;  // IFT_ETHER and the like (net/if_types.h)
  uint8_t sdl_nlen;
  uint8_t sdl_alen;
  uint8_t sdl_slen;
  char sdl_data[12];
};
