/* Library error domain. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include "spice-option.h"

G_DEFINE_QUARK (spice-client-error-quark, spice_client_error)

/* ------------------------------------------------------------------ */
/* the "spice" option group */

#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "orva-client"
#endif

#include <stdlib.h>
#include <string.h>
#include <glib/gi18n-lib.h>

#include "spice-session.h"
#include "spice-channel-priv.h"
#include "spice-util.h"

static GStrv disable_effects = NULL;
static gint color_depth = 0;
static gchar *ca_file = NULL;
static gchar *host_subject = NULL;
static gchar *smartcard_db = NULL;
static gchar *smartcard_certificates = NULL;
static gchar *usbredir_auto_redirect_filter = NULL;
static gchar *usbredir_redirect_on_connect = NULL;
static gchar **cd_share_files = NULL;
static gboolean smartcard = FALSE;
static gboolean disable_audio = FALSE;
static gboolean disable_usbredir = FALSE;
static gint cache_size = 0;
static gint glz_window_size = 0;
static gchar *secure_channels = NULL;
static gchar *shared_dir = NULL;
static gint preferred_compression = 0;

static gboolean
option_secure_channels (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  gchar **channels = g_strsplit (value, ",", -1);

  for (gchar **it = channels; *it != NULL; it++) {
    if (g_strcmp0 (*it, "all") == 0)
      continue;
    if (spice_channel_string_to_type (*it) == -1) {
      gchar *supported = spice_channel_supported_string ();
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   _("invalid channel name (%s), valid names: all, %s"), *it, supported);
      g_free (supported);
      g_strfreev (channels);
      return FALSE;
    }
  }
  g_strfreev (channels);
  g_free (secure_channels);
  secure_channels = g_strdup (value);
  return TRUE;
}

static gboolean
option_disable_effects (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  g_strfreev (disable_effects);
  disable_effects = g_strsplit (value, ",", -1);
  for (gchar **it = disable_effects; *it != NULL; it++) {
    if (g_strcmp0 (*it, "wallpaper") != 0 && g_strcmp0 (*it, "font-smooth") != 0 &&
        g_strcmp0 (*it, "animation") != 0 && g_strcmp0 (*it, "all") != 0) {
      g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
                   _("invalid effect name (%s), must be 'wallpaper', 'font-smooth', 'animation' or 'all'"), *it);
      g_clear_pointer (&disable_effects, g_strfreev);
      return FALSE;
    }
  }
  return TRUE;
}

static gboolean
option_color_depth (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  g_log ("GOrva", G_LOG_LEVEL_WARNING, "--spice-color-depth is deprecated. Use guest's display settings instead");
  return TRUE;
}

static gboolean
option_preferred_compression (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  static const struct { const char *name; int code; } names[] = {
    { "auto-glz", 2 }, { "auto-lz", 3 }, { "quic", 4 }, { "glz", 5 }, { "lz", 6 }, { "lz4", 7 }, { "off", 1 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (names); i++) {
    if (g_strcmp0 (value, names[i].name) == 0) {
      preferred_compression = names[i].code;
      return TRUE;
    }
  }
  preferred_compression = 0;
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED,
               _("Image compression algorithm %s not supported"), value);
  return FALSE;
}

static gboolean
option_debug (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  spice_util_set_debug (TRUE);
  return TRUE;
}

static gboolean
option_version (const gchar *option_name, const gchar *value, gpointer data, GError **error)
{
  g_print ("orva-client 7.0.10\n");
  exit (0);
}

