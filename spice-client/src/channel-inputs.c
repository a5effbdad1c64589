/* SpiceInputsChannel: keys as PC scancodes, relative motion paced by the
 * guest's acknowledgements, absolute position, buttons and lock keys. */
#include "channel-inputs.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "orva-datagram.h"

#define SPICE_INPUT_MOTION_ACK_BUNCH 4

struct _SpiceInputsChannelPrivate {
  gint bs;
  gint dx, dy;
  gint x, y, dpy;
  gint motion_count;
  gint modifiers;
  guint locks;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceInputsChannel, spice_inputs_channel, SPICE_TYPE_CHANNEL)

enum { PROP_0, PROP_KEY_MODIFIERS };
enum { SPICE_INPUTS_MODIFIERS, SPICE_INPUTS_LAST_SIGNAL };
static guint signals[SPICE_INPUTS_LAST_SIGNAL];

static void
spice_inputs_channel_init (SpiceInputsChannel *channel)
{
  channel->priv = spice_inputs_channel_get_instance_private (channel);
}

static void
spice_inputs_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceInputsChannelPrivate *c = SPICE_INPUTS_CHANNEL (gobject)->priv;
  switch (prop_id) {
  case PROP_KEY_MODIFIERS:
    g_value_set_int (value, c->modifiers);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec);
    break;
  }
}

static void
spice_inputs_channel_constructed (GObject *object)
{
  SpiceChannel *channel = SPICE_CHANNEL (object);
  SpiceSession *s = spice_channel_get_session (channel);

  g_return_if_fail (s != NULL);
  if (spice_session_has_orva_remote_extension (s)) {
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_TCP2UDP, "ORVA_COMMON_CAP_HANDOVER_TCP2UDP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_UDP2TCP, "ORVA_COMMON_CAP_HANDOVER_UDP2TCP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_DTLS_OVER_UDP, "ORVA_COMMON_CAP_DTLS_OVER_UDP");
  }
  G_OBJECT_CLASS (spice_inputs_channel_parent_class)->constructed (object);
}

static gboolean
forwarding_completed (SpiceChannel *channel)
{
  return channel->priv->forwarding_completed;
}

/* pending pointer state into a message, or NULL when nothing is pending */
static SpiceMsgOut *
mouse_motion (SpiceInputsChannel *channel)
{
  SpiceInputsChannelPrivate *c = channel->priv;
  SpiceMsgcMouseMotion motion;
  SpiceMsgOut *msg;

  if (!c->dx && !c->dy)
    return NULL;
  motion.buttons_state = (guint16) c->bs;
  motion.dx = c->dx;
  motion.dy = c->dy;
  msg = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_INPUTS_MOUSE_MOTION, SPICE_MSG_MODE_DGRAM_PREFERRED);
  msg->marshallers->msgc_inputs_mouse_motion (msg->marshaller, &motion);
  c->motion_count++;
  c->dx = 0;
  c->dy = 0;
  return msg;
}

static SpiceMsgOut *
mouse_position (SpiceInputsChannel *channel)
{
  SpiceInputsChannelPrivate *c = channel->priv;
  SpiceMsgcMousePosition position;
  SpiceMsgOut *msg;

  if (c->dpy == -1)
    return NULL;
  position.buttons_state = (guint16) c->bs;
  position.x = (guint32) c->x;
  position.y = (guint32) c->y;
  position.display_id = (guint8) c->dpy;
  msg = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_INPUTS_MOUSE_POSITION, SPICE_MSG_MODE_DGRAM_PREFERRED);
  msg->marshallers->msgc_inputs_mouse_position (msg->marshaller, &position);
  c->motion_count++;
  c->dpy = -1;
  return msg;
}

static void
send_motion (SpiceInputsChannel *channel)
{
  SpiceMsgOut *msg = mouse_motion (channel);
  if (msg != NULL)
    spice_msg_out_send (msg);
}

static void
send_position (SpiceInputsChannel *channel)
{
  SpiceMsgOut *msg = mouse_position (channel);
  if (msg != NULL)
    spice_msg_out_send (msg);
}

static SpiceMsgOut *
set_key_locks (SpiceInputsChannel *channel, guint locks)
{
  SpiceMsgcKeyModifiers modifiers;
  SpiceMsgOut *msg;

  channel->priv->locks = locks;
  modifiers.modifiers = (guint16) locks;
  msg = spice_msg_out_new (SPICE_CHANNEL (channel), SPICE_MSGC_INPUTS_KEY_MODIFIERS, SPICE_MSG_MODE_STREAM);
  msg->marshallers->msgc_inputs_key_modifiers (msg->marshaller, &modifiers);
  return msg;
}

