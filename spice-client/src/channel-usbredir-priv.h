/* Library-internal operations of the USB redirection channel, used by the
 * USB device manager and the USB back end. */
#ifndef SPICE_CHANNEL_USBREDIR_PRIV_H
#define SPICE_CHANNEL_USBREDIR_PRIV_H

#include "channel-usbredir.h"
#include "usb-backend.h"

G_BEGIN_DECLS

void spice_usbredir_channel_set_context (SpiceUsbredirChannel *channel, SpiceUsbBackend *context);
void spice_usbredir_channel_connect_device_async (SpiceUsbredirChannel *channel,
                                                  SpiceUsbBackendDevice *device,
                                                  GCancellable *cancellable,
                                                  GAsyncReadyCallback callback,
                                                  gpointer user_data);
gboolean spice_usbredir_channel_connect_device_finish (SpiceUsbredirChannel *channel,
                                                       GAsyncResult *res, GError **err);
void spice_usbredir_channel_disconnect_device (SpiceUsbredirChannel *channel);
void spice_usbredir_channel_disconnect_device_async (SpiceUsbredirChannel *channel,
                                                     GCancellable *cancellable,
                                                     GAsyncReadyCallback callback,
                                                     gpointer user_data);
gboolean spice_usbredir_channel_disconnect_device_finish (SpiceUsbredirChannel *channel,
                                                          GAsyncResult *res, GError **err);
SpiceUsbBackendDevice *spice_usbredir_channel_get_device (SpiceUsbredirChannel *channel);
void spice_usbredir_channel_get_guest_filter (SpiceUsbredirChannel *channel,
                                              const struct usbredirfilter_rule **rules,
                                              int *count);
void spice_usbredir_channel_lock (SpiceUsbredirChannel *channel);
void spice_usbredir_channel_unlock (SpiceUsbredirChannel *channel);
int spice_usbredir_write (SpiceUsbredirChannel *channel, uint8_t *data, int count);

/* Called on the main loop when a redirected device fails; the device manager
 * installs it to report "device-error". Without it the failure is logged. */
typedef void (*SpiceUsbredirDeviceErrorFn) (SpiceUsbredirChannel *channel,
                                            SpiceUsbBackendDevice *device, const GError *error,
                                            gpointer user_data);
void spice_usbredir_channel_set_device_error_handler (SpiceUsbredirChannel *channel,
                                                      SpiceUsbredirDeviceErrorFn fn,
                                                      gpointer user_data);

G_END_DECLS

#endif
