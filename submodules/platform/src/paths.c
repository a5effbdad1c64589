#include "platform/paths.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *env_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

static char home_config[4096];
static char home_data[4096];
static pthread_once_t home_once = PTHREAD_ONCE_INIT;

static void init_home(void)
{
    const char *home = env_or("HOME", "/tmp");
    snprintf(home_config, sizeof home_config, "%s/.config", home);
    snprintf(home_data, sizeof home_data, "%s/.local/share", home);
}

const char *platform_common_appdata_dir(void)
{
    return env_or("KSTV_COMMON_APPDATA", "/var/lib");
}

const char *platform_user_appdata_dir(void)
{
    pthread_once(&home_once, init_home);
    const char *own = getenv("KSTV_USER_APPDATA");
    if (own && *own)
        return own;
    return env_or("XDG_CONFIG_HOME", home_config);
}

const char *platform_user_local_data_dir(void)
{
    pthread_once(&home_once, init_home);
    return env_or("XDG_DATA_HOME", home_data);
}

const char *platform_temp_dir(void)
{
    return env_or("TMPDIR", "/tmp");
}
