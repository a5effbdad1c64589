/* USB back end: libusb devices with hotplug, emulated devices, the class
 * rule, and the usbredir engine of each USB redirection channel. */
#include <string.h>
#include <unistd.h>
#include <libusb.h>
#include <usbredirhost.h>

#include "usb-backend.h"
#include "usbutil.h"
#include "spice-client-init.h"
#include "spice-option.h"
#include "spice-le-priv.h"
#include "spice-util.h"

#define ORVA_USBREDIR_VERSION "orva-client 7.0.10"
#define EMULATED_BUS 0xFFFF

struct _SpiceUsbBackend {
  libusb_context *libusb_context;
  usb_hot_plug_callback hotplug_callback;
  void *hotplug_user_data;
  GMainContext *hotplug_context;
  libusb_hotplug_callback_handle hotplug_cb_handle;
  int hotplug_handle;
  GThread *event_thread;
  gint event_thread_run;
  gint own_devices_mask;
  GMutex hotplug_lock;      /* guards hotplug_pending */
  GList *hotplug_pending;   /* HotplugEvent: queued reports not yet run */
};

struct _SpiceUsbBackendDevice {
  gint ref_count;
  libusb_device *libusb_device;
  SpiceUsbEmulatedDevice *edev;
  SpiceUsbBackendChannel *attached_to;
  SpiceUsbBackendDeviceInfo device_info;
  gboolean isoch_known;
  gboolean isoch;
  gboolean configured;
  libusb_device_handle *preopened;  /* wrapped from a file descriptor, until opened */
};

struct _SpiceUsbBackendChannel {
  struct usbredirhost *usbredirhost;
  struct usbredirparser *parser;
  enum { USB_MODE_UNKNOWN = 0, USB_MODE_HOST = 1, USB_MODE_PARSER = 2 } mode;
  const uint8_t *read_buf;
  int read_buf_size;
  struct usbredirfilter_rule *rules;
  int rules_count;
  gboolean rejected;
  gboolean wait_disconnect_ack;
  SpiceUsbBackendDevice *attached;
  gpointer user_channel;
  SpiceUsbBackendWriteFn write;
  SpiceUsbBackendReadyFn ready;
  SpiceUsbBackend *backend;
  GError **error;
  GArray *lent;             /* LentBlock: packets written in place, not yet returned */
};

/* A bulk packet the engine wrote straight from a device's data block. */
typedef struct {
  guint8 *packet;           /* what the write callback got */
  guint8 *block;            /* the block to free once it comes back */
} LentBlock;

/* ---- devices ---- */

static SpiceUsbBackendDevice *
allocate_backend_device (libusb_device *libdev)
{
  struct libusb_device_descriptor desc;
  if (libusb_get_device_descriptor (libdev, &desc) != 0)
    return NULL;
  guint8 address = libusb_get_device_address (libdev);
  if (address == 0xFF || address <= 1 || desc.bDeviceClass == LIBUSB_CLASS_HUB)
    return NULL;
  SpiceUsbBackendDevice *dev = g_new0 (SpiceUsbBackendDevice, 1);
  dev->ref_count = 1;
  dev->libusb_device = libusb_ref_device (libdev);
  dev->device_info.bus = libusb_get_bus_number (libdev);
  dev->device_info.address = address;
  dev->device_info.vid = desc.idVendor;
  dev->device_info.pid = desc.idProduct;
  dev->device_info.device_class = desc.bDeviceClass;
  dev->device_info.subclass = desc.bDeviceSubClass;
  dev->device_info.protocol = desc.bDeviceProtocol;
  dev->device_info.speed = (guint8) libusb_get_device_speed (libdev);
  return dev;
}

SpiceUsbBackendDevice *
spice_usb_backend_allocate_device_for_file_descriptor (SpiceUsbBackend *be, int file_descriptor, GError **error)
{
  libusb_device_handle *handle = NULL;
  SpiceUsbBackendDevice *dev;

  if (be == NULL || be->libusb_context == NULL) {
    g_set_error_literal (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED, _("libusb backend is null"));
    return NULL;
  }
  if (libusb_wrap_sys_device (be->libusb_context, (intptr_t) file_descriptor, &handle) != 0) {
    close (file_descriptor);
    g_set_error_literal (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                         _("libusb failed to create handle for specified file descriptor"));
    return NULL;
  }
  dev = allocate_backend_device (libusb_get_device (handle));
  if (dev == NULL) {
    libusb_close (handle);
    g_set_error_literal (error, SPICE_CLIENT_ERROR, SPICE_CLIENT_ERROR_FAILED,
                         _("failed to allocate SpiceUsbDevice"));
    return NULL;
  }
  dev->preopened = handle;
  return dev;
}

SpiceUsbBackendDevice *
spice_usb_backend_device_ref (SpiceUsbBackendDevice *dev)
{
  g_return_val_if_fail (dev != NULL, NULL);
  g_atomic_int_inc (&dev->ref_count);
  return dev;
}

void
spice_usb_backend_device_unref (SpiceUsbBackendDevice *dev)
{
  g_return_if_fail (dev != NULL);
  if (!g_atomic_int_dec_and_test (&dev->ref_count))
    return;
  if (dev->preopened)
    libusb_close (dev->preopened);
  if (dev->libusb_device)
    libusb_unref_device (dev->libusb_device);
  if (dev->edev)
    dev->edev->ops->unrealize (dev->edev);
  g_free (dev);
}

const SpiceUsbBackendDeviceInfo *
spice_usb_backend_device_get_info (const SpiceUsbBackendDevice *dev)
{
  g_return_val_if_fail (dev != NULL, NULL);
  return &dev->device_info;
}

libusb_device *
spice_usb_backend_device_get_libdev (const SpiceUsbBackendDevice *dev)
{
  g_return_val_if_fail (dev != NULL, NULL);
  return dev->libusb_device;
}

SpiceUsbEmulatedDevice *
spice_usb_backend_device_get_edev (const SpiceUsbBackendDevice *dev)
{
  g_return_val_if_fail (dev != NULL, NULL);
  return dev->edev;
}

gboolean
spice_usb_backend_device_isoch (SpiceUsbBackendDevice *dev)
{
  g_return_val_if_fail (dev != NULL, FALSE);
  if (!dev->libusb_device) {
    if (!dev->edev)
      g_warning ("libdev != NULL || dev->edev != NULL");
    return FALSE;
  }
  if (dev->isoch_known)
    return dev->isoch;
  struct libusb_config_descriptor *cfg = NULL;
  int rc = libusb_get_active_config_descriptor (dev->libusb_device, &cfg);
  if (rc != 0) {
    SPICE_DEBUG ("can't get configuration descriptor, %s [%i]", libusb_strerror (rc), rc);
    return FALSE;
  }
  gboolean isoch = FALSE;
  for (int i = 0; i < cfg->bNumInterfaces && !isoch; i++)
    for (int a = 0; a < cfg->interface[i].num_altsetting && !isoch; a++)
      for (int e = 0; e < cfg->interface[i].altsetting[a].bNumEndpoints; e++)
        if ((cfg->interface[i].altsetting[a].endpoint[e].bmAttributes & 3) == 1)
          isoch = TRUE;
  libusb_free_config_descriptor (cfg);
  dev->isoch = isoch;
  dev->isoch_known = TRUE;
  return isoch;
}

