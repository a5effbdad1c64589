/* Id-keyed caches of the display channel. */
#include "display-cache.h"

DisplayCache *
display_cache_new (gboolean ref_counted, GDestroyNotify value_free)
{
  DisplayCache *cache = g_new0 (DisplayCache, 1);

  cache->table = g_hash_table_new_full (g_int64_hash, g_int64_equal, g_free, value_free);
  cache->ref_counted = ref_counted;
  return cache;
}

void
display_cache_free (DisplayCache *cache)
{
  if (cache == NULL)
    return;
  g_hash_table_unref (cache->table);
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

static void
cache_insert (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy, gboolean count)
{
  DisplayCacheItem *old = display_cache_find (cache, id);
  DisplayCacheItem *item = g_new0 (DisplayCacheItem, 1);

  item->id = id;
  item->lossy = lossy;
  item->ref_count = 1;
  if (old != NULL && cache->ref_counted)
    item->ref_count = count ? old->ref_count + 1 : old->ref_count;
  /* g_hash_table_replace releases the old key and value */
  g_hash_table_replace (cache->table, item, value);
}

void
display_cache_add (DisplayCache *cache, guint64 id, gpointer value, gboolean lossy)
{
  cache_insert (cache, id, value, lossy, TRUE);
}

void
display_cache_replace_lossy (DisplayCache *cache, guint64 id, gpointer value)
{
  cache_insert (cache, id, value, FALSE, FALSE);
}

gboolean
display_cache_unref (DisplayCache *cache, guint64 id)
{
  DisplayCacheItem *item = display_cache_find (cache, id);

  if (item == NULL)
    return FALSE;
  if (item->ref_count > 0)
    item->ref_count--;
  if (!cache->ref_counted || item->ref_count == 0)
    g_hash_table_remove (cache->table, &id);
  return TRUE;
}

void
display_cache_clear (DisplayCache *cache)
{
  g_hash_table_remove_all (cache->table);
}
