/* Emulated USB CD/DVD drive: USB descriptors, control requests and bulk
 * endpoints over the bulk-only transport, with an image file or a local
 * optical drive as its medium. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/cdrom.h>
#include <linux/fs.h>
#endif

#include "usb-backend.h"
#include "cd-usb-bulk-msd.h"
#include "spice-client-init.h"
#include "spice-option.h"
#include "spice-util.h"

#define MAX_LUN_PER_DEVICE 1
#define USB_CD_MAX_PENDING_READS 64

typedef struct {
  char *filename;
  GFileInputStream *stream;
  guint64 size;
  guint32 block_size;
  gboolean loaded;
  gboolean is_physical;
} CdDevice;

typedef struct {
  uint64_t id;
  struct usb_redir_bulk_packet_header hout;
} UsbCdBulkRead;

typedef struct {
  SpiceUsbEmulatedDevice base;
  SpiceUsbBackend *backend;
  SpiceUsbBackendDevice *parent;
  struct usbredirparser *parser;
  CdUsbBulkMsdDevice *msc;
  CdDevice units[MAX_LUN_PER_DEVICE];
  gboolean locked;
  gboolean delete_on_eject;
  gboolean eject_pending;
  UsbCdBulkRead reads[USB_CD_MAX_PENDING_READS];
  guint32 n_reads;
  guint8 serial_string[24];
  guint8 max_lun_index;
} UsbCd;

static const guint8 usb_cd_device_desc[18] = {
  0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
  0x23, 0x2B, 0xCD, 0xCD, 0x00, 0x01, 1, 2, 3, 1,
};

static const guint8 usb_cd_config_desc[32] = {
  0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
  0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,
  0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,
  0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,
};

static const guint8 usb_cd_lang_desc[4] = { 4, 3, 0x09, 0x04 };
/* "Kstvorv" */
static const guint8 usb_cd_manufacturer_desc[16] = {
  16, 3, 'K', 0, 's', 0, 't', 0, 'v', 0, 'o', 0, 'r', 0, 'v', 0,
};
static const guint8 usb_cd_product_desc[18] = {
  18, 3, 'S', 0, 'p', 0, 'i', 0, 'c', 0, 'e', 0, ' ', 0, 'C', 0, 'D', 0,
};

static UsbCd *
usb_cd (SpiceUsbEmulatedDevice *d)
{
  return (UsbCd *) d;
}

/* ---- medium ---- */

