/* SpiceUsbDeviceManager: the redirectable client USB devices of a session. */
#include <string.h>

#include "usb-device-manager.h"
#include "usb-backend.h"
#include "usbdk-api.h"
#include "channel-usbredir-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "spice-client-init.h"
#include "spice-option.h"
#include "spice-util.h"

#define DEFAULT_AUTOCONNECT_FILTER "0x03,-1,-1,-1,0|-1,-1,-1,-1,1"

enum {
  PROP_0,
  PROP_SESSION,
  PROP_AUTO_CONNECT,
  PROP_AUTO_CONNECT_FILTER,
  PROP_REDIRECT_ON_CONNECT,
  PROP_FREE_CHANNELS,
};

enum {
  DEVICE_ADDED,
  DEVICE_REMOVED,
  AUTO_CONNECT_FAILED,
  DEVICE_ERROR,
  LAST_SIGNAL,
};

static guint signals[LAST_SIGNAL];

struct _SpiceUsbDeviceManagerPrivate {
  SpiceSession *session;
  gboolean auto_connect;
  gchar *auto_connect_filter;
  struct usbredirfilter_rule *auto_conn_filter_rules;
  int auto_conn_filter_rules_count;
  gchar *redirect_on_connect;
  struct usbredirfilter_rule *redirect_on_connect_rules;
  int redirect_on_connect_rules_count;
  SpiceUsbBackend *context;
  gboolean redirecting;
  GPtrArray *devices;
  GPtrArray *channels;
  GHashTable *connecting; /* devices whose redirection is in flight */
  usbdk_api_wrapper *usbdk_api;
  void *usbdk_hider_handle;
};

static void spice_usb_device_manager_initable_iface_init (GInitableIface *iface);

G_DEFINE_BOXED_TYPE (SpiceUsbDevice, spice_usb_device, spice_usb_backend_device_ref,
                     spice_usb_backend_device_unref)

G_DEFINE_TYPE_WITH_CODE (SpiceUsbDeviceManager, spice_usb_device_manager, G_TYPE_OBJECT,
                         G_ADD_PRIVATE (SpiceUsbDeviceManager)
                         G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE,
                                                spice_usb_device_manager_initable_iface_init))

static void channel_new (SpiceSession *session, SpiceChannel *channel, gpointer user_data);
static void channel_destroy (SpiceSession *session, SpiceChannel *channel, gpointer user_data);
static void hotplug_cb (void *user_data, SpiceUsbBackendDevice *dev, gboolean added);
static void auto_connect_done (GObject *source, GAsyncResult *res, gpointer user_data);

static void
spice_usb_device_manager_init (SpiceUsbDeviceManager *self)
{
  SpiceUsbDeviceManagerPrivate *priv = spice_usb_device_manager_get_instance_private (self);
  self->priv = priv;
  /* Linux has no driver that hides devices from the system (the platform
   * layer reports it absent); devices are then simply redirected. */
  if (usbdk_is_driver_installed ())
    priv->usbdk_api = usbdk_api_load ();
  else
    SPICE_DEBUG ("UsbDk driver is not installed");
  priv->channels = g_ptr_array_new ();
  priv->connecting = g_hash_table_new (NULL, NULL);
  priv->devices = g_ptr_array_new_with_free_func ((GDestroyNotify) spice_usb_backend_device_unref);
}

static gboolean
spice_usb_device_manager_initable_init (GInitable *initable, GCancellable *cancellable, GError **err)
{
  SpiceUsbDeviceManager *self = SPICE_USB_DEVICE_MANAGER (initable);
  SpiceUsbDeviceManagerPrivate *priv = self->priv;
  priv->context = spice_usb_backend_new (err);
  if (!priv->context)
    return FALSE;
  if (!spice_usb_backend_register_hotplug (priv->context, self, hotplug_cb, err))
    return FALSE;
  g_signal_connect_object (priv->session, "channel-new", G_CALLBACK (channel_new), self, G_CONNECT_AFTER);
  g_signal_connect_object (priv->session, "channel-destroy", G_CALLBACK (channel_destroy), self, 0);
  GList *list = spice_session_get_channels (priv->session);
  for (GList *it = g_list_first (list); it; it = it->next)
    channel_new (priv->session, it->data, self);
  g_list_free (list);
  return TRUE;
}

