/* SpiceMainChannel: init, channel list, mouse mode and the guest agent. */
#ifndef SPICE_CHANNEL_MAIN_H
#define SPICE_CHANNEL_MAIN_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_MAIN_CHANNEL (spice_main_channel_get_type ())
#define SPICE_MAIN_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_MAIN_CHANNEL, SpiceMainChannel))
#define SPICE_IS_MAIN_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_MAIN_CHANNEL))

typedef struct _SpiceMainChannel SpiceMainChannel;
typedef struct _SpiceMainChannelClass SpiceMainChannelClass;
typedef struct _SpiceMainChannelPrivate SpiceMainChannelPrivate;

struct _SpiceMainChannel {
  SpiceChannel parent;
  SpiceMainChannelPrivate *priv;
};

struct _SpiceMainChannelClass {
  SpiceChannelClass parent_class;
  void (*mouse_update) (SpiceChannel *channel);
  void (*agent_update) (SpiceChannel *channel);
  gchar _spice_reserved[6 * sizeof (void *)];
};

GType spice_main_channel_get_type (void);

void spice_main_channel_request_mouse_mode (SpiceMainChannel *channel, int mode);
gboolean spice_main_channel_agent_test_capability (SpiceMainChannel *channel, guint32 cap);
gint spice_main_get_max_clipboard (SpiceMainChannel *self);
gboolean spice_main_channel_request_time (SpiceMainChannel *channel);
gboolean spice_main_channel_request_setup_time (SpiceMainChannel *channel, guint32 time);
gboolean spice_main_channel_request_timezone_info (SpiceMainChannel *channel, guint32 time);
gboolean spice_main_channel_request_setup_timezone (SpiceMainChannel *channel, const gchar *tzname);
gboolean spice_main_channel_switch_keyboard_layout (SpiceMainChannel *channel, const gchar *country,
                                                   const gchar *layout);
void spice_set_sharing_dir_status (SpiceMainChannel *channel, int status, const char *text,
                                   unsigned size);
void spice_main_channel_file_copy_async (SpiceMainChannel *channel, GFile **sources, GFileCopyFlags flags,
                                         GCancellable *cancellable, GFileProgressCallback progress_callback,
                                         gpointer progress_callback_data, GAsyncReadyCallback callback,
                                         gpointer user_data);
gboolean spice_main_channel_file_copy_finish (SpiceMainChannel *channel, GAsyncResult *result, GError **error);
G_DEPRECATED_FOR (spice_main_channel_file_copy_async)
void spice_main_file_copy_async (SpiceMainChannel *channel, GFile **sources, GFileCopyFlags flags,
                                 GCancellable *cancellable, GFileProgressCallback progress_callback,
                                 gpointer progress_callback_data, GAsyncReadyCallback callback,
                                 gpointer user_data);
G_DEPRECATED_FOR (spice_main_channel_file_copy_finish)
gboolean spice_main_file_copy_finish (SpiceMainChannel *channel, GAsyncResult *result, GError **error);
void spice_set_session_bandwidth (SpiceMainChannel *main_channel, int kb_per_sec);
void spice_set_file_copy_bandwidth (SpiceMainChannel *main_channel, int kb_per_sec);

void spice_main_channel_update_display (SpiceMainChannel *channel, int id, int x, int y,
                                        int width, int height, gboolean update);
void spice_main_channel_update_display_mm (SpiceMainChannel *channel, int id, int width_mm,
                                           int height_mm, gboolean update);
void orva_main_channel_update_display_scale (SpiceMainChannel *channel, int id, int scale,
                                             gboolean update);
void spice_main_channel_update_display_enabled (SpiceMainChannel *channel, int id,
                                                gboolean enabled, gboolean update);
gboolean spice_main_channel_send_monitor_config (SpiceMainChannel *channel);

void spice_main_channel_clipboard_selection_grab (SpiceMainChannel *channel, guint selection,
                                                  guint32 *types, int ntypes);
void spice_main_channel_clipboard_selection_release (SpiceMainChannel *channel, guint selection);
void spice_main_channel_clipboard_selection_notify (SpiceMainChannel *channel, guint selection,
                                                    guint32 type, const guchar *data, size_t size);
void spice_main_channel_clipboard_selection_request (SpiceMainChannel *channel, guint selection,
                                                     guint32 type);

/* deprecated forms */
void spice_main_request_mouse_mode (SpiceMainChannel *channel, int mode);
gboolean spice_main_agent_test_capability (SpiceMainChannel *channel, guint32 cap);
void spice_main_update_display (SpiceMainChannel *channel, int id, int x, int y, int width,
                                int height, gboolean update);
void spice_main_set_display (SpiceMainChannel *channel, int id, int x, int y, int width, int height);
void spice_main_update_display_enabled (SpiceMainChannel *channel, int id, gboolean enabled,
                                        gboolean update);
void spice_main_set_display_enabled (SpiceMainChannel *channel, int id, gboolean enabled);
gboolean spice_main_send_monitor_config (SpiceMainChannel *channel);
void spice_main_clipboard_grab (SpiceMainChannel *channel, guint32 *types, int ntypes);
void spice_main_clipboard_release (SpiceMainChannel *channel);
void spice_main_clipboard_notify (SpiceMainChannel *channel, guint32 type, const guchar *data, size_t size);
void spice_main_clipboard_request (SpiceMainChannel *channel, guint32 type);
void spice_main_clipboard_selection_grab (SpiceMainChannel *channel, guint selection, guint32 *types, int ntypes);
void spice_main_clipboard_selection_release (SpiceMainChannel *channel, guint selection);
void spice_main_clipboard_selection_notify (SpiceMainChannel *channel, guint selection, guint32 type,
                                            const guchar *data, size_t size);
void spice_main_clipboard_selection_request (SpiceMainChannel *channel, guint selection, guint32 type);

G_END_DECLS

#endif
