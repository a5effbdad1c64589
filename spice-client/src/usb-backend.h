/* USB back end: physical devices over libusb, emulated devices, and the
 * usbredir engine that each USB redirection channel runs. Internal to the
 * library. */
#ifndef ORVA_USB_BACKEND_H
#define ORVA_USB_BACKEND_H

#include <gio/gio.h>
#include <usbredirparser.h>
#include <usbredirfilter.h>

G_BEGIN_DECLS

typedef struct _SpiceUsbBackend SpiceUsbBackend;
typedef struct _SpiceUsbBackendDevice SpiceUsbBackendDevice;
typedef struct _SpiceUsbBackendChannel SpiceUsbBackendChannel;
typedef struct _SpiceUsbEmulatedDevice SpiceUsbEmulatedDevice;
struct libusb_device;
struct libusb_device_handle;

typedef struct {
  guint16 bus;
  guint16 address;
  guint16 vid;
  guint16 pid;
  guint16 bcdUSB;
  guint8 device_class;
  guint8 subclass;
  guint8 protocol;
  guint8 speed;
} SpiceUsbBackendDeviceInfo;

/* Operation table of an emulated device. */
typedef struct {
  gboolean (*get_descriptor) (SpiceUsbEmulatedDevice *device, guint8 type, guint8 index,
                              void **buffer, guint16 *size);
  gchar *(*get_product_description) (SpiceUsbEmulatedDevice *device);
  void (*attach) (SpiceUsbEmulatedDevice *device, struct usbredirparser *parser);
  void (*reset) (SpiceUsbEmulatedDevice *device);
  gboolean (*control_request) (SpiceUsbEmulatedDevice *device, uint8_t *data, int data_len,
                               struct usb_redir_control_packet_header *h, void **buffer);
  gboolean (*bulk_out_request) (SpiceUsbEmulatedDevice *device, uint8_t ep, uint8_t *data,
                                int data_len, uint8_t *status);
  gboolean (*bulk_in_request) (SpiceUsbEmulatedDevice *device, uint64_t id,
                               struct usb_redir_bulk_packet_header *h);
  void (*cancel_request) (SpiceUsbEmulatedDevice *device, uint64_t id);
  void (*detach) (SpiceUsbEmulatedDevice *device);
  void (*unrealize) (SpiceUsbEmulatedDevice *device);
  /* Optional: called after each batch of guest data the engine has parsed,
   * to answer what the batch left waiting. */
  void (*flush) (SpiceUsbEmulatedDevice *device);
} UsbDeviceOps;

struct _SpiceUsbEmulatedDevice {
  const UsbDeviceOps *ops;
};

typedef void (*usb_hot_plug_callback) (void *user_data, SpiceUsbBackendDevice *dev, gboolean added);
typedef SpiceUsbEmulatedDevice *(*SpiceUsbEmulatedDeviceCreate) (SpiceUsbBackend *be,
                                                                 SpiceUsbBackendDevice *parent,
                                                                 void *create_params,
                                                                 GError **err);

/* Back end. */
SpiceUsbBackend *spice_usb_backend_new (GError **error);
void spice_usb_backend_delete (SpiceUsbBackend *be);
gboolean spice_usb_backend_register_hotplug (SpiceUsbBackend *be, void *user_data,
                                             usb_hot_plug_callback proc, GError **error);
/* Drops the reports queued and not run yet, so none reaches the callback
 * (or the back end) afterwards. */
void spice_usb_backend_deregister_hotplug (SpiceUsbBackend *be);
/* From any thread (libusb's event thread): reports `dev` (a reference is
 * taken) to the callback on the registering thread's main context. */
void spice_usb_backend_queue_hotplug (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev, gboolean added);
gboolean spice_usb_backend_create_emulated_device (SpiceUsbBackend *be,
                                                   SpiceUsbEmulatedDeviceCreate create_proc,
                                                   void *create_params, GError **err);

/* Devices. */
/* A device record over an open usbfs file descriptor, which the record then
 * owns (it is closed also when wrapping fails). */
SpiceUsbBackendDevice *spice_usb_backend_allocate_device_for_file_descriptor (SpiceUsbBackend *be,
                                                                             int file_descriptor,
                                                                             GError **error);