static void
spice_usb_device_manager_initable_iface_init (GInitableIface *iface)
{
  iface->init = spice_usb_device_manager_initable_init;
}

static void
remove_hide_rules (SpiceUsbDeviceManagerPrivate *priv)
{
  if (priv->usbdk_hider_handle) {
    usbdk_clear_hide_rules (priv->usbdk_api, priv->usbdk_hider_handle);
    usbdk_close_hider_handle (priv->usbdk_api, priv->usbdk_hider_handle);
    priv->usbdk_hider_handle = NULL;
  }
}

static void
update_hide_rules (SpiceUsbDeviceManagerPrivate *priv)
{
  if (!priv->usbdk_api)
    return;
  if (!priv->auto_connect_filter) {
    SPICE_DEBUG ("No autoredirect rules, no hider setup needed");
    remove_hide_rules (priv);
    return;
  }
  if (priv->session && !spice_session_get_usbredir_enabled (priv->session)) {
    SPICE_DEBUG ("USB redirection disabled, no hider setup needed");
    remove_hide_rules (priv);
    return;
  }
  if (!priv->auto_connect) {
    SPICE_DEBUG ("Auto-connect disabled, no hider setup needed");
    remove_hide_rules (priv);
    return;
  }
  if (!priv->usbdk_hider_handle)
    priv->usbdk_hider_handle = usbdk_create_hider_handle (priv->usbdk_api);
  if (!priv->usbdk_hider_handle) {
    g_warning ("Failed to instantiate UsbDk hider interface");
    return;
  }
  usbdk_api_set_hide_rules (priv->usbdk_api, priv->usbdk_hider_handle, priv->auto_connect_filter);
}

static void
spice_usb_device_manager_dispose (GObject *obj)
{
  SpiceUsbDeviceManagerPrivate *priv = SPICE_USB_DEVICE_MANAGER (obj)->priv;
  if (priv->context)
    spice_usb_backend_deregister_hotplug (priv->context);
  G_OBJECT_CLASS (spice_usb_device_manager_parent_class)->dispose (obj);
}

static void
spice_usb_device_manager_finalize (GObject *obj)
{
  SpiceUsbDeviceManagerPrivate *priv = SPICE_USB_DEVICE_MANAGER (obj)->priv;
  g_ptr_array_unref (priv->channels);
  g_ptr_array_unref (priv->devices);
  g_hash_table_unref (priv->connecting);
  if (priv->context)
    spice_usb_backend_delete (priv->context);
  free (priv->auto_conn_filter_rules);
  free (priv->redirect_on_connect_rules);
  remove_hide_rules (priv);
  usbdk_api_unload (priv->usbdk_api);
  g_free (priv->auto_connect_filter);
  g_free (priv->redirect_on_connect);
  G_OBJECT_CLASS (spice_usb_device_manager_parent_class)->finalize (obj);
}

static void
spice_usb_device_manager_get_property (GObject *obj, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceUsbDeviceManagerPrivate *priv = SPICE_USB_DEVICE_MANAGER (obj)->priv;
  switch (prop_id) {
  case PROP_SESSION: g_value_set_object (value, priv->session); break;
  case PROP_AUTO_CONNECT: g_value_set_boolean (value, priv->auto_connect); break;
  case PROP_AUTO_CONNECT_FILTER: g_value_set_string (value, priv->auto_connect_filter); break;
  case PROP_REDIRECT_ON_CONNECT: g_value_set_string (value, priv->redirect_on_connect); break;
  case PROP_FREE_CHANNELS: {
    int free_channels = 0;
    for (guint i = 0; i < priv->channels->len; i++) {
      SpiceUsbredirChannel *ch = g_ptr_array_index (priv->channels, i);
      spice_usbredir_channel_lock (ch);
      if (!spice_usbredir_channel_get_device (ch))
        free_channels++;
      spice_usbredir_channel_unlock (ch);
    }
    g_value_set_int (value, free_channels);
    break;
  }
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (obj, prop_id, pspec); break;
  }
}

