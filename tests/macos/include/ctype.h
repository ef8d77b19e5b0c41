// Darwin's <ctype.h>: the per-locale tests are functions that take a
// locale_t (0 is the C locale), where glibc's macros read the locale's
// table through the pointer.
#include_next <ctype.h>

#undef isalnum_l
#undef isalpha_l
#undef isblank_l
#undef iscntrl_l
#undef isdigit_l
#undef isgraph_l
#undef islower_l
#undef isprint_l
#undef ispunct_l
#undef isspace_l
#undef isupper_l
#undef isxdigit_l
#undef tolower_l
#undef toupper_l
