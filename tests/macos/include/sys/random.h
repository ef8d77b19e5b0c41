// Darwin's <sys/random.h> has getentropy only (declared by <unistd.h>).
#include <unistd.h>
#ifndef BRV_MACOS_RANDOM
#define BRV_MACOS_RANDOM
#pragma GCC poison getrandom GRND_NONBLOCK GRND_RANDOM
#endif
