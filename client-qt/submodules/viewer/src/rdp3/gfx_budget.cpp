#include "gfx_budget.h"

#include <freerdp/gdi/gfx.h>
#include <freerdp/log.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#define TAG "GfxBudget"

namespace GfxBudget {

namespace {

struct Pipeline
{
    pcRdpgfxCreateSurface create = nullptr;   // FreeRDP's GDI's
    std::map<uint16_t, uint64_t> surfaces;    // the ones made through us, by id, with their cost
    pcRdpgfxSurfaceToCache toCache = nullptr; // FreeRDP's GDI's
    pcRdpgfxCacheImportReply importReply = nullptr;
    pcRdpgfxCacheToSurface fromCache = nullptr;
    pcRdpgfxEvictCacheEntry evict = nullptr;
    pcRdpgfxResetGraphics reset = nullptr;
    std::set<uint16_t> emptied;               // the slots left empty for the server
    std::map<uint16_t, uint64_t> slots;       // the slots the GDI keeps, with their bytes
    uint64_t held = 0;                        // their sum
};

std::mutex g_mutex;
std::map<RdpgfxClientContext *, Pipeline> g_pipelines;
std::atomic<unsigned long> g_refused{0};
std::atomic<unsigned long> g_cacheRefused{0};
std::atomic<unsigned long> g_copiesSkipped{0};

// What the GDI keeps in @p slot of @p gfx, 0 for an empty slot.
uint64_t slotBytes(RdpgfxClientContext *gfx, uint16_t slot)
{
    const auto *entry = gfx->GetCacheSlotData
                            ? static_cast<const gdiGfxCacheEntry *>(gfx->GetCacheSlotData(gfx, slot))
                            : nullptr;
    if (!entry)
        return 0;
    // The entry's record beside its pixels.
    return uint64_t(entry->scanline) * entry->height + sizeof(gdiGfxCacheEntry);
}

// Keeps @p slot of @p p at what the GDI now has in it. Called under g_mutex.
void recount(RdpgfxClientContext *gfx, Pipeline &p, uint16_t slot)
{
    auto s = p.slots.find(slot);
    if (s != p.slots.end()) {
        p.held -= s->second;
        p.slots.erase(s);
    }
    if (const uint64_t bytes = slotBytes(gfx, slot)) {
        p.slots[slot] = bytes;
        p.held += bytes;
    }
}

// Forgets what the GDI no longer has (an Evict Cache Entry, a Reset
// Graphics, however it let a slot go). Called under g_mutex.
void recountAll(RdpgfxClientContext *gfx, Pipeline &p)
{
    std::vector<uint16_t> slots;
    for (const auto &s : p.slots)
        slots.push_back(s.first);
    for (uint16_t slot : slots)
        recount(gfx, p, slot);
}

// The bytes of the slots but @p except. Called under g_mutex.
uint64_t slotsHeld(const Pipeline &p, uint16_t except)
{
    auto s = p.slots.find(except);
    return p.held - (s != p.slots.end() ? s->second : 0);
}

UINT surfaceToCache(RdpgfxClientContext *gfx, const RDPGFX_SURFACE_TO_CACHE_PDU *pdu)
{
    pcRdpgfxSurfaceToCache toCache = nullptr;
    uint64_t cost = 0;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        toCache = it->second.toCache;
        if (pdu) {
            const RECTANGLE_16 &r = pdu->rectSrc;
            // A rectangle the GDI refuses (reversed, off the surface) costs
            // nothing here; it is the GDI's to refuse.
            if (r.right > r.left && r.bottom > r.top)
                cost = surfaceCost(r.right - r.left, r.bottom - r.top) + sizeof(gdiGfxCacheEntry);
            // A slot filled again replaces what it held: counted once.
            held = slotsHeld(it->second, pdu->cacheSlot);
            if (cost > kCacheBytes - std::min(held, kCacheBytes)) {
                // Before refusing, what the GDI let go by itself is forgotten.
                recountAll(gfx, it->second);
                held = slotsHeld(it->second, pdu->cacheSlot);
            }
        }
    }
    if (pdu && cost > kCacheBytes - std::min(held, kCacheBytes)) {
        // Told at the 1st, 2nd, 4th... refusal: a server may fill slots again and again.
        const unsigned long n = ++g_cacheRefused;
        if ((n & (n - 1)) == 0)
            WLog_WARN(TAG,
                      "cache slot %u of %ux%u (%llu bytes) left empty: the session's cache slots would pass %llu "
                      "bytes (%llu held; %lu left empty so far)",
                      unsigned(pdu->cacheSlot), unsigned(pdu->rectSrc.right - pdu->rectSrc.left),
                      unsigned(pdu->rectSrc.bottom - pdu->rectSrc.top), static_cast<unsigned long long>(cost),
                      static_cast<unsigned long long>(kCacheBytes), static_cast<unsigned long long>(held), n);
        // The slot holds nothing now (what it held before is replaced by
        // this copy for the server). The GDI would end the whole pipeline on
        // a copy from an empty slot: a copy from this one is skipped below.
        if (gfx->GetCacheSlotData && gfx->GetCacheSlotData(gfx, pdu->cacheSlot) && gfx->EvictCacheEntry) {
            RDPGFX_EVICT_CACHE_ENTRY_PDU evict = {pdu->cacheSlot};
            gfx->EvictCacheEntry(gfx, &evict);
        }
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            auto it = g_pipelines.find(gfx);
            if (it != g_pipelines.end())
                it->second.emptied.insert(pdu->cacheSlot);
        }
        return CHANNEL_RC_OK;
    }
    const UINT status = toCache ? toCache(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
    if (pdu) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it != g_pipelines.end()) {
            recount(gfx, it->second, pdu->cacheSlot);
            it->second.emptied.erase(pdu->cacheSlot);
        }
    }
    return status;
}