/* coroutine context */
static void
inputs_handle_init (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceInputsChannelPrivate *c = SPICE_INPUTS_CHANNEL (channel)->priv;
  SpiceMsgInputsInit *init = spice_msg_in_parsed (in);

  c->modifiers = init->keyboard_modifiers;
  g_coroutine_signal_emit (channel, signals[SPICE_INPUTS_MODIFIERS], 0);
}

static void
inputs_handle_modifiers (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceInputsChannelPrivate *c = SPICE_INPUTS_CHANNEL (channel)->priv;
  SpiceMsgInputsKeyModifiers *modifiers = spice_msg_in_parsed (in);

  c->modifiers = modifiers->modifiers;
  g_coroutine_signal_emit (channel, signals[SPICE_INPUTS_MODIFIERS], 0);
}

static void
inputs_handle_ack (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceInputsChannel *self = SPICE_INPUTS_CHANNEL (channel);
  SpiceMsgOut *msg;

  (void) in;
  self->priv->motion_count -= SPICE_INPUT_MOTION_ACK_BUNCH;
  /* queued behind what waits to be written: pointer state and buttons given
   * before it and not written yet go first */
  msg = mouse_motion (self);
  if (msg != NULL)
    spice_msg_out_send (msg);
  msg = mouse_position (self);
  if (msg != NULL)
    spice_msg_out_send (msg);
}

static void
spice_inputs_channel_up (SpiceChannel *channel)
{
  SpiceInputsChannel *self = SPICE_INPUTS_CHANNEL (channel);
  if (spice_channel_get_read_only (channel))
    return;
  spice_msg_out_send_internal (set_key_locks (self, self->priv->locks));
}

