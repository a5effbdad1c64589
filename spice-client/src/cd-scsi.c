/* SCSI/MMC command set of the emulated USB CD/DVD drive. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <sys/uio.h>
#include <gio/gfiledescriptorbased.h>

#include "cd-scsi.h"
#include "spice-util.h"

typedef struct {
  guint8 key;
  guint8 asc;
  guint8 ascq;
  const char *descr;
} CdScsiSense;

static const CdScsiSense sense_code_NOT_READY_NO_MEDIUM = { 0x02, 0x3A, 0x00, "MEDIUM NOT PRESENT" };
static const CdScsiSense sense_code_INIT_CMD_REQUIRED = { 0x02, 0x04, 0x02, "INITIALIZING COMMAND REQUIRED" };
static const CdScsiSense sense_code_TARGET_FAILURE = { 0x04, 0x44, 0x00, "INTERNAL TARGET FAILURE" };
static const CdScsiSense sense_code_INVALID_OPCODE = { 0x05, 0x20, 0x00, "INVALID COMMAND OPERATION CODE" };
static const CdScsiSense sense_code_LBA_OUT_OF_RANGE = { 0x05, 0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE" };
static const CdScsiSense sense_code_INVALID_CDB_FIELD = { 0x05, 0x24, 0x00, "INVALID FIELD IN CDB" };
static const CdScsiSense sense_code_INVALID_PARAM_LEN = { 0x05, 0x1A, 0x00, "PARAMETER LIST LENGTH ERROR" };
static const CdScsiSense sense_code_LUN_NOT_SUPPORTED = { 0x05, 0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED" };
static const CdScsiSense sense_code_MEDIUM_REMOVAL_PREVENTED = { 0x05, 0x53, 0x02, "MEDIUM REMOVAL PREVENTED" };
static const CdScsiSense sense_code_MEDIUM_CHANGED = { 0x06, 0x28, 0x00, "MEDIUM CHANGED" };
static const CdScsiSense sense_code_UA_NO_MEDIUM = { 0x06, 0x3A, 0x00, "MEDIUM NOT PRESENT" };
static const CdScsiSense sense_code_POWER_ON_RESET = { 0x06, 0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET" };

typedef struct {
  CdScsiTarget *target;
  guint32 lun;
  gboolean realized;
  gboolean loaded;
  gboolean prevent_media_removal;
  guint32 power_cond;
  guint32 power_event;
  guint32 media_event;
  guint64 size;
  guint32 block_size;
  guint64 num_blocks;
  char *vendor;
  char *product;
  char *version;
  char *serial;
  GFileInputStream *stream;
  CdScsiSense short_sense;
  guint8 fixed_sense[CD_SCSI_SENSE_LEN];
} CdScsiLU;

struct _CdScsiTarget {
  gpointer owner;
  gboolean in_reset;
  CdScsiRequest *cur_req;
  guint32 max_luns;
  CdScsiLU units[CD_SCSI_MAX_LUNS];
  /* The block medium data is read into, at CD_SCSI_READ_HEADROOM from its
   * start: the owner sends it from here, or takes the block whole, so a
   * read costs no copy. Kept from one read to the next unless taken. */
  guint8 *read_buf;
  gsize read_buf_size;
  /* A read the page cache answered whole: its data waits in read_buf and
   * the request completes in cd_scsi_target_flush, once the owner has
   * taken in the rest of what the guest sent with the command. */
  CdScsiRequest *ready_req;
  GFileInputStream *ready_stream;
};

static const char *scsi_cmd_name[256];

static void __attribute__ ((constructor))
cd_scsi_cmd_names_init (void)
{
  for (int i = 0; i < 256; i++)
    scsi_cmd_name[i] = "UNSUPPORTED";
  scsi_cmd_name[0x00] = "TEST UNIT READY";
  scsi_cmd_name[0x03] = "REQUEST SENSE";
  scsi_cmd_name[0x08] = "READ(6)";
  scsi_cmd_name[0x12] = "INQUIRY";
  scsi_cmd_name[0x15] = "MODE SELECT(6)";
  scsi_cmd_name[0x1B] = "START STOP UNIT";
  scsi_cmd_name[0x1E] = "PREVENT ALLOW MEDIUM REMOVAL";
  scsi_cmd_name[0x25] = "READ CAPACITY(10)";
  scsi_cmd_name[0x28] = "READ(10)";
  scsi_cmd_name[0x43] = "READ TOC";
  scsi_cmd_name[0x46] = "GET CONFIGURATION";
  scsi_cmd_name[0x4A] = "GET EVENT/STATUS NOTIFICATION";
  scsi_cmd_name[0x51] = "READ DISC INFO";
  scsi_cmd_name[0x52] = "READ TRACK INFO";
  scsi_cmd_name[0x55] = "MODE SELECT(10)";
  scsi_cmd_name[0x5A] = "MODE SENSE(10)";
  scsi_cmd_name[0x88] = "READ(16)";
  scsi_cmd_name[0xA0] = "REPORT LUNS";
  scsi_cmd_name[0xA2] = "SEND EVENT";
  scsi_cmd_name[0xA3] = "SEND_KEY";
  scsi_cmd_name[0xA4] = "REPORT KEY";
  scsi_cmd_name[0xA8] = "READ(12)";
  scsi_cmd_name[0xAC] = "GET PERFORMANCE";
  scsi_cmd_name[0xBD] = "MECHANISM STATUS";
}

const char *
cd_scsi_cmd_name (guint8 opcode)
{
  return scsi_cmd_name[opcode] ? scsi_cmd_name[opcode] : "UNSUPPORTED";
}

const char *
cd_scsi_sense_key_descr (guint8 key)
{
  switch (key) {
  case 0: return "NO SENSE";
  case 1: return "RECOVERED ERROR";
  case 2: return "LUN NOT READY";
  case 3: return "MEDIUM ERROR";
  case 4: return "HARDWARE ERROR";
  case 5: return "ILLEGAL REQUEST";
  case 6: return "UNIT ATTENTION";
  case 8: return "BLANK CHECK";
  case 11: return "ABORTED COMMAND";
  default: return "???";
  }
}