// A copy from a slot the budget left empty draws nothing, said at the 1st,
// 2nd, 4th... time; the pipeline goes on (the GDI would close it, as it does
// for a slot the server never filled).
UINT cacheToSurface(RdpgfxClientContext *gfx, const RDPGFX_CACHE_TO_SURFACE_PDU *pdu)
{
    pcRdpgfxCacheToSurface fromCache = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        fromCache = it->second.fromCache;
        if (pdu && it->second.emptied.count(pdu->cacheSlot)) {
            const unsigned long n = ++g_copiesSkipped;
            if ((n & (n - 1)) == 0)
                WLog_WARN(TAG, "copy from cache slot %u to surface %u skipped: the slot was left empty (%lu skipped so far)",
                          unsigned(pdu->cacheSlot), unsigned(pdu->surfaceId), n);
            return CHANNEL_RC_OK;
        }
    }
    return fromCache ? fromCache(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
}

// The slots an import reply names: whatever the GDI keeps in them is
// counted with the others from here on.
UINT cacheImportReply(RdpgfxClientContext *gfx, const RDPGFX_CACHE_IMPORT_REPLY_PDU *pdu)
{
    pcRdpgfxCacheImportReply importReply = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        importReply = it->second.importReply;
    }
    const UINT status = importReply ? importReply(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
    if (pdu) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it != g_pipelines.end())
            for (uint16_t i = 0; i < pdu->importedEntriesCount && i < RDPGFX_CACHE_ENTRY_MAX_COUNT; ++i)
            {
                recount(gfx, it->second, pdu->cacheSlots[i]);
                it->second.emptied.erase(pdu->cacheSlots[i]);
            }
    }
    return status;
}

UINT evictCacheEntry(RdpgfxClientContext *gfx, const RDPGFX_EVICT_CACHE_ENTRY_PDU *pdu)
{
    pcRdpgfxEvictCacheEntry evict = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        evict = it->second.evict;
        // The server evicts a slot it believes filled: one left empty is
        // only forgotten.
        if (pdu && it->second.emptied.erase(pdu->cacheSlot) && !it->second.slots.count(pdu->cacheSlot))
            return CHANNEL_RC_OK;
    }
    const UINT status = evict ? evict(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
    if (pdu) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it != g_pipelines.end())
            recount(gfx, it->second, pdu->cacheSlot);
    }
    return status;
}

UINT resetGraphics(RdpgfxClientContext *gfx, const RDPGFX_RESET_GRAPHICS_PDU *pdu)
{
    pcRdpgfxResetGraphics reset = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        reset = it->second.reset;
    }
    const UINT status = reset ? reset(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_pipelines.find(gfx);
    if (it != g_pipelines.end()) {
        recountAll(gfx, it->second);
        if (it->second.slots.empty())
            it->second.emptied.clear();
    }
    return status;
}

