#pragma once

// The graphics pipeline's surfaces are FreeRDP's (its GDI makes one for each
// Create Surface PDU), each width x height at 4 bytes, and FreeRDP takes any
// number of any size a server asks for: 16-bit sides and ids, up to 16 GiB a
// surface. The budget sits in front of the pipeline's CreateSurface: a surface
// that would take the session's surfaces past kSurfaceBytes is not made.
//
// The pipeline's cache slots are FreeRDP's too: a Surface to Cache makes the
// GDI copy a surface's rectangle into a slot (16-bit slot numbers, up to the
// count the client announces), kept until the server evicts it or resets the
// graphics. The budget sits in front of SurfaceToCache as well: a slot that
// would take the session's slots past kCacheBytes is left empty, and a copy
// the server then asks from it draws nothing (the GDI would end the pipeline
// on a copy from an empty slot).

#include <freerdp/client/rdpgfx.h>

#include <cstdint>

namespace GfxBudget {

/** 1,061,683,200 bytes: 16 monitors of 3840x2160 at 4 bytes, once for the
 *  monitors' surfaces and once for off-screen ones (the SPICE sessions' bound). */
constexpr uint64_t kSurfaceBytes = uint64_t(16) * 3840 * 2160 * 4 * 2;

/** 100 MiB: the cache a client announces to a server of the pipeline when it
 *  does not ask for the small one (16 MiB), the larger of the two;
 *  each slot counted as the GDI keeps it, rows of width x 4 bytes aligned to 16. */
constexpr uint64_t kCacheBytes = uint64_t(100) << 20;

/** What one surface of @p width x @p height costs (FreeRDP's rows are 16-byte aligned). */
uint64_t surfaceCost(uint32_t width, uint32_t height);

/** After gdi_graphics_pipeline_init: puts the budget in front of @p gfx's CreateSurface. */
void install(RdpgfxClientContext *gfx);

/** Before gdi_graphics_pipeline_uninit: forgets @p gfx. */
void remove(RdpgfxClientContext *gfx);

/** Surfaces refused since the program started. */
unsigned long refused();

/** Cache slots left empty since the program started. */
unsigned long cacheRefused();

/** Copies from slots left empty skipped since the program started. */
unsigned long copiesSkipped();

} // namespace GfxBudget
