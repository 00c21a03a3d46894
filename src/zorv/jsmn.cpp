/* The one translation unit that holds jsmn's implementation; every other sees only its
 * declarations (JSMN_HEADER is defined for the whole library). */
#undef JSMN_HEADER
#include <jsmn.h>
