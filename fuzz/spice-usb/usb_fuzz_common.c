#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>

#include "usb_fuzz_common.h"

static SpiceUsbBackend *backend;
static SpiceUsbBackendDevice *last_added;
static gchar *image_path;

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static void
discard_legacy (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
}

static void
on_hotplug (void *user, SpiceUsbBackendDevice *dev, gboolean added)
{
  if (added) {
    if (last_added)
      spice_usb_backend_device_unref (last_added);
    last_added = spice_usb_backend_device_ref (dev);
  }
}

static void
remove_image (void)
{
  if (image_path)
    g_unlink (image_path);
}

void
usb_fuzz_init (void)
{
  if (backend)
    return;
  g_log_set_writer_func (discard, NULL, NULL);
  g_log_set_default_handler (discard_legacy, NULL);
  g_log_set_always_fatal (G_LOG_FATAL_MASK);
  gint fd = g_file_open_tmp ("orva-usb-fuzz-XXXXXX.iso", &image_path, NULL);
  if (fd < 0)
    abort ();
  guint8 block[2048];
  for (int b = 0; b < 64; b++) {
    memset (block, b, sizeof (block));
    if (write (fd, block, sizeof (block)) != (ssize_t) sizeof (block))
      abort ();
  }
  close (fd);
  atexit (remove_image);
  backend = spice_usb_backend_new (NULL);
  if (!backend)
    abort ();
  spice_usb_backend_register_hotplug (backend, NULL, on_hotplug, NULL);
}

SpiceUsbBackend *
usb_fuzz_backend (void)
{
  return backend;
}

SpiceUsbBackendDevice *
usb_fuzz_new_drive (void)
{
  CdImageParams params = { image_path, 0 };
  if (last_added) {
    spice_usb_backend_device_unref (last_added);
    last_added = NULL;
  }
  if (!create_emulated_cd (backend, &params, NULL))
    abort ();
  SpiceUsbBackendDevice *dev = last_added;
  last_added = NULL;
  return dev;
}

void
usb_fuzz_drain (void)
{
  /* Medium reads finish on worker threads and report through the main
   * context; wait for them without spinning forever. */
  for (int i = 0; i < 2000; i++) {
    while (g_main_context_iteration (NULL, FALSE))
      ;
    g_usleep (50);
    if (!g_main_context_pending (NULL) && i > 2)
      break;
  }
}
