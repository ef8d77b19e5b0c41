// Interface types of <net/if_types.h>: the IANA ifType numbers.
#pragma once
#define IFT_ETHER 0x6
#define IFT_LOOP 0x18
