/* Shared-memory ring transport on POSIX shared memory. Locks are robust
 * process-shared mutexes inside the mapping, so a lock held by a process
 * that died is recovered by the next locker; a side's hang-up lock stays
 * held for as long as it is attached, which lets the other side notice its
 * death. Everything read from the header is checked against the local
 * mapping before use: the other process may be hostile or dead. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include "shm-transport.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "Orva"

#define SHM_MAGIC "KSHM"
#define SHM_DEFAULT_NAME "/kstv_shm_ep"
#define WAIT_MS 1000
#define HUP_POLL_MS 100

typedef union {
  pthread_mutex_t m;
  char raw[48];
} ShmLock;

typedef struct {
  uint64_t data_offset;
  uint64_t rpos;
  uint64_t wpos;
  uint64_t capacity;
  uint64_t unread;
  ShmLock ring_lock;
  ShmLock signal_lock;
  union {
    pthread_cond_t cond;
    char raw[48];
  } signal;
  uint8_t waiting;
  uint8_t pad[7];
} ShmRingDesc;

typedef struct {
  uint32_t flags;
  char magic[4];
  uint64_t size;
  ShmLock server_hup;
  ShmLock client_hup;
  ShmRingDesc ring[2];
} ShmMembuf;

G_STATIC_ASSERT (sizeof (pthread_mutex_t) <= 48);
G_STATIC_ASSERT (sizeof (pthread_cond_t) <= 48);
G_STATIC_ASSERT (sizeof (ShmRingDesc) == 192);
G_STATIC_ASSERT (sizeof (ShmMembuf) == SHM_HEADER_SIZE);

enum { KIND_SERVER = 0, KIND_CLIENT = 1 };

struct ShmThread {
  int kind;
  atomic_int running;
  char display_name[257];
  char *name;
  ShmEndpoint ep;
  int fd;
  size_t size;
  ShmMembuf *mb;
  GThread *thread;
  /* start-up report of a server */
  GMutex lock;
  GCond cond;
  int started;   /* 0 pending, 1 ok, -1 failed */
  /* hang-up listener */
  GThread *hup;
  atomic_int hup_running;
  /* held for reading by send, receive and release while they use the
   * mapping; for writing while the thread maps or unmaps it */
  GRWLock map_lock;
};

/* ------------------------------------------------------------------ */
/* log */

static void (*log_sink) (int level, const char *format, ...);
static int log_levels[3] = { 0, 1, 2 };
static int log_debug;

#define SHM_LOG(idx, glevel, ...) \
  G_STMT_START { \
    if (log_sink != NULL) { \
      if ((idx) != 2 || log_debug) \
        log_sink (log_levels[idx], __VA_ARGS__); \
    } else if ((idx) != 2 || log_debug) { \
      g_log (G_LOG_DOMAIN, glevel, __VA_ARGS__); \
    } \
  } G_STMT_END
#define LOG_ERR(...) SHM_LOG (0, G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define LOG_INFO(...) SHM_LOG (1, G_LOG_LEVEL_INFO, __VA_ARGS__)
#define LOG_DBG(...) SHM_LOG (2, G_LOG_LEVEL_DEBUG, __VA_ARGS__)

void
shm_log_set_func (void (*sink) (int level, const char *format, ...), int error_level, int info_level,
                  int debug_level)
{
  log_sink = sink;
  log_levels[0] = error_level;
  log_levels[1] = info_level;
  log_levels[2] = debug_level;
}

void
shm_log_set_debug (int on)
{
  log_debug = on;
}

const char *
shm_strerror (int code)
{
  switch (code) {
  case SHM_ERR_NOT_READY: return "connect error: Shared memory is not ready";
  case SHM_ERR_BAD_MAGIC: return "connect error: Bad magic";
  case SHM_ERR_BAD_SIZE: return "connect error: Bad size";
  case SHM_ERR_REJECTED: return "connection rejected by user";
  case SHM_ERR_ALREADY_CONNECTED: return "connect error: already connected";
  default: return g_strerror (code < 0 ? -code : code);
  }
}