/* Parses `text`; false (rules untouched) when it does not parse. */
static gboolean
parse_filter (const gchar *text, struct usbredirfilter_rule **rules, int *count, const char *oom)
{
  struct usbredirfilter_rule *r = NULL;
  int n = 0;
  int rc = usbredirfilter_string_to_rules (text, ",", "|", &r, &n);
  if (rc == -ENOMEM)
    g_error ("%s", oom);
  if (rc != 0)
    return FALSE;
  *rules = r;
  *count = n;
  return TRUE;
}

static void
spice_usb_device_manager_set_property (GObject *obj, guint prop_id, const GValue *value,
                                       GParamSpec *pspec)
{
  SpiceUsbDeviceManagerPrivate *priv = SPICE_USB_DEVICE_MANAGER (obj)->priv;
  switch (prop_id) {
  case PROP_SESSION: priv->session = g_value_get_object (value); break;
  case PROP_AUTO_CONNECT:
    priv->auto_connect = g_value_get_boolean (value);
    update_hide_rules (priv);
    break;
  case PROP_AUTO_CONNECT_FILTER: {
    const gchar *filter = g_value_get_string (value);
    if (!filter)
      filter = DEFAULT_AUTOCONNECT_FILTER;
    struct usbredirfilter_rule *rules = NULL;
    int count = 0;
    if (!parse_filter (filter, &rules, &count, "Failed to allocate memory for auto-connect-filter")) {
      g_warning ("Error parsing auto-connect-filter string, keeping old filter");
      break;
    }
    SPICE_DEBUG ("auto-connect filter set to %s", filter);
    free (priv->auto_conn_filter_rules);
    priv->auto_conn_filter_rules = rules;
    priv->auto_conn_filter_rules_count = count;
    g_free (priv->auto_connect_filter);
    priv->auto_connect_filter = g_strdup (filter);
    update_hide_rules (priv);
    break;
  }
  case PROP_REDIRECT_ON_CONNECT: {
    const gchar *filter = g_value_get_string (value);
    if (!filter) {
      free (priv->redirect_on_connect_rules);
      priv->redirect_on_connect_rules = NULL;
      priv->redirect_on_connect_rules_count = 0;
      g_clear_pointer (&priv->redirect_on_connect, g_free);
      break;
    }
    struct usbredirfilter_rule *rules = NULL;
    int count = 0;
    if (!parse_filter (filter, &rules, &count, "Failed to allocate memory for redirect-on-connect")) {
      g_warning ("Error parsing redirect-on-connect string, keeping old filter");
      break;
    }
    SPICE_DEBUG ("redirect-on-connect filter set to %s", filter);
    free (priv->redirect_on_connect_rules);
    priv->redirect_on_connect_rules = rules;
    priv->redirect_on_connect_rules_count = count;
    g_free (priv->redirect_on_connect);
    priv->redirect_on_connect = g_strdup (filter);
    break;
  }
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (obj, prop_id, pspec); break;
  }
}

