/* Bulk-only mass-storage transport of the emulated USB CD. */
#include <string.h>

#include "cd-usb-bulk-msd.h"
#include "spice-le-priv.h"
#include "spice-util.h"

typedef enum {
  USB_CD_STATE_INIT,
  USB_CD_STATE_CBW,
  USB_CD_STATE_DATAOUT,
  USB_CD_STATE_DATAIN,
  USB_CD_STATE_ZERO_DATAIN,
  USB_CD_STATE_CSW,
  USB_CD_STATE_DEV_RESET,
  USB_CD_STATE_TGT_RESET,
} UsbCdState;

static const char *const state_names[] = {
  "INIT", "CBW", "DATAOUT", "DATAIN", "ZERO_DATAIN", "CSW", "DEV_RESET", "TGT_RESET",
};

struct _CdUsbBulkMsdDevice {
  UsbCdState state;
  CdScsiTarget *target;
  gpointer owner;
  CdScsiRequest req;
  guint32 lun;
  guint32 usb_req_len;
  guint32 data_in_len;
  guint32 data_in_done;
  guint32 saved_read_len;
  guint8 csw[CD_USB_BULK_CSW_SIZE];
  guint8 *data_buf;
};

static void
set_state (CdUsbBulkMsdDevice *d, UsbCdState state)
{
  if (d->state != state)
    SPICE_DEBUG ("State %s -> %s", state_names[d->state], state_names[state]);
  d->state = state;
}

const char *
cd_usb_bulk_msd_state_name (CdUsbBulkMsdDevice *d)
{
  return state_names[d->state];
}

CdUsbBulkMsdDevice *
cd_usb_bulk_msd_alloc (gpointer owner, guint32 max_luns)
{
  CdUsbBulkMsdDevice *d = g_new0 (CdUsbBulkMsdDevice, 1);
  d->owner = owner;
  d->data_buf = g_malloc (CD_USB_BULK_MSD_BUF_SIZE);
  d->target = cd_scsi_target_alloc (d, max_luns);
  if (!d->target) {
    g_free (d->data_buf);
    g_free (d);
    return NULL;
  }
  d->state = USB_CD_STATE_INIT;
  return d;
}

void
cd_usb_bulk_msd_free (CdUsbBulkMsdDevice *d)
{
  if (!d)
    return;
  cd_scsi_target_free (d->target);
  g_free (d->data_buf);
  g_free (d);
}

int
cd_usb_bulk_msd_realize (CdUsbBulkMsdDevice *d, guint32 lun, const CdScsiDeviceParameters *params)
{
  CdScsiDeviceParameters p = { "SPICE", "USB-CD", "0.1", "123456" };
  if (params) {
    if (params->vendor) p.vendor = params->vendor;
    if (params->product) p.product = params->product;
    if (params->version) p.version = params->version;
    if (params->serial) p.serial = params->serial;
  }
  if (cd_scsi_dev_realize (d->target, lun, &p) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to realize lun:%u", lun);
    return -1;
  }
  if (d->state == USB_CD_STATE_INIT) {
    set_state (d, USB_CD_STATE_CBW);
    cd_scsi_dev_request_release (d->target, &d->req);
  }
  SPICE_DEBUG ("Realize OK lun:%u", lun);
  return 0;
}

int
cd_usb_bulk_msd_unrealize (CdUsbBulkMsdDevice *d, guint32 lun)
{
  if (cd_scsi_dev_unrealize (d->target, lun) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to unrealize lun:%u", lun);
    return -1;
  }
  SPICE_DEBUG ("Unrealize lun:%u", lun);
  return 0;
}

int
cd_usb_bulk_msd_lock (CdUsbBulkMsdDevice *d, guint32 lun, gboolean lock)
{
  if (cd_scsi_dev_lock (d->target, lun, lock) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to lock lun:%u", lun);
    return -1;
  }
  SPICE_DEBUG ("Lock OK lun:%u", lun);
  return 0;
}

int
cd_usb_bulk_msd_load (CdUsbBulkMsdDevice *d, guint32 lun, const CdScsiMedia *media)
{
  if (cd_scsi_dev_load (d->target, lun, media) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to load lun:%u", lun);
    return -1;
  }
  SPICE_DEBUG ("Load OK lun:%u", lun);
  return 0;
}

int
cd_usb_bulk_msd_unload (CdUsbBulkMsdDevice *d, guint32 lun)
{
  if (cd_scsi_dev_unload (d->target, lun) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to unload lun:%u", lun);
    return -1;
  }
  SPICE_DEBUG ("Unload OK lun:%u", lun);
  return 0;
}

int
cd_usb_bulk_msd_get_info (CdUsbBulkMsdDevice *d, guint32 lun, CdScsiLunInfo *info)
{
  if (cd_scsi_dev_get_info (d->target, lun, info) != 0) {
    SPICE_DEBUG ("usb-msd error: Failed to get info lun:%u", lun);
    return -1;
  }
  return 0;
}