static void
put_be16 (guint8 *p, guint32 v)
{
  p[0] = (v >> 8) & 0xFF;
  p[1] = v & 0xFF;
}

static void
put_be32 (guint8 *p, guint32 v)
{
  p[0] = (v >> 24) & 0xFF;
  p[1] = (v >> 16) & 0xFF;
  p[2] = (v >> 8) & 0xFF;
  p[3] = v & 0xFF;
}

static guint32
get_be16 (const guint8 *p)
{
  return ((guint32) p[0] << 8) | p[1];
}

static guint32
get_be32 (const guint8 *p)
{
  return ((guint32) p[0] << 24) | ((guint32) p[1] << 16) | ((guint32) p[2] << 8) | p[3];
}

static guint64
get_be64 (const guint8 *p)
{
  return ((guint64) get_be32 (p) << 32) | get_be32 (p + 4);
}

static void
lu_set_sense (CdScsiLU *lu, const CdScsiSense *sense)
{
  lu->short_sense = *sense;
  memset (lu->fixed_sense, 0, sizeof (lu->fixed_sense));
  lu->fixed_sense[0] = 0x70;
  lu->fixed_sense[2] = sense->key;
  lu->fixed_sense[7] = 10;
  lu->fixed_sense[12] = sense->asc;
  lu->fixed_sense[13] = sense->ascq;
}

static void
lu_clear_sense (CdScsiLU *lu)
{
  static const CdScsiSense none = { 0, 0, 0, "" };
  lu_set_sense (lu, &none);
}

static void
req_complete_check (CdScsiLU *lu, CdScsiRequest *req, const CdScsiSense *sense)
{
  req->req_state = SCSI_REQ_COMPLETE;
  req->status = SCSI_STATUS_CHECK_CONDITION;
  req->in_len = 0;
  if (sense && lu) {
    lu_set_sense (lu, sense);
    SPICE_DEBUG ("dev-scsi error: lun:%u %s, %s: %s", lu->lun, cd_scsi_cmd_name (req->cdb[0]),
                 cd_scsi_sense_key_descr (sense->key), sense->descr);
  }
}

static void
req_complete_good (CdScsiRequest *req)
{
  req->req_state = SCSI_REQ_COMPLETE;
  req->status = SCSI_STATUS_GOOD;
}

/* Copies a fully built response into the request, cut to what it asked for
 * and what the buffer holds. */
static void
req_put_response (CdScsiRequest *req, const guint8 *resp, guint32 len)
{
  guint32 n = (guint32) MIN ((guint64) len, req->req_len);
  n = MIN (n, req->buf_len);
  if (n && req->buf)
    memcpy (req->buf, resp, n);
  req->in_len = n;
  req_complete_good (req);
}

CdScsiTarget *
cd_scsi_target_alloc (gpointer owner, guint32 max_luns)
{
  if (max_luns == 0 || max_luns > CD_SCSI_MAX_LUNS) {
    SPICE_DEBUG ("dev-scsi error: Alloc, illegal max_luns:%u", max_luns);
    return NULL;
  }
  CdScsiTarget *st = g_new0 (CdScsiTarget, 1);
  st->owner = owner;
  st->max_luns = max_luns;
  return st;
}

static gboolean
lun_ok (CdScsiTarget *st, guint32 lun, const char *op, gboolean need_realized)
{
  if (!st || lun >= st->max_luns) {
    SPICE_DEBUG ("dev-scsi error: %s, illegal lun:%u", op, lun);
    return FALSE;
  }
  if (need_realized && !st->units[lun].realized) {
    SPICE_DEBUG ("dev-scsi error: %s, unrealized lun:%u", op, lun);
    return FALSE;
  }
  return TRUE;
}

static void
lu_drop_stream (CdScsiLU *lu)
{
  g_clear_object (&lu->stream);
}

static void
target_drop_ready (CdScsiTarget *st)
{
  st->ready_req = NULL;
  g_clear_object (&st->ready_stream);
}

void
cd_scsi_target_free (CdScsiTarget *st)
{
  if (!st)
    return;
  cd_scsi_target_reset (st);
  for (guint32 lun = 0; lun < st->max_luns; lun++) {
    if (st->units[lun].realized)
      cd_scsi_dev_unrealize (st, lun);
    lu_drop_stream (&st->units[lun]);
  }
  target_drop_ready (st);
  g_free (st->read_buf);
  g_free (st);
}

int
cd_scsi_dev_realize (CdScsiTarget *st, guint32 lun, const CdScsiDeviceParameters *p)
{
  if (!lun_ok (st, lun, "Realize", FALSE))
    return -1;
  CdScsiLU *lu = &st->units[lun];
  if (lu->realized) {
    SPICE_DEBUG ("dev-scsi error: Realize, already realized lun:%u", lun);
    return -1;
  }
  memset (lu, 0, sizeof (*lu));
  lu->target = st;
  lu->lun = lun;
  lu->realized = TRUE;
  lu->power_cond = 1;
  lu->vendor = g_strdup (p && p->vendor ? p->vendor : "");
  lu->product = g_strdup (p && p->product ? p->product : "");
  lu->version = g_strdup (p && p->version ? p->version : "");
  lu->serial = g_strdup (p ? p->serial : NULL);
  lu_set_sense (lu, &sense_code_POWER_ON_RESET);
  SPICE_DEBUG ("Realize lun:%u bs:%u VR:[%s] PT:[%s] ver:[%s] SN[%s]", lun, lu->block_size,
               lu->vendor, lu->product, lu->version, lu->serial ? lu->serial : "");
  return 0;
}