static void
spice_usb_device_manager_class_init (SpiceUsbDeviceManagerClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  gobject_class->dispose = spice_usb_device_manager_dispose;
  gobject_class->finalize = spice_usb_device_manager_finalize;
  gobject_class->get_property = spice_usb_device_manager_get_property;
  gobject_class->set_property = spice_usb_device_manager_set_property;

  g_object_class_install_property (gobject_class, PROP_SESSION,
    g_param_spec_object ("session", "Session", "SpiceSession", SPICE_TYPE_SESSION,
                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_AUTO_CONNECT,
    g_param_spec_boolean ("auto-connect", "Auto Connect", "Auto connect plugged in USB devices",
                          FALSE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_AUTO_CONNECT_FILTER,
    g_param_spec_string ("auto-connect-filter", "Auto Connect Filter ",
                         "Filter determining which USB devices to auto connect",
                         DEFAULT_AUTOCONNECT_FILTER,
                         G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_REDIRECT_ON_CONNECT,
    g_param_spec_string ("redirect-on-connect", "Redirect on connect",
                         "Filter selecting USB devices to redirect on connect", NULL,
                         G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_FREE_CHANNELS,
    g_param_spec_int ("free-channels", "Free channels",
                      "The number of available channels for redirecting USB devices", 0, G_MAXINT,
                      0, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

  signals[DEVICE_ADDED] = g_signal_new ("device-added", G_OBJECT_CLASS_TYPE (gobject_class),
    G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET (SpiceUsbDeviceManagerClass, device_added), NULL, NULL,
    NULL, G_TYPE_NONE, 1, SPICE_TYPE_USB_DEVICE);
  signals[DEVICE_REMOVED] = g_signal_new ("device-removed", G_OBJECT_CLASS_TYPE (gobject_class),
    G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET (SpiceUsbDeviceManagerClass, device_removed), NULL, NULL,
    NULL, G_TYPE_NONE, 1, SPICE_TYPE_USB_DEVICE);
  signals[AUTO_CONNECT_FAILED] = g_signal_new ("auto-connect-failed", G_OBJECT_CLASS_TYPE (gobject_class),
    G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET (SpiceUsbDeviceManagerClass, auto_connect_failed), NULL,
    NULL, NULL, G_TYPE_NONE, 2, SPICE_TYPE_USB_DEVICE, G_TYPE_ERROR);
  signals[DEVICE_ERROR] = g_signal_new ("device-error", G_OBJECT_CLASS_TYPE (gobject_class),
    G_SIGNAL_RUN_FIRST, G_STRUCT_OFFSET (SpiceUsbDeviceManagerClass, device_error), NULL, NULL,
    NULL, G_TYPE_NONE, 2, SPICE_TYPE_USB_DEVICE, G_TYPE_ERROR);
}

/* ---- lookups ---- */

static SpiceUsbredirChannel *
channel_of (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  for (guint i = 0; i < self->priv->channels->len; i++) {
    SpiceUsbredirChannel *ch = g_ptr_array_index (self->priv->channels, i);
    spice_usbredir_channel_lock (ch);
    gboolean holds = spice_usbredir_channel_get_device (ch) == device;
    spice_usbredir_channel_unlock (ch);
    if (holds)
      return ch;
  }
  return NULL;
}

static SpiceUsbredirChannel *
free_channel (SpiceUsbDeviceManager *self)
{
  return channel_of (self, NULL);
}

gboolean
spice_usb_device_manager_is_device_connected (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), FALSE);
  g_return_val_if_fail (device != NULL, FALSE);
  return channel_of (self, device) != NULL;
}

gboolean
spice_usb_device_manager_is_redirecting (SpiceUsbDeviceManager *self)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), FALSE);
  return self->priv->redirecting;
}

gboolean
spice_usb_device_manager_is_device_shared_cd (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  g_return_val_if_fail (device != NULL, FALSE);
  return spice_usb_backend_device_get_libdev (device) == NULL;
}

GPtrArray *
spice_usb_device_manager_get_devices_with_filter (SpiceUsbDeviceManager *self, const gchar *filter)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), NULL);
  struct usbredirfilter_rule *rules = NULL;
  int count = 0;
  if (filter && !parse_filter (filter, &rules, &count, "Failed to allocate memory for filter")) {
    g_warning ("Error parsing filter, ignoring");
    rules = NULL;
    count = 0;
  }
  GPtrArray *out = g_ptr_array_new_with_free_func ((GDestroyNotify) spice_usb_backend_device_unref);
  for (guint i = 0; i < self->priv->devices->len; i++) {
    SpiceUsbDevice *dev = g_ptr_array_index (self->priv->devices, i);
    if (rules && spice_usb_backend_device_check_filter (dev, rules, count) != 0)
      continue;
    g_ptr_array_add (out, spice_usb_backend_device_ref (dev));
  }
  free (rules);
  return out;
}

GPtrArray *
spice_usb_device_manager_get_devices (SpiceUsbDeviceManager *self)
{
  return spice_usb_device_manager_get_devices_with_filter (self, NULL);
}

