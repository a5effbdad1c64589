/* Shared set-up of the USB fuzz harnesses: quiet logs, one back end with an
 * emulated CD whose medium is a small temporary image. */
#ifndef USB_FUZZ_COMMON_H
#define USB_FUZZ_COMMON_H

#include "usb-backend.h"

void usb_fuzz_init (void);
SpiceUsbBackend *usb_fuzz_backend (void);
/* A fresh drive (one reference, owned by the caller) over the image. */
SpiceUsbBackendDevice *usb_fuzz_new_drive (void);
/* Runs pending main-loop work (medium reads) to its end. */
void usb_fuzz_drain (void);

#endif
