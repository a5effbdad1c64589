/* The other process of a shared-memory endpoint may write anything into the
 * ring descriptors and the rings. The input's first 80 bytes become the
 * numeric fields of both ring descriptors (offset, read and write position,
 * capacity, unread count), the rest the ring data; then the server reads,
 * writes and releases space as it would. */
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include "shm-transport.h"

#define RING_BYTES 64
#define SIZE (SHM_HEADER_SIZE + 2 * RING_BYTES)

static GLogWriterOutput
discard (GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
{
  return G_LOG_WRITER_HANDLED;
}

static ShmThread *server;
static uint8_t *map;

static void
stop_server (void)
{
  if (map != NULL)
    munmap (map, SIZE);
  if (server != NULL)
    shm_srv_stop (server);
}

int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  static char *name;
  uint8_t buf[4 * RING_BYTES];
  uint8_t saved[2][40];

  if (server == NULL) {
    ShmEndpoint ep = { 0 };
    int fd;
    g_log_set_writer_func (discard, NULL, NULL);
    name = shm_make_private_name ("/orva_fuzz_");
    ep.name = name;
    ep.size = SIZE;
    ep.read_chunk = 16;
    server = shm_srv_start (&ep);
    if (server == NULL)
      return 0;
    fd = shm_open (name, O_RDWR, 0);
    map = mmap (NULL, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close (fd);
    atexit (stop_server);
    memcpy (saved[0], map + 112, 40);
    memcpy (saved[1], map + 304, 40);
  }
  if (map == MAP_FAILED || map == NULL)
    return 0;
  memcpy (saved[0], map + 112, 40);
  memcpy (saved[1], map + 304, 40);
  if (size >= 80) {
    memcpy (map + 112, data, 40);
    memcpy (map + 304, data + 40, 40);
    data += 80;
    size -= 80;
    memcpy (map + SHM_HEADER_SIZE, data, MIN (size, 2 * RING_BYTES));
  }
  shm_recv (server, buf, sizeof (buf));
  shm_recv (server, buf, 3);
  shm_send (server, buf, 17);
  shm_release_space (server, 9);
  shm_release_space (server, RING_BYTES);
  /* back to the server's own descriptors for the next input */
  memcpy (map + 112, saved[0], 40);
  memcpy (map + 304, saved[1], 40);
  return 0;
}