gboolean
spice_usb_device_manager_can_redirect_device (SpiceUsbDeviceManager *self, SpiceUsbDevice *device,
                                              GError **err)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), FALSE);
  g_return_val_if_fail (device != NULL, FALSE);
  g_return_val_if_fail (err == NULL || *err == NULL, FALSE);
  SpiceUsbDeviceManagerPrivate *priv = self->priv;
  if (!spice_session_get_usbredir_enabled (priv->session)) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("USB redirection is disabled"));
    return FALSE;
  }
  if (priv->channels->len == 0) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0,
                         _("The connected VM is not configured for USB redirection"));
    return FALSE;
  }
  if (spice_usb_device_manager_is_device_connected (self, device))
    return TRUE;
  const struct usbredirfilter_rule *rules = NULL;
  int count = 0;
  spice_usbredir_channel_get_guest_filter (g_ptr_array_index (priv->channels, 0), &rules, &count);
  if (rules && count > 0 && spice_usb_backend_device_check_filter (device, rules, count) != 0) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("Some USB devices are blocked by host policy"));
    return FALSE;
  }
  if (free_channel (self))
    return TRUE;
  g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("There are no free USB channels"));
  return FALSE;
}

/* ---- channels ---- */

static void
channel_gone (SpiceUsbDeviceManager *self, SpiceChannel *channel)
{
  if (g_ptr_array_remove (self->priv->channels, channel))
    g_signal_handlers_disconnect_by_data (channel, self);
}

static void
channel_event (SpiceChannel *channel, SpiceChannelEvent event, gpointer user_data)
{
  SpiceUsbDeviceManager *self = user_data;
  switch (event) {
  case SPICE_CHANNEL_NONE:
  case SPICE_CHANNEL_OPENED:
  case 13: /* established */
    return;
  case SPICE_CHANNEL_SWITCHING:
  case SPICE_CHANNEL_CLOSED:
  case SPICE_CHANNEL_ERROR_CONNECT:
  case SPICE_CHANNEL_ERROR_TLS:
  case SPICE_CHANNEL_ERROR_LINK:
  case SPICE_CHANNEL_ERROR_AUTH:
  case SPICE_CHANNEL_ERROR_IO:
    break;
  default:
    g_warning ("Unhandled SpiceChannelEvent %u, disconnecting usbredir %p", event, (void *) channel);
    break;
  }
  channel_gone (self, channel);
}

static void
device_error_cb (SpiceUsbredirChannel *channel, SpiceUsbBackendDevice *device, const GError *error,
                 gpointer user_data)
{
  SpiceUsbDeviceManager *self = user_data;
  g_signal_emit (self, signals[DEVICE_ERROR], 0, device, error);
  if (!spice_usb_backend_device_get_libdev (device))
    spice_usb_backend_device_eject (self->priv->context, device);
}

static void
channel_new (SpiceSession *session, SpiceChannel *channel, gpointer user_data)
{
  SpiceUsbDeviceManager *self = user_data;
  SpiceUsbDeviceManagerPrivate *priv = self->priv;
  if (!SPICE_IS_USBREDIR_CHANNEL (channel))
    return;
  SpiceUsbredirChannel *ch = SPICE_USBREDIR_CHANNEL (channel);
  spice_usbredir_channel_set_context (ch, priv->context);
  spice_usbredir_channel_set_device_error_handler (ch, device_error_cb, self);
  g_object_set_data (G_OBJECT (channel), "orva-usb-manager", self);
  spice_channel_connect (channel);
  g_ptr_array_add (priv->channels, channel);
  g_signal_connect (channel, "channel-event", G_CALLBACK (channel_event), self);

  if (priv->redirect_on_connect) {
    for (guint i = 0; i < priv->devices->len; i++) {
      SpiceUsbDevice *dev = g_ptr_array_index (priv->devices, i);
      /* A device already on its way to another channel is not taken twice. */
      if (spice_usb_device_manager_is_device_connected (self, dev) ||
          g_hash_table_contains (priv->connecting, dev))
        continue;
      if (spice_usb_backend_device_get_libdev (dev) &&
          spice_usb_backend_device_check_filter (dev, priv->redirect_on_connect_rules,
                                                 priv->redirect_on_connect_rules_count) != 0)
        continue;
      priv->redirecting = TRUE;
      g_hash_table_add (priv->connecting, dev);
      spice_usbredir_channel_connect_device_async (ch, dev, NULL, auto_connect_done,
                                                   spice_usb_backend_device_ref (dev));
      break;
    }
  }
}

