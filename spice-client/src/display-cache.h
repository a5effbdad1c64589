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
} DisplayCacheItem;

typedef struct {
  GHashTable *table;     /* DisplayCacheItem -> value */
  gboolean ref_counted;  /* repeated insertions of an id are counted */
} DisplayCache;

G_GNUC_INTERNAL DisplayCache *display_cache_new (gboolean ref_counted, GDestroyNotify value_free);
G_GNUC_INTERNAL void display_cache_free (DisplayCache *cache);
G_GNUC_INTERNAL DisplayCacheItem *display_cache_find (DisplayCache *cache, guint64 id);
G_GNUC_INTERNAL gpointer display_cache_lookup (DisplayCache *cache, guint64 id, gboolean *lossy);
G_GNUC_INTERNAL void display_cache_add (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy);
G_GNUC_INTERNAL void display_cache_replace_lossy (DisplayCache *cache, guint64 id, gpointer value);
G_GNUC_INTERNAL gboolean display_cache_unref (DisplayCache *cache, guint64 id);
G_GNUC_INTERNAL void display_cache_clear (DisplayCache *cache);

G_END_DECLS

#endif
