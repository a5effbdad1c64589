/* SCSI/MMC target of the emulated USB CD/DVD drive: a read-only removable
 * optical drive whose medium is a GIO input stream. One command runs at a
 * time; completion, medium changes and reset completion go back to the owner
 * (the bulk-only transport) through the cd_scsi_* owner callbacks below. */
#ifndef ORVA_CD_SCSI_H
#define ORVA_CD_SCSI_H

#include <gio/gio.h>

G_BEGIN_DECLS

#define CD_SCSI_MAX_LUNS 32
#define CD_SCSI_SENSE_LEN 18

typedef enum {
  SCSI_REQ_IDLE = 0,
  SCSI_REQ_RUNNING,
  SCSI_REQ_COMPLETE,
  SCSI_REQ_CANCELED,
  SCSI_REQ_DISPOSED,
} CdScsiReqState;

enum {
  SCSI_STATUS_GOOD = 0,
  SCSI_STATUS_CHECK_CONDITION = 2,
};

typedef struct _CdScsiTarget CdScsiTarget;

/* Bytes kept free in front of the medium data of a read, where a transport
 * can put its own header and send the data in place. */
#define CD_SCSI_READ_HEADROOM 32u

typedef struct {
  guint8 cdb[16];
  guint32 cdb_len;
  guint32 lun;
  guint8 *buf;
  guint32 buf_len;           /* capacity (data-in) or bytes written (data-out) */
  CdScsiReqState req_state;
  gulong cancel_id;
  GCancellable *cancellable; /* of the running read, or none */
  guint64 lba;
  guint32 count;
  guint64 offset;
  guint64 req_len;
  guint64 in_len;            /* produced length */
  const guint8 *in_data;     /* the produced bytes: buf, or the medium data a read left */
  guint32 status;
  gpointer target;           /* the target while a read runs */
  gpointer stream;           /* the stream a running read reads */
} CdScsiRequest;

typedef struct {
  GFileInputStream *stream;
  guint64 size;
  guint32 block_size;
} CdScsiMedia;

typedef struct {
  const char *vendor;
  const char *product;
  const char *version;
  const char *serial;
} CdScsiDeviceParameters;

typedef struct {
  gboolean started;
  gboolean locked;
  gboolean loaded;
  CdScsiDeviceParameters parameters;
} CdScsiLunInfo;

CdScsiTarget *cd_scsi_target_alloc (gpointer owner, guint32 max_luns);
void cd_scsi_target_free (CdScsiTarget *target);

int cd_scsi_dev_realize (CdScsiTarget *target, guint32 lun, const CdScsiDeviceParameters *params);
int cd_scsi_dev_unrealize (CdScsiTarget *target, guint32 lun);
int cd_scsi_dev_lock (CdScsiTarget *target, guint32 lun, gboolean lock);
int cd_scsi_dev_load (CdScsiTarget *target, guint32 lun, const CdScsiMedia *media);
int cd_scsi_dev_unload (CdScsiTarget *target, guint32 lun);
int cd_scsi_dev_get_info (CdScsiTarget *target, guint32 lun, CdScsiLunInfo *info);
int cd_scsi_dev_reset (CdScsiTarget *target, guint32 lun);
int cd_scsi_target_reset (CdScsiTarget *target);
/* Completes a read whose medium data was at hand when it was submitted.
 * Such a read stays running until this is called, so that the guest's
 * requests that came with the command queue up as they would behind a
 * slower medium; the owner calls it once it has taken in a batch of the
 * guest's data. */
void cd_scsi_target_flush (CdScsiTarget *target);

void cd_scsi_dev_request_submit (CdScsiTarget *target, CdScsiRequest *request);
void cd_scsi_dev_request_cancel (CdScsiTarget *target, CdScsiRequest *request);
void cd_scsi_dev_request_release (CdScsiTarget *target, CdScsiRequest *request);
/* Hands over the block holding the medium data of the completed read
 * `request` (the data starts CD_SCSI_READ_HEADROOM bytes into it), for the
 * caller to free with g_free; the request's in_data is cleared. NULL when
 * the request's data is not a medium read's. */
guint8 *cd_scsi_dev_request_take_data (CdScsiTarget *target, CdScsiRequest *request);
CdScsiReqState cd_scsi_get_req_state (const CdScsiRequest *request);

const char *cd_scsi_sense_key_descr (guint8 key);
const char *cd_scsi_cmd_name (guint8 opcode);

/* Implemented by the owner. */
void cd_scsi_dev_request_complete (gpointer owner, CdScsiRequest *request);
void cd_scsi_dev_changed (gpointer owner, guint32 lun);
void cd_scsi_target_reset_complete (gpointer owner);

G_END_DECLS

#endif
