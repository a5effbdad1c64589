// A SPICE channel wrapper as the GUI thread holds it.
#ifndef KSTV_VIEWER_CHANNELHANDLE_H
#define KSTV_VIEWER_CHANNELHANDLE_H

#include <handover/handover.h>

#include <memory>

/**
 * The wrapper lives and dies on the GLib thread: its hand-over is made there
 * as the wrapper is announced and closed there before the wrapper is deleted
 * (a failed reconnection attempt deletes its wrappers at once, before the GUI
 * thread has heard of them). The GUI thread reaches the wrapper only inside
 * with(), which holds the deletion off meanwhile; the work done there must
 * not wait for the GLib thread.
 */
template <class Channel>
using SharedChannel = std::shared_ptr<kstv::Handover<Channel>>;

/** The hand-over of @p channel, a wrapper that lives now. */
template <class Channel>
SharedChannel<Channel> shareChannel(Channel *channel)
{
    return std::make_shared<kstv::Handover<Channel>>(channel);
}

#endif
