/* Orva value types passed between the library and the application: time zone,
 * keyboard layout, login-session event, TPM authentication and channel priorities. */
#ifndef ORVA_TYPES_H
#define ORVA_TYPES_H

#include <glib-object.h>

G_BEGIN_DECLS

/* ---- OrvaTimezone ---- */
#define ORVA_TYPE_TIMEZONE (orva_timezone_get_type ())
#define ORVA_TIMEZONE(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), ORVA_TYPE_TIMEZONE, OrvaTimezone))
#define ORVA_IS_TIMEZONE(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), ORVA_TYPE_TIMEZONE))
typedef struct _OrvaTimezone {
  GObject parent;
  gchar *tzname;
  gint transition;
  gchar *abbreviation;
  gint gmtoff;
  gint dst;
  gint timestamp;
} OrvaTimezone;
typedef struct _OrvaTimezoneClass { GObjectClass parent_class; } OrvaTimezoneClass;

GType orva_timezone_get_type (void);
const gchar *orva_timezone_get_tzname (OrvaTimezone *self);
void orva_timezone_set_tzname (OrvaTimezone *self, const gchar *tzname);
const gchar *orva_timezone_get_abbreviation (OrvaTimezone *self);
void orva_timezone_set_abbreviation (OrvaTimezone *self, const gchar *abbreviation);
gint orva_timezone_get_transition (OrvaTimezone *self);
void orva_timezone_set_transition (OrvaTimezone *self, gint transition);
gint orva_timezone_get_gmtoff (OrvaTimezone *self);
void orva_timezone_set_gmtoff (OrvaTimezone *self, gint gmtoff);
gint orva_timezone_get_dst (OrvaTimezone *self);
void orva_timezone_set_dst (OrvaTimezone *self, gint dst);
gint orva_timezone_get_timestamp (OrvaTimezone *self);
void orva_timezone_set_timestamp (OrvaTimezone *self, gint timestamp);

/* ---- OrvaKeyboardLayout ---- */
#define ORVA_TYPE_KEYBOARD_LAYOUT (orva_keyboard_layout_get_type ())
#define ORVA_KEYBOARD_LAYOUT(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), ORVA_TYPE_KEYBOARD_LAYOUT, OrvaKeyboardLayout))
#define ORVA_IS_KEYBOARD_LAYOUT(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), ORVA_TYPE_KEYBOARD_LAYOUT))
typedef struct _OrvaKeyboardLayout {
  GObject parent;
  gchar *country;
  gchar *name;
} OrvaKeyboardLayout;
typedef struct _OrvaKeyboardLayoutClass { GObjectClass parent_class; } OrvaKeyboardLayoutClass;

GType orva_keyboard_layout_get_type (void);
const gchar *orva_keyboard_layout_get_country (OrvaKeyboardLayout *self);
void orva_keyboard_layout_set_country (OrvaKeyboardLayout *self, const gchar *country);
const gchar *orva_keyboard_layout_get_name (OrvaKeyboardLayout *self);
void orva_keyboard_layout_set_name (OrvaKeyboardLayout *self, const gchar *name);

/* ---- OrvaLoginSession ---- */
typedef enum {
  ORVA_LOGIN_SESSION_EVENT_NONE = 0,
  ORVA_LOGIN_SESSION_EVENT_NEW = 1,
  ORVA_LOGIN_SESSION_EVENT_LOCK = 2,
  ORVA_LOGIN_SESSION_EVENT_UNLOCK = 3,
  ORVA_LOGIN_SESSION_EVENT_REMOVED = 4,
} OrvaLoginSessionEvent;
#define ORVA_TYPE_LOGIN_SESSION_EVENT (orva_login_session_event_get_type ())
GType orva_login_session_event_get_type (void);

#define ORVA_TYPE_LOGIN_SESSION (orva_login_session_get_type ())
#define ORVA_LOGIN_SESSION(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), ORVA_TYPE_LOGIN_SESSION, OrvaLoginSession))
#define ORVA_IS_LOGIN_SESSION(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), ORVA_TYPE_LOGIN_SESSION))
typedef struct _OrvaLoginSession {
  GObject parent;
  gchar *name;
  OrvaLoginSessionEvent event_type;
  gboolean class_known;
  gboolean is_user;
} OrvaLoginSession;
typedef struct _OrvaLoginSessionClass { GObjectClass parent_class; } OrvaLoginSessionClass;

GType orva_login_session_get_type (void);
const gchar *orva_login_session_get_name (OrvaLoginSession *self);
void orva_login_session_set_name (OrvaLoginSession *self, const gchar *name);
OrvaLoginSessionEvent orva_login_session_get_event_type (OrvaLoginSession *self);
void orva_login_session_set_event_type (OrvaLoginSession *self, OrvaLoginSessionEvent event_type);
gboolean orva_login_session_get_class_known (OrvaLoginSession *self);
void orva_login_session_set_class_known (OrvaLoginSession *self, gboolean class_known);
gboolean orva_login_session_get_is_user (OrvaLoginSession *self);
void orva_login_session_set_is_user (OrvaLoginSession *self, gboolean is_user);

/* ---- OrvaTPMAuth ---- */
#define ORVA_TYPE_TPM_AUTH (orva_tpm_auth_get_type ())
#define ORVA_TPM_AUTH(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), ORVA_TYPE_TPM_AUTH, OrvaTPMAuth))
#define ORVA_IS_TPM_AUTH(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), ORVA_TYPE_TPM_AUTH))
typedef struct _OrvaTPMAuth {
  GObject parent;
  gboolean ready;
  GByteArray *output;
} OrvaTPMAuth;
typedef struct _OrvaTPMAuthClass {
  GObjectClass parent_class;
  /* The channel argument is the SpiceChannel being linked. */
  gint (*start) (OrvaTPMAuth *self, GObject *channel, GByteArray *output);
  gint (*step) (OrvaTPMAuth *self, GObject *channel, GBytes *input, GByteArray *output);
} OrvaTPMAuthClass;

GType orva_tpm_auth_get_type (void);
gboolean orva_tpm_auth_get_ready (OrvaTPMAuth *self);
void orva_tpm_auth_set_ready (OrvaTPMAuth *self, gboolean ready);

/* ---- OrvaChannelPrioritiesConfig ---- */
#define ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG (orva_channel_priorities_config_get_type ())
#define ORVA_CHANNEL_PRIORITIES_CONFIG(o) \
  (G_TYPE_CHECK_INSTANCE_CAST ((o), ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG, OrvaChannelPrioritiesConfig))
#define ORVA_IS_CHANNEL_PRIORITIES_CONFIG(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), ORVA_TYPE_CHANNEL_PRIORITIES_CONFIG))
typedef struct _OrvaChannelPrioritiesConfig OrvaChannelPrioritiesConfig;
typedef struct _OrvaChannelPrioritiesConfigClass { GObjectClass parent_class; } OrvaChannelPrioritiesConfigClass;

GType orva_channel_priorities_config_get_type (void);

G_END_DECLS

#endif
