#pragma once

// FreeRDP loads a static channel through the channel's entry point, which it
// hands FreeRDP's own functions to register, open, close and write the
// channel. A guard of a channel (rdpsnd_guard, rdpdr_guard) puts functions of
// its own in their place, so that what passes between FreeRDP's channel layer
// and the channel goes through the guard, and calls FreeRDP's from them. What
// every guard does the same is here: the wrapping of the entry point, FreeRDP's
// functions it stands in for, and the guard's records of its channels by the
// init handle FreeRDP gives each.

#include <freerdp/freerdp.h>
#include <freerdp/svc.h>
#include <winpr/wtsapi.h>

#include <map>
#include <memory>
#include <mutex>

namespace StaticChannelGuard {

/** A channel's register, open, close and write functions. */
struct Functions
{
    PVIRTUALCHANNELINITEX init = nullptr;
    PVIRTUALCHANNELOPENEX open = nullptr;
    PVIRTUALCHANNELCLOSEEX close = nullptr;
    PVIRTUALCHANNELWRITEEX write = nullptr;
};

/** The wrapping of one static channel's entry point, the same for every session. */
class Entry
{
public:
    /** For the static channel @p name; @p own are the guard's functions put in FreeRDP's place. */
    Entry(const char *name, const Functions &own);

    /**
     * The entry FreeRDP's loader gives for @p name / @p subsystem / @p flags:
     * @p guarded (the guard's entry point, which calls enter()) when it is this
     * static channel's, else @p entry unchanged.
     */
    PVIRTUALCHANNELENTRY wrap(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry,
                              PVIRTUALCHANNELENTRYEX guarded);

    /** Runs the channel's own entry point with the guard's functions in place of FreeRDP's. */
    BOOL enter(PCHANNEL_ENTRY_POINTS_EX points, PVOID initHandle);

    /** FreeRDP's functions, as the last session's channel was given them. */
    Functions real() const;

    /** The session of the channel whose entry point runs on this thread (its
     *  init function is called from inside it), else nullptr. */
    static rdpContext *entering();

private:
    const char *m_name;
    const Functions m_own;
    mutable std::mutex m_mutex;
    PVIRTUALCHANNELENTRYEX m_entry = nullptr;
    Functions m_real;
};

/** A guard's records of its channels (each with a member userParam), by init handle. */
template <class Channel>
class Channels
{
public:
    void add(void *initHandle, std::shared_ptr<Channel> channel)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channels[initHandle] = std::move(channel);
    }
    void remove(void *initHandle)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_channels.erase(initHandle);
    }
    std::shared_ptr<Channel> byInit(void *initHandle) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_channels.find(initHandle);
        return it == m_channels.end() ? nullptr : it->second;
    }
    /** The channel FreeRDP's open events for @p userParam belong to. */
    std::shared_ptr<Channel> byUser(void *userParam) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_channels)
            if (entry.second->userParam == userParam)
                return entry.second;
        return nullptr;
    }

private:
    mutable std::mutex m_mutex;
    std::map<void *, std::shared_ptr<Channel>> m_channels;
};

} // namespace StaticChannelGuard
