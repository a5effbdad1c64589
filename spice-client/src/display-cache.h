/* Id-keyed caches of the display channel: decoded images (shared by the
 * display channels of a session, with counted insertions) and palettes. */
#ifndef DISPLAY_CACHE_H
#define DISPLAY_CACHE_H

#include <glib.h>

G_BEGIN_DECLS

/* The id comes first, so the item hashes and compares as a 64-bit integer. */
typedef struct {
  guint64 id;
  gint32 lossy;
  guint32 ref_count;
  guint64 bytes;  /* what the value was charged when it came in */
} DisplayCacheItem;

/* Bytes a value holds, for a cache with a bound. */
typedef guint64 (*DisplayCacheCost) (gconstpointer value);

/* A cache's own bookkeeping costs this much per entry (item, hash node and
 * the value's own record, such as a pixman image's header). */
#define DISPLAY_CACHE_ENTRY_BYTES 256u
/* Entries any bounded cache holds, whatever their size: 64 Ki entries of
 * DISPLAY_CACHE_ENTRY_BYTES take 16 MiB beside their values. */
#define DISPLAY_CACHE_MAX_ENTRIES 65536u
/* Ids a bounded cache remembers as refused (8 bytes and a hash node each,
 * about 3 MiB in all); past that, every id it does not hold counts as
 * refused until the cache is cleared. */
#define DISPLAY_CACHE_MAX_REFUSED 65536u

typedef struct {
  GHashTable *table;     /* DisplayCacheItem -> value */
  gboolean ref_counted;  /* repeated insertions of an id are counted */
  GDestroyNotify value_free;
  /* The bound, when one is set: the values' bytes (cost) stay within limit
   * and the entries within DISPLAY_CACHE_MAX_ENTRIES. */
  const char *what;      /* "image", "palette": the warnings' words */
  DisplayCacheCost cost; /* NULL: no bound */
  guint64 limit;
  guint64 bytes;
  /* Ids whose insertion was refused, which the peer still takes for
   * cached (id -> insertions not yet invalidated), so that a look-up for
   * one ends at once instead of waiting for an image that never comes. */
  GHashTable *refused;
  gboolean refused_overflow;
  guint refusals;        /* insertions refused, for warnings at the 1st, 2nd, 4th... */
} DisplayCache;

G_GNUC_INTERNAL DisplayCache *display_cache_new (gboolean ref_counted, GDestroyNotify value_free);
/* Bounds the cache: `cost` gives a value's bytes, and the values together
 * may hold `limit` bytes. An insertion past the bound is refused. */
G_GNUC_INTERNAL void display_cache_set_bound (DisplayCache *cache, const char *what, DisplayCacheCost cost,
                                              guint64 limit);
G_GNUC_INTERNAL void display_cache_free (DisplayCache *cache);
G_GNUC_INTERNAL DisplayCacheItem *display_cache_find (DisplayCache *cache, guint64 id);
G_GNUC_INTERNAL gpointer display_cache_lookup (DisplayCache *cache, guint64 id, gboolean *lossy);
/* TRUE when an insertion of `id` was refused and not invalidated since: a
 * look-up of it will not succeed until it is inserted again. */
G_GNUC_INTERNAL gboolean display_cache_is_refused (DisplayCache *cache, guint64 id);
/* Take `value`; FALSE when the bound refused it (it is then freed, an entry
 * of that id goes, and a warning is logged at the 1st, 2nd, 4th... refusal). */
G_GNUC_INTERNAL gboolean display_cache_add (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy);
G_GNUC_INTERNAL gboolean display_cache_replace_lossy (DisplayCache *cache, guint64 id, gpointer value);
G_GNUC_INTERNAL gboolean display_cache_unref (DisplayCache *cache, guint64 id);
G_GNUC_INTERNAL void display_cache_clear (DisplayCache *cache);

G_END_DECLS

#endif