int
cd_scsi_dev_unrealize (CdScsiTarget *st, guint32 lun)
{
  if (!lun_ok (st, lun, "Unrealize", FALSE))
    return -1;
  CdScsiLU *lu = &st->units[lun];
  if (!lu->realized) {
    SPICE_DEBUG ("dev-scsi error: Unrealize, absent lun:%u", lun);
    return -1;
  }
  g_clear_pointer (&lu->vendor, g_free);
  g_clear_pointer (&lu->product, g_free);
  g_clear_pointer (&lu->version, g_free);
  g_clear_pointer (&lu->serial, g_free);
  lu_drop_stream (lu);
  lu->loaded = FALSE;
  lu->realized = FALSE;
  lu->power_cond = 0;
  SPICE_DEBUG ("Unrealize lun:%u", lun);
  return 0;
}

int
cd_scsi_dev_lock (CdScsiTarget *st, guint32 lun, gboolean lock)
{
  if (!lun_ok (st, lun, "Lock", TRUE))
    return -1;
  st->units[lun].prevent_media_removal = lock ? TRUE : FALSE;
  SPICE_DEBUG ("Lock lun:%u %s", lun, lock ? "locked" : "unlocked");
  return 0;
}

int
cd_scsi_dev_load (CdScsiTarget *st, guint32 lun, const CdScsiMedia *media)
{
  if (!lun_ok (st, lun, "Load", TRUE) || !media || !media->stream || media->block_size == 0)
    return -1;
  CdScsiLU *lu = &st->units[lun];
  lu_drop_stream (lu);
  lu->media_event = 2;
  lu->stream = g_object_ref (media->stream);
  lu->size = media->size;
  lu->block_size = media->block_size;
  lu->num_blocks = media->size / media->block_size;
  lu->loaded = TRUE;
  lu->power_cond = 1;
  lu->power_event = 1;
  lu_set_sense (lu, &sense_code_MEDIUM_CHANGED);
  SPICE_DEBUG ("Load lun:%u size:%" G_GUINT64_FORMAT " blk_sz:%u num_blocks:%" G_GUINT64_FORMAT,
               lun, lu->size, lu->block_size, lu->num_blocks);
  return 0;
}

static void
lu_make_empty (CdScsiLU *lu)
{
  lu->media_event = 3;
  lu_drop_stream (lu);
  lu->size = 0;
  lu->block_size = 0;
  lu->num_blocks = 0;
  lu->loaded = FALSE;
}

int
cd_scsi_dev_unload (CdScsiTarget *st, guint32 lun)
{
  if (!lun_ok (st, lun, "Unload", TRUE))
    return -1;
  CdScsiLU *lu = &st->units[lun];
  if (!lu->loaded) {
    SPICE_DEBUG ("Unload lun:%u not loaded yet", lun);
    return 0;
  }
  if (lu->prevent_media_removal) {
    SPICE_DEBUG ("dev-scsi error: Unload, lun:%u prevent_media_removal set", lun);
    return -1;
  }
  lu_make_empty (lu);
  lu->power_cond = 0;
  lu->power_event = 1;
  lu_set_sense (lu, &sense_code_UA_NO_MEDIUM);
  SPICE_DEBUG ("Unload lun:%u", lun);
  return 0;
}

int
cd_scsi_dev_get_info (CdScsiTarget *st, guint32 lun, CdScsiLunInfo *info)
{
  if (!lun_ok (st, lun, "Get info", TRUE) || !info)
    return -1;
  CdScsiLU *lu = &st->units[lun];
  info->started = lu->power_cond == 1;
  info->locked = lu->prevent_media_removal;
  info->loaded = lu->loaded;
  info->parameters.vendor = lu->vendor;
  info->parameters.product = lu->product;
  info->parameters.version = lu->version;
  info->parameters.serial = lu->serial;
  return 0;
}

int
cd_scsi_dev_reset (CdScsiTarget *st, guint32 lun)
{
  if (!st || lun >= st->max_luns || !st->units[lun].realized) {
    SPICE_DEBUG ("dev-scsi error: Device reset, absent lun:%u", lun);
    return -1;
  }
  CdScsiLU *lu = &st->units[lun];
  lu->power_cond = 1;
  lu->power_event = 1;
  lu_set_sense (lu, &sense_code_POWER_ON_RESET);
  SPICE_DEBUG ("Device reset lun:%u", lun);
  return 0;
}

static void
target_do_reset (CdScsiTarget *st)
{
  for (guint32 lun = 0; lun < st->max_luns; lun++)
    if (st->units[lun].realized)
      cd_scsi_dev_reset (st, lun);
  st->in_reset = FALSE;
  SPICE_DEBUG ("Target reset complete");
  cd_scsi_target_reset_complete (st->owner);
}

int
cd_scsi_target_reset (CdScsiTarget *st)
{
  if (!st)
    return -1;
  if (st->in_reset) {
    SPICE_DEBUG ("Target already in reset");
    return -1;
  }
  st->in_reset = TRUE;
  if (st->cur_req)
    cd_scsi_dev_request_cancel (st, st->cur_req);
  if (st->cur_req) {
    SPICE_DEBUG ("Target reset in progress...");
    return 0;
  }
  /* The owner may have released the cancelled request already, which ran
   * the reset. */
  if (st->in_reset)
    target_do_reset (st);
  return 0;
}

/* ---- commands ---- */

static void
cmd_test_unit_ready (CdScsiLU *lu, CdScsiRequest *req)
{
  req->req_len = 0;
  if (!lu->loaded)
    req_complete_check (lu, req, &sense_code_NOT_READY_NO_MEDIUM);
  else if (lu->power_cond == 0)
    req_complete_check (lu, req, &sense_code_INIT_CMD_REQUIRED);
  else {
    req->in_len = 0;
    req_complete_good (req);
  }
}

static void
cmd_request_sense (CdScsiLU *lu, CdScsiRequest *req)
{
  req->req_len = req->cdb[4];
  req_put_response (req, lu->fixed_sense, CD_SCSI_SENSE_LEN);
  lu_clear_sense (lu);
}

static void
cmd_report_luns (CdScsiTarget *st, CdScsiRequest *req)
{
  guint8 resp[8 + 8 * CD_SCSI_MAX_LUNS];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be32 (req->cdb + 6);
  guint32 len = 8;
  if (req->cdb[2] != 1) {
    guint32 n = 0;
    for (guint32 lun = 0; lun < st->max_luns; lun++) {
      if (st->units[lun].realized) {
        resp[8 + n * 8 + 1] = (guint8) lun;
        n++;
      }
    }
    put_be32 (resp, n * 8);
    len = 8 + n * 8;
  }
  req_put_response (req, resp, len);
}

