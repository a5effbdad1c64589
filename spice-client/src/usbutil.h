/* Names of USB devices from the usb.ids database. */
#ifndef SPICE_USB_UTIL_H
#define SPICE_USB_UTIL_H

#include <glib.h>

G_BEGIN_DECLS

/* The manufacturer and product names of a device (new strings for the
 * caller): from "hwdata/usb.ids" below the system data folders, loaded once
 * per process; "USB" and "Device" where the database has no name. */
G_GNUC_INTERNAL void spice_usb_util_get_device_strings (int bus, int address, int vendor_id, int product_id,
                                                        gchar **manufacturer, gchar **product);

/* Forgets a loaded database and looks in `dirs` (NULL: the system data
 * folders) at the next lookup. */
G_GNUC_INTERNAL void spice_usb_util_reset_usbids (const gchar *const *dirs);

G_END_DECLS

#endif