/* Walks a configuration descriptor set, calling `fn` for each descriptor
 * that fits inside it. */
static void
walk_config (const guint8 *p, guint16 size,
             void (*fn) (const guint8 *desc, guint8 len, gpointer user), gpointer user)
{
  guint32 off = 0;
  while (off + 2 <= size) {
    guint8 len = p[off];
    if (len < 2 || off + len > size)
      break;
    fn (p + off, len, user);
    off += len;
  }
}

typedef struct {
  guint8 cls[32], sub[32], proto[32];
  int count;
} IfaceList;

static void
collect_iface (const guint8 *d, guint8 len, gpointer user)
{
  IfaceList *l = user;
  if (d[1] == 4 && len >= 9 && l->count < 32) {
    l->cls[l->count] = d[5];
    l->sub[l->count] = d[6];
    l->proto[l->count] = d[7];
    l->count++;
  }
}

int
spice_usb_backend_device_check_filter (SpiceUsbBackendDevice *dev,
                                       const struct usbredirfilter_rule *rules, int count)
{
  g_return_val_if_fail (dev != NULL, -EINVAL);
  if (dev->libusb_device)
    return usbredirhost_check_device_filter (rules, count, dev->libusb_device, 0);
  void *cfg = NULL;
  guint16 size = 0;
  if (!dev->edev || !dev->edev->ops->get_descriptor (dev->edev, 2, 0, &cfg, &size))
    return -EINVAL;
  IfaceList l = { { 0 }, { 0 }, { 0 }, 0 };
  walk_config (cfg, size, collect_iface, &l);
  return usbredirfilter_check (rules, count, dev->device_info.device_class, dev->device_info.subclass,
                               dev->device_info.protocol, l.cls, l.sub, l.proto, l.count,
                               dev->device_info.vid, dev->device_info.pid,
                               dev->device_info.bcdUSB, 0);
}

gchar *
spice_usb_backend_device_get_description (SpiceUsbBackendDevice *dev, const gchar *format)
{
  g_return_val_if_fail (dev != NULL, NULL);
  const SpiceUsbBackendDeviceInfo *i = &dev->device_info;
  gchar *id = i->vid && i->pid ? g_strdup_printf ("[%04x:%04x]", i->vid, i->pid) : g_strdup ("");
  gchar *manufacturer = NULL;
  gchar *product = NULL;
  if (dev->edev) {
    product = dev->edev->ops->get_product_description (dev->edev);
  } else {
    spice_usb_util_get_device_strings (i->bus, i->address, i->vid, i->pid, &manufacturer, &product);
  }
  if (!format)
    format = _("%s %s %s at %d-%d");
  gchar *desc = g_strdup_printf (format, manufacturer ? manufacturer : "", product, id, i->bus,
                                 i->address);
  g_free (id);
  g_free (manufacturer);
  g_free (product);
  return desc;
}

gboolean
orva_usb_backend_is_device_allowed (const SpiceUsbBackendDeviceInfo *info)
{
  if (!info) {
    g_warning ("device != NULL");
    return FALSE;
  }
  if (info->speed > 3)
    return FALSE;
  guint8 c = info->device_class;
  if (c > 0x3C)
    return c != 0xE0;
  switch (c) {
  case 0x02: case 0x05: case 0x0D: case 0x0E: case 0x0F: case 0x13: case 0x14: case 0x3C:
    return FALSE;
  default:
    return TRUE;
  }
}

/* ---- back end ---- */

SpiceUsbBackend *
spice_usb_backend_new (GError **error)
{
  SpiceUsbBackend *be = g_new0 (SpiceUsbBackend, 1);
  int rc = libusb_init (&be->libusb_context);
  if (rc < 0) {
    /* Without a USB subsystem (containers, machines without USB) the back
     * end still serves emulated devices through the parser alone. */
    g_warning ("Error initializing LIBUSB support: %s [%i]", libusb_strerror (rc), rc);
    be->libusb_context = NULL;
  }
  (void) error;
  be->own_devices_mask = 3;
  g_mutex_init (&be->hotplug_lock);
  return be;
}

void
spice_usb_backend_delete (SpiceUsbBackend *be)
{
  g_return_if_fail (be != NULL);
  if (be->hotplug_handle)
    g_warning ("be->hotplug_handle == 0");
  if (be->event_thread)
    g_warning ("be->event_thread == NULL");
  spice_usb_backend_deregister_hotplug (be);
  if (be->libusb_context)
    libusb_exit (be->libusb_context);
  g_mutex_clear (&be->hotplug_lock);
  g_free (be);
}

/* A report queued from libusb's event thread for the registering thread.
 * The back end keeps every queued report in its pending list, so that
 * deregistering can drop the ones that have not run: they would otherwise
 * reach a back end (and a device manager) already freed. */
typedef struct {
  SpiceUsbBackend *be;
  SpiceUsbBackendDevice *dev;
  gboolean added;
  GSource *source;
} HotplugEvent;

static void
hotplug_event_free (gpointer data)
{
  HotplugEvent *ev = data;
  spice_usb_backend_device_unref (ev->dev);
  g_free (ev);
}

static gboolean
hotplug_dispatch (gpointer data)
{
  HotplugEvent *ev = data;
  SpiceUsbBackend *be = ev->be;

  /* Still pending, so the back end is alive: nothing else runs on this
   * thread between the check and the callback. */
  g_mutex_lock (&be->hotplug_lock);
  be->hotplug_pending = g_list_remove (be->hotplug_pending, ev);
  g_mutex_unlock (&be->hotplug_lock);
  if (be->hotplug_callback)
    be->hotplug_callback (be->hotplug_user_data, ev->dev, ev->added);
  return G_SOURCE_REMOVE;
}