static void
inquiry_no_unit (CdScsiRequest *req, guint8 qualifier)
{
  guint8 resp[36];
  memset (resp, 0, sizeof (resp));
  resp[0] = (guint8) (qualifier * 32 + 5);
  req->req_len = get_be16 (req->cdb + 3);
  if (req->cdb[1] & 1) {
    resp[1] = req->cdb[2];
    req_put_response (req, resp, 4);
  } else {
    resp[3] = 2;
    resp[4] = 0x20;
    req_put_response (req, resp, 36);
  }
}

static void
copy_padded (guint8 *dst, const char *src, size_t width)
{
  size_t n = src ? strlen (src) : 0;
  memset (dst, ' ', width);
  memcpy (dst, src, MIN (n, width));
}

static void
cmd_inquiry (CdScsiLU *lu, CdScsiRequest *req)
{
  guint8 resp[96];
  memset (resp, 0, sizeof (resp));
  if (req->cdb[1] & 0x02) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  req->req_len = get_be16 (req->cdb + 3);
  guint8 page = req->cdb[2];
  if (req->cdb[1] & 0x01) {
    resp[0] = 5;
    resp[1] = page;
    size_t serial_len = lu->serial ? strlen (lu->serial) : 0;
    guint32 len;
    switch (page) {
    case 0x00: {
      guint32 n = 0;
      resp[4 + n++] = 0x00;
      if (lu->serial)
        resp[4 + n++] = 0x80;
      resp[4 + n++] = 0x83;
      resp[3] = (guint8) n;
      len = 4 + n;
      break;
    }
    case 0x80: {
      size_t n = MIN (serial_len, 36);
      memcpy (resp + 4, lu->serial ? lu->serial : "", n);
      resp[3] = (guint8) n;
      len = (guint32) (4 + n);
      break;
    }
    case 0x83: {
      size_t n = MIN (serial_len, 20);
      resp[4] = 0x02;
      resp[7] = (guint8) n;
      memcpy (resp + 8, lu->serial ? lu->serial : "", n);
      resp[3] = (guint8) (4 + n);
      len = (guint32) (8 + n);
      break;
    }
    default:
      req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
      return;
    }
    /* A VPD page is reported whole; the buffer still bounds it. */
    guint32 n = MIN (len, req->buf_len);
    if (n && req->buf)
      memcpy (req->buf, resp, n);
    req->in_len = n;
    req_complete_good (req);
    return;
  }
  if (page != 0) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  resp[0] = 5;
  resp[1] = 0x80;
  resp[2] = 5;
  resp[3] = 0x32;
  resp[4] = 92;
  copy_padded (resp + 8, lu->vendor, 8);
  copy_padded (resp + 16, lu->product, 16);
  if (lu->version)
    memcpy (resp + 32, lu->version, MIN (strlen (lu->version), 4));
  static const guint8 versions[8] = { 0x00, 0x40, 0x03, 0x00, 0x02, 0xA0, 0x03, 0x20 };
  memcpy (resp + 58, versions, sizeof (versions));
  req_put_response (req, resp, sizeof (resp));
}

static void
cmd_read_capacity (CdScsiLU *lu, CdScsiRequest *req)
{
  guint8 resp[8];
  guint64 last = lu->num_blocks ? lu->num_blocks - 1 : G_MAXUINT32;
  put_be32 (resp, last > G_MAXUINT32 ? G_MAXUINT32 : (guint32) last);
  put_be32 (resp + 4, lu->block_size);
  req->req_len = 8;
  req_put_response (req, resp, 8);
}

static guint32
last_block (const CdScsiLU *lu)
{
  return lu->num_blocks ? (guint32) MIN (lu->num_blocks - 1, G_MAXUINT32) : 0;
}

static void
cmd_read_toc (CdScsiLU *lu, CdScsiRequest *req)
{
  guint8 resp[20];
  memset (resp, 0, sizeof (resp));
  gboolean msf = (req->cdb[1] & 0x02) != 0;
  req->req_len = get_be16 (req->cdb + 7);
  put_be16 (resp, 0x0012);
  resp[2] = 1;
  resp[3] = 1;
  resp[5] = 0x04;
  resp[6] = 1;
  if (msf)
    resp[10] = 0x02;
  resp[13] = 0x04;
  resp[14] = 0xAA;
  if (msf) {
    resp[16] = 0xFF;
    resp[17] = 0x30;
  } else {
    put_be32 (resp + 16, last_block (lu));
  }
  req_put_response (req, resp, sizeof (resp));
}

static void
cmd_read_disc_info (CdScsiLU *lu, CdScsiRequest *req)
{
  if (req->cdb[1] & 7) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  guint8 resp[34];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 7);
  resp[1] = 0x20;
  resp[2] = 0x0E;
  resp[3] = resp[4] = resp[5] = resp[6] = 1;
  req_put_response (req, resp, sizeof (resp));
}

static void
cmd_read_track_info (CdScsiLU *lu, CdScsiRequest *req)
{
  guint32 type = req->cdb[1] & 3;
  guint32 addr = get_be32 (req->cdb + 2);
  gboolean ok;
  switch (type) {
  case 0: ok = lu->num_blocks > 0 && addr <= last_block (lu); break;
  case 1:
  case 2: ok = addr == 1; break;
  default: ok = FALSE; break;
  }
  if (!ok) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  guint8 resp[54];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 7);
  resp[1] = 0x34;
  resp[2] = 1;
  resp[3] = 1;
  resp[5] = 0x04;
  resp[6] = 0x01;
  resp[7] = 0x02;
  put_be32 (resp + 24, (guint32) MIN (lu->num_blocks, G_MAXUINT32));
  put_be32 (resp + 28, last_block (lu));
  req_put_response (req, resp, sizeof (resp));
}