GOptionGroup *
spice_get_option_group (void)
{
  static const GOptionEntry entries[] = {
    { "spice-secure-channels", '\0', 0, G_OPTION_ARG_CALLBACK, option_secure_channels,
      N_("Force the specified channels to be secured"), "<main,display,inputs,...,all>" },
    { "spice-disable-effects", '\0', 0, G_OPTION_ARG_CALLBACK, option_disable_effects,
      N_("Disable guest display effects"), "<wallpaper,font-smooth,animation,all>" },
    { "spice-color-depth", '\0', G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_CALLBACK, option_color_depth,
      N_("Guest display color depth (deprecated)"), "<16,32>" },
    { "spice-ca-file", '\0', 0, G_OPTION_ARG_FILENAME, &ca_file,
      N_("Truststore file for secure connections"), N_("<file>") },
    { "spice-host-subject", '\0', 0, G_OPTION_ARG_STRING, &host_subject,
      N_("Subject of the host certificate (field=value pairs separated by commas)"), N_("<host-subject>") },
    { "spice-disable-audio", '\0', 0, G_OPTION_ARG_NONE, &disable_audio,
      N_("Disable audio support"), NULL },
    { "spice-smartcard", '\0', 0, G_OPTION_ARG_NONE, &smartcard,
      N_("Enable smartcard support"), NULL },
    { "spice-smartcard-certificates", '\0', 0, G_OPTION_ARG_STRING, &smartcard_certificates,
      N_("Certificates to use for software smartcards (field=values separated by commas)"), N_("<certificates>") },
    { "spice-smartcard-db", '\0', 0, G_OPTION_ARG_STRING, &smartcard_db,
      N_("Path to the local certificate database to use for software smartcard certificates"), N_("<certificate-db>") },
    { "spice-disable-usbredir", '\0', 0, G_OPTION_ARG_NONE, &disable_usbredir,
      N_("Disable USB redirection support"), NULL },
    { "spice-usbredir-auto-redirect-filter", '\0', 0, G_OPTION_ARG_STRING, &usbredir_auto_redirect_filter,
      N_("Filter selecting USB devices to be auto-redirected when plugged in"), N_("<filter-string>") },
    { "spice-usbredir-redirect-on-connect", '\0', 0, G_OPTION_ARG_STRING, &usbredir_redirect_on_connect,
      N_("Filter selecting USB devices to redirect on connect"), N_("<filter-string>") },
    { "spice-share-cd", '\0', 0, G_OPTION_ARG_STRING_ARRAY, &cd_share_files,
      N_("Name of ISO file or CD/DVD device to share"), N_("<filename> (repeat allowed)") },
    { "spice-cache-size", '\0', 0, G_OPTION_ARG_INT, &cache_size,
      N_("Image cache size (deprecated)"), N_("<bytes>") },
    { "spice-glz-window-size", '\0', 0, G_OPTION_ARG_INT, &glz_window_size,
      N_("Glz compression history size (deprecated)"), N_("<bytes>") },
    { "spice-shared-dir", '\0', 0, G_OPTION_ARG_FILENAME, &shared_dir,
      N_("Shared directory"), N_("<dir>") },
    { "spice-preferred-compression", '\0', 0, G_OPTION_ARG_CALLBACK, option_preferred_compression,
      N_("Preferred image compression algorithm"), "<auto-glz,auto-lz,quic,glz,lz,lz4,off>" },
    { "spice-debug", '\0', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, option_debug,
      N_("Enable Quillet debugging"), NULL },
    { "quillet-version", '\0', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, option_version,
      N_("Display Quillet version information"), NULL },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL }
  };
  GOptionGroup *grp;

  (void) color_depth;
  grp = g_option_group_new ("spice", _("Spice Options:"), _("Show Spice Options"), NULL, NULL);
  g_option_group_add_entries (grp, entries);
  g_option_group_set_translation_domain (grp, GETTEXT_PACKAGE);
  return grp;
}

void
spice_set_session_option (SpiceSession *session)
{
  g_return_if_fail (SPICE_IS_SESSION (session));

  if (ca_file == NULL) {
    const gchar *homedir = g_getenv ("HOME");
    gchar *path;
    if (homedir == NULL)
      homedir = g_get_home_dir ();
    path = g_build_filename (homedir, ".spicec", "spice_truststore.pem", NULL);
    if (g_file_test (path, G_FILE_TEST_IS_REGULAR))
      ca_file = path;
    else
      g_free (path);
  }

  if (disable_effects)
    g_object_set (session, "disable-effects", disable_effects, NULL);
  if (secure_channels) {
    gchar **channels = g_strsplit (secure_channels, ",", -1);
    g_object_set (session, "secure-channels", channels, NULL);
    g_strfreev (channels);
  }
  if (ca_file)
    g_object_set (session, "ca-file", ca_file, NULL);
  if (host_subject)
    g_object_set (session, "cert-subject", host_subject, NULL);
  if (smartcard) {
    g_object_set (session, "enable-smartcard", smartcard, NULL);
    if (smartcard_certificates) {
      gchar **certs = g_strsplit (smartcard_certificates, ",", -1);
      g_object_set (session, "smartcard-certificates", certs, NULL);
      g_strfreev (certs);
    }
    if (smartcard_db)
      g_object_set (session, "smartcard-db", smartcard_db, NULL);
  }
  /* USB redirection is not part of this build: options that need the device
   * manager are reported as failed */
  if (usbredir_auto_redirect_filter)
    g_log ("GOrva", G_LOG_LEVEL_WARNING, "Option %s is set but failed: %s",
           "--spice-usbredir-auto-redirect-filter", "USB redirection is not available");
  if (usbredir_redirect_on_connect)
    g_log ("GOrva", G_LOG_LEVEL_WARNING, "Option %s is set but failed: %s",
           "--spice-usbredir-redirect-on-connect", "USB redirection is not available");
  if (cd_share_files) {
    g_log ("GOrva", G_LOG_LEVEL_WARNING, "Option %s is set but failed: %s", "--spice-share-cd",
           "USB redirection is not available");
    g_clear_pointer (&cd_share_files, g_strfreev);
  }
  if (disable_usbredir)
    g_object_set (session, "enable-usbredir", FALSE, NULL);
  if (disable_audio)
    g_object_set (session, "enable-audio", FALSE, NULL);
  if (cache_size)
    g_object_set (session, "cache-size", cache_size, NULL);
  if (glz_window_size)
    g_object_set (session, "glz-window-size", glz_window_size, NULL);
  if (shared_dir)
    g_object_set (session, "shared-dir", shared_dir, NULL);
  if (preferred_compression)
    g_object_set (session, "preferred-compression", preferred_compression, NULL);
}