G_GNUC_INTERNAL void
spice_usb_backend_queue_hotplug (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev, gboolean added)
{
  HotplugEvent *ev = g_new0 (HotplugEvent, 1);
  ev->be = be;
  ev->dev = spice_usb_backend_device_ref (dev);
  ev->added = added;
  ev->source = g_idle_source_new ();
  g_source_set_priority (ev->source, G_PRIORITY_DEFAULT);
  g_source_set_callback (ev->source, hotplug_dispatch, ev, hotplug_event_free);
  g_mutex_lock (&be->hotplug_lock);
  if (be->hotplug_context == NULL) {
    /* deregistered meanwhile: nobody takes reports any more */
    g_mutex_unlock (&be->hotplug_lock);
    g_source_unref (ev->source);   /* frees the event */
    return;
  }
  be->hotplug_pending = g_list_prepend (be->hotplug_pending, ev);
  g_source_attach (ev->source, be->hotplug_context);
  /* the context holds the source until it ran or was destroyed */
  g_source_unref (ev->source);
  g_mutex_unlock (&be->hotplug_lock);
}

/* Drops the reports queued and not run yet; on the registering thread. */
static void
hotplug_drop_pending (SpiceUsbBackend *be)
{
  GList *pending;

  g_mutex_lock (&be->hotplug_lock);
  pending = be->hotplug_pending;
  be->hotplug_pending = NULL;
  g_clear_pointer (&be->hotplug_context, g_main_context_unref);
  g_mutex_unlock (&be->hotplug_lock);
  for (GList *l = pending; l != NULL; l = l->next)
    g_source_destroy (((HotplugEvent *) l->data)->source);   /* frees the event */
  g_list_free (pending);
}

/* libusb reports arrivals and removals on its event thread; the report goes
 * to the thread that registered, through its main context. Removals are
 * matched by the libusb device, so the record only needs the same fields. */
static int LIBUSB_CALL
hotplug_libusb_cb (libusb_context *ctx, libusb_device *libdev, libusb_hotplug_event event, void *user)
{
  SpiceUsbBackend *be = user;
  (void) ctx;
  SpiceUsbBackendDevice *dev = allocate_backend_device (libdev);
  if (!dev)
    return 0;
  gboolean added = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
  SPICE_DEBUG ("%s device %04x:%04x at %d-%d", added ? "adding" : "removing", dev->device_info.vid,
               dev->device_info.pid, dev->device_info.bus, dev->device_info.address);
  spice_usb_backend_queue_hotplug (be, dev, added);
  spice_usb_backend_device_unref (dev);
  return 0;
}

static gpointer
handle_libusb_events (gpointer user)
{
  SpiceUsbBackend *be = user;
  while (g_atomic_int_get (&be->event_thread_run)) {
    int rc = libusb_handle_events (be->libusb_context);
    if (rc && rc != LIBUSB_ERROR_INTERRUPTED) {
      g_warning ("Error handling USB events: %s [%i]", libusb_strerror (rc), rc);
      break;
    }
  }
  return NULL;
}

gboolean
spice_usb_backend_register_hotplug (SpiceUsbBackend *be, void *user_data, usb_hot_plug_callback proc,
                                    GError **error)
{
  g_return_val_if_fail (be != NULL, FALSE);
  be->hotplug_callback = proc;
  be->hotplug_user_data = user_data;
  be->hotplug_context = g_main_context_ref_thread_default ();
  if (!be->libusb_context)
    return TRUE;
  if (!libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG)) {
    g_warning ("Error initializing USB hotplug support: %s [%i]", "hotplug not supported", -12);
    g_set_error (error, SPICE_CLIENT_ERROR, 0, _("Error on USB hotplug detection: %s [%i]"),
                 "hotplug not supported", -12);
    be->hotplug_callback = NULL;
    g_clear_pointer (&be->hotplug_context, g_main_context_unref);
    return FALSE;
  }
  /* The devices present now are reported on this thread before returning. */
  libusb_device **list = NULL;
  ssize_t n = libusb_get_device_list (be->libusb_context, &list);
  for (ssize_t i = 0; i < n; i++) {
    SpiceUsbBackendDevice *dev = allocate_backend_device (list[i]);
    if (dev) {
      proc (user_data, dev, TRUE);
      spice_usb_backend_device_unref (dev);
    }
  }
  if (list)
    libusb_free_device_list (list, 1);
  int rc = libusb_hotplug_register_callback (be->libusb_context,
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                             0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                             LIBUSB_HOTPLUG_MATCH_ANY, hotplug_libusb_cb, be,
                                             &be->hotplug_cb_handle);
  if (rc != LIBUSB_SUCCESS) {
    g_warning ("Error initializing USB hotplug support: %s [%i]", libusb_strerror (rc), rc);
    g_set_error (error, SPICE_CLIENT_ERROR, 0, _("Error on USB hotplug detection: %s [%i]"),
                 libusb_strerror (rc), rc);
    be->hotplug_callback = NULL;
    g_clear_pointer (&be->hotplug_context, g_main_context_unref);
    return FALSE;
  }
  be->hotplug_handle = 1;
  g_atomic_int_set (&be->event_thread_run, 1);
  be->event_thread = g_thread_try_new ("usb_ev_thread", handle_libusb_events, be, NULL);
  if (!be->event_thread) {
    g_warning ("Error starting event thread");
    spice_usb_backend_deregister_hotplug (be);
    return FALSE;
  }
  return TRUE;
}

void
spice_usb_backend_deregister_hotplug (SpiceUsbBackend *be)
{
  g_return_if_fail (be != NULL);
  if (be->hotplug_handle && be->libusb_context) {
    libusb_hotplug_deregister_callback (be->libusb_context, be->hotplug_cb_handle);
    be->hotplug_handle = 0;
  }
  be->hotplug_callback = NULL;
  g_atomic_int_set (&be->event_thread_run, 0);
  if (be->event_thread) {
    libusb_interrupt_event_handler (be->libusb_context);
    g_thread_join (be->event_thread);
    be->event_thread = NULL;
  }
  hotplug_drop_pending (be);
}

gboolean
spice_usb_backend_create_emulated_device (SpiceUsbBackend *be, SpiceUsbEmulatedDeviceCreate create_proc,
                                          void *create_params, GError **err)
{
  g_return_val_if_fail (be != NULL && create_proc != NULL, FALSE);
  guint32 mask = (guint32) g_atomic_int_get (&be->own_devices_mask);
  if (mask == G_MAXUINT32) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("can't create device - limit reached"));
    return FALSE;
  }
  guint address = 0;
  while (mask & (1u << address))
    address++;
  SpiceUsbBackendDevice *dev = g_new0 (SpiceUsbBackendDevice, 1);
  dev->ref_count = 1;
  dev->device_info.bus = EMULATED_BUS;
  dev->device_info.address = (guint16) address;
  SpiceUsbEmulatedDevice *edev = create_proc (be, dev, create_params, err);
  if (!edev) {
    spice_usb_backend_device_unref (dev);
    return FALSE;
  }
  dev->edev = edev;
  void *p = NULL;
  guint16 size = 0;
  if (!edev->ops->get_descriptor (edev, 1, 0, &p, &size) || size != 18) {
    spice_usb_backend_device_unref (dev);
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("can't create device - internal error"));
    return FALSE;
  }
  const guint8 *d = p;
  g_atomic_int_or ((guint *) &be->own_devices_mask, 1u << address);
  dev->device_info.vid = (guint16) (d[8] | d[9] << 8);
  dev->device_info.pid = (guint16) (d[10] | d[11] << 8);
  dev->device_info.bcdUSB = (guint16) (d[2] | d[3] << 8);
  dev->device_info.device_class = d[4];
  dev->device_info.subclass = d[5];
  dev->device_info.protocol = d[6];
  if (be->hotplug_callback)
    be->hotplug_callback (be->hotplug_user_data, dev, TRUE);
  spice_usb_backend_device_unref (dev);
  return TRUE;
}

