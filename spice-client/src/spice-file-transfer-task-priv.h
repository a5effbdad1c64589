#ifndef SPICE_FILE_TRANSFER_TASK_PRIV_H
#define SPICE_FILE_TRANSFER_TASK_PRIV_H

#include "spice-file-transfer-task.h"
#include "channel-main.h"
#include "shaper.h"

G_BEGIN_DECLS

#define FILE_XFER_CHUNK_SIZE (64 * 1024)

G_GNUC_INTERNAL GHashTable *spice_file_transfer_task_create_tasks (GFile **files, SpiceMainChannel *channel,
                                                                   GFileCopyFlags flags,
                                                                   GCancellable *cancellable);
G_GNUC_INTERNAL void spice_file_transfer_task_init_task_async (SpiceFileTransferTask *self,
                                                               GAsyncReadyCallback callback,
                                                               gpointer user_data);
G_GNUC_INTERNAL GFileInfo *spice_file_transfer_task_init_task_finish (SpiceFileTransferTask *self,
                                                                      GAsyncResult *result, GError **error);
G_GNUC_INTERNAL void spice_file_transfer_task_read_async (SpiceFileTransferTask *self,
                                                          GAsyncReadyCallback callback, gpointer user_data);
G_GNUC_INTERNAL gssize spice_file_transfer_task_read_finish (SpiceFileTransferTask *self,
                                                             GAsyncResult *result, char **buffer,
                                                             GError **error);
/* Takes `error`. */
G_GNUC_INTERNAL void spice_file_transfer_task_completed (SpiceFileTransferTask *self, GError *error);
G_GNUC_INTERNAL guint32 spice_file_transfer_task_get_id (SpiceFileTransferTask *self);
G_GNUC_INTERNAL SpiceMainChannel *spice_file_transfer_task_get_channel (SpiceFileTransferTask *self);
G_GNUC_INTERNAL GCancellable *spice_file_transfer_task_get_cancellable (SpiceFileTransferTask *self);
G_GNUC_INTERNAL gboolean spice_file_transfer_task_is_completed (SpiceFileTransferTask *self);
G_GNUC_INTERNAL const GError *spice_file_transfer_task_get_error (SpiceFileTransferTask *self);

G_END_DECLS

#endif