SpiceUsbBackendDevice *spice_usb_backend_device_ref (SpiceUsbBackendDevice *dev);
void spice_usb_backend_device_unref (SpiceUsbBackendDevice *dev);
const SpiceUsbBackendDeviceInfo *spice_usb_backend_device_get_info (const SpiceUsbBackendDevice *dev);
struct libusb_device *spice_usb_backend_device_get_libdev (const SpiceUsbBackendDevice *dev);
SpiceUsbEmulatedDevice *spice_usb_backend_device_get_edev (const SpiceUsbBackendDevice *dev);
gboolean spice_usb_backend_device_isoch (SpiceUsbBackendDevice *dev);
int spice_usb_backend_device_check_filter (SpiceUsbBackendDevice *dev,
                                           const struct usbredirfilter_rule *rules, int count);
gchar *spice_usb_backend_device_get_description (SpiceUsbBackendDevice *dev, const gchar *format);
void spice_usb_backend_device_eject (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev);
void spice_usb_backend_device_report_change (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev);
gboolean orva_usb_backend_is_device_allowed (const SpiceUsbBackendDeviceInfo *info);

/* Channel engine. The write hook receives every outgoing usbredir buffer and
 * owns it until it gives it back with spice_usb_backend_return_write_data;
 * the ready hook tells whether the carrying channel can send now. */
typedef void (*SpiceUsbBackendWriteFn) (gpointer user, uint8_t *data, int count);
typedef gboolean (*SpiceUsbBackendReadyFn) (gpointer user);

SpiceUsbBackendChannel *spice_usb_backend_channel_new (SpiceUsbBackend *be, gpointer user_channel);
SpiceUsbBackendChannel *spice_usb_backend_channel_new_full (SpiceUsbBackend *be,
                                                            SpiceUsbBackendWriteFn write,
                                                            SpiceUsbBackendReadyFn ready,
                                                            gpointer user);
void spice_usb_backend_channel_delete (SpiceUsbBackendChannel *ch);
gboolean spice_usb_backend_device_open (SpiceUsbBackendChannel *ch, SpiceUsbBackendDevice *dev,
                                        struct libusb_device_handle **handle_out, GError **error);
gboolean spice_usb_backend_channel_attach_opened (SpiceUsbBackendChannel *ch,
                                                  SpiceUsbBackendDevice *dev,
                                                  struct libusb_device_handle *handle,
                                                  GError **error);
void spice_usb_backend_channel_detach (SpiceUsbBackendChannel *ch);
int spice_usb_backend_read_guest_data (SpiceUsbBackendChannel *ch, uint8_t *data, int count);
GError *spice_usb_backend_get_error_details (int error_code, gchar *device_desc);
void spice_usb_backend_return_write_data (SpiceUsbBackendChannel *ch, void *data);
/* Sends `len` bytes at `headroom` into `block` (g_malloc'd; taken) as the
 * reply to bulk request `id` of the guest behind `parser`. Where the packet
 * can go out at once, its header is written into the headroom and the
 * block itself goes to the channel, so the data is not copied; otherwise
 * the parser sends it as usual. */
void spice_usb_backend_device_send_bulk_block (SpiceUsbBackendDevice *dev,
                                               struct usbredirparser *parser, uint64_t id,
                                               struct usb_redir_bulk_packet_header *h,
                                               guint8 *block, guint32 headroom, guint32 len);
/* For `data` the engine wrote in place from a device's block: the block
 * (free with g_free), which the engine no longer waits for. NULL for any
 * other buffer, which goes back through spice_usb_backend_return_write_data. */
guint8 *spice_usb_backend_channel_take_packet_block (SpiceUsbBackendChannel *ch, const void *data);
/* Packets sent in place from a device's block that the channel has not
 * given back yet. */
guint spice_usb_backend_channel_lent_packets (SpiceUsbBackendChannel *ch);
void spice_usb_backend_channel_flush_writes (SpiceUsbBackendChannel *ch);
void spice_usb_backend_channel_get_guest_filter (SpiceUsbBackendChannel *ch,
                                                 const struct usbredirfilter_rule **rules,
                                                 int *count);

/* Emulated CD. */
typedef struct {
  const char *filename;
  guint8 flags; /* bit 0: delete on eject */
} CdImageParams;

#define CD_IMAGE_DELETE_ON_EJECT 1u

gboolean create_emulated_cd (SpiceUsbBackend *be, CdImageParams *params, GError **err);

G_END_DECLS

#endif
