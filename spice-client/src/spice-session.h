/* SpiceSession: one connection to a SPICE server and its channels. */
#ifndef SPICE_SESSION_H
#define SPICE_SESSION_H

#include <glib-object.h>
#include "spice-glib-enums.h"
#include "spice-channel.h"
#include "spice-uri.h"
#include "orva-protocol.h"

G_BEGIN_DECLS

#define SPICE_TYPE_SESSION (spice_session_get_type ())
#define SPICE_SESSION(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_SESSION, SpiceSession))
#define SPICE_SESSION_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), SPICE_TYPE_SESSION, SpiceSessionClass))
#define SPICE_IS_SESSION(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_SESSION))
#define SPICE_IS_SESSION_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SPICE_TYPE_SESSION))
#define SPICE_SESSION_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), SPICE_TYPE_SESSION, SpiceSessionClass))

/* values: the SPICE_IMAGE_COMPRESSION_* constants of the protocol */
typedef int SpiceImageCompress;

GType spice_image_compress_get_type (void);
#define SPICE_TYPE_IMAGE_COMPRESS (spice_image_compress_get_type ())

struct _SpiceSession {
  GObject parent;
  SpiceSessionPrivate *priv;
};

struct _SpiceSessionClass {
  GObjectClass parent_class;

  void (*channel_new) (SpiceSession *session, SpiceChannel *channel);
  void (*channel_destroy) (SpiceSession *session, SpiceChannel *channel);

  gchar _spice_reserved[10 * sizeof (void *)];
};

GType spice_session_get_type (void);

SpiceSession *spice_session_new (void);
gboolean spice_session_connect (SpiceSession *session);
gboolean spice_session_open_fd (SpiceSession *session, int fd);
void spice_session_disconnect (SpiceSession *session);
GList *spice_session_get_channels (SpiceSession *session);
gboolean spice_session_has_channel_type (SpiceSession *session, gint type);
gboolean spice_session_get_read_only (SpiceSession *session);
SpiceURI *spice_session_get_proxy_uri (SpiceSession *session);
gboolean spice_session_is_for_migration (SpiceSession *session);
/* The channels of `type` the application takes: ids 0 to count - 1. The
 * server's channel list makes no channel of that type with a higher id (none
 * at all for count 0); channels already made stay. Every type starts
 * without such a limit (G_MAXUINT). */
void spice_session_set_channel_count (SpiceSession *session, gint type, guint count);
guint spice_session_get_channel_count (SpiceSession *session, gint type);

G_END_DECLS

#endif