static void
spice_inputs_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SPICE_INPUTS_CHANNEL (channel)->priv->motion_count = 0;
  SPICE_CHANNEL_CLASS (spice_inputs_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_inputs_channel_switch_mode_to_udp (SpiceChannel *channel)
{
  if (SPICE_CHANNEL_CLASS (spice_inputs_channel_parent_class)->switch_mode_to_udp != NULL)
    SPICE_CHANNEL_CLASS (spice_inputs_channel_parent_class)->switch_mode_to_udp (channel);
}

static void
spice_inputs_channel_switch_mode_to_tcp (SpiceChannel *channel)
{
  SPICE_INPUTS_CHANNEL (channel)->priv->motion_count = 0;
  if (SPICE_CHANNEL_CLASS (spice_inputs_channel_parent_class)->switch_mode_to_tcp != NULL)
    SPICE_CHANNEL_CLASS (spice_inputs_channel_parent_class)->switch_mode_to_tcp (channel);
}

static void
spice_inputs_channel_class_init (SpiceInputsChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  static spice_msg_handler handlers[112];

  gobject_class->get_property = spice_inputs_get_property;
  gobject_class->constructed = spice_inputs_channel_constructed;
  channel_class->channel_up = spice_inputs_channel_up;
  channel_class->channel_reset = spice_inputs_channel_reset;
  channel_class->switch_mode_to_udp = spice_inputs_channel_switch_mode_to_udp;
  channel_class->switch_mode_to_tcp = spice_inputs_channel_switch_mode_to_tcp;

  g_object_class_install_property (gobject_class, PROP_KEY_MODIFIERS,
      g_param_spec_int ("key-modifiers", "Key modifiers", "Guest keyboard lock/led state", 0, G_MAXINT, 0,
                        G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  signals[SPICE_INPUTS_MODIFIERS] =
      g_signal_new ("inputs-modifiers", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceInputsChannelClass, inputs_modifiers), NULL, NULL, NULL,
                    G_TYPE_NONE, 0);

  handlers[SPICE_MSG_INPUTS_INIT] = inputs_handle_init;
  handlers[SPICE_MSG_INPUTS_KEY_MODIFIERS] = inputs_handle_modifiers;
  handlers[SPICE_MSG_INPUTS_MOUSE_MOTION_ACK] = inputs_handle_ack;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */
/* public operations, main context */

void
spice_inputs_channel_motion (SpiceInputsChannel *channel, gint dx, gint dy, gint button_state)
{
  SpiceChannel *c;
  SpiceInputsChannelPrivate *p;

  g_return_if_fail (channel != NULL);
  c = SPICE_CHANNEL (channel);
  g_return_if_fail (c->priv->state != SPICE_CHANNEL_STATE_UNCONNECTED);
  if (c->priv->state != SPICE_CHANNEL_STATE_READY)
    return;
  if (dx == 0 && dy == 0)
    return;
  spice_channel_request_handover_tcp2udp (c, &spice_inputs_dgram_options);

  p = channel->priv;
  p->bs = button_state;
  p->dx += dx;
  p->dy += dy;
  if (!forwarding_completed (c) && p->motion_count >= SPICE_INPUT_MOTION_ACK_BUNCH * 2)
    return;
  if (spice_channel_get_read_only (c))
    return;
  send_motion (channel);
}

void
spice_inputs_channel_position (SpiceInputsChannel *channel, gint x, gint y, gint display, gint button_state)
{
  SpiceChannel *c;
  SpiceInputsChannelPrivate *p;

  g_return_if_fail (channel != NULL);
  c = SPICE_CHANNEL (channel);
  g_return_if_fail (c->priv->state != SPICE_CHANNEL_STATE_UNCONNECTED);
  if (c->priv->state != SPICE_CHANNEL_STATE_READY)
    return;

  spice_channel_request_handover_tcp2udp (c, &spice_inputs_dgram_options);
  p = channel->priv;
  p->bs = button_state;
  p->x = x;
  p->y = y;
  p->dpy = display;
  if (!forwarding_completed (c) && p->motion_count >= SPICE_INPUT_MOTION_ACK_BUNCH * 2) {
    CHANNEL_DEBUG (c, "over SPICE_INPUT_MOTION_ACK_BUNCH * 2, dropping");
    return;
  }
  if (spice_channel_get_read_only (c))
    return;
  send_position (channel);
}

static gint
button_mask (gint button)
{
  switch (button) {
  case SPICE_MOUSE_BUTTON_LEFT: return 0x01;
  case SPICE_MOUSE_BUTTON_MIDDLE: return 0x02;
  case SPICE_MOUSE_BUTTON_RIGHT: return 0x04;
  case SPICE_MOUSE_BUTTON_SIDE: return 0x20;
  case SPICE_MOUSE_BUTTON_EXTRA: return 0x40;
  default: return 0;
  }
}

static void
button_event (SpiceInputsChannel *channel, gint button, gint button_state, gboolean press)
{
  SpiceChannel *c;
  SpiceInputsChannelPrivate *p;
  SpiceMsgcMousePress ev;
  SpiceMsgOut *msg;

  g_return_if_fail (channel != NULL);
  c = SPICE_CHANNEL (channel);
  if (c->priv->state != SPICE_CHANNEL_STATE_READY || spice_channel_get_read_only (c))
    return;
  spice_channel_request_handover_tcp2udp (c, &spice_inputs_dgram_options);

  /* the pointer state held back goes first, with the buttons it was given
   * with: the server applies a message's buttons before its position, so
   * the new state would press the button where the pointer was before */
  send_motion (channel);
  send_position (channel);

  p = channel->priv;
  if (press)
    button_state |= button_mask (button);
  else
    button_state &= ~button_mask (button);
  p->bs = button_state;

  ev.button = (guint8) button;
  ev.buttons_state = (guint16) button_state;
  msg = spice_msg_out_new (c, press ? SPICE_MSGC_INPUTS_MOUSE_PRESS : SPICE_MSGC_INPUTS_MOUSE_RELEASE,
                           SPICE_MSG_MODE_STREAM);
  if (press)
    msg->marshallers->msgc_inputs_mouse_press (msg->marshaller, &ev);
  else
    msg->marshallers->msgc_inputs_mouse_release (msg->marshaller, &ev);
  spice_msg_out_send (msg);
}

void
spice_inputs_channel_button_press (SpiceInputsChannel *channel, gint button, gint button_state)
{
  button_event (channel, button, button_state, TRUE);
}

void
spice_inputs_channel_button_release (SpiceInputsChannel *channel, gint button, gint button_state)
{
  button_event (channel, button, button_state, FALSE);
}

static void
key_event (SpiceInputsChannel *channel, guint scancode, gboolean release)
{
  SpiceChannel *c;
  SpiceMsgOut *msg;

  g_return_if_fail (channel != NULL);
  c = SPICE_CHANNEL (channel);
  g_return_if_fail (SPICE_CHANNEL (channel)->priv->state != SPICE_CHANNEL_STATE_UNCONNECTED);
  if (c->priv->state != SPICE_CHANNEL_STATE_READY || spice_channel_get_read_only (c))
    return;

  if (release) {
    SpiceMsgcKeyUp up = { spice_make_scancode (scancode, TRUE) };
    msg = spice_msg_out_new (c, SPICE_MSGC_INPUTS_KEY_UP, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_inputs_key_up (msg->marshaller, &up);
  } else {
    SpiceMsgcKeyDown down = { spice_make_scancode (scancode, FALSE) };
    msg = spice_msg_out_new (c, SPICE_MSGC_INPUTS_KEY_DOWN, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_inputs_key_down (msg->marshaller, &down);
  }
  spice_msg_out_send (msg);
}

void
spice_inputs_channel_key_press (SpiceInputsChannel *channel, guint scancode)
{
  key_event (channel, scancode, FALSE);
}

void
spice_inputs_channel_key_release (SpiceInputsChannel *channel, guint scancode)
{
  key_event (channel, scancode, TRUE);
}

void
spice_inputs_channel_key_press_and_release (SpiceInputsChannel *input_channel, guint scancode)
{
  SpiceChannel *channel;

  g_return_if_fail (input_channel != NULL);
  channel = SPICE_CHANNEL (input_channel);
  g_return_if_fail (channel->priv->state != SPICE_CHANNEL_STATE_UNCONNECTED);
  if (channel->priv->state != SPICE_CHANNEL_STATE_READY || spice_channel_get_read_only (channel))
    return;

  if (spice_channel_test_capability (channel, SPICE_INPUTS_CAP_KEY_SCANCODE)) {
    SpiceMsgOut *msg = spice_msg_out_new (channel, SPICE_MSGC_INPUTS_KEY_SCANCODE, SPICE_MSG_MODE_STREAM);
    guint32 press = spice_make_scancode (scancode, FALSE);
    guint32 release = spice_make_scancode (scancode, TRUE);
    if (scancode <= 0xff) {
      guint8 codes[2] = { (guint8) press, (guint8) release };
      spice_marshaller_add (msg->marshaller, codes, sizeof (codes));
    } else {
      guint16 codes[2] = { GUINT16_TO_LE ((guint16) press), GUINT16_TO_LE ((guint16) release) };
      spice_marshaller_add (msg->marshaller, (const guint8 *) codes, sizeof (codes));
    }
    spice_msg_out_send (msg);
  } else {
    CHANNEL_DEBUG (channel, "The server doesn't support atomic press and release");
    spice_inputs_channel_key_press (input_channel, scancode);
    spice_inputs_channel_key_release (input_channel, scancode);
  }
}

void
spice_inputs_channel_set_key_locks (SpiceInputsChannel *channel, guint locks)
{
  SpiceMsgOut *msg;

  g_return_if_fail (channel != NULL);
  if (spice_channel_get_read_only (SPICE_CHANNEL (channel)))
    return;
  g_return_if_fail (SPICE_IS_INPUTS_CHANNEL (channel));

  if (SPICE_CHANNEL (channel)->priv->state != SPICE_CHANNEL_STATE_READY) {
    /* remembered and sent when the channel comes up */
    channel->priv->locks = locks;
    return;
  }
  msg = set_key_locks (channel, locks);
  spice_msg_out_send (msg);
}

void spice_inputs_motion (SpiceInputsChannel *c, gint dx, gint dy, gint bs) { spice_inputs_channel_motion (c, dx, dy, bs); }
void spice_inputs_position (SpiceInputsChannel *c, gint x, gint y, gint d, gint bs) { spice_inputs_channel_position (c, x, y, d, bs); }
void spice_inputs_button_press (SpiceInputsChannel *c, gint b, gint bs) { spice_inputs_channel_button_press (c, b, bs); }
void spice_inputs_button_release (SpiceInputsChannel *c, gint b, gint bs) { spice_inputs_channel_button_release (c, b, bs); }
void spice_inputs_key_press (SpiceInputsChannel *c, guint s) { spice_inputs_channel_key_press (c, s); }
void spice_inputs_key_release (SpiceInputsChannel *c, guint s) { spice_inputs_channel_key_release (c, s); }
void spice_inputs_key_press_and_release (SpiceInputsChannel *c, guint s) { spice_inputs_channel_key_press_and_release (c, s); }
void spice_inputs_set_key_locks (SpiceInputsChannel *c, guint l) { spice_inputs_channel_set_key_locks (c, l); }
