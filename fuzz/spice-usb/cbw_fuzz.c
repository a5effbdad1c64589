/* Drives the emulated CD's USB operations with an arbitrary sequence: bulk
 * OUT packets (command wrappers and data), bulk IN requests, control
 * requests, cancels and resets. Each step starts with an opcode byte:
 *   0: bulk OUT, next byte n, then n bytes      1: bulk IN, 3-byte length
 *   2: control request, 8 setup bytes           3: cancel of a request id
 *   4: device reset                             other: end of a batch, run pending reads */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <glib.h>

#include "usb_fuzz_common.h"

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  usb_fuzz_init ();
  SpiceUsbBackendDevice *dev = usb_fuzz_new_drive ();
  SpiceUsbEmulatedDevice *edev = spice_usb_backend_device_get_edev (dev);
  uint64_t id = 1;
  size_t pos = 0;
  while (pos < size) {
    uint8_t op = data[pos++];
    switch (op % 6) {
    case 0: {
      if (pos >= size)
        break;
      size_t n = data[pos++];
      if (n > size - pos)
        n = size - pos;
      uint8_t buf[256];
      memcpy (buf, data + pos, n);
      pos += n;
      uint8_t status = usb_redir_stall;
      edev->ops->bulk_out_request (edev, 0x02, buf, (int) n, &status);
      break;
    }
    case 1: {
      if (size - pos < 3)
        break;
      struct usb_redir_bulk_packet_header h = { 0 };
      h.endpoint = 0x81;
      h.length = (uint16_t) (data[pos] | data[pos + 1] << 8);
      h.length_high = data[pos + 2] & 0x07;
      pos += 3;
      edev->ops->bulk_in_request (edev, id++, &h);
      break;
    }
    case 2: {
      if (size - pos < 8)
        break;
      struct usb_redir_control_packet_header h = { 0 };
      h.requesttype = data[pos];
      h.request = data[pos + 1];
      h.value = (uint16_t) (data[pos + 2] | data[pos + 3] << 8);
      h.index = (uint16_t) (data[pos + 4] | data[pos + 5] << 8);
      h.length = (uint16_t) (data[pos + 6] | data[pos + 7] << 8);
      h.status = usb_redir_stall;
      pos += 8;
      void *out = NULL;
      edev->ops->control_request (edev, NULL, 0, &h, &out);
      break;
    }
    case 3:
      if (pos < size)
        edev->ops->cancel_request (edev, id - 1 - (data[pos++] % 4));
      break;
    case 4:
      edev->ops->reset (edev);
      break;
    default:
      edev->ops->flush (edev);
      usb_fuzz_drain ();
      break;
    }
  }
  edev->ops->flush (edev);
  usb_fuzz_drain ();
  spice_usb_backend_device_eject (usb_fuzz_backend (), dev);
  spice_usb_backend_device_unref (dev);
  return 0;
}
