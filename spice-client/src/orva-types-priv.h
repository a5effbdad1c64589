/* Library-internal operations on the Orva value types. */
#ifndef ORVA_TYPES_PRIV_H
#define ORVA_TYPES_PRIV_H

#include "orva-types.h"

G_BEGIN_DECLS

G_GNUC_INTERNAL OrvaTPMAuth *orva_tpm_auth_new (void);
G_GNUC_INTERNAL guint orva_tpm_auth_start (GObject *channel, OrvaTPMAuth *auth,
                                           const guint8 **data, gsize *len);
G_GNUC_INTERNAL guint orva_tpm_auth_step (GObject *channel, OrvaTPMAuth *auth,
                                          const guint8 *in, gsize in_len,
                                          const guint8 **data, gsize *len);
G_GNUC_INTERNAL void orva_tpm_auth_clear (OrvaTPMAuth *auth);
G_GNUC_INTERNAL void orva_tpm_auth_destroy (OrvaTPMAuth **auth);

G_GNUC_INTERNAL void orva_channels_priority_set (OrvaChannelPrioritiesConfig *config);
G_GNUC_INTERNAL OrvaChannelPrioritiesConfig *orva_channels_priority_get (gint channel_type);
G_GNUC_INTERNAL gint orva_channels_priority_get_priority (gint channel_type);
G_GNUC_INTERNAL gint orva_channels_priority_get_dscp (gint channel_type);
/* Restores the start-up contents of the process-wide table (tests). */
G_GNUC_INTERNAL void orva_channels_priority_reset (void);

G_END_DECLS

#endif
