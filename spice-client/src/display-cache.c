/* Id-keyed caches of the display channel. */
#include "display-cache.h"

DisplayCache *
display_cache_new (gboolean ref_counted, GDestroyNotify value_free)
{
  DisplayCache *cache = g_new0 (DisplayCache, 1);

  cache->table = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, value_free);
  cache->ref_counted = ref_counted;
  cache->value_free = value_free;
  return cache;
}

void
display_cache_set_bound (DisplayCache *cache, const char *what, DisplayCacheCost cost, guint64 limit)
{
  cache->what = what;
  cache->cost = cost;
  cache->limit = limit;
  if (cache->refused == NULL)
    cache->refused = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, NULL);
}

void
display_cache_free (DisplayCache *cache)
{
  if (cache == NULL)
    return;
  g_hash_table_unref (cache->table);
  if (cache->refused != NULL)
    g_hash_table_unref (cache->refused);
  g_free (cache);
}

DisplayCacheItem *
display_cache_find (DisplayCache *cache, guint64 id)
{
  gpointer key = NULL;

  if (!g_hash_table_lookup_extended (cache->table, &id, &key, NULL))
    return NULL;
  return key;
}

gpointer
display_cache_lookup (DisplayCache *cache, guint64 id, gboolean *lossy)
{
  gpointer key = NULL, value = NULL;

  if (!g_hash_table_lookup_extended (cache->table, &id, &key, &value))
    return NULL;
  if (lossy != NULL)
    *lossy = ((DisplayCacheItem *) key)->lossy;
  return value;
}

gboolean
display_cache_is_refused (DisplayCache *cache, guint64 id)
{
  if (cache->refused == NULL)
    return FALSE;
  if (g_hash_table_contains (cache->refused, &id))
    return TRUE;
  return cache->refused_overflow && display_cache_find (cache, id) == NULL;
}

/* The peer's count of insertions of a refused id, 0 when it is not one. */
static guint32
refused_count (DisplayCache *cache, guint64 id)
{
  return cache->refused != NULL ? GPOINTER_TO_UINT (g_hash_table_lookup (cache->refused, &id)) : 0;
}

static void
remember_refused (DisplayCache *cache, guint64 id, guint32 count)
{
  if (g_hash_table_size (cache->refused) >= DISPLAY_CACHE_MAX_REFUSED &&
      !g_hash_table_contains (cache->refused, &id)) {
    cache->refused_overflow = TRUE;
    return;
  }
  g_hash_table_replace (cache->refused, g_memdup2 (&id, sizeof id), GUINT_TO_POINTER (MAX (count, 1)));
}

static void
remove_item (DisplayCache *cache, DisplayCacheItem *item)
{
  guint64 id = item->id;

  cache->bytes -= item->bytes;
  g_hash_table_remove (cache->table, &id);
}

static gboolean
cache_insert (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy, gboolean count)
{
  DisplayCacheItem *old = display_cache_find (cache, id);
  guint32 old_count = old != NULL ? old->ref_count : refused_count (cache, id);
  guint32 new_count = 1;
  guint64 bytes = 0;
  DisplayCacheItem *item;

  if (cache->ref_counted && old_count > 0)
    new_count = count ? old_count + 1 : old_count;
  if (cache->cost != NULL) {
    guint64 kept = cache->bytes - (old != NULL ? old->bytes : 0);
    guint entries = g_hash_table_size (cache->table) - (old != NULL ? 1 : 0);

    bytes = cache->cost (value);
    if (bytes > cache->limit - MIN (kept, cache->limit) || entries >= DISPLAY_CACHE_MAX_ENTRIES) {
      guint n = ++cache->refusals;
      if (n != 0 && (n & (n - 1)) == 0)
        g_warning ("%s %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT " KiB not cached: the cache would hold %"
                   G_GUINT64_FORMAT " KiB in %u entries, past its %" G_GUINT64_FORMAT " KiB or %u entries (%u refused so far)",
                   cache->what, id, bytes >> 10, (kept + bytes) >> 10, entries + 1, cache->limit >> 10,
                   DISPLAY_CACHE_MAX_ENTRIES, n);
      /* the peer takes the id for cached, with what it held before gone:
       * it is remembered as refused until the peer lets it go */
      if (old != NULL)
        remove_item (cache, old);
      remember_refused (cache, id, new_count);
      if (cache->value_free != NULL)
        cache->value_free (value);
      return FALSE;
    }
    g_hash_table_remove (cache->refused, &id);
  }
  item = g_new0 (DisplayCacheItem, 1);
  item->id = id;
  item->lossy = lossy;
  item->ref_count = new_count;
  item->bytes = bytes;
  if (old != NULL)
    cache->bytes -= old->bytes;
  cache->bytes += bytes;
  /* g_hash_table_replace releases the old key and value */
  g_hash_table_replace (cache->table, item, value);
  return TRUE;
}

gboolean
display_cache_add (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy)
{
  return cache_insert (cache, id, value, lossy, TRUE);
}

gboolean
display_cache_replace_lossy (DisplayCache *cache, guint64 id, gpointer value)
{
  return cache_insert (cache, id, value, FALSE, FALSE);
}

gboolean
display_cache_unref (DisplayCache *cache, guint64 id)
{
  DisplayCacheItem *item = display_cache_find (cache, id);
  guint32 refused = refused_count (cache, id);

  if (item == NULL) {
    if (refused == 0)
      return FALSE;
    if (cache->ref_counted && refused > 1)
      g_hash_table_replace (cache->refused, g_memdup2 (&id, sizeof id), GUINT_TO_POINTER (refused - 1));
    else
      g_hash_table_remove (cache->refused, &id);
    return TRUE;
  }
  if (item->ref_count > 0)
    item->ref_count--;
  if (!cache->ref_counted || item->ref_count == 0)
    remove_item (cache, item);
  return TRUE;
}

void
display_cache_clear (DisplayCache *cache)
{
  g_hash_table_remove_all (cache->table);
  cache->bytes = 0;
  if (cache->refused != NULL)
    g_hash_table_remove_all (cache->refused);
  cache->refused_overflow = FALSE;
}