UINT createSurface(RdpgfxClientContext *gfx, const RDPGFX_CREATE_SURFACE_PDU *pdu)
{
    pcRdpgfxCreateSurface create = nullptr;
    const uint64_t cost = pdu ? surfaceCost(pdu->width, pdu->height) : 0;
    uint64_t held = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it == g_pipelines.end())
            return CHANNEL_RC_NOT_INITIALIZED;
        create = it->second.create;
        // The GDI deletes surfaces itself (a Delete Surface, a Reset
        // Graphics): what it no longer has is not counted. A surface made
        // again under a live id counts both until the GDI has replaced it.
        auto &surfaces = it->second.surfaces;
        for (auto s = surfaces.begin(); s != surfaces.end();) {
            if (!gfx->GetSurfaceData || !gfx->GetSurfaceData(gfx, s->first))
                s = surfaces.erase(s);
            else
                held += (s++)->second;
        }
    }
    if (pdu && cost > kSurfaceBytes - std::min(held, kSurfaceBytes)) {
        // Told at the 1st, 2nd, 4th... refusal: a server may ask again and again.
        const unsigned long n = ++g_refused;
        if ((n & (n - 1)) == 0)
            WLog_WARN(TAG,
                      "surface %u of %ux%u (%llu bytes) refused: the session's surfaces would pass %llu bytes "
                      "(%llu held; %lu refused so far)",
                      unsigned(pdu->surfaceId), unsigned(pdu->width), unsigned(pdu->height),
                      static_cast<unsigned long long>(cost), static_cast<unsigned long long>(kSurfaceBytes),
                      static_cast<unsigned long long>(held), n);
        // Not an error of the channel: its other surfaces go on; what the
        // server draws on this one is refused by the GDI as for any unknown id.
        return CHANNEL_RC_OK;
    }
    const UINT status = create ? create(gfx, pdu) : CHANNEL_RC_NOT_INITIALIZED;
    if (status == CHANNEL_RC_OK && pdu) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_pipelines.find(gfx);
        if (it != g_pipelines.end())
            it->second.surfaces[pdu->surfaceId] = cost;
    }
    return status;
}

} // namespace

uint64_t surfaceCost(uint32_t width, uint32_t height)
{
    return ((uint64_t(width) * 4 + 15) & ~uint64_t(15)) * height;
}

void install(RdpgfxClientContext *gfx)
{
    if (!gfx || !gfx->CreateSurface || gfx->CreateSurface == &createSurface)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    Pipeline &p = g_pipelines[gfx];
    p.create = gfx->CreateSurface;
    p.surfaces.clear();
    gfx->CreateSurface = &createSurface;
    if (gfx->SurfaceToCache && gfx->SurfaceToCache != &surfaceToCache) {
        p.toCache = gfx->SurfaceToCache;
        gfx->SurfaceToCache = &surfaceToCache;
    }
    if (gfx->CacheImportReply && gfx->CacheImportReply != &cacheImportReply) {
        p.importReply = gfx->CacheImportReply;
        gfx->CacheImportReply = &cacheImportReply;
    }
    if (gfx->CacheToSurface && gfx->CacheToSurface != &cacheToSurface) {
        p.fromCache = gfx->CacheToSurface;
        gfx->CacheToSurface = &cacheToSurface;
    }
    if (gfx->EvictCacheEntry && gfx->EvictCacheEntry != &evictCacheEntry) {
        p.evict = gfx->EvictCacheEntry;
        gfx->EvictCacheEntry = &evictCacheEntry;
    }
    if (gfx->ResetGraphics && gfx->ResetGraphics != &resetGraphics) {
        p.reset = gfx->ResetGraphics;
        gfx->ResetGraphics = &resetGraphics;
    }
    p.slots.clear();
    p.emptied.clear();
    p.held = 0;
}

void remove(RdpgfxClientContext *gfx)
{
    if (!gfx)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_pipelines.find(gfx);
    if (it == g_pipelines.end())
        return;
    if (gfx->CreateSurface == &createSurface)
        gfx->CreateSurface = it->second.create;
    if (gfx->SurfaceToCache == &surfaceToCache)
        gfx->SurfaceToCache = it->second.toCache;
    if (gfx->CacheImportReply == &cacheImportReply)
        gfx->CacheImportReply = it->second.importReply;
    if (gfx->CacheToSurface == &cacheToSurface)
        gfx->CacheToSurface = it->second.fromCache;
    if (gfx->EvictCacheEntry == &evictCacheEntry)
        gfx->EvictCacheEntry = it->second.evict;
    if (gfx->ResetGraphics == &resetGraphics)
        gfx->ResetGraphics = it->second.reset;
    g_pipelines.erase(it);
}

unsigned long refused()
{
    return g_refused;
}

unsigned long cacheRefused()
{
    return g_cacheRefused;
}

unsigned long copiesSkipped()
{
    return g_copiesSkipped;
}

} // namespace GfxBudget
