/* Library-internal operations of SpiceSession. */
#ifndef SPICE_SESSION_PRIV_H
#define SPICE_SESSION_PRIV_H

#include <gio/gio.h>
#include "spice-session.h"
#include "spice-channel-priv.h"

#include "glz_decoder.h"
#include "sw_canvas.h"
#include "display-cache.h"

G_BEGIN_DECLS

/* The image cache that the display channels of a session share: 64-bit
 * image id to pixman image, insertions counted. */
typedef DisplayCache SpiceImageCacheRecord;

G_GNUC_INTERNAL void spice_session_get_caches (SpiceSession *session, SpiceImageCacheRecord **images,
                                               GlzDecoderWindow **glz_window);

/* The pixels of all surfaces of a session, whichever of its display
 * channels holds them. The monitors configuration addresses 16 monitors (the
 * main channel's display slots); at 3840x2160 and 4 bytes a pixel that desk
 * takes 16 x 33,177,600 = 530,841,600 bytes. The guest's primary surfaces
 * hold the desk once, and its off-screen surfaces (windows, pixmaps kept by
 * its driver) are given as much again: 1,061,683,200 bytes (about 1 GiB). A
 * server asking for more gets its surfaces refused, not the memory. */
#define SESSION_SURFACE_BYTES (2ull * 16 * 3840 * 2160 * 4)

/* Each surface holds a reference (GRcBox) to the budget it was counted in
 * and gives its bytes back to it when it goes, whichever session its channel
 * belongs to by then. Main-loop thread only. */
typedef struct {
  guint64 used;
  guint64 limit;
  guint refused;  /* surfaces refused, for warnings at the 1st, 2nd, 4th... */
} SpiceSurfaceBudget;

G_GNUC_INTERNAL SpiceSurfaceBudget *spice_session_get_surface_budget (SpiceSession *session);

/* The drawing commands the canvases of the session refused, in one count
 * (see CanvasRefusals): a GRcBox, of which each surface holds a reference
 * for its canvas. Main-loop thread only. */
G_GNUC_INTERNAL CanvasRefusals *spice_session_get_canvas_refusals (SpiceSession *session);

/* The image cache holds what the display channels announce to the server:
 * 4 bytes a pixel of its size in pixels (the session's "cache-size", 80 MiB
 * unless given). A server counts the cache in pixels and a cached image
 * holds at most 4 bytes a pixel, so a server that keeps to its count never
 * meets the bound; one that does not gets its images past it left out of
 * the cache (each said at the 1st, 2nd, 4th... refusal), and a later draw
 * from one of them is refused, not waited for. */
G_GNUC_INTERNAL guint64 spice_session_image_cache_bytes (gint cache_size);

G_GNUC_INTERNAL void spice_session_channel_new (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL ShaperController *spice_session_get_shaper_controller (SpiceSession *session);
G_GNUC_INTERNAL SpiceChannel *spice_session_peek_main_channel (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_channel_destroy (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL void spice_session_channel_forget (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL SpiceChannel *spice_session_lookup_channel (SpiceSession *session, gint id, gint type);
/* The session's first channel of `type`, or NULL (no copy of the list is made). */
G_GNUC_INTERNAL SpiceChannel *spice_session_find_channel (SpiceSession *session, gint type);
G_GNUC_INTERNAL GSocketConnection *spice_session_channel_open_host (SpiceSession *session,
                                                                   SpiceChannel *channel,
                                                                   gboolean *use_tls, GError **error);
G_GNUC_INTERNAL guint32 spice_session_get_mm_time (SpiceSession *session, gint64 now_us);
G_GNUC_INTERNAL guint32 spice_session_set_mm_time (SpiceSession *session, guint32 time, gint64 now_us);
G_GNUC_INTERNAL gint64 spice_session_get_mm_time_offset (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_set_caches_hints (SpiceSession *session, guint32 pci_ram_size,
                                                     guint32 n_display_channels);
G_GNUC_INTERNAL gint spice_session_get_n_display_channels (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_set_connection_id (SpiceSession *session, gint id);
G_GNUC_INTERNAL gint spice_session_get_connection_id (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_set_port (SpiceSession *session, gint port, gboolean tls);
G_GNUC_INTERNAL void spice_session_set_uuid (SpiceSession *session, const guint8 uuid[16]);
G_GNUC_INTERNAL void spice_session_set_name (SpiceSession *session, const gchar *name);

G_GNUC_INTERNAL const gchar *spice_session_get_host (SpiceSession *session);
/* The host without the brackets of an IPv6 URI address: for connecting,
 * the TLS server name and certificate checks. Valid until the host changes. */
G_GNUC_INTERNAL const gchar *spice_session_get_address_host (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_username (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_password (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_credentials_username (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_credentials_password (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_credentials_domain (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_ca_file (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_ciphers (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_cert_subject (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_server_fqdn (SpiceSession *session);
G_GNUC_INTERNAL gchar *spice_session_dup_tls_hostname (SpiceSession *session);
G_GNUC_INTERNAL const gchar *spice_session_get_shared_dir (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_get_pubkey (SpiceSession *session, const guint8 **pubkey, gsize *size);
G_GNUC_INTERNAL void spice_session_get_ca (SpiceSession *session, const guint8 **ca, gsize *size);
G_GNUC_INTERNAL guint spice_session_get_verify (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_hardware_auth_tpm (SpiceSession *session);
G_GNUC_INTERNAL guint spice_session_get_connect_timeout (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_client_provided_socket (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_audio_enabled (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_usbredir_enabled (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_smartcard_enabled (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_get_gl_scanout_enabled (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_has_orva_remote_extension (SpiceSession *session);
/* The session's WebDAV server over the shared folder, made on first use (not
 * referenced for the caller); its read-only setting follows "share-dir-ro". */
typedef struct _PhodavServer PhodavServer;
G_GNUC_INTERNAL PhodavServer *spice_session_get_webdav_server (SpiceSession *session);

/* migration */
G_GNUC_INTERNAL SpiceSession *spice_session_new_from_session (SpiceSession *session);
G_GNUC_INTERNAL gboolean spice_session_set_migration_session (SpiceSession *session, SpiceSession *mig_session);
G_GNUC_INTERNAL SpiceSession *spice_session_get_migration_session (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_set_migration_state (SpiceSession *session, SpiceSessionMigration state);
G_GNUC_INTERNAL gboolean spice_session_is_in_migration_state (SpiceSession *session);
G_GNUC_INTERNAL void spice_session_start_migrating (SpiceSession *session, gboolean full_migration);
G_GNUC_INTERNAL void spice_session_channel_migrate (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL void spice_session_migrate_end (SpiceSession *self);
G_GNUC_INTERNAL gboolean spice_session_migrate_after_main_init (SpiceSession *self);
G_GNUC_INTERNAL void spice_session_switching_disconnect (SpiceSession *self);
G_GNUC_INTERNAL void spice_session_abort_migration (SpiceSession *session);

G_END_DECLS

#endif