/* MMC feature descriptors of the drive, in report order. */
static guint32
feature_bytes (const CdScsiLU *lu, guint32 code, guint8 *out)
{
  switch (code) {
  case 0x0000: {
    static const guint8 b[12] = { 0, 0, 3, 8, 0x00, 0x10, 1, 0, 0x00, 0x08, 0, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0001: {
    static const guint8 b[8] = { 0, 1, 3, 4, 0, 0, 0, 1 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0002: {
    static const guint8 b[8] = { 0, 2, 3, 4, 1, 0, 0, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0003: {
    static const guint8 b[8] = { 0, 3, 3, 4, 0x2C, 0, 0, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0010: {
    static const guint8 b[4] = { 0, 0x10, 3, 8 };
    memcpy (out, b, sizeof (b));
    put_be32 (out + 4, lu->block_size);
    out[8] = 0;
    out[9] = 0x10;
    out[10] = 0;
    out[11] = 0;
    return 12;
  }
  case 0x001E: {
    static const guint8 b[8] = { 0, 0x1E, 7, 4, 0, 0, 0, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x001F: {
    static const guint8 b[4] = { 0, 0x1F, 7, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0100: {
    static const guint8 b[4] = { 1, 0, 3, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  case 0x0105: {
    static const guint8 b[4] = { 1, 5, 3, 0 };
    memcpy (out, b, sizeof (b));
    return sizeof (b);
  }
  default:
    return 0;
  }
}

static const guint32 feature_codes[] = { 0x0000, 0x0001, 0x0002, 0x0003, 0x0010, 0x001E, 0x001F,
                                         0x0100, 0x0105 };

static void
cmd_get_configuration (CdScsiLU *lu, CdScsiRequest *req)
{
  guint32 rt = req->cdb[1] & 3;
  guint32 start = get_be16 (req->cdb + 2);
  if (rt == 3) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  guint8 resp[128];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 7);
  guint32 len = 8;
  if (rt == 2) {
    switch (start) {
    case 0x0001: case 0x0002: case 0x0003: case 0x0010: case 0x001E: case 0x0100: case 0x0105:
      len += feature_bytes (lu, start, resp + len);
      break;
    default:
      break;
    }
  } else {
    for (size_t i = 0; i < G_N_ELEMENTS (feature_codes); i++)
      if (feature_codes[i] >= start)
        len += feature_bytes (lu, feature_codes[i], resp + len);
  }
  put_be32 (resp, len == 8 ? 8 : len);
  put_be16 (resp + 6, 0x0010);
  req_put_response (req, resp, len);
}

static void
cmd_get_event_status (CdScsiLU *lu, CdScsiRequest *req)
{
  if (!(req->cdb[1] & 1)) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  guint8 classes = req->cdb[4];
  guint8 resp[8];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 7);
  resp[3] = 0x14;
  guint32 len;
  if (classes & 0x04) {
    resp[1] = 6;
    resp[2] = 2;
    resp[4] = (guint8) (lu->power_event & 0x0F);
    resp[5] = lu->power_cond == 1 ? 1 : 2;
    lu->power_event = 0;
    len = 8;
  } else if (classes & 0x10) {
    resp[1] = 6;
    resp[2] = 4;
    resp[4] = (guint8) (lu->media_event & 0x0F);
    /* Media status as MMC defines it: bit 1 medium present, bit 0 tray open. */
    resp[5] = lu->loaded ? 0x02 : 0x01;
    lu->media_event = 0;
    len = 8;
  } else {
    resp[1] = 2;
    resp[2] = 0x80;
    len = 4;
  }
  req_put_response (req, resp, len);
}

static void
cmd_mode_sense10 (CdScsiLU *lu, CdScsiRequest *req)
{
  guint8 page = req->cdb[2] & 0x3F;
  guint8 resp[34];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 7);
  guint32 len = 20;
  switch (page) {
  case 0x01:
    resp[8] = 0x01; resp[9] = 0x0A; resp[11] = 0x01;
    break;
  case 0x1A:
    resp[8] = 0x1A; resp[9] = 0x0A;
    break;
  case 0x1C:
    resp[8] = 0x1C; resp[9] = 0x0A; resp[10] = 0x80;
    break;
  case 0x2A:
    resp[8] = 0x2A; resp[9] = 0x1A; resp[10] = 0x3B;
    resp[14] = lu->prevent_media_removal ? 0x2B : 0x29;
    len = 34;
    break;
  default:
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  put_be16 (resp, len - 2);
  req_put_response (req, resp, len);
}

static void
cmd_mode_select (CdScsiLU *lu, CdScsiRequest *req, guint32 param_len)
{
  req->req_len = 0;
  if (param_len > req->buf_len) {
    req_complete_check (lu, req, &sense_code_INVALID_PARAM_LEN);
    return;
  }
  req->in_len = 0;
  req_complete_good (req);
}

static void
cmd_send_event (CdScsiLU *lu, CdScsiRequest *req)
{
  guint32 param_len = get_be16 (req->cdb + 8);
  req->req_len = 0;
  /* The notification class sits in the third parameter byte; a command that
   * brings fewer bytes than that has the wrong parameter length. */
  if (param_len > req->buf_len || param_len < 4 || req->buf_len < 4 || !req->buf) {
    req_complete_check (lu, req, &sense_code_INVALID_PARAM_LEN);
    return;
  }
  if ((req->buf[2] & 7) != 3) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  req->in_len = 0;
  req_complete_good (req);
}

static void
cmd_get_performance (CdScsiLU *lu, CdScsiRequest *req)
{
  guint32 data_type = req->cdb[1] & 0x1F;
  guint32 except = data_type & 3;
  gboolean write = (data_type & 4) != 0;
  guint32 start = except == 1 ? get_be32 (req->cdb + 2) : 0;
  guint32 max_desc = get_be16 (req->cdb + 8);
  if (req->cdb[10] != 0) {
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  guint8 resp[24];
  memset (resp, 0, sizeof (resp));
  if (!write) {
    resp[3] = 20;
    put_be32 (resp + 8, start);
    put_be32 (resp + 12, 10000);
    put_be32 (resp + 16, last_block (lu));
    put_be32 (resp + 20, 10000);
    req->req_len = (guint64) max_desc * 16 + 8;
    req_put_response (req, resp, 24);
  } else {
    resp[4] = 2;
    req->req_len = 8;
    req_put_response (req, resp, 8);
  }
}

static void
cmd_mechanism_status (CdScsiLU *lu, CdScsiRequest *req)
{
  guint8 resp[8];
  memset (resp, 0, sizeof (resp));
  req->req_len = get_be16 (req->cdb + 8);
  if (!lu->loaded)
    resp[1] |= 0x10;
  if (lu->power_cond == 1)
    resp[1] |= 0x60;
  req_put_response (req, resp, sizeof (resp));
}

static void
cmd_start_stop (CdScsiTarget *st, CdScsiLU *lu, CdScsiRequest *req)
{
  guint32 cond = req->cdb[4] >> 4;
  gboolean start = (req->cdb[4] & 1) != 0;
  gboolean load_eject = (req->cdb[4] & 2) != 0;
  req->req_len = 0;
  req->in_len = 0;
  switch (cond) {
  case 0:
    SPICE_DEBUG ("START_VALID lun:%u start:%d load_eject:%d", lu->lun, start, load_eject);
    if (start) {
      lu->power_cond = 1;
      if (load_eject) {
        lu_make_empty (lu);
        cd_scsi_dev_changed (st->owner, lu->lun);
      }
    } else {
      if (load_eject) {
        if (lu->prevent_media_removal) {
          req_complete_check (lu, req, &sense_code_MEDIUM_REMOVAL_PREVENTED);
          return;
        }
        lu_make_empty (lu);
        cd_scsi_dev_changed (st->owner, lu->lun);
      }
      lu->power_cond = 0;
    }
    break;
  case 1:
    lu->power_cond = 1;
    break;
  case 2:
  case 10:
    lu->power_cond = 2;
    break;
  case 3:
  case 11:
    lu->power_cond = 3;
    break;
  case 7:
    break;
  default:
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  req_complete_good (req);
}

static guint32
cdb_len_of (guint8 opcode)
{
  switch (opcode >> 5) {
  case 0: return 6;
  case 1:
  case 2: return 10;
  case 4: return 16;
  case 5: return 12;
  default: return 0;
  }
}

/* One medium read in flight. It runs on a worker thread with positioned
 * reads on the medium's descriptor, so reads never share a file position,
 * and fills a buffer of its own, so a read that is abandoned (cancelled, or
 * its drive gone) never writes into memory the drive may have released. */
typedef struct {
  CdScsiTarget *target;
  CdScsiRequest *req;
  GCancellable *cancellable;
  GFileInputStream *stream;
  int fd;
  guint64 offset;
  gsize len;
  gsize done;                /* read before the thread started */
  guint8 *buf;               /* the target's read block, or our own once abandoned */
  gboolean abandoned;
} CdScsiRead;

static void
cd_scsi_read_free (CdScsiRead *rd)
{
  g_clear_object (&rd->cancellable);
  g_clear_object (&rd->stream);
  if (rd->abandoned)
    g_free (rd->buf);
  g_free (rd);
}

/* A read nobody waits for any more still fills its buffer in the
 * background: the buffer goes with it, and the target takes a new one for
 * the next read. */
static void
cd_scsi_read_abandon (CdScsiRead *rd)
{
  CdScsiTarget *st = rd->target;
  rd->abandoned = TRUE;
  if (st->read_buf == rd->buf) {
    st->read_buf = NULL;
    st->read_buf_size = 0;
  }
  g_cancellable_cancel (rd->cancellable);
}

static void
cd_scsi_read_thread (GTask *task, gpointer source, gpointer task_data, GCancellable *cancellable)
{
  CdScsiRead *rd = task_data;
  gsize done = rd->done;
  while (done < rd->len && !g_cancellable_is_cancelled (cancellable)) {
    ssize_t n = pread (rd->fd, rd->buf + CD_SCSI_READ_HEADROOM + done, rd->len - done,
                       (off_t) (rd->offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int e = errno;
      g_task_return_new_error (task, G_IO_ERROR, g_io_error_from_errno (e), "%s", g_strerror (e));
      return;
    }
    if (n == 0)
      break;
    done += (gsize) n;
  }
  g_task_return_int (task, (gssize) done);
}

static void
cd_scsi_read_async_complete (GObject *src, GAsyncResult *res, gpointer user_data)
{
  (void) src;
  (void) user_data;
  CdScsiRead *rd = g_task_get_task_data (G_TASK (res));
  GError *err = NULL;
  gssize n = g_task_propagate_int (G_TASK (res), &err);
  if (err) {
    SPICE_DEBUG ("dev-scsi error: read failed: %s", err->message);
    g_error_free (err);
    n = 0;
  }
  if (rd->abandoned)
    return;
  CdScsiTarget *st = rd->target;
  CdScsiRequest *req = rd->req;
  CdScsiLU *lu = &st->units[req->lun];
  req->cancellable = NULL;
  req->target = NULL;
  req->req_state = SCSI_REQ_COMPLETE;
  if ((gpointer) lu->stream != (gpointer) rd->stream) {
    req_complete_check (lu, req, &sense_code_TARGET_FAILURE);
  } else {
    guint64 got = n > 0 ? MIN ((guint64) n, req->req_len) : 0;
    got = MIN (got, req->buf_len);
    req->in_data = rd->buf + CD_SCSI_READ_HEADROOM;
    req->in_len = got;
    req->status = SCSI_STATUS_GOOD;
  }
  cd_scsi_dev_request_complete (st->owner, req);
}

/* Reads what the page cache holds of the range without waiting for the
 * medium; returns the bytes read. */
static gsize
read_cached (int fd, guint8 *buf, gsize len, guint64 offset)
{
#ifdef RWF_NOWAIT
  gsize done = 0;
  while (done < len) {
    struct iovec iov = { buf + done, len - done };
    ssize_t n = preadv2 (fd, &iov, 1, (off_t) (offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += (gsize) n;
  }
  return done;
#else
  (void) fd; (void) buf; (void) len; (void) offset;
  return 0;
#endif
}

static void
cmd_read (CdScsiTarget *st, CdScsiLU *lu, CdScsiRequest *req)
{
  if (lu->power_cond == 0) {
    req_complete_check (lu, req, &sense_code_INIT_CMD_REQUIRED);
    return;
  }
  if (!lu->loaded || !lu->stream) {
    req_complete_check (lu, req, &sense_code_NOT_READY_NO_MEDIUM);
    return;
  }
  const guint8 *c = req->cdb;
  guint32 len = cdb_len_of (c[0]);
  if (len == 0 || req->cdb_len < len) {
    req_complete_check (lu, req, &sense_code_INVALID_OPCODE);
    return;
  }
  switch (len) {
  case 6:
    req->lba = ((guint64) (c[1] & 0x1F) << 16) | get_be16 (c + 2);
    req->count = c[4] ? c[4] : 256;
    break;
  case 10:
    req->lba = get_be32 (c + 2);
    req->count = get_be16 (c + 7);
    break;
  case 12:
    req->lba = get_be32 (c + 2);
    req->count = get_be32 (c + 6);
    break;
  default:
    req->lba = get_be64 (c + 2);
    req->count = get_be32 (c + 10);
    break;
  }
  req->req_len = (guint64) req->count * lu->block_size;
  if (req->req_len >= 0x80000000ull || req->req_len > req->buf_len) {
    /* Never read more than the buffer holds. */
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);
    return;
  }
  if (req->lba > lu->num_blocks || req->count > lu->num_blocks - req->lba) {
    req_complete_check (lu, req, &sense_code_LBA_OUT_OF_RANGE);
    return;
  }
  req->offset = req->lba * lu->block_size;
  if (req->count == 0) {
    req->in_len = 0;
    req_complete_good (req);
    return;
  }
  if (!G_IS_FILE_DESCRIPTOR_BASED (lu->stream)) {
    SPICE_DEBUG ("dev-scsi error: lun:%u medium has no descriptor", lu->lun);
    req_complete_check (lu, req, &sense_code_TARGET_FAILURE);
    return;
  }
  int fd = g_file_descriptor_based_get_fd (G_FILE_DESCRIPTOR_BASED (lu->stream));
  gsize want = (gsize) req->req_len;
  if (st->read_buf_size < want) {
    g_free (st->read_buf);
    st->read_buf = g_malloc (CD_SCSI_READ_HEADROOM + want);
    st->read_buf_size = want;
  }
  /* Data already in the page cache is read at once; only what would wait
   * for the medium goes to a thread, which completes from the main loop. */
  gsize cached = read_cached (fd, st->read_buf + CD_SCSI_READ_HEADROOM, want, req->offset);
  SPICE_DEBUG ("%s lun:%u lba:%" G_GUINT64_FORMAT " count:%u offset:%" G_GUINT64_FORMAT " cached:%"
               G_GSIZE_FORMAT, cd_scsi_cmd_name (c[0]), lu->lun, req->lba, req->count, req->offset,
               cached);
  if (cached == want) {
    req->in_len = want;
    st->ready_req = req;
    st->ready_stream = g_object_ref (lu->stream);
    return;
  }
  CdScsiRead *rd = g_new0 (CdScsiRead, 1);
  rd->target = st;
  rd->req = req;
  rd->cancellable = g_cancellable_new ();
  rd->stream = g_object_ref (lu->stream);
  rd->fd = fd;
  rd->offset = req->offset;
  rd->len = want;
  rd->done = cached;
  rd->buf = st->read_buf;
  req->cancellable = (GCancellable *) rd;
  req->target = st;
  GTask *task = g_task_new (NULL, rd->cancellable, cd_scsi_read_async_complete, NULL);
  g_task_set_task_data (task, rd, (GDestroyNotify) cd_scsi_read_free);
  g_task_run_in_thread (task, cd_scsi_read_thread);
  g_object_unref (task);
}

void
cd_scsi_target_flush (CdScsiTarget *st)
{
  if (!st || !st->ready_req)
    return;
  CdScsiRequest *req = st->ready_req;
  gboolean same_medium = (gpointer) st->units[req->lun].stream == (gpointer) st->ready_stream;
  target_drop_ready (st);
  if (req != st->cur_req || req->req_state != SCSI_REQ_RUNNING)
    return;
  if (!same_medium) {
    req_complete_check (&st->units[req->lun], req, &sense_code_TARGET_FAILURE);
  } else {
    req->in_data = st->read_buf + CD_SCSI_READ_HEADROOM;
    req->status = SCSI_STATUS_GOOD;
    req->req_state = SCSI_REQ_COMPLETE;
  }
  cd_scsi_dev_request_complete (st->owner, req);
}

/* Cancels the running read of `req`: the request completes at once as
 * cancelled (or disposed during a target reset); the read itself finishes
 * in the background and is dropped. */
static void
cd_scsi_read_async_canceled (CdScsiTarget *st, CdScsiRequest *req)
{
  CdScsiRead *rd = (CdScsiRead *) req->cancellable;
  req->cancellable = NULL;
  req->target = NULL;
  if (rd)
    cd_scsi_read_abandon (rd);
  if (st->ready_req == req)
    target_drop_ready (st);
  req->in_len = 0;
  req->status = SCSI_STATUS_GOOD;
  req->req_state = st->in_reset ? SCSI_REQ_DISPOSED : SCSI_REQ_CANCELED;
  cd_scsi_dev_request_complete (st->owner, req);
}

void
cd_scsi_dev_request_submit (CdScsiTarget *st, CdScsiRequest *req)
{
  if (!st || !req)
    return;
  if (st->cur_req || req->req_state != SCSI_REQ_IDLE) {
    if (st->cur_req)
      SPICE_DEBUG ("dev-scsi error: request_submit, request not idle");
    else
      SPICE_DEBUG ("dev-scsi error: request_submit, prev request outstanding");
    CdScsiLU *lu = req->lun < st->max_luns && st->units[req->lun].realized ? &st->units[req->lun] : NULL;
    req->req_state = SCSI_REQ_COMPLETE;
    req->status = SCSI_STATUS_CHECK_CONDITION;
    req->in_len = 0;
    if (lu)
      lu_set_sense (lu, &sense_code_TARGET_FAILURE);
    /* The current request stays current; the owner learns of this one's
     * failure only if it is not the current one. */
    if (st->cur_req != req)
      cd_scsi_dev_request_complete (st->owner, req);
    return;
  }
  req->req_state = SCSI_REQ_RUNNING;
  req->in_len = 0;
  req->in_data = req->buf;
  req->req_len = 0;
  req->status = SCSI_STATUS_GOOD;
  st->cur_req = req;
  guint8 opcode = req->cdb_len ? req->cdb[0] : 0xFF;

  if (req->lun >= st->max_luns || !st->units[req->lun].realized) {
    gboolean illegal = req->lun >= st->max_luns;
    SPICE_DEBUG ("dev-scsi error: request_submit, %s lun:%u", illegal ? "illegal" : "absent", req->lun);
    if (opcode == 0x12)
      inquiry_no_unit (req, illegal ? 3 : 1);
    else
      req_complete_check (NULL, req, NULL);
    /* No unit to hold the sense; a following REQUEST SENSE to the same LUN
     * reports the same refusal. */
    if (opcode != 0x12)
      SPICE_DEBUG ("dev-scsi error: lun:%u %s: %s", req->lun, cd_scsi_cmd_name (opcode),
                   sense_code_LUN_NOT_SUPPORTED.descr);
    goto done;
  }

  CdScsiLU *lu = &st->units[req->lun];
  if (lu->short_sense.key != 0) {
    gboolean runs;
    if (lu->short_sense.key == 6)
      runs = opcode == 0x12 || opcode == 0x46 || opcode == 0x4A || opcode == 0xA0 || opcode == 0x03;
    else
      runs = opcode == 0x03;
    if (!runs) {
      SPICE_DEBUG ("dev-scsi error: lun:%u %s refused, pending sense %s", req->lun,
                   cd_scsi_cmd_name (opcode), lu->short_sense.descr);
      req_complete_check (lu, req, NULL);
      goto done;
    }
  }

  SPICE_DEBUG ("request_submit lun:%u %s", req->lun, cd_scsi_cmd_name (opcode));
  switch (opcode) {
  case 0x00: cmd_test_unit_ready (lu, req); break;
  case 0x03: cmd_request_sense (lu, req); break;
  case 0x08: case 0x28: case 0xA8: case 0x88: cmd_read (st, lu, req); break;
  case 0x12: cmd_inquiry (lu, req); break;
  case 0x15: cmd_mode_select (lu, req, req->cdb[4]); break;
  case 0x1B: cmd_start_stop (st, lu, req); break;
  case 0x1E:
    lu->prevent_media_removal = (req->cdb[4] & 1) != 0;
    req->in_len = 0;
    req_complete_good (req);
    break;
  case 0x25: cmd_read_capacity (lu, req); break;
  case 0x43: cmd_read_toc (lu, req); break;
  case 0x46: cmd_get_configuration (lu, req); break;
  case 0x4A: cmd_get_event_status (lu, req); break;
  case 0x51: cmd_read_disc_info (lu, req); break;
  case 0x52: cmd_read_track_info (lu, req); break;
  case 0x55: cmd_mode_select (lu, req, get_be16 (req->cdb + 7)); break;
  case 0x5A: cmd_mode_sense10 (lu, req); break;
  case 0xA0: cmd_report_luns (st, req); break;
  case 0xA2: cmd_send_event (lu, req); break;
  case 0xAC: cmd_get_performance (lu, req); break;
  case 0xBD: cmd_mechanism_status (lu, req); break;
  default: req_complete_check (lu, req, &sense_code_INVALID_OPCODE); break;
  }
  if (req->req_state == SCSI_REQ_COMPLETE && req->req_len >= 0x80000000ull)
    req_complete_check (lu, req, &sense_code_INVALID_CDB_FIELD);

done:
  if (req->req_state == SCSI_REQ_COMPLETE)
    cd_scsi_dev_request_complete (st->owner, req);
}

void
cd_scsi_dev_request_cancel (CdScsiTarget *st, CdScsiRequest *req)
{
  if (!st || !req)
    return;
  if (st->cur_req != req) {
    SPICE_DEBUG ("request_cancel: other request is outstanding");
    return;
  }
  if (req->req_state != SCSI_REQ_RUNNING) {
    SPICE_DEBUG ("request_cancel: request is not running");
    return;
  }
  cd_scsi_read_async_canceled (st, req);
}

void
cd_scsi_dev_request_release (CdScsiTarget *st, CdScsiRequest *req)
{
  if (!st)
    return;
  if (req && req->req_state == SCSI_REQ_RUNNING && req->cancellable) {
    cd_scsi_read_abandon ((CdScsiRead *) req->cancellable);
    req->cancellable = NULL;
    req->target = NULL;
  }
  if (req && st->ready_req == req)
    target_drop_ready (st);
  st->cur_req = NULL;
  if (req) {
    req->req_state = SCSI_REQ_IDLE;
    req->in_len = 0;
    req->status = 0;
  }
  if (st->in_reset)
    target_do_reset (st);
}

guint8 *
cd_scsi_dev_request_take_data (CdScsiTarget *st, CdScsiRequest *req)
{
  if (!st || !req || req->req_state != SCSI_REQ_COMPLETE || !st->read_buf ||
      req->in_data != st->read_buf + CD_SCSI_READ_HEADROOM)
    return NULL;
  guint8 *block = st->read_buf;
  st->read_buf = NULL;
  st->read_buf_size = 0;
  req->in_data = NULL;
  return block;
}

CdScsiReqState
cd_scsi_get_req_state (const CdScsiRequest *req)
{
  return req ? req->req_state : SCSI_REQ_IDLE;
}
