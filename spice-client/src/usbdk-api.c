/* The UsbDk helper library through the platform layer. */
#include <stdlib.h>
#include <usbredirfilter.h>

#include <platform/usbdk.h>

#include "usbdk-api.h"
#include "spice-util.h"

gboolean
usbdk_is_driver_installed (void)
{
  gboolean installed = platform_usbdk_driver_installed () != 0;
  if (installed)
    SPICE_DEBUG ("UsbDk driver is installed.");
  return installed;
}

void
usbdk_api_unload (usbdk_api_wrapper *usbdk_api)
{
  if (!usbdk_api)
    return;
  if (usbdk_api->module) {
    SPICE_DEBUG ("Unloading UsbDk API DLL");
    platform_usbdk_library_close (usbdk_api->module);
  }
  g_free (usbdk_api);
}

usbdk_api_wrapper *
usbdk_api_load (void)
{
  SPICE_DEBUG ("Loading UsbDk API DLL");
  usbdk_api_wrapper *api = g_new0 (usbdk_api_wrapper, 1);
  unsigned long code = 0;
  api->module = platform_usbdk_library_open (&code);
  if (!api->module) {
    g_warning ("Failed to load UsbDkHelper.dll, error %lu", code);
    usbdk_api_unload (api);
    return NULL;
  }
  api->CreateHandle = (USBDK_CREATEHIDERHANDLE) platform_usbdk_library_symbol (api->module, "UsbDk_CreateHiderHandle");
  if (!api->CreateHandle) {
    g_warning ("Failed to find CreateHandle entry point");
    usbdk_api_unload (api);
    return NULL;
  }
  api->AddRule = (USBDK_ADDHIDERULE) platform_usbdk_library_symbol (api->module, "UsbDk_AddHideRule");
  if (!api->AddRule) {
    g_warning ("Failed to find AddRule entry point");
    usbdk_api_unload (api);
    return NULL;
  }
  api->ClearRules = (USBDK_CLEARHIDERULES) platform_usbdk_library_symbol (api->module, "UsbDk_ClearHideRules");
  if (!api->ClearRules) {
    g_warning ("Failed to find ClearRules entry point");
    usbdk_api_unload (api);
    return NULL;
  }
  api->CloseHiderHandle = (USBDK_CLOSEHIDERHANDLE) platform_usbdk_library_symbol (api->module, "UsbDk_CloseHiderHandle");
  if (!api->CloseHiderHandle) {
    g_warning ("Failed to find CloseHiderHandle  entry point");
    usbdk_api_unload (api);
    return NULL;
  }
  return api;
}

void *
usbdk_create_hider_handle (usbdk_api_wrapper *usbdk_api)
{
  if (!usbdk_api || !usbdk_api->CreateHandle)
    return NULL;
  return usbdk_api->CreateHandle ();
}

static uint64_t
usbdk_usbredir_field_to_usbdk (int value)
{
  if (value >= 0)
    return (uint64_t) value;
  if (value != -1)
    g_warning ("%s: value == -1", G_STRFUNC);
  return (uint64_t) (int64_t) -1;
}

void
usbdk_api_set_hide_rules (usbdk_api_wrapper *usbdk_api, void *hider_handle, const gchar *rules)
{
  if (!usbdk_api || !usbdk_api->AddRule || !rules)
    return;
  struct usbredirfilter_rule *parsed = NULL;
  int count = 0;
  int rc = usbredirfilter_string_to_rules (rules, ",", "|", &parsed, &count);
  if (rc != 0) {
    g_warning ("auto-connect rules parsing failed with error %d", rc);
    return;
  }
  for (int i = 0; i < count; i++) {
    USB_DK_HIDE_RULE rule = {
      .hide = usbdk_usbredir_field_to_usbdk (parsed[i].allow),
      .device_class = usbdk_usbredir_field_to_usbdk (parsed[i].device_class),
      .vid = usbdk_usbredir_field_to_usbdk (parsed[i].vendor_id),
      .pid = usbdk_usbredir_field_to_usbdk (parsed[i].product_id),
      .bcd = usbdk_usbredir_field_to_usbdk (parsed[i].device_version_bcd),
    };
    if (!usbdk_api->AddRule (hider_handle, &rule))
      SPICE_DEBUG ("UsbDk add hide rule API failed");
  }
  free (parsed);
}

void
usbdk_clear_hide_rules (usbdk_api_wrapper *usbdk_api, void *hider_handle)
{
  if (usbdk_api && usbdk_api->ClearRules)
    usbdk_api->ClearRules (hider_handle);
}

void
usbdk_close_hider_handle (usbdk_api_wrapper *usbdk_api, void *hider_handle)
{
  if (usbdk_api && usbdk_api->CloseHiderHandle)
    usbdk_api->CloseHiderHandle (hider_handle);
}