static void
usb_cd_send_status (CdUsbBulkMsdDevice *d)
{
  SPICE_DEBUG ("Command CSW tag:0x%x msd_status:%d len:%u", spice_read_le32 (d->csw + 4), d->csw[12],
               (guint32) sizeof (d->csw));
  set_state (d, USB_CD_STATE_CBW);
  cd_scsi_dev_request_release (d->target, &d->req);
  cd_usb_bulk_msd_read_complete (d->owner, d->csw, sizeof (d->csw), BULK_STATUS_GOOD);
}

static void
usb_cd_send_canceled (CdUsbBulkMsdDevice *d)
{
  set_state (d, USB_CD_STATE_CBW);
  cd_scsi_dev_request_release (d->target, &d->req);
  cd_usb_bulk_msd_read_complete (d->owner, NULL, 0, BULK_STATUS_CANCELED);
}

static void
usb_cd_send_data_in (CdUsbBulkMsdDevice *d, guint32 max_len)
{
  guint32 remaining = d->data_in_len - d->data_in_done;
  guint32 len = MIN (max_len, remaining);
  const guint8 *buf = d->req.in_data + d->data_in_done;
  SPICE_DEBUG ("Data-in cmd tag 0x%x, remains %u, requested %u, send %u", spice_read_le32 (d->csw + 4),
               remaining, max_len, len);
  /* Medium data that goes out in one piece goes in its own block, which the
   * owner sends without copying it. */
  guint8 *block = NULL;
  if (len && len == d->data_in_len && d->req.status == SCSI_STATUS_GOOD)
    block = cd_scsi_dev_request_take_data (d->target, &d->req);
  if (block)
    cd_usb_bulk_msd_read_complete_block (d->owner, block, len);
  else
    cd_usb_bulk_msd_read_complete (d->owner, len ? buf : NULL, len, BULK_STATUS_GOOD);
  if (d->req.status != SCSI_STATUS_GOOD) {
    set_state (d, USB_CD_STATE_CSW);
    return;
  }
  d->data_in_done += len;
  if (d->data_in_done < d->data_in_len)
    return;
  if (d->data_in_done == d->usb_req_len)
    set_state (d, USB_CD_STATE_CSW);
  else if (remaining >= max_len)
    set_state (d, USB_CD_STATE_ZERO_DATAIN);
  else
    set_state (d, USB_CD_STATE_CSW);
}

static void
parse_cbw (CdUsbBulkMsdDevice *d, const guint8 *buf, guint32 len)
{
  if (len != CD_USB_BULK_CBW_SIZE) {
    SPICE_DEBUG ("Bad CBW size:%u", len);
    return;
  }
  guint32 sig = spice_read_le32 (buf);
  if (sig != 0x43425355u) {
    SPICE_DEBUG ("Bad CBW signature:%08x", sig);
    return;
  }
  guint32 cmd_len = buf[14] & 0x1F;
  if (cmd_len < 1 || cmd_len > 16) {
    SPICE_DEBUG ("Bad CBW command len:%08x", cmd_len);
    return;
  }
  guint32 tag = spice_read_le32 (buf + 4);
  d->lun = buf[13];
  d->usb_req_len = spice_read_le32 (buf + 8);
  d->data_in_len = 0;
  d->data_in_done = 0;
  d->saved_read_len = 0;

  CdScsiRequest *req = &d->req;
  if (d->usb_req_len && (buf[12] & 0x80)) {
    set_state (d, USB_CD_STATE_DATAIN);
    req->buf = d->data_buf;
    req->buf_len = CD_USB_BULK_MSD_BUF_SIZE;
  } else if (d->usb_req_len) {
    set_state (d, USB_CD_STATE_DATAOUT);
    req->buf = NULL;
    req->buf_len = 0;
  } else {
    set_state (d, USB_CD_STATE_CSW);
    req->buf = NULL;
    req->buf_len = 0;
  }
  memset (req->cdb, 0, sizeof (req->cdb));
  memcpy (req->cdb, buf + 15, cmd_len);
  req->cdb_len = cmd_len;
  req->lun = d->lun;

  spice_write_le32 (d->csw, 0x53425355u);
  spice_write_le32 (d->csw + 4, tag);
  spice_write_le32 (d->csw + 8, 0);
  d->csw[12] = 0;

  SPICE_DEBUG ("CBW: len:%u flags:%x lun:%u cmd_len:%u %s tag:0x%x", d->usb_req_len, buf[12],
               d->lun, cmd_len, cd_scsi_cmd_name (req->cdb[0]), tag);
  if (d->state == USB_CD_STATE_DATAIN || d->state == USB_CD_STATE_CSW)
    cd_scsi_dev_request_submit (d->target, req);
}

