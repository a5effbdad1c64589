#include "platform/library.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

struct platform_library {
    void *handle;
};

static __thread char last_error[1024];
static __thread char file_name[512];

static const char *env_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

platform_library *platform_library_open(const char *path)
{
    last_error[0] = '\0';
    if (!path || !*path) {
        snprintf(last_error, sizeof last_error, "no library path");
        return NULL;
    }
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        snprintf(last_error, sizeof last_error, "%s", why ? why : "cannot load");
        return NULL;
    }
    platform_library *library = calloc(1, sizeof *library);
    if (!library) {
        dlclose(handle);
        snprintf(last_error, sizeof last_error, "out of memory");
        return NULL;
    }
    library->handle = handle;
    return library;
}

void *platform_library_symbol(platform_library *library, const char *name)
{
    if (!library || !name)
        return NULL;
    dlerror();
    void *address = dlsym(library->handle, name);
    if (!address) {
        const char *why = dlerror();
        snprintf(last_error, sizeof last_error, "%s", why ? why : "no such symbol");
    }
    return address;
}

void platform_library_close(platform_library *library)
{
    if (!library)
        return;
    dlclose(library->handle);
    free(library);
}

const char *platform_library_error(void)
{
    return last_error;
}

const char *platform_library_file_name(const char *base)
{
    snprintf(file_name, sizeof file_name, "lib%s.so", base ? base : "");
    return file_name;
}

const char *platform_system_library_dir(void)
{
    return env_or("KSTV_SYSTEM_LIBRARY_DIR", "/usr/lib/kestravon");
}

const char *platform_system_config_dir(void)
{
    return env_or("KSTV_SYSTEM_CONFIG_DIR", "/etc/xdg");
}
