/* One file copied to the guest through its agent. */
#ifndef SPICE_FILE_TRANSFER_TASK_H
#define SPICE_FILE_TRANSFER_TASK_H

#include <gio/gio.h>

G_BEGIN_DECLS

#define SPICE_TYPE_FILE_TRANSFER_TASK (spice_file_transfer_task_get_type ())
G_DECLARE_FINAL_TYPE (SpiceFileTransferTask, spice_file_transfer_task, SPICE, FILE_TRANSFER_TASK, GObject)

char *spice_file_transfer_task_get_filename (SpiceFileTransferTask *self);
void spice_file_transfer_task_cancel (SpiceFileTransferTask *self);
guint64 spice_file_transfer_task_get_total_bytes (SpiceFileTransferTask *self);
guint64 spice_file_transfer_task_get_transferred_bytes (SpiceFileTransferTask *self);
double spice_file_transfer_task_get_progress (SpiceFileTransferTask *self);

G_END_DECLS

#endif
