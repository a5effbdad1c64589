/* Outside shared libraries loaded at run time (LoadLibrary, GetProcAddress
 * and FreeLibrary on Windows): dlopen, dlsym and dlclose, with the file
 * names and folders the Windows build takes from the system. */
#ifndef KSTV_PLATFORM_LIBRARY_H
#define KSTV_PLATFORM_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct platform_library platform_library;

/* Loads the library at @path (RTLD_NOW | RTLD_LOCAL). NULL on failure;
 * platform_library_error() then tells why. */
platform_library *platform_library_open(const char *path);

/* The address of @name in @library, or NULL. */
void *platform_library_symbol(platform_library *library, const char *name);

/* Unloads @library; NULL is ignored. */
void platform_library_close(platform_library *library);

/* The loader's last error text for this thread (static storage), or "". */
const char *platform_library_error(void);

/* The file name of library @base on this system: "lib<base>.so". Static
 * storage per thread; valid until the next call. */
const char *platform_library_file_name(const char *base);

/* The folder of the outside libraries that the Windows build finds in the
 * Windows folder (the WinNet library): $KSTV_SYSTEM_LIBRARY_DIR, else
 * "/usr/lib/kestravon". Static storage; do not free. */
const char *platform_system_library_dir(void);

/* The folder holding the INI files that stand in for the machine-wide
 * registry values (HKEY_LOCAL_MACHINE\SOFTWARE\<vendor>\<product>):
 * $KSTV_SYSTEM_CONFIG_DIR, else "/etc/xdg". The value of <vendor>\<product>
 * lives in <dir>/<vendor>/<product>.ini. Static storage; do not free. */
const char *platform_system_config_dir(void);

#ifdef __cplusplus
}
#endif

#endif
