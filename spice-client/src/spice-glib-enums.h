/* Enumeration and flag types of the library and their GTypes.  The C enums
 * are declared here only; other headers include this one. */
#ifndef ORVA_SPICE_GLIB_ENUMS_H
#define ORVA_SPICE_GLIB_ENUMS_H

#include <glib-object.h>

G_BEGIN_DECLS

typedef enum {
    SPICE_INPUTS_SCROLL_LOCK = (1 << 0),
    SPICE_INPUTS_NUM_LOCK = (1 << 1),
    SPICE_INPUTS_CAPS_LOCK = (1 << 2)
} SpiceInputsLock;

typedef enum {
    SPICE_CHANNEL_NONE = 0,
    SPICE_CHANNEL_OPENED = 10,
    SPICE_CHANNEL_SWITCHING,
    SPICE_CHANNEL_CLOSED,
    SPICE_CHANNEL_ESTABLISHED,
    SPICE_CHANNEL_ERROR_CONNECT = 20,
    SPICE_CHANNEL_ERROR_TLS,
    SPICE_CHANNEL_ERROR_LINK,
    SPICE_CHANNEL_ERROR_AUTH,
    SPICE_CHANNEL_ERROR_IO
} SpiceChannelEvent;

typedef enum {
    SPICE_CHANNEL_NET_SECURITY_NONE = 0,
    SPICE_CHANNEL_NET_SECURITY_TLS = (1 << 0),
    SPICE_CHANNEL_NET_SECURITY_SASL = (1 << 1),
    SPICE_CHANNEL_NET_SECURITY_DTLS = (1 << 2),
    SPICE_CHANNEL_NET_SECURITY_TPM = (1 << 3)
} SpiceChannelNetworkSecurity;

typedef enum {
    SPICE_CHANNEL_TRANSPORT_TCP = (1 << 0),
    SPICE_CHANNEL_TRANSPORT_UDP_PROBE = (1 << 1),
    SPICE_CHANNEL_TRANSPORT_UDP = (1 << 2)
} SpiceChannelTransportStatus;

typedef enum {
    SPICE_SESSION_VERIFY_PUBKEY = (1 << 0),
    SPICE_SESSION_VERIFY_HOSTNAME = (1 << 1),
    SPICE_SESSION_VERIFY_SUBJECT = (1 << 2)
} SpiceSessionVerify;

typedef enum {
    SPICE_SESSION_MIGRATION_NONE,
    SPICE_SESSION_MIGRATION_SWITCHING,
    SPICE_SESSION_MIGRATION_MIGRATING,
    SPICE_SESSION_MIGRATION_CONNECTING
} SpiceSessionMigration;

GType spice_inputs_lock_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_INPUTS_LOCK (spice_inputs_lock_get_type())
GType spice_channel_event_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_CHANNEL_EVENT (spice_channel_event_get_type())
GType spice_channel_network_security_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_CHANNEL_NETWORK_SECURITY (spice_channel_network_security_get_type())
GType spice_channel_transport_status_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_CHANNEL_TRANSPORT_STATUS (spice_channel_transport_status_get_type())
GType spice_session_verify_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_SESSION_VERIFY (spice_session_verify_get_type())
GType spice_session_migration_get_type(void) G_GNUC_CONST;
#define SPICE_TYPE_SESSION_MIGRATION (spice_session_migration_get_type())

G_END_DECLS

#endif /* ORVA_SPICE_GLIB_ENUMS_H */
