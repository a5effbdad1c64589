/* Bulk-only mass-storage transport of the emulated USB CD: command block
 * wrappers, data phases and command status wrappers over the SCSI target. */
#ifndef ORVA_CD_USB_BULK_MSD_H
#define ORVA_CD_USB_BULK_MSD_H

#include "cd-scsi.h"

G_BEGIN_DECLS

typedef struct _CdUsbBulkMsdDevice CdUsbBulkMsdDevice;

typedef enum {
  BULK_STATUS_GOOD = 0,
  BULK_STATUS_ERROR,
  BULK_STATUS_CANCELED,
  BULK_STATUS_STALL,
} CdUsbBulkStatus;

#define CD_USB_BULK_MSD_BUF_SIZE 0x40000u
#define CD_USB_BULK_CBW_SIZE 31u
#define CD_USB_BULK_CSW_SIZE 13u

CdUsbBulkMsdDevice *cd_usb_bulk_msd_alloc (gpointer owner, guint32 max_luns);
void cd_usb_bulk_msd_free (CdUsbBulkMsdDevice *device);
int cd_usb_bulk_msd_realize (CdUsbBulkMsdDevice *device, guint32 lun,
                             const CdScsiDeviceParameters *params);
int cd_usb_bulk_msd_unrealize (CdUsbBulkMsdDevice *device, guint32 lun);
int cd_usb_bulk_msd_lock (CdUsbBulkMsdDevice *device, guint32 lun, gboolean lock);
int cd_usb_bulk_msd_load (CdUsbBulkMsdDevice *device, guint32 lun, const CdScsiMedia *media);
int cd_usb_bulk_msd_unload (CdUsbBulkMsdDevice *device, guint32 lun);
int cd_usb_bulk_msd_get_info (CdUsbBulkMsdDevice *device, guint32 lun, CdScsiLunInfo *info);
int cd_usb_bulk_msd_write (CdUsbBulkMsdDevice *device, const guint8 *buf, guint32 len);
int cd_usb_bulk_msd_read (CdUsbBulkMsdDevice *device, guint32 max_len);
int cd_usb_bulk_msd_cancel_read (CdUsbBulkMsdDevice *device);
int cd_usb_bulk_msd_reset (CdUsbBulkMsdDevice *device);
/* Answers what a batch of the guest's requests left waiting on medium data
 * that is already at hand (see cd_scsi_target_flush). */
void cd_usb_bulk_msd_flush (CdUsbBulkMsdDevice *device);
const char *cd_usb_bulk_msd_state_name (CdUsbBulkMsdDevice *device);

/* Implemented by the owner (the emulated device). */
void cd_usb_bulk_msd_read_complete (gpointer owner, const guint8 *data, guint32 len,
                                    CdUsbBulkStatus status);
/* As cd_usb_bulk_msd_read_complete() with BULK_STATUS_GOOD, for `len` bytes
 * of medium data at CD_SCSI_READ_HEADROOM into `block`, which the owner
 * takes (and frees with g_free). */
void cd_usb_bulk_msd_read_complete_block (gpointer owner, guint8 *block, guint32 len);
void cd_usb_bulk_msd_lun_changed (gpointer owner, guint32 lun);

G_END_DECLS

#endif
