/* A local byte transport between two processes: one POSIX shared-memory
 * object holding a 496-byte header and one byte ring per direction, with
 * process-shared robust mutexes and condition variables in the mapping.
 * The process that creates the object is the server, the one that opens it
 * the client; each endpoint serves one client at a time. */
#ifndef SHM_TRANSPORT_H
#define SHM_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHM_HEADER_SIZE 496
#define SHM_MIN_SIZE 498

#define SHM_ERR_NOT_READY (-37200)
#define SHM_ERR_BAD_MAGIC (-37199)
#define SHM_ERR_BAD_SIZE (-37198)
#define SHM_ERR_REJECTED (-37197)
#define SHM_ERR_ALREADY_CONNECTED (-37196)

enum {
  SHM_FLAG_READY = 1,
  SHM_FLAG_CONNECTED = 2,
  SHM_FLAG_SERVER_LOST = 4,
  SHM_FLAG_CLIENT_LOST = 8,
};

typedef struct ShmThread ShmThread;

typedef struct ShmEndpoint {
  const char *name;          /* shared-memory object name; NULL: "/kstv_shm_ep" */
  uint32_t retry_interval;   /* client: microseconds between connection attempts */
  uint32_t size;             /* whole object, header included; at least 498 */
  uint16_t read_chunk;       /* largest count passed to one on_data call */
  int (*on_connected) (void *user, ShmThread *handle);
  void (*on_data) (void *user, ShmThread *handle, const uint8_t *bytes, size_t count);
  int (*on_data_available) (void *user, ShmThread *handle, uint32_t count);
  void (*on_disconnected) (void *user, ShmThread *handle);
  void *user;
  uint8_t option;
} ShmEndpoint;

ShmThread *shm_srv_start (const ShmEndpoint *endpoint);
int shm_srv_stop (ShmThread *handle);
ShmThread *shm_cli_connect (const ShmEndpoint *endpoint);
int shm_close (ShmThread *handle);
int shm_send (ShmThread *handle, const void *bytes, size_t count);
int shm_recv (ShmThread *handle, void *buffer, size_t capacity);
int shm_release_space (ShmThread *handle, size_t count);
const char *shm_strerror (int code);

/* A fresh object name that others cannot guess: prefix + 128 random bits. */
char *shm_make_private_name (const char *prefix);

void shm_log_set_func (void (*sink) (int level, const char *format, ...), int error_level, int info_level,
                       int debug_level);
void shm_log_set_debug (int on);

#ifdef __cplusplus
}
#endif

#endif
