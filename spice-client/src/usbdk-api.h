/* The UsbDk helper library: driver presence, loading, and hide rules that
 * keep automatically redirected devices away from the system. */
#ifndef ORVA_USBDK_API_H
#define ORVA_USBDK_API_H

#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

/* One hide rule as the helper library takes it. */
typedef struct {
  uint64_t hide;
  uint64_t device_class;
  uint64_t vid;
  uint64_t pid;
  uint64_t bcd;
} USB_DK_HIDE_RULE;

typedef void *(*USBDK_CREATEHIDERHANDLE) (void);
typedef gboolean (*USBDK_ADDHIDERULE) (void *handle, const USB_DK_HIDE_RULE *rule);
typedef gboolean (*USBDK_CLEARHIDERULES) (void *handle);
typedef void (*USBDK_CLOSEHIDERHANDLE) (void *handle);

typedef struct {
  void *module;
  USBDK_CREATEHIDERHANDLE CreateHandle;
  USBDK_ADDHIDERULE AddRule;
  USBDK_CLEARHIDERULES ClearRules;
  USBDK_CLOSEHIDERHANDLE CloseHiderHandle;
} usbdk_api_wrapper;

gboolean usbdk_is_driver_installed (void);
usbdk_api_wrapper *usbdk_api_load (void);
void usbdk_api_unload (usbdk_api_wrapper *usbdk_api);
void *usbdk_create_hider_handle (usbdk_api_wrapper *usbdk_api);
void usbdk_api_set_hide_rules (usbdk_api_wrapper *usbdk_api, void *hider_handle, const gchar *rules);
void usbdk_clear_hide_rules (usbdk_api_wrapper *usbdk_api, void *hider_handle);
void usbdk_close_hider_handle (usbdk_api_wrapper *usbdk_api, void *hider_handle);

G_END_DECLS

#endif
