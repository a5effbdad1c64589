/* SpiceSmartcardChannel: the client's smart-card readers and cards, and the
 * guest's card commands, between the emulator and the server. */
#ifndef SPICE_SMARTCARD_CHANNEL_H
#define SPICE_SMARTCARD_CHANNEL_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_SMARTCARD_CHANNEL (spice_smartcard_channel_get_type ())
#define SPICE_SMARTCARD_CHANNEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_SMARTCARD_CHANNEL, SpiceSmartcardChannel))
#define SPICE_IS_SMARTCARD_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_SMARTCARD_CHANNEL))

typedef struct _SpiceSmartcardChannel SpiceSmartcardChannel;
typedef struct _SpiceSmartcardChannelClass SpiceSmartcardChannelClass;
typedef struct _SpiceSmartcardChannelPrivate SpiceSmartcardChannelPrivate;

struct _SpiceSmartcardChannel {
  SpiceChannel parent;
  SpiceSmartcardChannelPrivate *priv;
};

struct _SpiceSmartcardChannelClass {
  SpiceChannelClass parent_class;
  gchar _spice_reserved[6 * sizeof (void *)];
};

GType spice_smartcard_channel_get_type (void);

G_END_DECLS

#endif