void
spice_usb_backend_device_eject (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev)
{
  g_return_if_fail (dev);
  if (dev->edev && be)
    g_atomic_int_and ((guint *) &be->own_devices_mask, ~(1u << dev->device_info.address));
  if (be && be->hotplug_callback)
    be->hotplug_callback (be->hotplug_user_data, dev, FALSE);
}

void
spice_usb_backend_device_report_change (SpiceUsbBackend *be, SpiceUsbBackendDevice *dev)
{
  (void) be;
  g_return_if_fail (dev && dev->edev);
  gchar *desc = dev->edev->ops->get_product_description (dev->edev);
  SPICE_DEBUG ("%s: %s", G_STRFUNC, desc);
  g_free (desc);
}

/* ---- usbredir channel engine ---- */

static void
usbredir_log (void *user_data, int level, const char *msg)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (level == usbredirparser_error)
    g_critical ("%s", msg);
  else if (level == usbredirparser_warning)
    g_warning ("%s", msg);
  else
    SPICE_DEBUG ("%s", msg);
  if (ch->error && level <= usbredirparser_warning) {
    const char *text = g_str_has_prefix (msg, "usbredirhost: ") ? msg + 14 : msg;
    g_set_error_literal (ch->error, SPICE_CLIENT_ERROR, 0, text);
    ch->error = NULL;
  }
}

static int
usbredir_read_callback (void *user_data, uint8_t *data, int count)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (!ch->read_buf || count <= 0)
    return 0;
  int n = MIN (count, ch->read_buf_size);
  memcpy (data, ch->read_buf, (size_t) n);
  ch->read_buf += n;
  ch->read_buf_size -= n;
  if (ch->read_buf_size == 0)
    ch->read_buf = NULL;
  return n;
}

static void create_parser (SpiceUsbBackendChannel *ch);

static int
usbredir_write_callback (void *user_data, uint8_t *data, int count)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (!ch->parser) {
    /* The host engine's hello: the parser learns the same capabilities and
     * the hello stays queued until the channel can carry it. */
    if (count >= 80) {
      ch->parser = usbredirparser_create ();
      create_parser (ch);
      uint32_t caps[USB_REDIR_CAPS_SIZE] = { 0 };
      memcpy (caps, data + 76, sizeof (caps));
      usbredirparser_init (ch->parser, ORVA_USBREDIR_VERSION, caps, USB_REDIR_CAPS_SIZE,
                           usbredirparser_fl_usb_host | usbredirparser_fl_write_cb_owns_buffer |
                           usbredirparser_fl_no_hello);
    }
    return 0;
  }
  if (ch->write)
    ch->write (ch->user_channel, data, count);
  else
    spice_usb_backend_return_write_data (ch, data);
  return count;
}

static void
usbredir_write_flush_callback (void *user_data)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (!ch->parser)
    return;
  if (ch->ready && !ch->ready (ch->user_channel))
    return;
  if (ch->mode != USB_MODE_PARSER && ch->usbredirhost)
    usbredirhost_write_guest_data (ch->usbredirhost);
  else
    usbredirparser_do_write (ch->parser);
}

static void *
usbredir_alloc_lock (void)
{
  GMutex *m = g_new0 (GMutex, 1);
  g_mutex_init (m);
  return m;
}

static void
usbredir_lock_lock (void *user_data)
{
  g_mutex_lock (user_data);
}

static void
usbredir_unlock_lock (void *user_data)
{
  g_mutex_unlock (user_data);
}

static void
usbredir_free_lock (void *user_data)
{
  g_mutex_clear (user_data);
  g_free (user_data);
}

typedef struct {
  struct usb_redir_interface_info_header ifaces;
  struct usb_redir_ep_info_header eps;
} EdevInfo;

static void
collect_edev_info (const guint8 *d, guint8 len, gpointer user)
{
  EdevInfo *info = user;
  if (d[1] == 4 && len >= 9) {
    guint32 i = info->ifaces.interface_count;
    if (i < G_N_ELEMENTS (info->ifaces.interface_class)) {
      info->ifaces.interface_class[i] = d[5];
      info->ifaces.interface_subclass[i] = d[6];
      info->ifaces.interface_protocol[i] = d[7];
      info->ifaces.interface_count++;
    }
  } else if (d[1] == 5 && len >= 7) {
    guint8 addr = d[2];
    int idx = (addr & 0x0F) + ((addr & 0x80) ? 16 : 0);
    info->eps.type[idx] = d[3] & 3;
    info->eps.max_packet_size[idx] = (uint16_t) (d[4] | d[5] << 8);
  }
}

