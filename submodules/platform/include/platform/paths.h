/* Folders the Windows build takes from the shell (application data of the
 * user and of all users). Each can be moved by an environment variable, which
 * the tests use to keep their files in a temporary folder. */
#ifndef KSTV_PLATFORM_PATHS_H
#define KSTV_PLATFORM_PATHS_H

#ifdef __cplusplus
extern "C" {
#endif

/* All users' application data ("C:\ProgramData" on Windows):
 * $KSTV_COMMON_APPDATA, else /var/lib. Static storage; do not free. */
const char *platform_common_appdata_dir(void);

/* The user's application data ("%APPDATA%"): $KSTV_USER_APPDATA, else
 * $XDG_CONFIG_HOME, else ~/.config. Static storage; do not free. */
const char *platform_user_appdata_dir(void);

/* The user's local (non-roaming) data: $XDG_DATA_HOME, else ~/.local/share. */
const char *platform_user_local_data_dir(void);

/* Folder for temporary files: $TMPDIR, else /tmp. */
const char *platform_temp_dir(void);

#ifdef __cplusplus
}
#endif

#endif
