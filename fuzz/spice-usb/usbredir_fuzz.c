/* Feeds arbitrary usbredir bytes, as a guest would send them after its
 * hello, to a back-end channel with the emulated CD attached. Byte 0 picks
 * the piece size (1..256) in which the bytes arrive. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "usb_fuzz_common.h"

static void
sink (gpointer user, uint8_t *data, int count)
{
  spice_usb_backend_return_write_data (user ? *(SpiceUsbBackendChannel **) user : NULL, data);
}

static gboolean
always_ready (gpointer user)
{
  return TRUE;
}

/* A guest hello: header (type 0, length, 64-bit id 0), version, caps. */
static size_t
guest_hello (uint8_t *out)
{
  uint32_t caps = 0;
  caps |= 1u << usb_redir_cap_connect_device_version;
  caps |= 1u << usb_redir_cap_filter;
  caps |= 1u << usb_redir_cap_device_disconnect_ack;
  caps |= 1u << usb_redir_cap_ep_info_max_packet_size;
  caps |= 1u << usb_redir_cap_64bits_ids;
  caps |= 1u << usb_redir_cap_32bits_bulk_length;
  uint32_t type = 0, len = 64 + 4;
  memset (out, 0, 12 + 68);
  memcpy (out, &type, 4);
  memcpy (out + 4, &len, 4);
  memcpy (out + 12, "orva-fuzz", 9);
  memcpy (out + 12 + 64, &caps, 4);
  return 12 + 68;
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  usb_fuzz_init ();
  if (size < 1)
    return 0;
  size_t piece = (size_t) data[0] + 1;
  data++;
  size--;

  static SpiceUsbBackendChannel *current;
  SpiceUsbBackendChannel *ch =
    spice_usb_backend_channel_new_full (usb_fuzz_backend (), sink, always_ready, &current);
  current = ch;
  SpiceUsbBackendDevice *dev = usb_fuzz_new_drive ();
  spice_usb_backend_channel_attach_opened (ch, dev, NULL, NULL);
  spice_usb_backend_channel_flush_writes (ch);

  uint8_t hello[80];
  size_t n = guest_hello (hello);
  int r = spice_usb_backend_read_guest_data (ch, hello, (int) n);
  while (r == 0 && size > 0) {
    size_t take = size < piece ? size : piece;
    uint8_t *copy = g_memdup2 (data, take);
    r = spice_usb_backend_read_guest_data (ch, copy, (int) take);
    g_free (copy);
    data += take;
    size -= take;
    usb_fuzz_drain ();
  }
  usb_fuzz_drain ();
  spice_usb_backend_channel_delete (ch);
  current = NULL;
  spice_usb_backend_device_eject (usb_fuzz_backend (), dev);
  spice_usb_backend_device_unref (dev);
  return 0;
}