char *
shm_make_private_name (const char *prefix)
{
  guint8 r[16];
  GString *s = g_string_new (prefix != NULL ? prefix : "/kstv_shm_");

  if (getrandom (r, sizeof (r), 0) != (ssize_t) sizeof (r)) {
    for (size_t i = 0; i < sizeof (r); i++)
      r[i] = (guint8) g_random_int ();
  }
  for (size_t i = 0; i < sizeof (r); i++)
    g_string_append_printf (s, "%02x", r[i]);
  return g_string_free (s, FALSE);
}

/* ------------------------------------------------------------------ */
/* flags and locks */

static uint32_t
flags_get (ShmMembuf *mb)
{
  return __atomic_load_n (&mb->flags, __ATOMIC_SEQ_CST);
}

static void
flags_set (ShmMembuf *mb, uint32_t bits)
{
  __atomic_fetch_or (&mb->flags, bits, __ATOMIC_SEQ_CST);
}

static void
flags_clear (ShmMembuf *mb, uint32_t bits)
{
  __atomic_fetch_and (&mb->flags, ~bits, __ATOMIC_SEQ_CST);
}

static int
lock_init (ShmLock *l)
{
  pthread_mutexattr_t a;
  int r;

  memset (l, 0, sizeof (*l));
  pthread_mutexattr_init (&a);
  pthread_mutexattr_setpshared (&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust (&a, PTHREAD_MUTEX_ROBUST);
  r = pthread_mutex_init (&l->m, &a);
  pthread_mutexattr_destroy (&a);
  return -r;
}

/* 0 when held; 1 when held after its owner died (recovered); negative on error */
static int
lock_acquire (ShmLock *l)
{
  int r = pthread_mutex_lock (&l->m);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent (&l->m);
    LOG_DBG ("abandoned lock %p recovered\n", (void *) l);
    return 1;
  }
  return -r;
}

static void
lock_release (ShmLock *l)
{
  pthread_mutex_unlock (&l->m);
}

/* TRUE while some thread (of any process) holds the lock */
static gboolean
holder_alive (ShmLock *l)
{
  int r = pthread_mutex_trylock (&l->m);
  if (r == EBUSY)
    return TRUE;
  if (r == EOWNERDEAD)
    pthread_mutex_consistent (&l->m);
  if (r == 0 || r == EOWNERDEAD)
    pthread_mutex_unlock (&l->m);
  return FALSE;
}

static void
deadline_in (struct timespec *ts, int ms)
{
  clock_gettime (CLOCK_MONOTONIC, ts);
  ts->tv_sec += ms / 1000;
  ts->tv_nsec += (long) (ms % 1000) * 1000000L;
  if (ts->tv_nsec >= 1000000000L) {
    ts->tv_sec++;
    ts->tv_nsec -= 1000000000L;
  }
}

/* ------------------------------------------------------------------ */
/* rings */

/* The ring's descriptor as the other process left it is only used when it
 * matches this side's own layout of the mapping. */
static gboolean
ring_valid (ShmThread *t, int idx)
{
  ShmRingDesc *r = &t->mb->ring[idx];
  uint64_t cap = (t->size - SHM_HEADER_SIZE) / 2;
  uint64_t offset = SHM_HEADER_SIZE + (idx ? cap : 0);

  if (r->capacity != cap || r->data_offset != offset || r->rpos >= cap || r->wpos >= cap || r->unread > cap)
    return FALSE;
  if (r->unread == cap)
    return r->rpos == r->wpos;
  return (r->wpos + cap - r->rpos) % cap == r->unread;
}

static int
ring_lock (ShmThread *t, int idx)
{
  int r = lock_acquire (&t->mb->ring[idx].ring_lock);
  if (r < 0)
    return r;
  if (!ring_valid (t, idx)) {
    ShmRingDesc *d = &t->mb->ring[idx];
    if (r == 1) {
      /* a writer or reader died half-way: start the ring afresh */
      LOG_ERR ("ring %d left inconsistent by a dead peer, emptied\n", idx);
      d->rpos = d->wpos = d->unread = 0;
      if (ring_valid (t, idx))
        return 0;
    }
    LOG_ERR ("ring %d descriptor is invalid, refused\n", idx);
    lock_release (&d->ring_lock);
    return -EPROTO;
  }
  return 0;
}

