#include "static_channel_guard.h"

#include <freerdp/addin.h>

#include <cstring>

namespace StaticChannelGuard {

namespace {

thread_local rdpContext *t_entering = nullptr;

} // namespace

Entry::Entry(const char *name, const Functions &own)
    : m_name(name)
    , m_own(own)
{
}

PVIRTUALCHANNELENTRY Entry::wrap(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry,
                                 PVIRTUALCHANNELENTRYEX guarded)
{
    if (!entry || !name || subsystem || std::strcmp(name, m_name) != 0 || !(flags & FREERDP_ADDIN_CHANNEL_STATIC)
        || !(flags & FREERDP_ADDIN_CHANNEL_ENTRYEX))
        return entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(reinterpret_cast<void *>(entry));
    }
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(reinterpret_cast<void *>(guarded));
}

BOOL Entry::enter(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle)
{
    PVIRTUALCHANNELENTRYEX entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry = m_entry;
    }
    auto *given = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX *>(points);
    if (!given || given->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) || !given->pVirtualChannelInitEx
        || !given->pVirtualChannelOpenEx || !given->pVirtualChannelCloseEx || !given->pVirtualChannelWriteEx)
        return entry(points, initHandle);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_real.init = given->pVirtualChannelInitEx;
        m_real.open = given->pVirtualChannelOpenEx;
        m_real.close = given->pVirtualChannelCloseEx;
        m_real.write = given->pVirtualChannelWriteEx;
    }
    CHANNEL_ENTRY_POINTS_FREERDP_EX wrapped = *given;
    wrapped.pVirtualChannelInitEx = m_own.init;
    wrapped.pVirtualChannelOpenEx = m_own.open;
    wrapped.pVirtualChannelCloseEx = m_own.close;
    wrapped.pVirtualChannelWriteEx = m_own.write;
    t_entering = given->context;
    const BOOL ok = entry(reinterpret_cast<PCHANNEL_ENTRY_POINTS_EX>(&wrapped), initHandle);
    t_entering = nullptr;
    given->pInterface = wrapped.pInterface;
    return ok;
}

Functions Entry::real() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_real;
}

rdpContext *Entry::entering()
{
    return t_entering;
}

} // namespace StaticChannelGuard
