/* Orva value types: plain GObjects that carry guest data and the TPM and
 * channel-priority settings between the library and the application. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include <string.h>
#include "orva-types-priv.h"

/* ------------------------------------------------------------------ */
/* OrvaTimezone */

enum { TZ_PROP_0, TZ_PROP_TZNAME, TZ_PROP_ABBREVIATION, TZ_PROP_TRANSITION, TZ_PROP_GMTOFF,
       TZ_PROP_DST, TZ_PROP_TIMESTAMP };

G_DEFINE_TYPE (OrvaTimezone, orva_timezone, G_TYPE_OBJECT)

#define STRING_ACCESSORS(Type, prefix, CHECK, field, prop)              \
  const gchar *prefix##_get_##field (Type *self)                        \
  {                                                                     \
    g_return_val_if_fail (CHECK (self), NULL);                          \
    return self->field;                                                 \
  }                                                                     \
  void prefix##_set_##field (Type *self, const gchar *value)            \
  {                                                                     \
    g_return_if_fail (CHECK (self));                                    \
    g_free (self->field);                                               \
    self->field = g_strdup (value);                                     \
    g_object_notify (G_OBJECT (self), prop);                            \
  }

#define VALUE_ACCESSORS(Type, prefix, CHECK, vtype, field, prop)        \
  vtype prefix##_get_##field (Type *self)                               \
  {                                                                     \
    g_return_val_if_fail (CHECK (self), 0);                             \
    return self->field;                                                 \
  }                                                                     \
  void prefix##_set_##field (Type *self, vtype value)                   \
  {                                                                     \
    g_return_if_fail (CHECK (self));                                    \
    self->field = value;                                                \
    g_object_notify (G_OBJECT (self), prop);                            \
  }

STRING_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, tzname, "tzname")
STRING_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, abbreviation, "abbreviation")
VALUE_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, gint, transition, "transition")
VALUE_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, gint, gmtoff, "gmtoff")
VALUE_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, gint, dst, "dst")
VALUE_ACCESSORS (OrvaTimezone, orva_timezone, ORVA_IS_TIMEZONE, gint, timestamp, "timestamp")

