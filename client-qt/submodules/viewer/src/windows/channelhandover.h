// How the SPICE session's channel wrappers reach the GUI thread: each main
// and inputs wrapper is handed over through a handle (channelhandle.h), and
// a monitor window's input joins the inputs wrapper through that handle.
#ifndef KSTV_VIEWER_CHANNELHANDOVER_H
#define KSTV_VIEWER_CHANNELHANDOVER_H

#include "windows/channelhandle.h"

#include "qspicesession.h"

#include <QMetaObject>
#include <QObject>

#include <memory>

class MonitorAreaWidget;
class QSpiceInputsChannel;

/**
 * The session's @p created and @p destroyed, on the GLib thread: @p live
 * (touched only there) holds the handle of the channel that lives now, and
 * @p ready gets it on the thread of @p receiver.
 */
template <class Channel, class Destroyed, class Ready>
void handOverChannel(QSpiceSession *session, QObject *receiver, void (QSpiceSession::*created)(Channel *),
                     Destroyed destroyed, SharedChannel<Channel> &live, Ready ready)
{
    QObject::connect(session, created, session,
                     [receiver, &live, ready](Channel *channel) {
                         live = shareChannel(channel);
                         QMetaObject::invokeMethod(receiver, [handle = live, ready] { ready(handle); },
                                                   Qt::QueuedConnection);
                     },
                     Qt::DirectConnection);
    QObject::connect(session, destroyed, session,
                     [&live] {
                         if (live)
                             live->close();
                         live.reset();
                     },
                     Qt::DirectConnection);
}

/**
 * With the inputs channel held (its hand-over's with()): the events of
 * @p widget, which shows guest monitor @p display, are handed to the wrapper
 * on the GUI thread as they come, through the handle, and the wrapper passes
 * them on to the GLib thread in their order (a Qt queued call would wait
 * there for the next pass of the GLib loop). The joins end with the wrapper.
 */
void joinInputs(const SharedChannel<QSpiceInputsChannel> &handle, QSpiceInputsChannel *inputs,
                MonitorAreaWidget *widget, int display);

#endif