static void
ring_signal (ShmThread *t, int idx)
{
  ShmRingDesc *d = &t->mb->ring[idx];
  if (lock_acquire (&d->signal_lock) < 0)
    return;
  if (d->waiting)
    pthread_cond_signal (&d->signal.cond);
  lock_release (&d->signal_lock);
}

/* Waits at most a second for data in ring idx (the check happens under the
 * signal lock, so a write in between cannot be missed). */
static void
ring_wait (ShmThread *t, int idx)
{
  ShmRingDesc *d = &t->mb->ring[idx];
  struct timespec ts;
  int r;

  if (lock_acquire (&d->signal_lock) < 0) {
    g_usleep (WAIT_MS * 1000);
    return;
  }
  if (__atomic_load_n (&d->unread, __ATOMIC_SEQ_CST) == 0 && atomic_load (&t->running)) {
    d->waiting = 1;
    deadline_in (&ts, WAIT_MS);
    r = pthread_cond_timedwait (&d->signal.cond, &d->signal_lock.m, &ts);
    if (r == EOWNERDEAD)
      pthread_mutex_consistent (&d->signal_lock.m);
    d->waiting = 0;
  }
  lock_release (&d->signal_lock);
}

static int
ring_write (ShmThread *t, int idx, const uint8_t *src, size_t count)
{
  ShmRingDesc *d = &t->mb->ring[idx];
  uint8_t *data;
  size_t done = 0, n;
  int r = ring_lock (t, idx);

  if (r < 0)
    return r;
  data = (uint8_t *) t->mb + d->data_offset;
  if (d->wpos < d->rpos) {
    done = MIN (count, d->rpos - d->wpos);
    memcpy (data + d->wpos, src, done);
  } else if (d->wpos == d->rpos && d->unread != 0) {
    lock_release (&d->ring_lock);
    ring_signal (t, idx);
    return -ENOSPC;
  } else {
    done = MIN (count, d->capacity - d->wpos);
    memcpy (data + d->wpos, src, done);
    if (d->wpos + done == d->capacity && done < count) {
      n = MIN (count - done, d->rpos);
      memcpy (data, src + done, n);
      done += n;
    }
  }
  d->wpos = (d->wpos + done) % d->capacity;
  __atomic_add_fetch (&d->unread, done, __ATOMIC_SEQ_CST);
  LOG_DBG ("rb %p write: head %" G_GUINT64_FORMAT " tail %" G_GUINT64_FORMAT " count %zu\n", (void *) d, d->rpos,
           d->wpos, done);
  lock_release (&d->ring_lock);
  ring_signal (t, idx);
  return (int) done;
}

static int
ring_read (ShmThread *t, int idx, uint8_t *dst, size_t capacity)
{
  ShmRingDesc *d = &t->mb->ring[idx];
  const uint8_t *data;
  size_t done, n;
  int r = ring_lock (t, idx);

  if (r < 0)
    return r;
  if (d->unread == 0) {
    lock_release (&d->ring_lock);
    return -EAGAIN;
  }
  data = (const uint8_t *) t->mb + d->data_offset;
  if (d->rpos < d->wpos) {
    done = MIN (capacity, d->wpos - d->rpos);
    memcpy (dst, data + d->rpos, done);
  } else {
    done = MIN (capacity, d->capacity - d->rpos);
    memcpy (dst, data + d->rpos, done);
    if (d->rpos + done == d->capacity) {
      n = MIN (capacity - done, d->wpos);
      memcpy (dst + done, data, n);
      done += n;
    }
  }
  d->rpos = (d->rpos + done) % d->capacity;
  if (d->rpos == d->wpos) {
    d->rpos = d->wpos = 0;
    __atomic_store_n (&d->unread, 0, __ATOMIC_SEQ_CST);
  } else {
    __atomic_sub_fetch (&d->unread, done, __ATOMIC_SEQ_CST);
  }
  LOG_DBG ("rb %p read: head %" G_GUINT64_FORMAT " tail %" G_GUINT64_FORMAT " count %zu\n", (void *) d, d->rpos,
           d->wpos, done);
  lock_release (&d->ring_lock);
  return (int) MIN (done, (size_t) G_MAXINT);
}

