/* GTypes of the library's enumeration and flag types. */
#include "spice-glib-enums.h"

#define DEFINE_ENUM_TYPE(func, TypeName, kind, values) \
    GType func(void) \
    { \
        static gsize type_id = 0; \
        if (g_once_init_enter(&type_id)) { \
            GType t = g_##kind##_register_static(g_intern_static_string(TypeName), values); \
            g_once_init_leave(&type_id, t); \
        } \
        return type_id; \
    }

static const GFlagsValue inputs_lock_values[] = {
    { SPICE_INPUTS_SCROLL_LOCK, "SPICE_INPUTS_SCROLL_LOCK", "scroll-lock" },
    { SPICE_INPUTS_NUM_LOCK, "SPICE_INPUTS_NUM_LOCK", "num-lock" },
    { SPICE_INPUTS_CAPS_LOCK, "SPICE_INPUTS_CAPS_LOCK", "caps-lock" },
    { 0, NULL, NULL }
};

static const GEnumValue channel_event_values[] = {
    { SPICE_CHANNEL_NONE, "SPICE_CHANNEL_NONE", "none" },
    { SPICE_CHANNEL_OPENED, "SPICE_CHANNEL_OPENED", "opened" },
    { SPICE_CHANNEL_SWITCHING, "SPICE_CHANNEL_SWITCHING", "switching" },
    { SPICE_CHANNEL_CLOSED, "SPICE_CHANNEL_CLOSED", "closed" },
    { SPICE_CHANNEL_ESTABLISHED, "SPICE_CHANNEL_ESTABLISHED", "established" },
    { SPICE_CHANNEL_ERROR_CONNECT, "SPICE_CHANNEL_ERROR_CONNECT", "error-connect" },
    { SPICE_CHANNEL_ERROR_TLS, "SPICE_CHANNEL_ERROR_TLS", "error-tls" },
    { SPICE_CHANNEL_ERROR_LINK, "SPICE_CHANNEL_ERROR_LINK", "error-link" },
    { SPICE_CHANNEL_ERROR_AUTH, "SPICE_CHANNEL_ERROR_AUTH", "error-auth" },
    { SPICE_CHANNEL_ERROR_IO, "SPICE_CHANNEL_ERROR_IO", "error-io" },
    { 0, NULL, NULL }
};

static const GEnumValue network_security_values[] = {
    { SPICE_CHANNEL_NET_SECURITY_NONE, "SPICE_CHANNEL_NET_SECURITY_NONE", "none" },
    { SPICE_CHANNEL_NET_SECURITY_TLS, "SPICE_CHANNEL_NET_SECURITY_TLS", "tls" },
    { SPICE_CHANNEL_NET_SECURITY_SASL, "SPICE_CHANNEL_NET_SECURITY_SASL", "sasl" },
    { SPICE_CHANNEL_NET_SECURITY_DTLS, "SPICE_CHANNEL_NET_SECURITY_DTLS", "dtls" },
    { SPICE_CHANNEL_NET_SECURITY_TPM, "SPICE_CHANNEL_NET_SECURITY_TPM", "tpm" },
    { 0, NULL, NULL }
};

static const GEnumValue transport_status_values[] = {
    { SPICE_CHANNEL_TRANSPORT_TCP, "SPICE_CHANNEL_TRANSPORT_TCP", "tcp" },
    { SPICE_CHANNEL_TRANSPORT_UDP_PROBE, "SPICE_CHANNEL_TRANSPORT_UDP_PROBE", "udp-probe" },
    { SPICE_CHANNEL_TRANSPORT_UDP, "SPICE_CHANNEL_TRANSPORT_UDP", "udp" },
    { 0, NULL, NULL }
};

static const GFlagsValue session_verify_values[] = {
    { SPICE_SESSION_VERIFY_PUBKEY, "SPICE_SESSION_VERIFY_PUBKEY", "pubkey" },
    { SPICE_SESSION_VERIFY_HOSTNAME, "SPICE_SESSION_VERIFY_HOSTNAME", "hostname" },
    { SPICE_SESSION_VERIFY_SUBJECT, "SPICE_SESSION_VERIFY_SUBJECT", "subject" },
    { 0, NULL, NULL }
};

static const GEnumValue session_migration_values[] = {
    { SPICE_SESSION_MIGRATION_NONE, "SPICE_SESSION_MIGRATION_NONE", "none" },
    { SPICE_SESSION_MIGRATION_SWITCHING, "SPICE_SESSION_MIGRATION_SWITCHING", "switching" },
    { SPICE_SESSION_MIGRATION_MIGRATING, "SPICE_SESSION_MIGRATION_MIGRATING", "migrating" },
    { SPICE_SESSION_MIGRATION_CONNECTING, "SPICE_SESSION_MIGRATION_CONNECTING", "connecting" },
    { 0, NULL, NULL }
};

DEFINE_ENUM_TYPE(spice_inputs_lock_get_type, "SpiceInputsLock", flags, inputs_lock_values)
DEFINE_ENUM_TYPE(spice_channel_event_get_type, "SpiceChannelEvent", enum, channel_event_values)
DEFINE_ENUM_TYPE(spice_channel_network_security_get_type, "SpiceChannelNetworkSecurity", enum,
                 network_security_values)
DEFINE_ENUM_TYPE(spice_channel_transport_status_get_type, "SpiceChannelTransportStatus", enum,
                 transport_status_values)
DEFINE_ENUM_TYPE(spice_session_verify_get_type, "SpiceSessionVerify", flags, session_verify_values)
DEFINE_ENUM_TYPE(spice_session_migration_get_type, "SpiceSessionMigration", enum,
                 session_migration_values)