static void
channel_destroy (SpiceSession *session, SpiceChannel *channel, gpointer user_data)
{
  channel_gone (SPICE_USB_DEVICE_MANAGER (user_data), channel);
}

/* ---- connecting ---- */

static void
connect_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *task = user_data;
  SpiceUsbDeviceManager *self = g_task_get_source_object (task);
  SpiceUsbDevice *device = g_task_get_task_data (task);
  GError *err = NULL;
  self->priv->redirecting = FALSE;
  g_hash_table_remove (self->priv->connecting, device);
  if (spice_usbredir_channel_connect_device_finish (SPICE_USBREDIR_CHANNEL (source), res, &err)) {
    g_task_return_boolean (task, TRUE);
  } else {
    if (!spice_usb_backend_device_get_libdev (device))
      spice_usb_backend_device_eject (self->priv->context, device);
    if (!err)
      g_set_error_literal (&err, SPICE_CLIENT_ERROR, 0, _("Failed to redirect device"));
    g_task_return_error (task, err);
  }
  g_object_unref (task);
}

void
spice_usb_device_manager_connect_device_async (SpiceUsbDeviceManager *self, SpiceUsbDevice *device,
                                               GCancellable *cancellable,
                                               GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self));
  g_return_if_fail (device != NULL);
  SPICE_DEBUG ("connecting device %p", (void *) device);
  GTask *task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_task_data (task, spice_usb_backend_device_ref (device),
                        (GDestroyNotify) spice_usb_backend_device_unref);
  self->priv->redirecting = TRUE;
  if (spice_usb_device_manager_is_device_connected (self, device) ||
      g_hash_table_contains (self->priv->connecting, device)) {
    self->priv->redirecting = FALSE;
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, 0, "Cannot connect an already connected usb device");
    g_object_unref (task);
    return;
  }
  SpiceUsbredirChannel *ch = free_channel (self);
  if (!ch) {
    self->priv->redirecting = FALSE;
    if (!spice_usb_backend_device_get_libdev (device))
      spice_usb_backend_device_eject (self->priv->context, device);
    g_task_return_new_error (task, SPICE_CLIENT_ERROR, 0, "%s", _("No free USB channel"));
    g_object_unref (task);
    return;
  }
  g_hash_table_add (self->priv->connecting, device);
  spice_usbredir_channel_connect_device_async (ch, device, cancellable, connect_done, task);
}

gboolean
spice_usb_device_manager_connect_device_finish (SpiceUsbDeviceManager *self, GAsyncResult *res,
                                                GError **err)
{
  g_return_val_if_fail (g_task_is_valid (res, self), FALSE);
  return g_task_propagate_boolean (G_TASK (res), err);
}

static void
auto_connect_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  SpiceUsbDevice *device = user_data;
  SpiceUsbDeviceManager *self = NULL;
  GError *err = NULL;
  gboolean ok;
  if (SPICE_IS_USB_DEVICE_MANAGER (source)) {
    self = SPICE_USB_DEVICE_MANAGER (source);
    ok = spice_usb_device_manager_connect_device_finish (self, res, &err);
  } else {
    ok = spice_usbredir_channel_connect_device_finish (SPICE_USBREDIR_CHANNEL (source), res, &err);
    self = g_object_get_data (source, "orva-usb-manager");
    if (self)
      g_hash_table_remove (self->priv->connecting, device);
  }
  if (self)
    self->priv->redirecting = FALSE;
  if (!ok && self) {
    gchar *desc = spice_usb_backend_device_get_description (device, NULL);
    if (!err)
      g_set_error_literal (&err, SPICE_CLIENT_ERROR, 0, _("Failed to redirect device"));
    g_prefix_error (&err, "Could not auto-redirect %s: ", desc);
    g_free (desc);
    SPICE_DEBUG ("%s", err->message);
    g_signal_emit (self, signals[AUTO_CONNECT_FAILED], 0, device, err);
  }
  g_clear_error (&err);
  spice_usb_backend_device_unref (device);
}

void
spice_usb_device_manager_disconnect_device (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  g_return_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self));
  g_return_if_fail (device != NULL);
  SPICE_DEBUG ("disconnecting device %p", (void *) device);
  SpiceUsbredirChannel *ch = channel_of (self, device);
  if (ch)
    spice_usbredir_channel_disconnect_device (ch);
}