static gboolean
cd_device_probe_drive (CdDevice *cd)
{
#ifdef __linux__
  int fd = open (cd->filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return FALSE;
  struct stat st;
  gboolean ok = FALSE;
  if (fstat (fd, &st) == 0 && S_ISBLK (st.st_mode)) {
    if (ioctl (fd, CDROM_GET_CAPABILITY, 0) >= 0)
      cd->is_physical = TRUE;
    guint64 bytes = 0;
    int sector = 0;
    if (ioctl (fd, BLKGETSIZE64, &bytes) == 0) {
      cd->size = bytes;
      if (ioctl (fd, BLKSSZGET, &sector) == 0 && sector > 0)
        cd->block_size = (guint32) sector;
      ok = TRUE;
    }
  }
  close (fd);
  return ok;
#else
  (void) cd;
  return FALSE;
#endif
}

static int
cd_device_open_stream (CdDevice *cd, const char *filename)
{
  cd->is_physical = FALSE;
  if (!cd->filename && !filename)
    return -1;
  if (filename) {
    g_free (cd->filename);
    cd->filename = g_strdup (filename);
  }
  g_clear_object (&cd->stream);
  cd->size = 0;
  struct stat st;
  if (stat (cd->filename, &st) != 0) {
    SPICE_DEBUG ("can't open %s: %s", cd->filename, g_strerror (errno));
    return -1;
  }
  if (S_ISREG (st.st_mode))
    cd->size = (guint64) st.st_size;
  else if (S_ISBLK (st.st_mode))
    cd_device_probe_drive (cd);
  if (cd->size == 0)
    return -1;
  GFile *file = g_file_new_for_path (cd->filename);
  GError *err = NULL;
  cd->stream = g_file_read (file, NULL, &err);
  g_object_unref (file);
  if (!cd->stream) {
    SPICE_DEBUG ("can't read %s: %s", cd->filename, err ? err->message : "");
    g_clear_error (&err);
    return -1;
  }
  return 0;
}

#ifdef __linux__
/* A local drive must hold a data disc before it is offered to the guest. */
static gboolean
cd_device_check_disc (CdDevice *cd)
{
  int fd = open (cd->filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return FALSE;
  if (ioctl (fd, CDROMCLOSETRAY, 0) < 0)
    SPICE_DEBUG ("can't close the tray of %s: %s", cd->filename, g_strerror (errno));
  int status = ioctl (fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
  int disc = ioctl (fd, CDROM_DISC_STATUS, 0);
  close (fd);
  return status == CDS_DISC_OK && (disc == CDS_DATA_1 || disc == CDS_DATA_2 || disc == CDS_MIXED);
}
#endif

static gboolean
load_lun (UsbCd *d, guint32 lun, gboolean load)
{
  CdDevice *cd = &d->units[lun];
  if (!load)
    return FALSE;
  if (cd->is_physical) {
#ifdef __linux__
    if (!cd_device_check_disc (cd))
      return FALSE;
#endif
    if (cd_device_open_stream (cd, NULL) != 0)
      return FALSE;
  }
  CdScsiMedia media = { cd->stream, cd->size, cd->block_size };
  if (media.block_size == 512 && media.size % 2048 == 0)
    media.block_size = 2048;
  cd->loaded = cd_usb_bulk_msd_load (d->msc, lun, &media) == 0;
  return cd->loaded;
}

/* ---- device operations ---- */

static gboolean
usb_cd_get_descriptor (SpiceUsbEmulatedDevice *device, guint8 type, guint8 index, void **buffer,
                       guint16 *size)
{
  UsbCd *d = usb_cd (device);
  const guint8 *p = NULL;
  guint16 n = 0;
  switch (type) {
  case 1:
    p = usb_cd_device_desc;
    n = sizeof (usb_cd_device_desc);
    break;
  case 2:
    p = usb_cd_config_desc;
    n = sizeof (usb_cd_config_desc);
    break;
  case 3:
    switch (index) {
    case 0: p = usb_cd_lang_desc; n = sizeof (usb_cd_lang_desc); break;
    case 1: p = usb_cd_manufacturer_desc; n = sizeof (usb_cd_manufacturer_desc); break;
    case 2: p = usb_cd_product_desc; n = sizeof (usb_cd_product_desc); break;
    case 3: p = d->serial_string; n = sizeof (d->serial_string); break;
    default: break;
    }
    break;
  default:
    break;
  }
  if (!p)
    return FALSE;
  *buffer = (void *) p;
  *size = n;
  return TRUE;
}

static gchar *
usb_cd_get_product_description (SpiceUsbEmulatedDevice *device)
{
  UsbCd *d = usb_cd (device);
  const char *name = d->units[0].filename ? d->units[0].filename : "";
  gchar *base = g_path_get_basename (name);
  gchar *res = g_strdup_printf ("SPICE CD (%s)", base);
  g_free (base);
  return res;
}

static void
usb_cd_attach (SpiceUsbEmulatedDevice *device, struct usbredirparser *parser)
{
  usb_cd (device)->parser = parser;
}

static void
usb_cd_detach (SpiceUsbEmulatedDevice *device)
{
  usb_cd (device)->parser = NULL;
}

static void
usb_cd_reset (SpiceUsbEmulatedDevice *device)
{
  cd_usb_bulk_msd_reset (usb_cd (device)->msc);
}

static gboolean
usb_cd_control_request (SpiceUsbEmulatedDevice *device, uint8_t *data, int data_len,
                        struct usb_redir_control_packet_header *h, void **buffer)
{
  UsbCd *d = usb_cd (device);
  (void) data;
  (void) data_len;
  if (!d->msc)
    return FALSE;
  guint8 type = h->requesttype & 0x7F;
  if (type == 0x02) {
    h->status = usb_redir_success;
    h->length = 0;
  } else if (type == 0x21 && h->request == 0xFE) {
    if (h->length > 0) {
      h->status = usb_redir_success;
      h->length = 1;
      *buffer = &d->max_lun_index;
    }
  } else if (type == 0x21 && h->request == 0xFF) {
    cd_usb_bulk_msd_reset (d->msc);
    h->status = usb_redir_success;
    h->length = 0;
  } else {
    SPICE_DEBUG ("control request type:%02x req:%02x stalled", h->requesttype, h->request);
  }
  return TRUE;
}

static gboolean
usb_cd_bulk_out_request (SpiceUsbEmulatedDevice *device, uint8_t ep, uint8_t *data, int data_len,
                         uint8_t *status)
{
  UsbCd *d = usb_cd (device);
  (void) ep;
  if (data_len < 0)
    return FALSE;
  if (cd_usb_bulk_msd_write (d->msc, data, (guint32) data_len) == 0)
    *status = usb_redir_success;
  return TRUE;
}

static gboolean
usb_cd_bulk_in_request (SpiceUsbEmulatedDevice *device, uint64_t id,
                        struct usb_redir_bulk_packet_header *h)
{
  UsbCd *d = usb_cd (device);
  if (d->n_reads >= USB_CD_MAX_PENDING_READS) {
    h->status = usb_redir_babble;
    h->length = 0;
    h->length_high = 0;
    return FALSE;
  }
  guint32 len = h->length | ((guint32) h->length_high << 16);
  d->reads[d->n_reads].id = id;
  d->reads[d->n_reads].hout = *h;
  d->n_reads++;
  if (cd_usb_bulk_msd_read (d->msc, len) != 0) {
    /* The read may have been answered meanwhile; drop it only if it is
     * still ours. */
    if (d->n_reads && d->reads[d->n_reads - 1].id == id)
      d->n_reads--;
    h->status = usb_redir_ioerror;
    h->length = 0;
    h->length_high = 0;
    return FALSE;
  }
  return TRUE;
}

static void
usb_cd_cancel_request (SpiceUsbEmulatedDevice *device, uint64_t id)
{
  UsbCd *d = usb_cd (device);
  for (guint32 i = 0; i < d->n_reads; i++) {
    if (d->reads[i].id == id) {
      cd_usb_bulk_msd_cancel_read (d->msc);
      return;
    }
  }
  SPICE_DEBUG ("cancel of unknown request %" G_GUINT64_FORMAT, (guint64) id);
}

static void
usb_cd_flush (SpiceUsbEmulatedDevice *device)
{
  UsbCd *d = usb_cd (device);
  if (d->msc)
    cd_usb_bulk_msd_flush (d->msc);
}

static void
usb_cd_unrealize (SpiceUsbEmulatedDevice *device)
{
  UsbCd *d = usb_cd (device);
  if (d->msc)
    cd_usb_bulk_msd_unrealize (d->msc, 0);
  for (guint32 i = 0; i < MAX_LUN_PER_DEVICE; i++) {
    g_free (d->units[i].filename);
    g_clear_object (&d->units[i].stream);
  }
  cd_usb_bulk_msd_free (d->msc);
  g_free (d);
}

static const UsbDeviceOps usb_cd_ops = {
  .get_descriptor = usb_cd_get_descriptor,
  .get_product_description = usb_cd_get_product_description,
  .attach = usb_cd_attach,
  .reset = usb_cd_reset,
  .control_request = usb_cd_control_request,
  .bulk_out_request = usb_cd_bulk_out_request,
  .bulk_in_request = usb_cd_bulk_in_request,
  .cancel_request = usb_cd_cancel_request,
  .detach = usb_cd_detach,
  .unrealize = usb_cd_unrealize,
  .flush = usb_cd_flush,
};

/* ---- transport callbacks ---- */

typedef struct {
  SpiceUsbBackend *backend;
  SpiceUsbBackendDevice *dev;
} UsbCdEject;

static gboolean
usb_cd_eject_idle (gpointer user_data)
{
  UsbCdEject *ej = user_data;
  spice_usb_backend_device_eject (ej->backend, ej->dev);
  spice_usb_backend_device_unref (ej->dev);
  g_free (ej);
  return G_SOURCE_REMOVE;
}

/* Answers the pending bulk-in requests with `length` bytes of `data` in
 * turn. With `block` (which holds `data` at CD_SCSI_READ_HEADROOM and is
 * taken here), a request that takes all of the data is sent from the block
 * in place. */
static void
usb_cd_complete_reads (UsbCd *d, const guint8 *data, guint8 *block, guint32 length,
                       CdUsbBulkStatus status)
{
  if (d->eject_pending) {
    /* Ejecting may drop the last reference of the drive, whose transport is
     * still on the stack: the removal is reported from the main loop. */
    d->eject_pending = FALSE;
    UsbCdEject *ej = g_new0 (UsbCdEject, 1);
    ej->backend = d->backend;
    ej->dev = spice_usb_backend_device_ref (d->parent);
    g_idle_add (usb_cd_eject_idle, ej);
  }
  if (!d->parser) {
    SPICE_DEBUG ("broken device<->channel relationship!");
    d->n_reads = 0;
    g_free (block);
    return;
  }
  guint32 offset = 0;
  for (guint32 i = 0; i < d->n_reads; i++) {
    struct usb_redir_bulk_packet_header *h = &d->reads[i].hout;
    guint32 want = h->length | ((guint32) h->length_high << 16);
    guint32 n = MIN (want, length - offset);
    h->length = n & 0xFFFF;
    h->length_high = n >> 16;
    switch (status) {
    case BULK_STATUS_GOOD: h->status = usb_redir_success; break;
    case BULK_STATUS_ERROR: h->status = usb_redir_ioerror; break;
    case BULK_STATUS_CANCELED: h->status = usb_redir_cancelled; break;
    default: h->status = usb_redir_stall; break;
    }
    if (block && offset == 0 && n == length) {
      spice_usb_backend_device_send_bulk_block (d->parent, d->parser, d->reads[i].id, h, block,
                                                CD_SCSI_READ_HEADROOM, n);
      block = NULL;
    } else {
      usbredirparser_send_bulk_packet (d->parser, d->reads[i].id, h,
                                       n ? (uint8_t *) data + offset : NULL, (int) n);
    }
    offset += n;
  }
  d->n_reads = 0;
  g_free (block);
  usbredirparser_do_write (d->parser);
  if (offset < length)
    SPICE_DEBUG ("ERROR: %u bytes were not reported!", length - offset);
}

void
cd_usb_bulk_msd_read_complete (gpointer user_data, const guint8 *data, guint32 length,
                               CdUsbBulkStatus status)
{
  usb_cd_complete_reads (user_data, data, NULL, length, status);
}

void
cd_usb_bulk_msd_read_complete_block (gpointer user_data, guint8 *block, guint32 length)
{
  usb_cd_complete_reads (user_data, block + CD_SCSI_READ_HEADROOM, block, length, BULK_STATUS_GOOD);
}

void
cd_usb_bulk_msd_lun_changed (gpointer user_data, guint32 lun)
{
  UsbCd *d = user_data;
  CdScsiLunInfo info;
  if (lun >= MAX_LUN_PER_DEVICE || cd_usb_bulk_msd_get_info (d->msc, lun, &info) != 0)
    return;
  if (!info.loaded && d->units[lun].loaded) {
    cd_usb_bulk_msd_unload (d->msc, lun);
    d->units[lun].loaded = FALSE;
  }
  if (d->delete_on_eject) {
    d->delete_on_eject = FALSE;
    d->eject_pending = TRUE;
  } else {
    spice_usb_backend_device_report_change (d->backend, d->parent);
  }
}

/* ---- creation ---- */

static SpiceUsbEmulatedDevice *
usb_cd_create (SpiceUsbBackend *be, SpiceUsbBackendDevice *parent, void *opaque, GError **err)
{
  CdImageParams *params = opaque;
  UsbCd *d = g_new0 (UsbCd, 1);
  d->base.ops = &usb_cd_ops;
  d->backend = be;
  d->parent = parent;
  d->delete_on_eject = (params->flags & CD_IMAGE_DELETE_ON_EJECT) != 0;
  d->locked = !d->delete_on_eject;
  guint address = spice_usb_backend_device_get_info (parent)->address;
  d->serial_string[0] = sizeof (d->serial_string);
  d->serial_string[1] = 3;
  for (guint i = 0; i < 11; i++) {
    char c = '0';
    if (i == 0)
      c = (char) ('0' + (address / 10) % 10);
    else if (i == 1)
      c = (char) ('0' + address % 10);
    d->serial_string[2 + i * 2] = (guint8) c;
  }
  d->max_lun_index = 0;

  d->msc = cd_usb_bulk_msd_alloc (d, MAX_LUN_PER_DEVICE);
  if (!d->msc) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("can't allocate device"));
    g_free (d);
    return NULL;
  }
  CdDevice *cd = &d->units[0];
  cd->block_size = 512;
  CdScsiDeviceParameters dev_params = { "KSTVORV", "SPICE CD", "0", NULL };
  if (cd_usb_bulk_msd_realize (d->msc, 0, &dev_params) != 0) {
    g_set_error_literal (err, SPICE_CLIENT_ERROR, 0, _("can't allocate device"));
    cd_usb_bulk_msd_free (d->msc);
    g_free (d);
    return NULL;
  }
  if (cd_device_open_stream (cd, params->filename) != 0 || !load_lun (d, 0, TRUE)) {
    g_clear_object (&cd->stream);
    cd_usb_bulk_msd_unrealize (d->msc, 0);
    g_set_error (err, SPICE_CLIENT_ERROR, 0, _("can't create device with %s"), params->filename);
    g_free (cd->filename);
    cd_usb_bulk_msd_free (d->msc);
    g_free (d);
    return NULL;
  }
  if (d->locked)
    cd_usb_bulk_msd_lock (d->msc, 0, TRUE);
  return &d->base;
}

gboolean
create_emulated_cd (SpiceUsbBackend *be, CdImageParams *params, GError **err)
{
  g_return_val_if_fail (params != NULL && params->filename != NULL, FALSE);
  return spice_usb_backend_create_emulated_device (be, usb_cd_create, params, err);
}
