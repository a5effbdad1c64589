/* Library error domain. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include "spice-option.h"

G_DEFINE_QUARK (spice-client-error-quark, spice_client_error)
