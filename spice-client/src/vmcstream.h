/* GIO streams over a port-like SPICE channel, and in-process pipes. */
#ifndef SPICE_VMC_STREAM_H
#define SPICE_VMC_STREAM_H

#include <gio/gio.h>
#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_VMC_INPUT_STREAM (spice_vmc_input_stream_get_type ())
#define SPICE_VMC_INPUT_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), SPICE_TYPE_VMC_INPUT_STREAM, SpiceVmcInputStream))
#define SPICE_IS_VMC_INPUT_STREAM(o) (G_TYPE_CHECK_INSTANCE_TYPE ((o), SPICE_TYPE_VMC_INPUT_STREAM))
typedef struct _SpiceVmcInputStream SpiceVmcInputStream;
typedef struct _SpiceVmcInputStreamClass SpiceVmcInputStreamClass;
G_GNUC_INTERNAL GType spice_vmc_input_stream_get_type (void);

#define SPICE_TYPE_VMC_OUTPUT_STREAM (spice_vmc_output_stream_get_type ())
#define SPICE_VMC_OUTPUT_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), SPICE_TYPE_VMC_OUTPUT_STREAM, SpiceVmcOutputStream))
typedef struct _SpiceVmcOutputStream SpiceVmcOutputStream;
typedef struct _SpiceVmcOutputStreamClass SpiceVmcOutputStreamClass;
G_GNUC_INTERNAL GType spice_vmc_output_stream_get_type (void);

#define SPICE_TYPE_VMC_STREAM (spice_vmc_stream_get_type ())
#define SPICE_VMC_STREAM(o) (G_TYPE_CHECK_INSTANCE_CAST ((o), SPICE_TYPE_VMC_STREAM, SpiceVmcStream))
typedef struct _SpiceVmcStream SpiceVmcStream;
typedef struct _SpiceVmcStreamClass SpiceVmcStreamClass;
G_GNUC_INTERNAL GType spice_vmc_stream_get_type (void);

G_GNUC_INTERNAL SpiceVmcStream *spice_vmc_stream_new (SpiceChannel *channel);
/* Called from the channel coroutine with received data; returns once the
 * application has consumed all of it through reads. */
G_GNUC_INTERNAL void spice_vmc_input_stream_co_data (SpiceVmcInputStream *input, const void *data, gsize size);
/* Until the next read, data is dropped; a writer waiting in co_data returns. */
G_GNUC_INTERNAL void spice_vmc_input_stream_drop_data (SpiceVmcInputStream *input);
G_GNUC_INTERNAL void spice_vmc_input_stream_read_all_async (GInputStream *stream, void *buffer, gsize count,
                                                            int io_priority, GCancellable *cancellable,
                                                            GAsyncReadyCallback callback, gpointer user_data);
G_GNUC_INTERNAL gssize spice_vmc_input_stream_read_all_finish (GInputStream *stream, GAsyncResult *result,
                                                               GError **error);

/* Two connected in-process streams: what one writes the other reads. */
G_GNUC_INTERNAL void spice_make_pipe (GIOStream **p1, GIOStream **p2);

G_END_DECLS

#endif
