/* Small helpers used across the library: the debug switch, version text,
 * UUID formatting, signal connections bound to two objects, scancodes. */
#ifndef ORVA_SPICE_UTIL_H
#define ORVA_SPICE_UTIL_H

#include <glib-object.h>
#include <stdint.h>

G_BEGIN_DECLS

#define SPICE_LOG_DOMAIN_GLIB "GOrva"

void spice_util_set_debug(gboolean enabled);
gboolean spice_util_get_debug(void);
const gchar *spice_util_get_version_string(void);
gchar *spice_uuid_to_string(const guint8 uuid[16]);
gulong spice_g_signal_connect_object(gpointer instance, const gchar *detailed_signal,
                                     GCallback c_handler, gpointer gobject,
                                     GConnectFlags connect_flags);

G_GNUC_INTERNAL gboolean spice_strv_contains(const GStrv strv, const gchar *str);
G_GNUC_INTERNAL const gchar *spice_yes_no(gboolean value);
G_GNUC_INTERNAL guint32 spice_make_scancode(guint scancode, gboolean release);
G_GNUC_INTERNAL void spice_mono_edge_highlight(unsigned width, unsigned height,
                                               const guint8 *and_mask, const guint8 *xor_mask,
                                               guint8 *dest);
G_GNUC_INTERNAL const gchar *spice_audio_data_mode_to_string(gint mode);

/* Debug message of the library's own code: only while the debug switch is
 * on, prefixed by the source location. */
#define SPICE_DEBUG(fmt, ...) \
    G_STMT_START { \
        if (G_UNLIKELY(spice_util_get_debug())) \
            g_log(SPICE_LOG_DOMAIN_GLIB, G_LOG_LEVEL_DEBUG, G_STRLOC " " fmt, ##__VA_ARGS__); \
    } G_STMT_END

#define SPICE_RESERVED_PADDING (10 * sizeof(void *))

G_END_DECLS

#endif /* ORVA_SPICE_UTIL_H */
