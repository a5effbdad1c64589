/* The UsbDk driver of Windows, which takes USB devices away from the system
 * so that they can be redirected, and its helper library. Linux has no such
 * driver: libusb opens devices directly (access is granted per device node
 * under /dev/bus/usb), so the driver always reports "not installed" and its
 * helper library never loads. Header-only: the SPICE library includes it
 * without linking the platform library. */
#ifndef KSTV_PLATFORM_USBDK_H
#define KSTV_PLATFORM_USBDK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the UsbDk driver service is present: never on Linux. */
static inline int platform_usbdk_driver_installed(void)
{
    return 0;
}

/* Opens the UsbDk helper library; NULL (with *error_code set) when absent,
 * which it always is on Linux. */
static inline void *platform_usbdk_library_open(unsigned long *error_code)
{
    if (error_code)
        *error_code = 2; /* not found */
    return (void *)0;
}

/* An entry point of an opened helper library; NULL when missing. */
static inline void *platform_usbdk_library_symbol(void *library, const char *name)
{
    (void)library;
    (void)name;
    return (void *)0;
}

static inline void platform_usbdk_library_close(void *library)
{
    (void)library;
}

#ifdef __cplusplus
}
#endif

#endif