static void
usbredir_hello (void *user_data, struct usb_redir_hello_header *hello)
{
  SpiceUsbBackendChannel *ch = user_data;
  (void) hello;
  SpiceUsbBackendDevice *dev = ch->attached;
  if (!dev || !dev->edev) {
    SPICE_DEBUG ("%s: no emulated device attached", G_STRFUNC);
    return;
  }
  void *cfg = NULL;
  guint16 size = 0;
  if (!dev->edev->ops->get_descriptor (dev->edev, 2, 0, &cfg, &size))
    return;
  EdevInfo info;
  memset (&info, 0, sizeof (info));
  walk_config (cfg, size, collect_edev_info, &info);
  for (int i = 0; i < 32; i++)
    if (info.eps.type[i] == 0 && i != 0 && i != 16)
      info.eps.type[i] = usb_redir_type_invalid;
  usbredirparser_send_interface_info (ch->parser, &info.ifaces);
  usbredirparser_send_ep_info (ch->parser, &info.eps);
  struct usb_redir_device_connect_header conn = {
    .speed = usb_redir_speed_high,
    .device_class = 0,
    .device_subclass = 0,
    .device_protocol = 0,
    .vendor_id = dev->device_info.vid,
    .product_id = dev->device_info.pid,
    .device_version_bcd = dev->device_info.bcdUSB,
  };
  usbredirparser_send_device_connect (ch->parser, &conn);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_control_packet (void *user_data, uint64_t id, struct usb_redir_control_packet_header *h,
                         uint8_t *data, int data_len)
{
  SpiceUsbBackendChannel *ch = user_data;
  SpiceUsbBackendDevice *dev = ch->attached;
  struct usb_redir_control_packet_header reply = *h;
  void *out = NULL;
  int out_len = 0;
  if (!dev || !dev->edev) {
    reply.status = usb_redir_ioerror;
    reply.length = 0;
  } else if ((h->requesttype == 0x00 || h->requesttype == 0x80) && h->request == 6) {
    guint16 size = 0;
    if (dev->edev->ops->get_descriptor (dev->edev, h->value >> 8, h->value & 0xFF, &out, &size)) {
      reply.status = usb_redir_success;
      out_len = MIN (h->length, size);
      reply.length = (uint16_t) out_len;
    } else {
      reply.status = usb_redir_stall;
      reply.length = 0;
    }
  } else {
    reply.status = usb_redir_stall;
    dev->edev->ops->control_request (dev->edev, data, data_len, &reply, &out);
    if (reply.status == usb_redir_success) {
      out_len = out ? MIN (h->length, reply.length) : 0;
      reply.length = (uint16_t) out_len;
    } else {
      reply.length = 0;
    }
  }
  /* Only device-to-host requests carry data back. */
  if (!(h->endpoint & 0x80))
    out_len = 0;
  usbredirparser_send_control_packet (ch->parser, id, &reply, out_len ? out : NULL, out_len);
  usbredir_write_flush_callback (ch);
  usbredirparser_free_packet_data (ch->parser, data);
}

static void
usbredir_bulk_packet (void *user_data, uint64_t id, struct usb_redir_bulk_packet_header *h,
                      uint8_t *data, int data_len)
{
  SpiceUsbBackendChannel *ch = user_data;
  SpiceUsbBackendDevice *dev = ch->attached;
  struct usb_redir_bulk_packet_header reply = *h;
  if (!dev || !dev->edev) {
    reply.status = usb_redir_ioerror;
    reply.length = 0;
    reply.length_high = 0;
  } else if (h->endpoint & 0x80) {
    if (dev->edev->ops->bulk_in_request (dev->edev, id, &reply)) {
      usbredirparser_free_packet_data (ch->parser, data);
      return;
    }
  } else {
    reply.status = usb_redir_stall;
    dev->edev->ops->bulk_out_request (dev->edev, h->endpoint, data, data_len, &reply.status);
  }
  usbredirparser_send_bulk_packet (ch->parser, id, &reply, NULL, 0);
  usbredir_write_flush_callback (ch);
  usbredirparser_free_packet_data (ch->parser, data);
}

static void
usbredir_get_alt_setting (void *user_data, uint64_t id, struct usb_redir_get_alt_setting_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_alt_setting_status_header st = {
    .status = h->interface == 0 ? usb_redir_success : usb_redir_stall,
    .interface = h->interface,
    .alt = h->interface == 0 ? 0 : 0xFF,
  };
  usbredirparser_send_alt_setting_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_set_alt_setting (void *user_data, uint64_t id, struct usb_redir_set_alt_setting_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_alt_setting_status_header st = {
    .status = h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_stall,
    .interface = h->interface,
    .alt = h->alt,
  };
  usbredirparser_send_alt_setting_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_get_configuration (void *user_data, uint64_t id)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_configuration_status_header st = {
    .status = usb_redir_success,
    .configuration = ch->attached && ch->attached->configured ? 1 : 0,
  };
  usbredirparser_send_configuration_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_set_configuration (void *user_data, uint64_t id, struct usb_redir_set_configuration_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (ch->attached)
    ch->attached->configured = h->configuration != 0;
  struct usb_redir_configuration_status_header st = {
    .status = usb_redir_success,
    .configuration = h->configuration,
  };
  usbredirparser_send_configuration_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_reset (void *user_data)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (ch->attached && ch->attached->edev)
    ch->attached->edev->ops->reset (ch->attached->edev);
}

static void
usbredir_cancel_data (void *user_data, uint64_t id)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (ch->attached && ch->attached->edev)
    ch->attached->edev->ops->cancel_request (ch->attached->edev, id);
}

static void
usbredir_filter_reject (void *user_data)
{
  SpiceUsbBackendChannel *ch = user_data;
  ch->rejected = TRUE;
}

static void
usbredir_filter_filter (void *user_data, struct usbredirfilter_rule *rules, int rules_count)
{
  SpiceUsbBackendChannel *ch = user_data;
  free (ch->rules);
  ch->rules = rules;
  ch->rules_count = rules_count;
}

static void
usbredir_device_disconnect_ack (void *user_data)
{
  SpiceUsbBackendChannel *ch = user_data;
  if (ch->mode == USB_MODE_PARSER && ch->usbredirhost && ch->wait_disconnect_ack)
    ch->mode = USB_MODE_HOST;
  ch->wait_disconnect_ack = FALSE;
}

static void
usbredir_interface_info (void *user_data, struct usb_redir_interface_info_header *h)
{
  (void) user_data;
  SPICE_DEBUG ("%s: %u interfaces", G_STRFUNC, h->interface_count);
}

static void
usbredir_ep_info (void *user_data, struct usb_redir_ep_info_header *h)
{
  (void) user_data;
  (void) h;
  SPICE_DEBUG ("%s", G_STRFUNC);
}

static void
usbredir_start_interrupt_receiving (void *user_data, uint64_t id,
                                    struct usb_redir_start_interrupt_receiving_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_interrupt_receiving_status_header st = { .status = usb_redir_stall, .endpoint = h->endpoint };
  usbredirparser_send_interrupt_receiving_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

/* The emulated devices have no isochronous, interrupt-in or stream
 * endpoints: a guest asking for them gets a stall, never silence, so its
 * driver gives up instead of waiting. */
static void
usbredir_start_iso_stream (void *user_data, uint64_t id, struct usb_redir_start_iso_stream_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_iso_stream_status_header st = { .status = usb_redir_stall, .endpoint = h->endpoint };
  usbredirparser_send_iso_stream_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_stop_iso_stream (void *user_data, uint64_t id, struct usb_redir_stop_iso_stream_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_iso_stream_status_header st = { .status = usb_redir_success, .endpoint = h->endpoint };
  usbredirparser_send_iso_stream_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_stop_interrupt_receiving (void *user_data, uint64_t id,
                                   struct usb_redir_stop_interrupt_receiving_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_interrupt_receiving_status_header st = { .status = usb_redir_success, .endpoint = h->endpoint };
  usbredirparser_send_interrupt_receiving_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_alloc_bulk_streams (void *user_data, uint64_t id, struct usb_redir_alloc_bulk_streams_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_bulk_streams_status_header st = {
    .endpoints = h->endpoints, .no_streams = 0, .status = usb_redir_stall
  };
  usbredirparser_send_bulk_streams_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_free_bulk_streams (void *user_data, uint64_t id, struct usb_redir_free_bulk_streams_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_bulk_streams_status_header st = {
    .endpoints = h->endpoints, .no_streams = 0, .status = usb_redir_success
  };
  usbredirparser_send_bulk_streams_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_start_bulk_receiving (void *user_data, uint64_t id, struct usb_redir_start_bulk_receiving_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_bulk_receiving_status_header st = {
    .stream_id = h->stream_id, .endpoint = h->endpoint, .status = usb_redir_stall
  };
  usbredirparser_send_bulk_receiving_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

static void
usbredir_stop_bulk_receiving (void *user_data, uint64_t id, struct usb_redir_stop_bulk_receiving_header *h)
{
  SpiceUsbBackendChannel *ch = user_data;
  struct usb_redir_bulk_receiving_status_header st = {
    .stream_id = h->stream_id, .endpoint = h->endpoint, .status = usb_redir_success
  };
  usbredirparser_send_bulk_receiving_status (ch->parser, id, &st);
  usbredir_write_flush_callback (ch);
}

/* Messages only a device side sends; a guest sending them is ignored. */
static void
usbredir_ignore_device_connect (void *user_data, struct usb_redir_device_connect_header *h)
{
}

static void
usbredir_ignore_device_disconnect (void *user_data)
{
}

static void
usbredir_ignore_status (void *user_data, uint64_t id, void *h)
{
}

static void
usbredir_free_packet (void *user_data, uint64_t id, void *h, uint8_t *data, int len)
{
  SpiceUsbBackendChannel *ch = user_data;
  (void) id;
  (void) h;
  (void) len;
  usbredirparser_free_packet_data (ch->parser, data);
}

static void
create_parser (SpiceUsbBackendChannel *ch)
{
  struct usbredirparser *p = ch->parser;
  p->priv = ch;
  p->log_func = usbredir_log;
  p->read_func = usbredir_read_callback;
  p->write_func = usbredir_write_callback;
  p->reset_func = usbredir_reset;
  p->set_configuration_func = usbredir_set_configuration;
  p->get_configuration_func = usbredir_get_configuration;
  p->set_alt_setting_func = usbredir_set_alt_setting;
  p->get_alt_setting_func = usbredir_get_alt_setting;
  p->cancel_data_packet_func = usbredir_cancel_data;
  p->control_packet_func = usbredir_control_packet;
  p->bulk_packet_func = usbredir_bulk_packet;
  p->alloc_lock_func = usbredir_alloc_lock;
  p->lock_func = usbredir_lock_lock;
  p->unlock_func = usbredir_unlock_lock;
  p->free_lock_func = usbredir_free_lock;
  p->hello_func = usbredir_hello;
  p->filter_reject_func = usbredir_filter_reject;
  p->device_disconnect_ack_func = usbredir_device_disconnect_ack;
  p->interface_info_func = usbredir_interface_info;
  p->ep_info_func = usbredir_ep_info;
  p->filter_filter_func = usbredir_filter_filter;
  p->start_interrupt_receiving_func = usbredir_start_interrupt_receiving;
  p->stop_interrupt_receiving_func = usbredir_stop_interrupt_receiving;
  p->start_iso_stream_func = usbredir_start_iso_stream;
  p->stop_iso_stream_func = usbredir_stop_iso_stream;
  p->alloc_bulk_streams_func = usbredir_alloc_bulk_streams;
  p->free_bulk_streams_func = usbredir_free_bulk_streams;
  p->start_bulk_receiving_func = usbredir_start_bulk_receiving;
  p->stop_bulk_receiving_func = usbredir_stop_bulk_receiving;
  p->device_connect_func = usbredir_ignore_device_connect;
  p->device_disconnect_func = usbredir_ignore_device_disconnect;
  p->configuration_status_func = (usbredirparser_configuration_status) usbredir_ignore_status;
  p->alt_setting_status_func = (usbredirparser_alt_setting_status) usbredir_ignore_status;
  p->iso_stream_status_func = (usbredirparser_iso_stream_status) usbredir_ignore_status;
  p->interrupt_receiving_status_func = (usbredirparser_interrupt_receiving_status) usbredir_ignore_status;
  p->bulk_streams_status_func = (usbredirparser_bulk_streams_status) usbredir_ignore_status;
  p->bulk_receiving_status_func = (usbredirparser_bulk_receiving_status) usbredir_ignore_status;
  p->iso_packet_func = (usbredirparser_iso_packet) usbredir_free_packet;
  p->interrupt_packet_func = (usbredirparser_interrupt_packet) usbredir_free_packet;
  p->buffered_bulk_packet_func = (usbredirparser_buffered_bulk_packet) usbredir_free_packet;
}

static uint64_t
usbredir_buffered_output_size (void *user_data)
{
  (void) user_data;
  return 0;
}

SpiceUsbBackendChannel *
spice_usb_backend_channel_new_full (SpiceUsbBackend *be, SpiceUsbBackendWriteFn write,
                                    SpiceUsbBackendReadyFn ready, gpointer user)
{
  g_return_val_if_fail (be != NULL, NULL);
  SpiceUsbBackendChannel *ch = g_new0 (SpiceUsbBackendChannel, 1);
  ch->backend = be;
  ch->user_channel = user;
  ch->write = write;
  ch->ready = ready;
  ch->lent = g_array_new (FALSE, FALSE, sizeof (LentBlock));
  if (be->libusb_context) {
    ch->usbredirhost = usbredirhost_open_full (be->libusb_context, NULL, usbredir_log,
                                               usbredir_read_callback, usbredir_write_callback,
                                               usbredir_write_flush_callback, usbredir_alloc_lock,
                                               usbredir_lock_lock, usbredir_unlock_lock,
                                               usbredir_free_lock, ch, ORVA_USBREDIR_VERSION,
                                               spice_util_get_debug () ? 3 : 2,
                                               usbredirhost_fl_write_cb_owns_buffer);
    if (!ch->usbredirhost) {
      g_warning ("ch->usbredirhost != NULL");
    } else {
      usbredirhost_set_buffered_output_size_cb (ch->usbredirhost, usbredir_buffered_output_size);
      usbredirhost_write_guest_data (ch->usbredirhost);
    }
  } else {
    ch->parser = usbredirparser_create ();
    if (ch->parser) {
      create_parser (ch);
      uint32_t caps[USB_REDIR_CAPS_SIZE] = { 0 };
      for (int cap = usb_redir_cap_bulk_streams; cap <= usb_redir_cap_bulk_receiving; cap++)
        usbredirparser_caps_set_cap (caps, cap);
      usbredirparser_init (ch->parser, ORVA_USBREDIR_VERSION, caps, USB_REDIR_CAPS_SIZE,
                           usbredirparser_fl_usb_host | usbredirparser_fl_write_cb_owns_buffer);
    }
  }
  if (!ch->parser) {
    spice_usb_backend_channel_delete (ch);
    return NULL;
  }
  return ch;
}

void
spice_usb_backend_channel_delete (SpiceUsbBackendChannel *ch)
{
  if (!ch)
    return;
  if (ch->attached)
    spice_usb_backend_channel_detach (ch);
  if (ch->usbredirhost)
    usbredirhost_close (ch->usbredirhost);
  if (ch->parser)
    usbredirparser_destroy (ch->parser);
  for (guint i = 0; i < ch->lent->len; i++)
    g_free (g_array_index (ch->lent, LentBlock, i).block);
  g_array_free (ch->lent, TRUE);
  free (ch->rules);
  g_free (ch);
}

static gboolean
attach_edev (SpiceUsbBackendChannel *ch, SpiceUsbBackendDevice *dev, GError **error)
{
  if (!dev->edev) {
    g_set_error (error, SPICE_CLIENT_ERROR, 0, _("Failed to redirect device %d"), 1);
    return FALSE;
  }
  if (ch->mode != USB_MODE_UNKNOWN)
    ch->mode = USB_MODE_PARSER;
  else
    SPICE_DEBUG ("waiting until the channel is ready");
  ch->wait_disconnect_ack = FALSE;
  ch->attached = dev;
  dev->attached_to = ch;
  dev->edev->ops->attach (dev->edev, ch->parser);
  if (ch->mode == USB_MODE_PARSER)
    usbredir_hello (ch, NULL);
  return TRUE;
}

gboolean
spice_usb_backend_channel_attach_opened (SpiceUsbBackendChannel *ch, SpiceUsbBackendDevice *dev,
                                         libusb_device_handle *handle, GError **error)
{
  g_return_val_if_fail (ch != NULL, FALSE);
  g_return_val_if_fail (dev != NULL, FALSE);
  if (!dev->libusb_device)
    return attach_edev (ch, dev, error);
  if (!ch->usbredirhost) {
    g_set_error_literal (error, SPICE_CLIENT_ERROR, 0, _("USB redirection host is not initialized"));
    return FALSE;
  }
  if (ch->mode != USB_MODE_UNKNOWN)
    ch->mode = USB_MODE_HOST;
  ch->error = error;
  int rc = usbredirhost_set_device (ch->usbredirhost, handle);
  ch->error = NULL;
  if (rc != 0) {
    SPICE_DEBUG ("usbredirhost_set_device failed: %d", rc);
    return FALSE;
  }
  ch->attached = dev;
  dev->attached_to = ch;
  return TRUE;
}

void
spice_usb_backend_channel_detach (SpiceUsbBackendChannel *ch)
{
  g_return_if_fail (ch != NULL);
  SpiceUsbBackendDevice *dev = ch->attached;
  if (!dev) {
    SPICE_DEBUG ("%s: nothing attached", G_STRFUNC);
    return;
  }
  if (ch->mode == USB_MODE_HOST) {
    usbredirhost_set_device (ch->usbredirhost, NULL);
  } else if (dev->edev) {
    SPICE_DEBUG ("%s: telling the guest the emulated device left (mode %d)", G_STRFUNC, ch->mode);
    dev->edev->ops->detach (dev->edev);
    usbredirparser_send_device_disconnect (ch->parser);
    usbredir_write_flush_callback (ch);
    ch->wait_disconnect_ack =
      usbredirparser_peer_has_cap (ch->parser, usb_redir_cap_device_disconnect_ack) != 0;
    if (!ch->wait_disconnect_ack && ch->usbredirhost)
      ch->mode = USB_MODE_HOST;
  }
  dev->attached_to = NULL;
  ch->attached = NULL;
  ch->rejected = FALSE;
}

int
spice_usb_backend_read_guest_data (SpiceUsbBackendChannel *ch, uint8_t *data, int count)
{
  g_return_val_if_fail (ch != NULL, usbredirhost_read_parse_error);
  if (ch->read_buf) {
    g_warning ("ch->read_buf == NULL");
    return usbredirhost_read_parse_error;
  }
  if (count <= 0)
    return 0;
  int res = 0;
  ch->read_buf = data;
  ch->read_buf_size = count;
  if (ch->mode == USB_MODE_HOST) {
    res = usbredirhost_read_guest_data (ch->usbredirhost);
  } else if (ch->mode == USB_MODE_PARSER) {
    res = usbredirparser_do_read (ch->parser);
  } else {
    if (ch->usbredirhost) {
      res = usbredirhost_read_guest_data (ch->usbredirhost);
      if (res != 0) {
        ch->read_buf = NULL;
        return res;
      }
      ch->mode = USB_MODE_HOST;
      if (ch->read_buf) {
        g_warning ("ch->read_buf == NULL");
        ch->read_buf = NULL;
        return usbredirhost_read_parse_error;
      }
    } else {
      ch->mode = USB_MODE_PARSER;
    }
    ch->read_buf = data;
    ch->read_buf_size = count;
    if (ch->attached && ch->attached->edev) {
      ch->mode = USB_MODE_PARSER;
      SPICE_DEBUG ("switch %p to parser", (void *) ch);
    }
    res = usbredirparser_do_read (ch->parser);
  }
  /* Whatever the engine left unread is dropped with this call. */
  ch->read_buf = NULL;
  if (ch->mode == USB_MODE_PARSER && ch->attached && ch->attached->edev &&
      ch->attached->edev->ops->flush)
    ch->attached->edev->ops->flush (ch->attached->edev);
  if (ch->rejected) {
    ch->rejected = FALSE;
    return usbredirhost_read_device_rejected;
  }
  return res;
}

GError *
spice_usb_backend_get_error_details (int error_code, gchar *desc)
{
  switch (error_code) {
  case usbredirhost_read_device_lost:
    return g_error_new (SPICE_CLIENT_ERROR, 2, _("%s disconnected (fatal IO error)"), desc);
  case usbredirhost_read_device_rejected:
    return g_error_new (SPICE_CLIENT_ERROR, 1, _("%s rejected by host"), desc);
  case usbredirhost_read_parse_error:
    return g_error_new (SPICE_CLIENT_ERROR, 0, _("usbredir protocol parse error for %s"), desc);
  default:
    return g_error_new (SPICE_CLIENT_ERROR, 0, _("Unknown error (%d) for %s"), error_code, desc);
  }
}

void
spice_usb_backend_return_write_data (SpiceUsbBackendChannel *ch, void *data)
{
  g_return_if_fail (ch != NULL);
  guint8 *block = spice_usb_backend_channel_take_packet_block (ch, data);
  if (block) {
    g_free (block);
    return;
  }
  if (ch->mode == USB_MODE_HOST && ch->usbredirhost)
    usbredirhost_free_write_buffer (ch->usbredirhost, data);
  else
    usbredirparser_free_write_buffer (ch->parser, data);
}

static gboolean
both_have_cap (struct usbredirparser *p, int cap)
{
  return usbredirparser_have_cap (p, cap) && usbredirparser_peer_has_cap (p, cap);
}

/* Writes the bulk packet with the header in the block's headroom, in front
 * of the data, and hands the block to the write callback as the packet:
 * the parser would copy the data into a packet of its own. Only where the
 * packet can go out now, behind everything the parser queued before it. */
static gboolean
send_bulk_in_place (SpiceUsbBackendChannel *ch, uint64_t id,
                    const struct usb_redir_bulk_packet_header *h, guint8 *block,
                    guint32 headroom, guint32 len)
{
  struct usbredirparser *p = ch->parser;
  if (ch->mode != USB_MODE_PARSER || !ch->write)
    return FALSE;
  if (ch->ready && !ch->ready (ch->user_channel))
    return FALSE;
  if (usbredirparser_has_data_to_write (p))
    usbredirparser_do_write (p);
  if (usbredirparser_has_data_to_write (p))
    return FALSE;
  /* The header layout the two sides agreed on in their hellos. */
  gboolean ids64 = both_have_cap (p, usb_redir_cap_64bits_ids);
  gboolean len32 = both_have_cap (p, usb_redir_cap_32bits_bulk_length);
  guint32 type_len = len32 ? 10 : 8;
  guint32 head = (ids64 ? 16 : 12) + type_len;
  if ((!len32 && len > 0xFFFF) || headroom < head || len > (guint32) G_MAXINT - head)
    return FALSE;
  guint8 *pkt = block + headroom - head;
  spice_write_le32 (pkt, usb_redir_bulk_packet);
  spice_write_le32 (pkt + 4, type_len + len);
  spice_write_le32 (pkt + 8, (guint32) id);
  if (ids64)
    spice_write_le32 (pkt + 12, (guint32) (id >> 32));
  guint8 *t = pkt + head - type_len;
  t[0] = h->endpoint;
  t[1] = h->status;
  spice_write_le16 (t + 2, h->length);
  spice_write_le32 (t + 4, h->stream_id);
  if (len32)
    spice_write_le16 (t + 8, h->length_high);
  LentBlock lb = { pkt, block };
  g_array_append_val (ch->lent, lb);
  ch->write (ch->user_channel, pkt, (int) (head + len));
  return TRUE;
}

void
spice_usb_backend_device_send_bulk_block (SpiceUsbBackendDevice *dev, struct usbredirparser *parser,
                                          uint64_t id, struct usb_redir_bulk_packet_header *h,
                                          guint8 *block, guint32 headroom, guint32 len)
{
  g_return_if_fail (parser != NULL && block != NULL);
  SpiceUsbBackendChannel *ch = dev ? dev->attached_to : NULL;
  if (ch && ch->parser == parser && send_bulk_in_place (ch, id, h, block, headroom, len))
    return;
  usbredirparser_send_bulk_packet (parser, id, h, len ? block + headroom : NULL, (int) len);
  g_free (block);
}

guint8 *
spice_usb_backend_channel_take_packet_block (SpiceUsbBackendChannel *ch, const void *data)
{
  g_return_val_if_fail (ch != NULL, NULL);
  for (guint i = 0; i < ch->lent->len; i++) {
    LentBlock *lb = &g_array_index (ch->lent, LentBlock, i);
    if (lb->packet == data) {
      guint8 *block = lb->block;
      g_array_remove_index_fast (ch->lent, i);
      return block;
    }
  }
  return NULL;
}

guint
spice_usb_backend_channel_lent_packets (SpiceUsbBackendChannel *ch)
{
  g_return_val_if_fail (ch != NULL, 0);
  return ch->lent->len;
}

void
spice_usb_backend_channel_flush_writes (SpiceUsbBackendChannel *ch)
{
  g_return_if_fail (ch != NULL);
  if (!ch->parser)
    return;
  if (ch->mode != USB_MODE_PARSER && ch->usbredirhost)
    usbredirhost_write_guest_data (ch->usbredirhost);
  else
    usbredirparser_do_write (ch->parser);
}

void
spice_usb_backend_channel_get_guest_filter (SpiceUsbBackendChannel *ch,
                                            const struct usbredirfilter_rule **rules, int *count)
{
  g_return_if_fail (ch != NULL && rules != NULL && count != NULL);
  *rules = NULL;
  *count = 0;
  if (ch->usbredirhost) {
    usbredirhost_get_guest_filter (ch->usbredirhost, rules, count);
    if (*count)
      return;
  }
  *rules = ch->rules;
  *count = ch->rules_count;
}

SpiceUsbBackendChannel *
spice_usb_backend_channel_new (SpiceUsbBackend *be, gpointer user_channel)
{
  return spice_usb_backend_channel_new_full (be, NULL, NULL, user_channel);
}

gboolean
spice_usb_backend_device_open (SpiceUsbBackendChannel *ch, SpiceUsbBackendDevice *dev,
                               libusb_device_handle **handle_out, GError **error)
{
  g_return_val_if_fail (ch != NULL, FALSE);
  g_return_val_if_fail (dev != NULL, FALSE);
  g_return_val_if_fail (handle_out != NULL, FALSE);
  if (!dev->libusb_device) {
    g_set_error_literal (error, SPICE_CLIENT_ERROR, 0, "Cannot libusb_open emulated device");
    return FALSE;
  }
  if (dev->preopened) {
    /* a device wrapped from a file descriptor opens once, with that handle */
    *handle_out = dev->preopened;
    dev->preopened = NULL;
    return TRUE;
  }
  int rc = libusb_open (dev->libusb_device, handle_out);
  if (rc == LIBUSB_ERROR_ACCESS) {
    /* On Linux access is granted per device node. */
    g_set_error (error, SPICE_CLIENT_ERROR, 0,
                 "Error libusb_open: no permission to open /dev/bus/usb/%03u/%03u [%i]",
                 dev->device_info.bus, dev->device_info.address, rc);
    return FALSE;
  }
  if (rc != 0) {
    g_set_error (error, SPICE_CLIENT_ERROR, 0, "Error libusb_open: %s [%i]", libusb_strerror (rc), rc);
    return FALSE;
  }
  return TRUE;
}
