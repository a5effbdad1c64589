/* Library error domain and the "spice" command-line option group. */
#ifndef SPICE_OPTION_H
#define SPICE_OPTION_H

#include <glib.h>
#include <glib-object.h>

G_BEGIN_DECLS

#define SPICE_CLIENT_ERROR (spice_client_error_quark ())

/* Codes of the library's own failures. */
typedef enum {
  SPICE_CLIENT_ERROR_FAILED = 0,
  SPICE_CLIENT_ERROR_USB_DEVICE_REJECTED = 1,
  SPICE_CLIENT_ERROR_USB_DEVICE_LOST = 2,
  SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD = 3,
  SPICE_CLIENT_ERROR_AUTH_NEEDS_USERNAME = 4,
  SPICE_CLIENT_ERROR_AUTH_NEEDS_PASSWORD_AND_USERNAME = 5,
  SPICE_CLIENT_ERROR_USB_SERVICE = 6,
  SPICE_CLIENT_ERROR_AUTH_TPM_FAILED = 7,
} SpiceClientError;

GQuark spice_client_error_quark (void);

GOptionGroup *spice_get_option_group (void);

/* Applies what the option group parsed to a session. */
typedef struct _SpiceSession SpiceSession;
void spice_set_session_option (SpiceSession *session);

G_END_DECLS

#endif