static void
disconnect_done (GObject *source, GAsyncResult *res, gpointer user_data)
{
  GTask *task = user_data;
  SpiceUsbDeviceManager *self = g_task_get_source_object (task);
  SpiceUsbDevice *device = g_task_get_task_data (task);
  GError *err = NULL;
  self->priv->redirecting = FALSE;
  if (spice_usbredir_channel_disconnect_device_finish (SPICE_USBREDIR_CHANNEL (source), res, &err)) {
    g_task_return_boolean (task, TRUE);
    if (!spice_usb_backend_device_get_libdev (device))
      spice_usb_backend_device_eject (self->priv->context, device);
  } else {
    g_task_return_error (task, err);
  }
  g_object_unref (task);
}

void
spice_usb_device_manager_disconnect_device_async (SpiceUsbDeviceManager *self, SpiceUsbDevice *device,
                                                  GCancellable *cancellable,
                                                  GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self));
  g_return_if_fail (device != NULL);
  SpiceUsbredirChannel *ch = channel_of (self, device);
  g_return_if_fail (ch != NULL);
  SPICE_DEBUG ("disconnecting device %p", (void *) device);
  GTask *task = g_task_new (self, cancellable, callback, user_data);
  g_task_set_task_data (task, spice_usb_backend_device_ref (device),
                        (GDestroyNotify) spice_usb_backend_device_unref);
  self->priv->redirecting = TRUE;
  spice_usbredir_channel_disconnect_device_async (ch, cancellable, disconnect_done, task);
}

gboolean
spice_usb_device_manager_disconnect_device_finish (SpiceUsbDeviceManager *self, GAsyncResult *res,
                                                   GError **err)
{
  g_return_val_if_fail (g_task_is_valid (res, G_OBJECT (self)), FALSE);
  return g_task_propagate_boolean (G_TASK (res), err);
}

gboolean
spice_usb_device_manager_create_shared_cd_device (SpiceUsbDeviceManager *self, gchar *filename,
                                                  GError **err)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), FALSE);
  CdImageParams params = { filename, CD_IMAGE_DELETE_ON_EJECT };
  return create_emulated_cd (self->priv->context, &params, err);
}

SpiceUsbDevice *
spice_usb_device_manager_allocate_device_for_file_descriptor (SpiceUsbDeviceManager *self, int file_descriptor,
                                                             GError **err)
{
  g_return_val_if_fail (SPICE_IS_USB_DEVICE_MANAGER (self), NULL);
  return spice_usb_backend_allocate_device_for_file_descriptor (self->priv->context, file_descriptor, err);
}

/* ---- hotplug ---- */

static gboolean
same_place (SpiceUsbDevice *a, SpiceUsbDevice *b)
{
  const SpiceUsbBackendDeviceInfo *x = spice_usb_backend_device_get_info (a);
  const SpiceUsbBackendDeviceInfo *y = spice_usb_backend_device_get_info (b);
  return x->bus == y->bus && x->address == y->address;
}

static void
device_added (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  SpiceUsbDeviceManagerPrivate *priv = self->priv;
  const SpiceUsbBackendDeviceInfo *info = spice_usb_backend_device_get_info (device);
  for (guint i = 0; i < priv->devices->len; i++) {
    if (same_place (g_ptr_array_index (priv->devices, i), device)) {
      SPICE_DEBUG ("device not added %d:%d %04x:%04x", info->bus, info->address, info->vid, info->pid);
      return;
    }
  }
  g_ptr_array_add (priv->devices, spice_usb_backend_device_ref (device));
  if (priv->auto_connect &&
      spice_usb_device_manager_can_redirect_device (self, device, NULL) &&
      spice_usb_backend_device_check_filter (device, priv->auto_conn_filter_rules,
                                             priv->auto_conn_filter_rules_count) == 0) {
    spice_usb_device_manager_connect_device_async (self, device, NULL, auto_connect_done,
                                                   spice_usb_backend_device_ref (device));
  }
  SPICE_DEBUG ("device added %04x:%04x (%p)", info->vid, info->pid, (void *) device);
  g_signal_emit (self, signals[DEVICE_ADDED], 0, device);
}