static void
orva_timezone_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  OrvaTimezone *self = ORVA_TIMEZONE (object);
  switch (id) {
  case TZ_PROP_TZNAME: g_value_set_string (value, self->tzname); break;
  case TZ_PROP_ABBREVIATION: g_value_set_string (value, self->abbreviation); break;
  case TZ_PROP_TRANSITION: g_value_set_int (value, self->transition); break;
  case TZ_PROP_GMTOFF: g_value_set_int (value, self->gmtoff); break;
  case TZ_PROP_DST: g_value_set_int (value, self->dst); break;
  case TZ_PROP_TIMESTAMP: g_value_set_int (value, self->timestamp); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_timezone_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  OrvaTimezone *self = ORVA_TIMEZONE (object);
  switch (id) {
  case TZ_PROP_TZNAME: orva_timezone_set_tzname (self, g_value_get_string (value)); break;
  case TZ_PROP_ABBREVIATION: orva_timezone_set_abbreviation (self, g_value_get_string (value)); break;
  case TZ_PROP_TRANSITION: orva_timezone_set_transition (self, g_value_get_int (value)); break;
  case TZ_PROP_GMTOFF: orva_timezone_set_gmtoff (self, g_value_get_int (value)); break;
  case TZ_PROP_DST: orva_timezone_set_dst (self, g_value_get_int (value)); break;
  case TZ_PROP_TIMESTAMP: orva_timezone_set_timestamp (self, g_value_get_int (value)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_timezone_finalize (GObject *object)
{
  OrvaTimezone *self = ORVA_TIMEZONE (object);
  g_free (self->tzname);
  g_free (self->abbreviation);
  G_OBJECT_CLASS (orva_timezone_parent_class)->finalize (object);
}

static void
orva_timezone_init (OrvaTimezone *self)
{
}

#define RW (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)

static void
orva_timezone_class_init (OrvaTimezoneClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->get_property = orva_timezone_get_property;
  oc->set_property = orva_timezone_set_property;
  oc->finalize = orva_timezone_finalize;
  g_object_class_install_property (oc, TZ_PROP_TZNAME,
      g_param_spec_string ("tzname", "tzname", "tzname", NULL, RW));
  g_object_class_install_property (oc, TZ_PROP_ABBREVIATION,
      g_param_spec_string ("abbreviation", "abbreviation", "abbreviation", NULL, RW));
  g_object_class_install_property (oc, TZ_PROP_TRANSITION,
      g_param_spec_int ("transition", "transition", "transition", G_MININT, G_MAXINT, -1, RW));
  g_object_class_install_property (oc, TZ_PROP_GMTOFF,
      g_param_spec_int ("gmtoff", "gmtoff", "gmtoff", G_MININT, G_MAXINT, -1, RW));
  g_object_class_install_property (oc, TZ_PROP_DST,
      g_param_spec_int ("dst", "dst", "dst", -1, 1, -1, RW));
  g_object_class_install_property (oc, TZ_PROP_TIMESTAMP,
      g_param_spec_int ("timestamp", "timestamp", "timestamp", G_MININT, G_MAXINT, -1, RW));
}

/* ------------------------------------------------------------------ */
/* OrvaKeyboardLayout */

enum { KL_PROP_0, KL_PROP_COUNTRY, KL_PROP_NAME };

G_DEFINE_TYPE (OrvaKeyboardLayout, orva_keyboard_layout, G_TYPE_OBJECT)

STRING_ACCESSORS (OrvaKeyboardLayout, orva_keyboard_layout, ORVA_IS_KEYBOARD_LAYOUT, country, "country")
STRING_ACCESSORS (OrvaKeyboardLayout, orva_keyboard_layout, ORVA_IS_KEYBOARD_LAYOUT, name, "name")

static void
orva_keyboard_layout_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  OrvaKeyboardLayout *self = ORVA_KEYBOARD_LAYOUT (object);
  switch (id) {
  case KL_PROP_COUNTRY: g_value_set_string (value, self->country); break;
  case KL_PROP_NAME: g_value_set_string (value, self->name); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_keyboard_layout_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  OrvaKeyboardLayout *self = ORVA_KEYBOARD_LAYOUT (object);
  switch (id) {
  case KL_PROP_COUNTRY: orva_keyboard_layout_set_country (self, g_value_get_string (value)); break;
  case KL_PROP_NAME: orva_keyboard_layout_set_name (self, g_value_get_string (value)); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_keyboard_layout_finalize (GObject *object)
{
  OrvaKeyboardLayout *self = ORVA_KEYBOARD_LAYOUT (object);
  g_free (self->country);
  g_free (self->name);
  G_OBJECT_CLASS (orva_keyboard_layout_parent_class)->finalize (object);
}

static void
orva_keyboard_layout_init (OrvaKeyboardLayout *self)
{
}

static void
orva_keyboard_layout_class_init (OrvaKeyboardLayoutClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->get_property = orva_keyboard_layout_get_property;
  oc->set_property = orva_keyboard_layout_set_property;
  oc->finalize = orva_keyboard_layout_finalize;
  g_object_class_install_property (oc, KL_PROP_COUNTRY,
      g_param_spec_string ("country", "country", "country", NULL, RW));
  g_object_class_install_property (oc, KL_PROP_NAME,
      g_param_spec_string ("name", "name", "name", NULL, RW));
}

/* ------------------------------------------------------------------ */
/* OrvaLoginSession */

GType
orva_login_session_event_get_type (void)
{
  static gsize type_id = 0;
  static const GEnumValue values[] = {
    { ORVA_LOGIN_SESSION_EVENT_NONE, "ORVA_LOGIN_SESSION_EVENT_NONE", "none" },
    { ORVA_LOGIN_SESSION_EVENT_NEW, "ORVA_LOGIN_SESSION_EVENT_NEW", "new" },
    { ORVA_LOGIN_SESSION_EVENT_LOCK, "ORVA_LOGIN_SESSION_EVENT_LOCK", "lock" },
    { ORVA_LOGIN_SESSION_EVENT_UNLOCK, "ORVA_LOGIN_SESSION_EVENT_UNLOCK", "unlock" },
    { ORVA_LOGIN_SESSION_EVENT_REMOVED, "ORVA_LOGIN_SESSION_EVENT_REMOVED", "removed" },
    { 0, NULL, NULL }
  };
  if (g_once_init_enter (&type_id)) {
    GType t = g_enum_register_static ("OrvaLoginSessionEvent", values);
    g_once_init_leave (&type_id, t);
  }
  return type_id;
}

enum { LS_PROP_0, LS_PROP_NAME, LS_PROP_EVENT_TYPE, LS_PROP_CLASS_KNOWN, LS_PROP_IS_USER };

G_DEFINE_TYPE (OrvaLoginSession, orva_login_session, G_TYPE_OBJECT)

STRING_ACCESSORS (OrvaLoginSession, orva_login_session, ORVA_IS_LOGIN_SESSION, name, "name")
VALUE_ACCESSORS (OrvaLoginSession, orva_login_session, ORVA_IS_LOGIN_SESSION, OrvaLoginSessionEvent, event_type, "event-type")
VALUE_ACCESSORS (OrvaLoginSession, orva_login_session, ORVA_IS_LOGIN_SESSION, gboolean, class_known, "class-known")
VALUE_ACCESSORS (OrvaLoginSession, orva_login_session, ORVA_IS_LOGIN_SESSION, gboolean, is_user, "is-user")

static void
orva_login_session_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  OrvaLoginSession *self = ORVA_LOGIN_SESSION (object);
  switch (id) {
  case LS_PROP_NAME: g_value_set_string (value, self->name); break;
  case LS_PROP_EVENT_TYPE: g_value_set_enum (value, self->event_type); break;
  case LS_PROP_CLASS_KNOWN: g_value_set_boolean (value, self->class_known); break;
  case LS_PROP_IS_USER: g_value_set_boolean (value, self->is_user); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_login_session_finalize (GObject *object)
{
  g_free (ORVA_LOGIN_SESSION (object)->name);
  G_OBJECT_CLASS (orva_login_session_parent_class)->finalize (object);
}

static void
orva_login_session_init (OrvaLoginSession *self)
{
}

static void
orva_login_session_class_init (OrvaLoginSessionClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  const GParamFlags ro = G_PARAM_READABLE | G_PARAM_STATIC_STRINGS;
  oc->get_property = orva_login_session_get_property;
  oc->finalize = orva_login_session_finalize;
  g_object_class_install_property (oc, LS_PROP_NAME,
      g_param_spec_string ("name", "name", "name", NULL, ro));
  g_object_class_install_property (oc, LS_PROP_EVENT_TYPE,
      g_param_spec_enum ("event-type", "event-type", "event-type", ORVA_TYPE_LOGIN_SESSION_EVENT,
                         ORVA_LOGIN_SESSION_EVENT_NONE, ro));
  g_object_class_install_property (oc, LS_PROP_CLASS_KNOWN,
      g_param_spec_boolean ("class-known", "class-known", "class-known", FALSE, ro));
  g_object_class_install_property (oc, LS_PROP_IS_USER,
      g_param_spec_boolean ("is-user", "is-user", "is-user", FALSE, ro));
}

/* ------------------------------------------------------------------ */
/* OrvaTPMAuth */

enum { TPM_PROP_0, TPM_PROP_READY };
enum { TPM_SIGNAL_START, TPM_SIGNAL_STEP, TPM_SIGNAL_LAST };
static guint tpm_signals[TPM_SIGNAL_LAST];

G_DEFINE_TYPE (OrvaTPMAuth, orva_tpm_auth, G_TYPE_OBJECT)

/* Empties the output; its bytes may be key material, so they are wiped first. */
static void
wipe_output (GByteArray *output)
{
  if (output != NULL && output->len > 0) {
    memset (output->data, 0, output->len);
    g_byte_array_set_size (output, 0);
  }
}


gboolean
orva_tpm_auth_get_ready (OrvaTPMAuth *self)
{
  g_return_val_if_fail (ORVA_IS_TPM_AUTH (self), FALSE);
  return self->ready;
}

void
orva_tpm_auth_set_ready (OrvaTPMAuth *self, gboolean ready)
{
  g_return_if_fail (ORVA_IS_TPM_AUTH (self));
  self->ready = ready;
  g_object_notify (G_OBJECT (self), "ready");
}

G_GNUC_INTERNAL OrvaTPMAuth *
orva_tpm_auth_new (void)
{
  return g_object_new (ORVA_TYPE_TPM_AUTH, NULL);
}

G_GNUC_INTERNAL guint
orva_tpm_auth_start (GObject *channel, OrvaTPMAuth *auth, const guint8 **data, gsize *len)
{
  gint result = -1;
  g_return_val_if_fail (ORVA_IS_TPM_AUTH (auth), (guint) -1);
  g_signal_emit (auth, tpm_signals[TPM_SIGNAL_START], 0, channel, auth->output, &result);
  *data = auth->output->data;
  *len = auth->output->len;
  return (guint) result;
}

G_GNUC_INTERNAL guint
orva_tpm_auth_step (GObject *channel, OrvaTPMAuth *auth, const guint8 *in, gsize in_len,
                    const guint8 **data, gsize *len)
{
  gint result = -1;
  GBytes *input;
  g_return_val_if_fail (ORVA_IS_TPM_AUTH (auth), (guint) -1);
  input = g_bytes_new_static (in != NULL ? in : (const guint8 *) "", in_len);
  wipe_output (auth->output);
  g_signal_emit (auth, tpm_signals[TPM_SIGNAL_STEP], 0, channel, input, auth->output, &result);
  g_bytes_unref (input);
  *data = auth->output->data;
  *len = auth->output->len;
  return (guint) result;
}

G_GNUC_INTERNAL void
orva_tpm_auth_clear (OrvaTPMAuth *auth)
{
  g_return_if_fail (ORVA_IS_TPM_AUTH (auth));
  wipe_output (auth->output);
}

G_GNUC_INTERNAL void
orva_tpm_auth_destroy (OrvaTPMAuth **auth)
{
  g_clear_object (auth);
}

static void
orva_tpm_auth_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  switch (id) {
  case TPM_PROP_READY: g_value_set_boolean (value, ORVA_TPM_AUTH (object)->ready); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_tpm_auth_set_property (GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  switch (id) {
  case TPM_PROP_READY: ORVA_TPM_AUTH (object)->ready = g_value_get_boolean (value); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_tpm_auth_dispose (GObject *object)
{
  wipe_output (ORVA_TPM_AUTH (object)->output);
  G_OBJECT_CLASS (orva_tpm_auth_parent_class)->dispose (object);
}

static void
orva_tpm_auth_finalize (GObject *object)
{
  OrvaTPMAuth *self = ORVA_TPM_AUTH (object);
  if (self->output != NULL) {
    wipe_output (self->output);
    g_byte_array_unref (self->output);
  }
  G_OBJECT_CLASS (orva_tpm_auth_parent_class)->finalize (object);
}

static void
orva_tpm_auth_init (OrvaTPMAuth *self)
{
  self->output = g_byte_array_new ();
}

static void
orva_tpm_auth_class_init (OrvaTPMAuthClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->get_property = orva_tpm_auth_get_property;
  oc->set_property = orva_tpm_auth_set_property;
  oc->dispose = orva_tpm_auth_dispose;
  oc->finalize = orva_tpm_auth_finalize;

  g_object_class_install_property (oc, TPM_PROP_READY,
      g_param_spec_boolean ("ready", "ready", "ready", FALSE,
                            G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));

  tpm_signals[TPM_SIGNAL_START] =
    g_signal_new ("start", G_OBJECT_CLASS_TYPE (oc), G_SIGNAL_RUN_LAST,
                  G_STRUCT_OFFSET (OrvaTPMAuthClass, start),
                  g_signal_accumulator_first_wins, NULL, NULL,
                  G_TYPE_INT, 2, G_TYPE_OBJECT, G_TYPE_BYTE_ARRAY);
  tpm_signals[TPM_SIGNAL_STEP] =
    g_signal_new ("step", G_OBJECT_CLASS_TYPE (oc), G_SIGNAL_RUN_LAST,
                  G_STRUCT_OFFSET (OrvaTPMAuthClass, step),
                  g_signal_accumulator_first_wins, NULL, NULL,
                  G_TYPE_INT, 3, G_TYPE_OBJECT, G_TYPE_BYTES, G_TYPE_BYTE_ARRAY);
}

/* ------------------------------------------------------------------ */
/* OrvaChannelPrioritiesConfig and the process-wide priorities table */

#define ORVA_N_CHANNEL_TYPES 13

struct _OrvaChannelPrioritiesConfig {
  GObject parent;
  gint32 channel_type;
  guint8 priority;
  guint8 dscp;
};

typedef struct {
  gint32 channel_type;
  guint8 priority;
  guint8 dscp;
} OrvaChannelPriority;

static OrvaChannelPriority channels_priorities[ORVA_N_CHANNEL_TYPES] = {
  { 0, 255, 255 }, { 1, 255, 255 }, { 2, 255, 255 }, { 3, 255, 255 }, { 4, 255, 255 },
  { 5, 255, 46 }, { 6, 255, 46 }, { 7, 255, 255 }, { 8, 255, 255 }, { 9, 255, 255 },
  { 10, 255, 255 }, { 11, 255, 255 }, { 12, 255, 255 },
};

enum { CP_PROP_0, CP_PROP_CHANNEL_TYPE, CP_PROP_PRIORITY, CP_PROP_DSCP };

G_DEFINE_TYPE (OrvaChannelPrioritiesConfig, orva_channel_priorities_config, G_TYPE_OBJECT)

static void
orva_channel_priorities_config_get_property (GObject *object, guint id, GValue *value,
                                             GParamSpec *pspec)
{
  OrvaChannelPrioritiesConfig *self = ORVA_CHANNEL_PRIORITIES_CONFIG (object);
  switch (id) {
  case CP_PROP_CHANNEL_TYPE: g_value_set_int (value, self->channel_type); break;
  case CP_PROP_PRIORITY: g_value_set_int (value, self->priority); break;
  case CP_PROP_DSCP: g_value_set_int (value, self->dscp); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_channel_priorities_config_set_property (GObject *object, guint id, const GValue *value,
                                             GParamSpec *pspec)
{
  OrvaChannelPrioritiesConfig *self = ORVA_CHANNEL_PRIORITIES_CONFIG (object);
  switch (id) {
  case CP_PROP_CHANNEL_TYPE: self->channel_type = g_value_get_int (value); break;
  case CP_PROP_PRIORITY: self->priority = (guint8) g_value_get_int (value); break;
  case CP_PROP_DSCP: self->dscp = (guint8) g_value_get_int (value); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec); break;
  }
}

static void
orva_channel_priorities_config_init (OrvaChannelPrioritiesConfig *self)
{
  self->channel_type = 12;
  self->priority = 255;
  self->dscp = 255;
}

static void
orva_channel_priorities_config_class_init (OrvaChannelPrioritiesConfigClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  oc->get_property = orva_channel_priorities_config_get_property;
  oc->set_property = orva_channel_priorities_config_set_property;
  g_object_class_install_property (oc, CP_PROP_CHANNEL_TYPE,
      g_param_spec_int ("channel-type", "Channel type", "Channel type value", 1, 12, 12, RW));
  g_object_class_install_property (oc, CP_PROP_PRIORITY,
      g_param_spec_int ("orva-priority", "Orva Priority", "Orva priority value of channel",
                        0, 255, 255, RW));
  g_object_class_install_property (oc, CP_PROP_DSCP,
      g_param_spec_int ("dscp", "DSCP", "DSCP value of channel", 0, 255, 255, RW));
}

G_GNUC_INTERNAL void
orva_channels_priority_set (OrvaChannelPrioritiesConfig *config)
{
  if (config == NULL || !ORVA_IS_CHANNEL_PRIORITIES_CONFIG (config))
    return;
  if (config->channel_type < 1 || config->channel_type > 12)
    return;
  if (config->priority != 255)
    channels_priorities[config->channel_type].priority = config->priority;
  if (config->dscp != 255)
    channels_priorities[config->channel_type].dscp = config->dscp;
}

G_GNUC_INTERNAL OrvaChannelPrioritiesConfig *
orva_channels_priority_get (gint channel_type)
{
  OrvaChannelPrioritiesConfig *config;
  if (channel_type < 1 || channel_type > 12)
    return NULL;
  config = g_object_new (ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG, NULL);
  config->channel_type = channel_type;
  config->priority = channels_priorities[channel_type].priority;
  config->dscp = channels_priorities[channel_type].dscp;
  return config;
}

G_GNUC_INTERNAL gint
orva_channels_priority_get_priority (gint channel_type)
{
  if ((guint) channel_type < ORVA_N_CHANNEL_TYPES)
    return channels_priorities[channel_type].priority;
  return 255;
}

G_GNUC_INTERNAL gint
orva_channels_priority_get_dscp (gint channel_type)
{
  if ((guint) channel_type < ORVA_N_CHANNEL_TYPES)
    return channels_priorities[channel_type].dscp;
  return -1;
}

G_GNUC_INTERNAL void
orva_channels_priority_reset (void)
{
  for (int i = 0; i < ORVA_N_CHANNEL_TYPES; i++) {
    channels_priorities[i].channel_type = i;
    channels_priorities[i].priority = 255;
    channels_priorities[i].dscp = (i == 5 || i == 6) ? 46 : 255;
  }
}