static int
ring_bind (ShmRingDesc *d, uint64_t offset, uint64_t capacity)
{
  pthread_condattr_t ca;
  int r;

  memset (d, 0, sizeof (*d));
  d->data_offset = offset;
  d->capacity = capacity;
  if ((r = lock_init (&d->ring_lock)) < 0 || (r = lock_init (&d->signal_lock)) < 0)
    return r;
  pthread_condattr_init (&ca);
  pthread_condattr_setpshared (&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock (&ca, CLOCK_MONOTONIC);
  r = -pthread_cond_init (&d->signal.cond, &ca);
  pthread_condattr_destroy (&ca);
  LOG_DBG ("rb %p bind: pbuf %" G_GUINT64_FORMAT " end %" G_GUINT64_FORMAT "\n", (void *) d, offset, capacity);
  return r;
}

/* ------------------------------------------------------------------ */
/* header */

static int
membuf_bind (ShmThread *t)
{
  ShmMembuf *mb = t->mb;
  uint64_t cap = (t->size - SHM_HEADER_SIZE) / 2;
  int r;

  if (flags_get (mb) & (SHM_FLAG_READY | SHM_FLAG_CONNECTED)) {
    /* a header left by a server or client that died can be taken over;
     * one whose owner is alive cannot */
    gboolean valid = memcmp (mb->magic, SHM_MAGIC, 4) == 0;
    if (!valid || ((flags_get (mb) & SHM_FLAG_READY) && holder_alive (&mb->server_hup)) ||
        ((flags_get (mb) & SHM_FLAG_CONNECTED) && holder_alive (&mb->client_hup))) {
      LOG_ERR ("already binded, aborted\n");
      return -EBUSY;
    }
    LOG_INFO ("mb %p left by a dead process, bound afresh\n", (void *) mb);
  }
  memset (mb, 0, SHM_HEADER_SIZE);
  memcpy (mb->magic, SHM_MAGIC, 4);
  if ((r = lock_init (&mb->server_hup)) < 0 || (r = ring_bind (&mb->ring[0], SHM_HEADER_SIZE, cap)) < 0 ||
      (r = ring_bind (&mb->ring[1], SHM_HEADER_SIZE + cap, cap)) < 0)
    return r;
  mb->size = t->size;
  __atomic_store_n (&mb->flags, SHM_FLAG_READY, __ATOMIC_SEQ_CST);
  lock_acquire (&mb->server_hup);
  LOG_INFO ("mb %p bind shm_membuf_size %zu\n", (void *) mb, (size_t) SHM_HEADER_SIZE);
  return 0;
}

static void
membuf_unbind (ShmThread *t)
{
  ShmMembuf *mb = t->mb;
  flags_clear (mb, SHM_FLAG_READY);
  if (flags_get (mb) & SHM_FLAG_CONNECTED)
    ring_signal (t, 0);
  lock_release (&mb->server_hup);
  LOG_INFO ("mb %p unbind\n", (void *) mb);
}

static int
membuf_connect (ShmThread *t)
{
  ShmMembuf *mb = t->mb;
  uint32_t f = flags_get (mb);
  int r;

  if (!(f & SHM_FLAG_READY))
    return SHM_ERR_NOT_READY;
  if (f & SHM_FLAG_CONNECTED)
    return SHM_ERR_ALREADY_CONNECTED;
  if (memcmp (mb->magic, SHM_MAGIC, 4) != 0)
    return SHM_ERR_BAD_MAGIC;
  if (mb->size != t->size || !ring_valid (t, 0) || !ring_valid (t, 1))
    return SHM_ERR_BAD_SIZE;
  /* the hang-up lock is ours before anyone can see us connected */
  if ((r = lock_init (&mb->client_hup)) < 0)
    return r;
  lock_acquire (&mb->client_hup);
  if (__atomic_fetch_or (&mb->flags, SHM_FLAG_CONNECTED, __ATOMIC_SEQ_CST) & SHM_FLAG_CONNECTED) {
    lock_release (&mb->client_hup);
    return SHM_ERR_ALREADY_CONNECTED;
  }
  LOG_INFO ("mb %p connected\n", (void *) mb);
  return 0;
}

static void
membuf_disconnect (ShmThread *t)
{
  flags_clear (t->mb, SHM_FLAG_CONNECTED);
  lock_release (&t->mb->client_hup);
  LOG_INFO ("mb %p disconnected\n", (void *) t->mb);
}

/* ------------------------------------------------------------------ */
/* hang-up listener: holds the other side's hang-up lock as soon as it is
 * free; an owner that died leaves it abandoned */

static gpointer
hup_listener (gpointer data)
{
  ShmThread *t = data;
  ShmMembuf *mb = t->mb;
  ShmLock *l = t->kind == KIND_SERVER ? &mb->client_hup : &mb->server_hup;

  LOG_DBG ("started hup listener\n");
  while (atomic_load (&t->hup_running)) {
    struct timespec ts;
    int r;
    clock_gettime (CLOCK_REALTIME, &ts);
    ts.tv_nsec += HUP_POLL_MS * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    r = pthread_mutex_timedlock (&l->m, &ts);
    if (r == ETIMEDOUT)
      continue;
    if (r == EOWNERDEAD) {
      pthread_mutex_consistent (&l->m);
      if (t->kind == KIND_SERVER) {
        flags_clear (mb, SHM_FLAG_CONNECTED);
        flags_set (mb, SHM_FLAG_CLIENT_LOST);
      } else {
        flags_clear (mb, SHM_FLAG_READY);
        flags_set (mb, SHM_FLAG_SERVER_LOST);
      }
      pthread_mutex_unlock (&l->m);
      /* wake the owner's loop at once */
      ring_signal (t, t->kind == KIND_SERVER ? 1 : 0);
      break;
    }
    if (r == 0) {
      /* released in an orderly way: the other side left */
      pthread_mutex_unlock (&l->m);
      break;
    }
    g_usleep (HUP_POLL_MS * 1000);
  }
  LOG_DBG ("finished hup listener\n");
  return NULL;
}

static void
hup_start (ShmThread *t)
{
  GError *error = NULL;
  atomic_store (&t->hup_running, 1);
  t->hup = g_thread_try_new ("shm_hup_listener", hup_listener, t, &error);
  if (t->hup == NULL) {
    LOG_ERR ("%s error starting hup listener (%d): %s", t->display_name, error->code, error->message);
    g_clear_error (&error);
  }
}

static void
hup_stop (ShmThread *t)
{
  if (t->hup == NULL)
    return;
  atomic_store (&t->hup_running, 0);
  g_thread_join (t->hup);
  t->hup = NULL;
}

/* ------------------------------------------------------------------ */
/* mapping */

static int
map_object (ShmThread *t, gboolean create)
{
  struct stat st;

  if (t->size < SHM_MIN_SIZE)
    return SHM_ERR_BAD_SIZE;
  /* owner-only: no other user can open it */
  t->fd = shm_open (t->name, create ? (O_RDWR | O_CREAT | O_EXCL) : O_RDWR, 0600);
  if (t->fd < 0 && create && errno == EEXIST)
    t->fd = shm_open (t->name, O_RDWR, 0600);
  if (t->fd < 0) {
    int e = errno;
    if (e != ENOENT)
      LOG_ERR ("error opening '%s' (%u)\n", t->name, e);
    return -e;
  }
  if (fstat (t->fd, &st) < 0) {
    int e = errno;
    close (t->fd);
    t->fd = -1;
    return -e;
  }
  if ((uint64_t) st.st_size < t->size) {
    if (!create || ftruncate (t->fd, (off_t) t->size) < 0) {
      close (t->fd);
      t->fd = -1;
      return create ? -errno : SHM_ERR_BAD_SIZE;
    }
  }
  g_rw_lock_writer_lock (&t->map_lock);
  t->mb = mmap (NULL, t->size, PROT_READ | PROT_WRITE, MAP_SHARED, t->fd, 0);
  if (t->mb == MAP_FAILED)
    t->mb = NULL;
  g_rw_lock_writer_unlock (&t->map_lock);
  if (t->mb == NULL) {
    int e = errno;
    close (t->fd);
    t->fd = -1;
    return -e;
  }
  return 0;
}

static void
unmap_object (ShmThread *t)
{
  g_rw_lock_writer_lock (&t->map_lock);
  if (t->mb != NULL)
    munmap (t->mb, t->size);
  t->mb = NULL;
  g_rw_lock_writer_unlock (&t->map_lock);
  if (t->fd >= 0)
    close (t->fd);
  t->fd = -1;
}

/* ------------------------------------------------------------------ */
/* threads */

static void
deliver (ShmThread *t, int ring)
{
  uint64_t unread = __atomic_load_n (&t->mb->ring[ring].unread, __ATOMIC_SEQ_CST);
  if (t->ep.on_data != NULL) {
    size_t chunk = t->ep.read_chunk ? t->ep.read_chunk : 4096;
    uint8_t *buf = g_malloc (chunk);
    int n = ring_read (t, ring, buf, MIN ((size_t) unread, chunk));
    if (n > 0)
      t->ep.on_data (t->ep.user, t, buf, (size_t) n);
    else if (n == -EPROTO)
      g_usleep (WAIT_MS * 1000); /* a hostile header: do not spin */
    g_free (buf);
  } else if (t->ep.on_data_available != NULL) {
    t->ep.on_data_available (t->ep.user, t, (uint32_t) MIN (unread, G_MAXUINT32));
    if (__atomic_load_n (&t->mb->ring[ring].unread, __ATOMIC_SEQ_CST) == unread)
      g_usleep (1000); /* not taken yet: do not spin */
  } else {
    g_usleep (1000);
  }
}

static void
report_start (ShmThread *t, int result)
{
  g_mutex_lock (&t->lock);
  t->started = result;
  g_cond_broadcast (&t->cond);
  g_mutex_unlock (&t->lock);
}

static gpointer
server_thread (gpointer data)
{
  ShmThread *t = data;
  gboolean connected = FALSE;
  int r;

  if ((r = map_object (t, TRUE)) < 0) {
    LOG_ERR ("%d: %s\n", r, shm_strerror (r));
    report_start (t, -1);
    return NULL;
  }
  if ((r = membuf_bind (t)) < 0) {
    unmap_object (t);
    report_start (t, -1);
    return NULL;
  }
  atomic_store (&t->running, 1);
  report_start (t, 1);

  while (atomic_load (&t->running)) {
    gboolean now = (flags_get (t->mb) & SHM_FLAG_CONNECTED) != 0;
    if (now != connected) {
      connected = now;
      if (connected) {
        if (t->ep.on_connected != NULL)
          t->ep.on_connected (t->ep.user, t);
        hup_start (t);
      } else {
        hup_stop (t);
        if (flags_get (t->mb) & SHM_FLAG_CLIENT_LOST) {
          /* a fresh header: nothing the dead client left behind is used */
          membuf_unbind (t);
          if (membuf_bind (t) < 0)
            atomic_store (&t->running, 0);
        }
        LOG_INFO ("hup mutex relocked\n");
        if (t->ep.on_disconnected != NULL)
          t->ep.on_disconnected (t->ep.user, t);
      }
      continue;
    }
    if (__atomic_load_n (&t->mb->ring[1].unread, __ATOMIC_SEQ_CST) == 0) {
      ring_wait (t, 1);
      continue;
    }
    deliver (t, 1);
  }
  LOG_DBG ("shm_srv finished cicle, connected = %d\n", connected);
  membuf_unbind (t);
  hup_stop (t);
  unmap_object (t);
  shm_unlink (t->name);
  return NULL;
}

static gpointer
client_thread (gpointer data)
{
  ShmThread *t = data;

  while (atomic_load (&t->running)) {
    int r;
    LOG_INFO ("%s trying to connect, timeout %.3f sec\n", t->display_name, t->ep.retry_interval / 1e6);
    r = map_object (t, FALSE);
    if (r == -ENOENT || r == SHM_ERR_BAD_SIZE) {
      g_usleep (t->ep.retry_interval);
      continue;
    }
    if (r < 0)
      break;
    r = membuf_connect (t);
    if (r == SHM_ERR_NOT_READY || r == SHM_ERR_ALREADY_CONNECTED) {
      LOG_DBG ("error connecting (%d): %s\n", r, shm_strerror (r));
      unmap_object (t);
      g_usleep (t->ep.retry_interval);
      continue;
    }
    if (r < 0) {
      LOG_ERR ("error connecting (%d): %s\n", r, shm_strerror (r));
      unmap_object (t);
      break;
    }
    if (t->ep.on_connected != NULL && t->ep.on_connected (t->ep.user, t) < 0) {
      LOG_INFO ("connection rejected by user\n");
      membuf_disconnect (t);
      unmap_object (t);
      break;
    }
    hup_start (t);
    ring_signal (t, 1);
    while (atomic_load (&t->running)) {
      if (!(flags_get (t->mb) & SHM_FLAG_READY))
        break;
      if (__atomic_load_n (&t->mb->ring[0].unread, __ATOMIC_SEQ_CST) > 0)
        deliver (t, 0);
      else
        ring_wait (t, 0);
    }
    if (t->ep.on_disconnected != NULL)
      t->ep.on_disconnected (t->ep.user, t);
    membuf_disconnect (t);
    ring_signal (t, 1);
    hup_stop (t);
    unmap_object (t);
    if (atomic_load (&t->running)) {
      g_usleep (t->ep.retry_interval);
      continue;
    }
    LOG_INFO ("%s stopped as interrupted\n", t->display_name);
  }
  return NULL;
}

static ShmThread *
thread_new (const ShmEndpoint *ep, int kind)
{
  ShmThread *t = g_new0 (ShmThread, 1);
  t->kind = kind;
  t->ep = *ep;
  t->name = g_strdup (ep->name != NULL ? ep->name : SHM_DEFAULT_NAME);
  t->ep.name = t->name;
  t->size = ep->size;
  t->fd = -1;
  g_mutex_init (&t->lock);
  g_cond_init (&t->cond);
  g_rw_lock_init (&t->map_lock);
  g_snprintf (t->display_name, sizeof (t->display_name), "%s %s", kind == KIND_SERVER ? "shm_srv" : "shm_cli",
              t->name);
  LOG_DBG ("created %s %p\n", t->display_name, (void *) t);
  return t;
}

static void
thread_free (ShmThread *t)
{
  LOG_DBG ("destroyed %s %p\n", t->display_name, (void *) t);
  g_mutex_clear (&t->lock);
  g_cond_clear (&t->cond);
  g_rw_lock_clear (&t->map_lock);
  g_free (t->name);
  g_free (t);
}

ShmThread *
shm_srv_start (const ShmEndpoint *endpoint)
{
  ShmThread *t;
  GError *error = NULL;
  int started;

  if (endpoint == NULL)
    return NULL;
  t = thread_new (endpoint, KIND_SERVER);
  t->thread = g_thread_try_new (t->display_name, server_thread, t, &error);
  if (t->thread == NULL) {
    LOG_ERR ("error starting shm_srv (%d): %s", -error->code, error->message);
    g_clear_error (&error);
    thread_free (t);
    return NULL;
  }
  g_mutex_lock (&t->lock);
  while (t->started == 0)
    g_cond_wait (&t->cond, &t->lock);
  started = t->started;
  g_mutex_unlock (&t->lock);
  if (started < 0) {
    g_thread_join (t->thread);
    thread_free (t);
    return NULL;
  }
  return t;
}

int
shm_srv_stop (ShmThread *t)
{
  if (t == NULL || t->kind != KIND_SERVER)
    return -EINVAL;
  atomic_store (&t->running, 0);
  if (t->mb != NULL)
    ring_signal (t, 1);
  g_thread_join (t->thread);
  thread_free (t);
  return 0;
}

ShmThread *
shm_cli_connect (const ShmEndpoint *endpoint)
{
  ShmThread *t;
  GError *error = NULL;

  if (endpoint == NULL || endpoint->name == NULL)
    return NULL;
  t = thread_new (endpoint, KIND_CLIENT);
  atomic_store (&t->running, 1);
  t->thread = g_thread_try_new (t->display_name, client_thread, t, &error);
  if (t->thread == NULL) {
    LOG_ERR ("error starting shm_cli (%d): %s", -error->code, error->message);
    g_clear_error (&error);
    thread_free (t);
    return NULL;
  }
  return t;
}

int
shm_close (ShmThread *t)
{
  if (t == NULL)
    return -EINVAL;
  if (t->kind == KIND_SERVER)
    return shm_srv_stop (t);
  if (t->kind != KIND_CLIENT)
    return -EINVAL;
  atomic_store (&t->running, 0);
  g_rw_lock_reader_lock (&t->map_lock);
  if (t->mb != NULL)
    ring_signal (t, 0);
  g_rw_lock_reader_unlock (&t->map_lock);
  g_thread_join (t->thread);
  thread_free (t);
  return 0;
}

int
shm_send (ShmThread *t, const void *bytes, size_t count)
{
  int r = -EINVAL;
  if (t == NULL || (bytes == NULL && count > 0))
    return -EINVAL;
  if (count > G_MAXINT)
    count = G_MAXINT;
  g_rw_lock_reader_lock (&t->map_lock);
  if (t->mb != NULL)
    r = ring_write (t, t->kind == KIND_SERVER ? 0 : 1, bytes, count);
  g_rw_lock_reader_unlock (&t->map_lock);
  return r;
}

int
shm_recv (ShmThread *t, void *buffer, size_t capacity)
{
  int r = -EINVAL;
  if (t == NULL || buffer == NULL)
    return -EINVAL;
  g_rw_lock_reader_lock (&t->map_lock);
  if (t->mb != NULL)
    r = ring_read (t, t->kind == KIND_SERVER ? 1 : 0, buffer, capacity);
  g_rw_lock_reader_unlock (&t->map_lock);
  return r;
}

G_GNUC_INTERNAL int
shm_test_hold_ring_lock (ShmThread *t, int ring)
{
  int r = -EINVAL;
  g_rw_lock_reader_lock (&t->map_lock);
  if (t->mb != NULL && (ring == 0 || ring == 1))
    r = lock_acquire (&t->mb->ring[ring].ring_lock);
  g_rw_lock_reader_unlock (&t->map_lock);
  return r;
}

int
shm_release_space (ShmThread *t, size_t count)
{
  int idx, r;
  ShmRingDesc *d;
  uint64_t free_bytes, drop;

  if (t == NULL)
    return -EINVAL;
  g_rw_lock_reader_lock (&t->map_lock);
  if (t->mb == NULL) {
    g_rw_lock_reader_unlock (&t->map_lock);
    return -EINVAL;
  }
  idx = t->kind == KIND_SERVER ? 0 : 1;
  d = &t->mb->ring[idx];
  if ((r = ring_lock (t, idx)) < 0) {
    g_rw_lock_reader_unlock (&t->map_lock);
    return r;
  }
  if (count > d->capacity) {
    lock_release (&d->ring_lock);
    g_rw_lock_reader_unlock (&t->map_lock);
    return -ENOSPC;
  }
  free_bytes = d->capacity - d->unread;
  drop = free_bytes >= count ? 0 : count - free_bytes;
  if (drop > 0) {
    d->rpos = (d->rpos + drop) % d->capacity;
    if (drop >= d->unread) {
      d->rpos = d->wpos = 0;
      __atomic_store_n (&d->unread, 0, __ATOMIC_SEQ_CST);
    } else {
      __atomic_sub_fetch (&d->unread, drop, __ATOMIC_SEQ_CST);
    }
  }
  lock_release (&d->ring_lock);
  g_rw_lock_reader_unlock (&t->map_lock);
  return (int) drop;
}
