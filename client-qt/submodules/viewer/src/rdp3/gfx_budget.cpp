#include "gfx_budget.h"

#include <freerdp/log.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#define TAG "GfxBudget"

namespace GfxBudget {

namespace {

struct Pipeline
{
    pcRdpgfxCreateSurface create = nullptr;   // FreeRDP's GDI's
    std::map<uint16_t, uint64_t> surfaces;    // the ones made through us, by id, with their cost
};

std::mutex g_mutex;
std::map<RdpgfxClientContext *, Pipeline> g_pipelines;
std::atomic<unsigned long> g_refused{0};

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
    g_pipelines.erase(it);
}

unsigned long refused()
{
    return g_refused;
}

} // namespace GfxBudget