static void
device_removed (SpiceUsbDeviceManager *self, SpiceUsbDevice *device)
{
  SpiceUsbDeviceManagerPrivate *priv = self->priv;
  const SpiceUsbBackendDeviceInfo *info = spice_usb_backend_device_get_info (device);
  for (guint i = 0; i < priv->devices->len; i++) {
    SpiceUsbDevice *listed = g_ptr_array_index (priv->devices, i);
    if (!same_place (listed, device))
      continue;
    spice_usb_device_manager_disconnect_device (self, listed);
    SPICE_DEBUG ("device removed %04x:%04x (%p)", info->vid, info->pid, (void *) listed);
    spice_usb_backend_device_ref (listed);
    g_ptr_array_remove_index (priv->devices, i);
    g_signal_emit (self, signals[DEVICE_REMOVED], 0, listed);
    spice_usb_backend_device_unref (listed);
    return;
  }
  g_warning ("Could not find USB device to remove 0x%04x:0x%04x", info->bus, info->address);
}

typedef struct {
  SpiceUsbDeviceManager *manager;
  SpiceUsbDevice *device;
  gboolean added;
} HotplugEvent;

static gboolean
hotplug_idle (gpointer user_data)
{
  HotplugEvent *ev = user_data;
  if (ev->added)
    device_added (ev->manager, ev->device);
  else
    device_removed (ev->manager, ev->device);
  g_object_unref (ev->manager);
  spice_usb_backend_device_unref (ev->device);
  g_free (ev);
  return G_SOURCE_REMOVE;
}

static void
hotplug_cb (void *user_data, SpiceUsbBackendDevice *dev, gboolean added)
{
  HotplugEvent *ev = g_new0 (HotplugEvent, 1);
  ev->manager = g_object_ref (user_data);
  ev->device = spice_usb_backend_device_ref (dev);
  ev->added = added;
  g_idle_add (hotplug_idle, ev);
}

/* ---- the session's manager ---- */

SpiceUsbDeviceManager *
spice_usb_device_manager_get (SpiceSession *session, GError **err)
{
  static GMutex lock;
  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  g_mutex_lock (&lock);
  SpiceUsbDeviceManager *self = g_object_get_data (G_OBJECT (session), "orva-usb-device-manager");
  if (!self) {
    self = g_initable_new (SPICE_TYPE_USB_DEVICE_MANAGER, NULL, err, "session", session, NULL);
    if (self)
      g_object_set_data_full (G_OBJECT (session), "orva-usb-device-manager", self, g_object_unref);
  }
  g_mutex_unlock (&lock);
  return self;
}

/* ---- device accessors ---- */

gboolean
orva_usb_device_manager_is_device_allowed (SpiceUsbDevice *device)
{
  g_return_val_if_fail (device != NULL, FALSE);
  return orva_usb_backend_is_device_allowed (spice_usb_backend_device_get_info (device));
}

gchar *
spice_usb_device_get_description (SpiceUsbDevice *device, const gchar *format)
{
  g_return_val_if_fail (device != NULL, NULL);
  return spice_usb_backend_device_get_description (device, format);
}

gconstpointer
spice_usb_device_get_libusb_device (const SpiceUsbDevice *device)
{
  g_return_val_if_fail (device != NULL, NULL);
  return spice_usb_backend_device_get_libdev (device);
}

#define INFO_GETTER(type, name, expr) \
  type spice_usb_device_get_##name (const SpiceUsbDevice *info) \
  { \
    g_return_val_if_fail (info != NULL, 0); \
    return (type) (expr); \
  }

INFO_GETTER (guint16, busnum, spice_usb_backend_device_get_info (info)->bus)
INFO_GETTER (guint8, devaddr, spice_usb_backend_device_get_info (info)->address & 0xFF)
INFO_GETTER (guint16, vid, spice_usb_backend_device_get_info (info)->vid)
INFO_GETTER (guint16, pid, spice_usb_backend_device_get_info (info)->pid)

gboolean
spice_usb_device_is_isochronous (const SpiceUsbDevice *info)
{
  g_return_val_if_fail (info != NULL, 0);
  return spice_usb_backend_device_isoch ((SpiceUsbDevice *) info);
}
