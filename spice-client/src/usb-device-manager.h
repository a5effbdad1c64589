/* SpiceUsbDeviceManager: the client USB devices of one session that can be
 * redirected (physical devices and shared CD drives), their redirection to
 * free USB redirection channels, and the automatic redirection filters. */
#ifndef SPICE_USB_DEVICE_MANAGER_H
#define SPICE_USB_DEVICE_MANAGER_H

#include <gio/gio.h>

#include "spice-session.h"

G_BEGIN_DECLS

#define SPICE_TYPE_USB_DEVICE_MANAGER (spice_usb_device_manager_get_type ())
#define SPICE_USB_DEVICE_MANAGER(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_USB_DEVICE_MANAGER, SpiceUsbDeviceManager))
#define SPICE_IS_USB_DEVICE_MANAGER(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_USB_DEVICE_MANAGER))
#define SPICE_TYPE_USB_DEVICE (spice_usb_device_get_type ())

typedef struct _SpiceUsbDeviceManager SpiceUsbDeviceManager;
typedef struct _SpiceUsbDeviceManagerClass SpiceUsbDeviceManagerClass;
typedef struct _SpiceUsbDeviceManagerPrivate SpiceUsbDeviceManagerPrivate;
typedef struct _SpiceUsbBackendDevice SpiceUsbDevice;

struct _SpiceUsbDeviceManager {
  GObject parent;
  SpiceUsbDeviceManagerPrivate *priv;
};

struct _SpiceUsbDeviceManagerClass {
  GObjectClass parent_class;
  void (*device_added) (SpiceUsbDeviceManager *manager, SpiceUsbDevice *device);
  void (*device_removed) (SpiceUsbDeviceManager *manager, SpiceUsbDevice *device);
  void (*auto_connect_failed) (SpiceUsbDeviceManager *manager, SpiceUsbDevice *device, GError *error);
  void (*device_error) (SpiceUsbDeviceManager *manager, SpiceUsbDevice *device, GError *error);
  gchar _spice_reserved[10 * sizeof (void *)];
};

GType spice_usb_device_get_type (void);
GType spice_usb_device_manager_get_type (void);

SpiceUsbDeviceManager *spice_usb_device_manager_get (SpiceSession *session, GError **err);
GPtrArray *spice_usb_device_manager_get_devices (SpiceUsbDeviceManager *manager);
GPtrArray *spice_usb_device_manager_get_devices_with_filter (SpiceUsbDeviceManager *manager,
                                                             const gchar *filter);
gboolean spice_usb_device_manager_is_device_connected (SpiceUsbDeviceManager *manager,
                                                       SpiceUsbDevice *device);
gboolean spice_usb_device_manager_can_redirect_device (SpiceUsbDeviceManager *manager,
                                                       SpiceUsbDevice *device, GError **err);
void spice_usb_device_manager_connect_device_async (SpiceUsbDeviceManager *manager,
                                                    SpiceUsbDevice *device,
                                                    GCancellable *cancellable,
                                                    GAsyncReadyCallback callback,
                                                    gpointer user_data);
gboolean spice_usb_device_manager_connect_device_finish (SpiceUsbDeviceManager *manager,
                                                         GAsyncResult *res, GError **err);
void spice_usb_device_manager_disconnect_device_async (SpiceUsbDeviceManager *manager,
                                                       SpiceUsbDevice *device,
                                                       GCancellable *cancellable,
                                                       GAsyncReadyCallback callback,
                                                       gpointer user_data);
gboolean spice_usb_device_manager_disconnect_device_finish (SpiceUsbDeviceManager *manager,
                                                            GAsyncResult *res, GError **err);
void spice_usb_device_manager_disconnect_device (SpiceUsbDeviceManager *manager,
                                                 SpiceUsbDevice *device);
gboolean spice_usb_device_manager_is_redirecting (SpiceUsbDeviceManager *manager);
gboolean spice_usb_device_manager_create_shared_cd_device (SpiceUsbDeviceManager *manager,
                                                           gchar *filename, GError **err);
/* A device over an open usbfs file descriptor (for example one handed over
 * by a portal), which the device then owns. */
SpiceUsbDevice *spice_usb_device_manager_allocate_device_for_file_descriptor (SpiceUsbDeviceManager *manager,
                                                                             int file_descriptor, GError **err);
gboolean spice_usb_device_manager_is_device_shared_cd (SpiceUsbDeviceManager *manager,
                                                       SpiceUsbDevice *device);
gboolean orva_usb_device_manager_is_device_allowed (SpiceUsbDevice *device);

gchar *spice_usb_device_get_description (SpiceUsbDevice *device, const gchar *format);
gconstpointer spice_usb_device_get_libusb_device (const SpiceUsbDevice *device);
guint16 spice_usb_device_get_busnum (const SpiceUsbDevice *info);
guint8 spice_usb_device_get_devaddr (const SpiceUsbDevice *info);
guint16 spice_usb_device_get_vid (const SpiceUsbDevice *info);
guint16 spice_usb_device_get_pid (const SpiceUsbDevice *info);
gboolean spice_usb_device_is_isochronous (const SpiceUsbDevice *info);

G_END_DECLS

#endif
