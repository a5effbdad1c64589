/* OpenSSL BIO whose data is a GIOStream (not referenced). Reads and writes
 * never block: a would-block result asks OpenSSL to retry, and the channel
 * coroutine then waits for its socket. */
#ifndef G_LOG_DOMAIN
#define G_LOG_DOMAIN "GOrva"
#endif

#include <string.h>
#include "bio-gio.h"

static BIO_METHOD *bio_gio_method;

/* Retry flags after a non-blocking call: retry when the stream is busy,
 * warn when it failed. Clears the error. */
static void
bio_gio_set_retry (BIO *bio, GError **error, gboolean writing)
{
  BIO_clear_retry_flags (bio);
  if (g_error_matches (*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    if (writing)
      BIO_set_retry_write (bio);
    else
      BIO_set_retry_read (bio);
  } else if (*error != NULL) {
    g_warning ("%s", (*error)->message);
  }
  g_clear_error (error);
}

static int
bio_gio_write (BIO *bio, const char *in, int inl)
{
  GOutputStream *stream = g_io_stream_get_output_stream (BIO_get_data (bio));
  GError *error = NULL;
  gssize ret;

  ret = g_pollable_output_stream_write_nonblocking (G_POLLABLE_OUTPUT_STREAM (stream),
                                                    in, inl, NULL, &error);
  bio_gio_set_retry (bio, &error, TRUE);
  return (int) ret;
}

static int
bio_gio_read (BIO *bio, char *out, int outl)
{
  GInputStream *stream = g_io_stream_get_input_stream (BIO_get_data (bio));
  GError *error = NULL;
  gssize ret;

  ret = g_pollable_input_stream_read_nonblocking (G_POLLABLE_INPUT_STREAM (stream),
                                                  out, outl, NULL, &error);
  bio_gio_set_retry (bio, &error, FALSE);
  return (int) ret;
}

static int
bio_gio_puts (BIO *bio, const char *str)
{
  return bio_gio_write (bio, str, (int) strlen (str));
}

static long
bio_gio_ctrl (BIO *b, int cmd, long num, void *ptr)
{
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

static int
bio_gio_create (BIO *b)
{
  BIO_set_init (b, 1);
  return 1;
}

static gpointer
bio_gio_method_init (gpointer data)
{
  BIO_METHOD *m = BIO_meth_new (BIO_get_new_index () | BIO_TYPE_SOURCE_SINK, "gio stream");
  BIO_meth_set_write (m, bio_gio_write);
  BIO_meth_set_read (m, bio_gio_read);
  BIO_meth_set_puts (m, bio_gio_puts);
  BIO_meth_set_ctrl (m, bio_gio_ctrl);
  BIO_meth_set_create (m, bio_gio_create);
  bio_gio_method = m;
  return m;
}

G_GNUC_INTERNAL BIO *
bio_new_giostream (GIOStream *stream)
{
  static GOnce once = G_ONCE_INIT;
  BIO *bio;

  g_once (&once, bio_gio_method_init, NULL);
  bio = BIO_new (bio_gio_method);
  if (bio == NULL)
    return NULL;
  BIO_set_data (bio, stream);
  return bio;
}