int
cd_usb_bulk_msd_write (CdUsbBulkMsdDevice *d, const guint8 *buf, guint32 len)
{
  switch (d->state) {
  case USB_CD_STATE_CBW:
    parse_cbw (d, buf, len);
    return 0;
  case USB_CD_STATE_DATAOUT: {
    /* The written bytes are the command's parameters; the guest may send no
     * more than the transfer length it announced, and the target reads no
     * further than the bytes written. */
    guint32 n = MIN (len, d->usb_req_len);
    n = MIN (n, CD_USB_BULK_MSD_BUF_SIZE);
    if (n && buf)
      memcpy (d->data_buf, buf, n);
    d->req.buf = d->data_buf;
    d->req.buf_len = n;
    set_state (d, USB_CD_STATE_CSW);
    cd_scsi_dev_request_submit (d->target, &d->req);
    return 0;
  }
  default:
    SPICE_DEBUG ("Unexpected write state: %s, len %u", state_names[d->state], len);
    return -1;
  }
}

static gboolean
req_is_complete (CdUsbBulkMsdDevice *d)
{
  return cd_scsi_get_req_state (&d->req) == SCSI_REQ_COMPLETE;
}

int
cd_usb_bulk_msd_read (CdUsbBulkMsdDevice *d, guint32 max_len)
{
  switch (d->state) {
  case USB_CD_STATE_ZERO_DATAIN:
    set_state (d, USB_CD_STATE_CSW);
    cd_usb_bulk_msd_read_complete (d->owner, NULL, 0, BULK_STATUS_GOOD);
    return 0;
  case USB_CD_STATE_CSW:
    if (max_len < CD_USB_BULK_CSW_SIZE) {
      SPICE_DEBUG ("Wrong CSW len:%u", max_len);
      return -1;
    }
    if (req_is_complete (d))
      usb_cd_send_status (d);
    else
      d->saved_read_len += max_len;
    return 0;
  case USB_CD_STATE_DATAIN:
    if (req_is_complete (d))
      usb_cd_send_data_in (d, max_len);
    else
      d->saved_read_len += max_len;
    return 0;
  default:
    SPICE_DEBUG ("Unexpected read state: %s, len %u", state_names[d->state], max_len);
    return -1;
  }
}

void
cd_scsi_dev_request_complete (gpointer target_user_data, CdScsiRequest *req)
{
  CdUsbBulkMsdDevice *d = target_user_data;
  if (req != &d->req) {
    /* A request that was refused while ours still runs; nothing to answer. */
    return;
  }
  switch (cd_scsi_get_req_state (req)) {
  case SCSI_REQ_COMPLETE: {
    d->data_in_len = (guint32) MIN (req->in_len, (guint64) d->usb_req_len);
    if (d->data_in_len < d->usb_req_len)
      spice_write_le32 (d->csw + 8, d->usb_req_len - d->data_in_len);
    if (req->status != SCSI_STATUS_GOOD)
      d->csw[12] = 1;
    if (d->saved_read_len) {
      guint32 saved = d->saved_read_len;
      d->saved_read_len = 0;
      if (d->state == USB_CD_STATE_DATAIN)
        usb_cd_send_data_in (d, saved);
      else if (d->state == USB_CD_STATE_CSW)
        usb_cd_send_status (d);
    }
    break;
  }
  case SCSI_REQ_CANCELED:
    usb_cd_send_canceled (d);
    break;
  case SCSI_REQ_DISPOSED:
    set_state (d, USB_CD_STATE_CBW);
    cd_scsi_dev_request_release (d->target, &d->req);
    break;
  default:
    break;
  }
}

int
cd_usb_bulk_msd_cancel_read (CdUsbBulkMsdDevice *d)
{
  cd_scsi_dev_request_cancel (d->target, &d->req);
  return 0;
}

int
cd_usb_bulk_msd_reset (CdUsbBulkMsdDevice *d)
{
  cd_scsi_target_reset (d->target);
  /* A finished command whose data or status the guest never fetched is
   * dropped, so the reset that waits for it runs now. */
  if (cd_scsi_get_req_state (&d->req) == SCSI_REQ_COMPLETE)
    cd_scsi_dev_request_release (d->target, &d->req);
  set_state (d, USB_CD_STATE_CBW);
  return 0;
}

void
cd_usb_bulk_msd_flush (CdUsbBulkMsdDevice *d)
{
  cd_scsi_target_flush (d->target);
}

void
cd_scsi_dev_changed (gpointer target_user_data, guint32 lun)
{
  CdUsbBulkMsdDevice *d = target_user_data;
  SPICE_DEBUG ("Device changed lun:%u", lun);
  cd_usb_bulk_msd_lun_changed (d->owner, lun);
}

void
cd_scsi_target_reset_complete (gpointer target_user_data)
{
  CdUsbBulkMsdDevice *d = target_user_data;
  /* A reset that waited for the running command leaves the transport
   * waiting for the next wrapper as well. */
  set_state (d, USB_CD_STATE_CBW);
}
