/* SpiceInputsChannel: keyboard and pointer of the client to the guest. */
#ifndef SPICE_INPUTS_CHANNEL_H
#define SPICE_INPUTS_CHANNEL_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_INPUTS_CHANNEL (spice_inputs_channel_get_type ())
#define SPICE_INPUTS_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_INPUTS_CHANNEL, SpiceInputsChannel))
#define SPICE_IS_INPUTS_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_INPUTS_CHANNEL))

typedef struct _SpiceInputsChannel SpiceInputsChannel;
typedef struct _SpiceInputsChannelClass SpiceInputsChannelClass;
typedef struct _SpiceInputsChannelPrivate SpiceInputsChannelPrivate;

struct _SpiceInputsChannel {
  SpiceChannel parent;
  SpiceInputsChannelPrivate *priv;
};

struct _SpiceInputsChannelClass {
  SpiceChannelClass parent_class;
  void (*inputs_modifiers) (SpiceChannel *channel);
  gchar _spice_reserved[6 * sizeof (void *)];
};

GType spice_inputs_channel_get_type (void);

void spice_inputs_channel_motion (SpiceInputsChannel *channel, gint dx, gint dy, gint button_state);
void spice_inputs_channel_position (SpiceInputsChannel *channel, gint x, gint y, gint display,
                                    gint button_state);
void spice_inputs_channel_button_press (SpiceInputsChannel *channel, gint button, gint button_state);
void spice_inputs_channel_button_release (SpiceInputsChannel *channel, gint button, gint button_state);
void spice_inputs_channel_key_press (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_channel_key_release (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_channel_key_press_and_release (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_channel_set_key_locks (SpiceInputsChannel *channel, guint locks);

/* older names of the same operations */
void spice_inputs_motion (SpiceInputsChannel *channel, gint dx, gint dy, gint button_state);
void spice_inputs_position (SpiceInputsChannel *channel, gint x, gint y, gint display, gint button_state);
void spice_inputs_button_press (SpiceInputsChannel *channel, gint button, gint button_state);
void spice_inputs_button_release (SpiceInputsChannel *channel, gint button, gint button_state);
void spice_inputs_key_press (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_key_release (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_key_press_and_release (SpiceInputsChannel *channel, guint scancode);
void spice_inputs_set_key_locks (SpiceInputsChannel *channel, guint locks);

G_END_DECLS

#endif
