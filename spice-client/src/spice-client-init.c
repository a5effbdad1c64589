/* Load-time set-up of the library: bind its message catalogue. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libintl.h>
#include <string.h>

#include <glib.h>

#include "spice-client-init.h"

/* The installation prefix of the library itself: the folder of the loaded
 * module, or its parent when that folder is named "bin" or "lib" (or a
 * multiarch lib folder such as lib/x86_64-linux-gnu). */
gchar *
spice_client_get_installation_directory(void)
{
    Dl_info info;
    gchar *dir, *base;

    if (dladdr((void *)spice_client_get_installation_directory, &info) == 0 ||
        info.dli_fname == NULL)
        return NULL;

    dir = g_path_get_dirname(info.dli_fname);
    base = g_path_get_basename(dir);
    if (g_str_equal(base, "bin") || g_str_equal(base, "lib") || g_str_has_prefix(base, "lib64")) {
        gchar *parent = g_path_get_dirname(dir);
        g_free(dir);
        dir = parent;
    } else {
        gchar *parent = g_path_get_dirname(dir);
        gchar *parent_base = g_path_get_basename(parent);
        if (g_str_equal(parent_base, "lib")) {
            g_free(dir);
            dir = g_path_get_dirname(parent);
        }
        g_free(parent_base);
        g_free(parent);
    }
    g_free(base);
    return dir;
}

__attribute__((constructor)) static void
spice_client_library_init(void)
{
    gchar *prefix = spice_client_get_installation_directory();
    gchar *localedir, *sys_localedir;

    if (prefix == NULL)
        return;
    localedir = g_build_filename(prefix, "share", "locale", NULL);
    sys_localedir = g_filename_from_utf8(localedir, -1, NULL, NULL, NULL);
    bindtextdomain(SPICE_CLIENT_GETTEXT_PACKAGE, sys_localedir ? sys_localedir : localedir);
    bind_textdomain_codeset(SPICE_CLIENT_GETTEXT_PACKAGE, "UTF-8");
    g_free(sys_localedir);
    g_free(localedir);
    g_free(prefix);
}
