// Darwin's <sys/param.h> adds MAXCOMLEN, the kept length of a process name.
#include_next <sys/param.h>
#ifndef MAXCOMLEN
#define MAXCOMLEN 16
#endif
